// veltrio-cli approvals ...: the gateway's pending approval requests and their answers, through
// the same controller the approval rail and the message center use.
#include "cli.h"
#include "gateway_front.h"

#include "features/gateway/approval_requests.h"
#include "features/gateway/gateway_models.h"

namespace {

const QString kNoApprovalsScope =
    QStringLiteral("This device may not answer approval requests: the gateway did not grant operator.approvals.");

// The decision to send for what the user typed: one of the request's own decisions as written, or
// "allow" / "deny" for the first such decision it offers ("allow-once" before other allow forms).
std::optional<QString> decisionFor(const MobileApprovalRequest &request, const QString &typed)
{
    // Lower case is used for comparing, but the loops return the request's own spelling, so the
    // gateway gets back a decision exactly as it offered it.
    const QString wanted = typed.trimmed().toLower();
    for (const auto &d : request.allowedDecisions)
        if (d.toLower() == wanted)
            return d;
    // Just these two words may go on to match by prefix. A shortened word such as "al" gives none,
    // so it cannot approve anything by accident.
    if (wanted != u"allow" && wanted != u"deny")
        return std::nullopt;
    if (wanted == u"allow" && request.allowedDecisions.contains(QStringLiteral("allow-once")))
        return QStringLiteral("allow-once");
    // With "allow-always", "allow-once" and "deny" on offer, "allow" has already returned
    // "allow-once" above. Without "allow-once", this loop returns "allow-always", the first in the
    // request's order that starts with the word.
    for (const auto &d : request.allowedDecisions)
        if (d.toLower().startsWith(wanted))
            return d;
    return std::nullopt;
}

// Optional fields that are absent become null instead of being left out, so each object has the
// same keys for a script to read.
Json approvalJson(const MobileApprovalRequest &r)
{
    Json o = Json::object();
    o["id"] = r.id;
    o["kind"] = r.kind;
    o["title"] = r.title;
    o["description"] = r.description;
    o["severity"] = r.severity;
    Json decisions = Json::array();
    for (const auto &d : r.allowedDecisions)
        decisions.push_back(d);
    o["allowedDecisions"] = decisions;
    o["command"] = r.command ? Json(*r.command) : Json();
    o["commandPreview"] = r.commandPreview ? Json(*r.commandPreview) : Json();
    // Converted to UTC, so the output does not depend on the time zone of this machine.
    o["createdAt"] = r.createdAt ? Json(isoText(r.createdAt->toUTC())) : Json();
    return o;
}

QCoro::Task<int> approvalsList(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("json"), QStringLiteral("verbose")}, {QStringLiteral("url")}});
    if (options.reportError(QStringLiteral("approvals")))
        co_return 2;
    // The bare command takes no arguments, so a leftover word is most likely a mistyped subcommand
    // and is reported as one.
    if (!options.positional().isEmpty()) {
        cli::err(QStringLiteral("approvals: unknown command ") + options.positional().first() + u'\n');
        co_return 2;
    }
    cli::GatewayFront::routeLog(options.flag(QStringLiteral("verbose")));
    cli::GatewayFront front(options.value(QStringLiteral("url")));
    if (!co_await front.connect())
        co_return 1;
    const MacGatewayController &controller = front.controller;
    // Checked after connecting, because the gateway decides the grant. Without this check, an
    // empty list could be read as "nothing is pending" when the device may simply not handle
    // requests.
    if (!controller.canResolveApprovals()) {
        cli::err(kNoApprovalsScope + u'\n');
        co_return 1;
    }
    // An empty list still prints as an empty array here, so a script can parse the output in every
    // case; the sentence for an empty list belongs to the text form.
    if (options.flag(QStringLiteral("json"))) {
        Json list = Json::array();
        for (const auto &r : controller.approvals())
            list.push_back(approvalJson(r));
        cli::out(json::dump(list, 2) + u'\n');
        co_return 0;
    }
    if (controller.approvals().isEmpty())
        cli::out(QStringLiteral("No pending approval requests.\n"));
    for (const auto &r : controller.approvals()) {
        cli::out(QStringLiteral("%1  [%2, %3]  %4\n").arg(r.id, r.kind, r.severity, r.title));
        // Blank lines are dropped, so each request stays one compact indented block.
        for (const auto &line : r.description.split(u'\n', Qt::SkipEmptyParts))
            cli::out(QStringLiteral("    %1\n").arg(line));
        cli::out(QStringLiteral("    decisions: %1\n").arg(r.allowedDecisions.join(QStringLiteral(", "))));
    }
    co_return 0;
}

QCoro::Task<int> approvalsResolve(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("verbose")}, {QStringLiteral("url")}});
    if (options.reportError(QStringLiteral("approvals resolve")))
        co_return 2;
    if (options.positional().size() != 2) {
        cli::err(QStringLiteral("approvals resolve: ID and allow|deny are required\n"));
        co_return 2;
    }
    const QString id = options.positional()[0].trimmed();
    const QString typed = options.positional()[1];
    cli::GatewayFront::routeLog(options.flag(QStringLiteral("verbose")));
    cli::GatewayFront front(options.value(QStringLiteral("url")));
    if (!co_await front.connect())
        co_return 1;
    MacGatewayController &controller = front.controller;
    if (!controller.canResolveApprovals()) {
        cli::err(kNoApprovalsScope + u'\n');
        co_return 1;
    }
    // Holds a copy, not a reference into the controller's list, which may change while the answer
    // is awaited. Should two entries share an id, the later one in the list is used.
    std::optional<MobileApprovalRequest> request;
    for (const auto &r : controller.approvals())
        if (r.id == id)
            request = r;
    if (!request) {
        cli::err(QStringLiteral("No pending approval request %1.\n").arg(id));
        co_return 1;
    }
    const auto decision = decisionFor(*request, typed);
    // This mistake in the arguments can be found only after connecting, since the request itself
    // names the decisions it accepts; it still exits with 2 like the other usage mistakes.
    if (!decision) {
        cli::err(QStringLiteral("approvals resolve: %1 is not a decision of this request (%2)\n")
                     .arg(typed, request->allowedDecisions.join(QStringLiteral(", "))));
        co_return 2;
    }
    auto resolve = controller.resolveApprovalRequestOutcome(*request, *decision);
    switch (co_await resolve) {
    case MacGatewayController::ApprovalResolveOutcome::answered:
        cli::out(QStringLiteral("%1: %2\n").arg(id, *decision));
        co_return 0;
    // Counts as success because the request no longer waits for an answer, though the other client
    // may have decided differently from what was typed here.
    case MacGatewayController::ApprovalResolveOutcome::alreadyResolved:
        cli::out(QStringLiteral("%1 was already answered by another client.\n").arg(id));
        co_return 0;
    case MacGatewayController::ApprovalResolveOutcome::failed:
        break;
    }
    // The outcome carries no reason, so one is looked for in the controller's log. The loop runs
    // to the end, so the last matching line wins; this general sentence remains when none matches.
    QString failure = QStringLiteral("could not answer the request");
    for (const auto &line : controller.logs())
        if (line.text.contains(QStringLiteral(".approval.resolve failed: ")))
            failure = line.text;
    cli::err(failure + u'\n');
    co_return 1;
}

} // namespace

VELTRIO_CLI_COMMAND({"approvals"},
                    "approvals [--json] [--url URL] [--verbose]   lists the pending approval requests, newest first",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await approvalsList(args); });
VELTRIO_CLI_COMMAND({"approvals", "resolve"},
                    "approvals resolve ID allow|deny [--url URL] [--verbose]   answers a pending approval request",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await approvalsResolve(args); });
