#pragma once
// Pending approval requests as the gateway lists them (exec requests for commands and file access,
// plug-in requests), with the readers that turn its list payloads into records, the severity rule,
// and the de-duplication and order the screens show. Pure functions.
#include "core/json.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

struct MobileApprovalRequest
{
    QString id;
    // "exec" or "plugin".
    QString kind;
    QString title;
    QString description;
    // "critical" or "warning" for exec requests; as given for plug-in requests.
    QString severity;
    // The decisions that may be sent back, in the gateway's order.
    QStringList allowedDecisions;
    std::optional<QString> command{};
    std::optional<QString> commandPreview{};
    // What an exec request names besides its command: the file it would touch, the gateway's
    // warning and the host it runs on (the screens word them in their own language).
    std::optional<QString> resolvedPath{};
    std::optional<QString> warningText{};
    std::optional<QString> host{};
    std::optional<QDateTime> createdAt{};

    // What a notification about the request says: the description, else the command preview, else
    // the command, else nothing.
    QString notificationBody() const;
    // Whether the gateway marked the request as dangerous (its severity is critical).
    bool dangerous() const;
    // The command a card shows: the preview, else the full command; empty when the request has none.
    QString shownCommand() const;
    // The description without the line that repeats the shown command (a card shows that on its own).
    QString detailWithoutCommand() const;
    bool operator==(const MobileApprovalRequest &) const = default;
};

namespace approval_requests {

// The requests of a list payload; anything but a list gives none, entries without a request are dropped.
QList<MobileApprovalRequest> approvalListFromPayload(const Json &payload, const QString &kind);
// None unless the entry has a non-empty id and a `request` map (and a list, when given, of decisions).
std::optional<MobileApprovalRequest> approvalFromPayload(const Json &entry, const QString &kind);
// "critical" when `security` names danger or critical, or a warning text is given; else "warning".
QString execApprovalSeverity(const Json &request);
// Whether a decision turns the request down (deny, reject and their variants).
bool decisionDenies(const QString &decision);
// Whether a decision's button is the prominent one: on a dangerous request the denying decisions,
// on any other the rest.
bool decisionIsProminent(const QString &decision, bool dangerous);
// One request per id (a later one replaces an earlier one), newest first; no time counts as 0.
QList<MobileApprovalRequest> dedupeApprovals(const QList<MobileApprovalRequest> &list);
// The text trimmed; none for null, an empty text or "null".
std::optional<QString> nonEmptyString(const Json &value);
// Milliseconds since the epoch (a number or a decimal text) or ISO 8601 text, as local time.
std::optional<QDateTime> dateTimeFromAny(const Json &value);

} // namespace approval_requests
