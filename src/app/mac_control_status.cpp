/*
 * Makes changed copies of the status snapshot and turns snapshots and exit codes into text for
 * comparing and logging.
 */
#include "app/mac_control_status.h"

#include "core/json.h"

MacControlStatus MacControlStatus::copyWith(const Changes &changes) const
{
    MacControlStatus next = *this;
    // Each test asks whether a value was given, not whether it is true, so a change to false is
    // applied as well.
    if (changes.initializing)
        next.initializing = *changes.initializing;
    if (changes.gravloOnline)
        next.gravloOnline = *changes.gravloOnline;
    if (changes.gravloChecking)
        next.gravloChecking = *changes.gravloChecking;
    if (changes.gravloDetail)
        next.gravloDetail = *changes.gravloDetail;
    return next;
}

QString MacControlStatus::signature() const
{
    // A JSON list keeps the fields apart whatever the texts hold; none is null, not "".
    const auto optionalText = [](const std::optional<QString> &text) { return text ? Json(*text) : Json(); };
    // A field added to the snapshot must be pushed here too, or a change in it alone would not
    // cause a redraw.
    Json fields = Json::array();
    fields.push_back(initializing);
    fields.push_back(gravloOnline);
    fields.push_back(gravloChecking);
    fields.push_back(gravloDetail);
    fields.push_back(bridgeOnline);
    fields.push_back(bridgeConfigured);
    fields.push_back(optionalText(username));
    fields.push_back(relayOnline);
    fields.push_back(optionalText(relayBaseUrl));
    return json::dump(fields);
}

QString CommandResult::summary() const
{
    // Any non-zero code is a failure: 2 gives "FAILED (2)".
    return exitCode == 0 ? QStringLiteral("OK") : QStringLiteral("FAILED (%1)").arg(exitCode);
}
