#pragma once
// The daemon's approval requests: a tool call that may not go on before an operator allows it
// (an exec approval for a command, a plug-in approval for a plug-in's action). Kept in
// `approvals.json` (written by the daemon only), so pending requests outlive a restart. A request
// expires when nobody answers it in time, on the daemon's clock; one whose run ends is cancelled.
//
// A request as listed: {id, kind, status, decision, createdAtMs, expiresAtMs, resolvedAtMs,
// sessionKey, runId, toolCallId, request {...}}, where `request` holds for exec approvals command,
// commandPreview, resolvedPath (when the command names a path), host, security, warningText (for
// risky commands), cwd, allowedDecisions; for plug-in approvals pluginId, title, description,
// severity, allowedDecisions. Status: pending, allowed, denied, expired, cancelled.
#include "gravlo/gravlo_state.h"

#include "core/clock.h"

#include <functional>
#include <map>

namespace standin {

// The exec approval request for a command run in `cwd`.
Json execApprovalRequest(const QString &command, const QString &cwd);
// The plug-in approval request for a plug-in's action.
Json pluginApprovalRequest(const QString &pluginId);

class ApprovalBook
{
public:
    // Ended requests kept (so that answering one again says it was answered).
    static constexpr int kEndedKept = 100;
    static constexpr int kCommandPreviewChars = 80;
    // `change`: "requested", "resolved", "expired" or "cancelled".
    using Listener = std::function<void(const Json &approval, const QString &change)>;

    ApprovalBook(StateDir state, Clock &clock, Listener onChange);
    ~ApprovalBook();
    ApprovalBook(const ApprovalBook &) = delete;
    ApprovalBook &operator=(const ApprovalBook &) = delete;

    // Reads the file: pending requests wait on, those past their time expire now. A damaged file is
    // kept aside (approvals.json.damaged-<ms>) and reported in the log.
    void load();

    // A new pending request; `context` adds sessionKey, runId, toolCallId.
    Json request(const QString &kind, const Json &request, const Json &context, qint64 timeoutMs);
    // Answers a pending request of that kind. Throws GatewayError INVALID_REQUEST naming the field
    // (an unknown id, a request answered or ended before, a decision not in its allowedDecisions);
    // then nothing changes.
    Json resolve(const QString &kind, const QString &id, const QString &decision);
    // Withdraws a pending request (its run ended). Nothing for an ended or unknown request.
    void cancel(const QString &id);
    // The pending requests of a kind, oldest first.
    Json pending(const QString &kind) const;
    Json find(const QString &id) const;
    // Whether an operator chose "allow-always" for this command.
    bool alwaysAllowed(const QString &command) const;

private:
    void persist();
    void end(const QString &id, const QString &status, const QString &decision, const QString &change);
    void arm(const QString &id, qint64 expiresAtMs);
    Json *findRecord(const QString &id);

    StateDir m_state;
    Clock &m_clock;
    Listener m_onChange;
    Json m_approvals = Json::array();
    QStringList m_alwaysAllowed;
    std::map<QString, TimerHandle> m_timers;
};

} // namespace standin
