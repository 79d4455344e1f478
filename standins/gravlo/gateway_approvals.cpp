// The gateway's approvals: the methods that list and answer them, their events, and the chat runs
// that wait for them.
#include "gravlo/gateway_chat_run.h"

namespace standin {

namespace {

// Used both as the scope the methods require and as the filter on the events, so the connections
// that hear of an approval are those that may answer it.
const QString kApprovalsScope = QStringLiteral("operator.approvals");

} // namespace

void GatewayServer::registerApprovalMethods()
{
    // Both kinds get the same pair of methods, such as "exec.approval.list" and
    // "plugin.approval.resolve". The lambdas copy the kind, since they outlive the loop variable.
    for (const QString &kind : {QStringLiteral("exec"), QStringLiteral("plugin")}) {
        // Only a connection granted operator.approvals sees or answers them; operator.admin is not enough.
        m_methods[kind + QStringLiteral(".approval.list")] = {
            kApprovalsScope, [this, kind](Connection &, const Json &) { return m_approvals.pending(kind); }, true};
        m_methods[kind + QStringLiteral(".approval.resolve")] = {
            kApprovalsScope,
            [this, kind](Connection &, const Json &p) {
                // The const object is indexed directly below, so resolve must return one that has
                // id, status and decision; a const lookup of a missing key is not allowed.
                const Json done = m_approvals.resolve(kind, json::textOr(json::at(p, "id")).trimmed(), json::textOr(json::at(p, "decision")));
                return Json{{"ok", true}, {"id", done["id"]}, {"status", done["status"]}, {"decision", done["decision"]}};
            },
            true};
    }
}

// Sends one event named after the approval's kind, then a general "approval.changed", and finally
// wakes the chat run if the approval has moved past its request.
void GatewayServer::approvalChanged(const Json &approval, const QString &change)
{
    const QString kind = json::textOr(json::at(approval, "kind"));
    // Approval requests carry commands: only those who may answer them hear of them.
    const auto approvers = [](const Connection &c) { return c.scopes.contains(kApprovalsScope); };
    if (change == u"requested") {
        emitEvent(kind + QStringLiteral(".approval.requested"), approval, approvers);
    } else {
        // After the request, listeners get just these fields; the request's own content is not
        // repeated.
        Json changed = Json::object();
        for (const char *key : {"id", "kind", "status", "decision", "resolvedAtMs", "sessionKey", "runId"})
            changed[key] = json::at(approval, key);
        emitEvent(kind + QStringLiteral(".approval.changed"), changed, approvers);
    }
    emitEvent(QStringLiteral("approval.changed"),
              Json{{"id", json::at(approval, "id")},
                   {"kind", kind},
                   {"status", json::at(approval, "status")},
                   {"decision", json::at(approval, "decision")},
                   {"ts", m_clock.nowMs()}},
              approvers);
    if (change != u"requested")
        continueAfterApproval(approval);
}

// Returns true when the run must stop and wait. stepRun then returns without arming a timer, so
// the run moves again only through continueAfterApproval or ends through finishRun. The caller
// makes sure run.approval is set.
bool GatewayServer::askApproval(ChatRun &run)
{
    // Set before the early return, so a run is asked about at most once; after an answer stepRun
    // reaches the same step again and must pass it.
    run.asked = true;
    const ScriptedApproval &a = *run.approval;
    // Only exec commands can skip the question this way; a plug-in request always asks.
    if (a.kind == u"exec" && m_approvals.alwaysAllowed(a.command))
        return false;
    // The session's own workspace, if it has a path, replaces the default folder under the state
    // directory as the command's working directory.
    QString cwd = m_state.file(QStringLiteral("workspace"));
    if (const Json *s = findSession(run.sessionKey); s && json::nonEmptyText(json::at(json::at(*s, "workspace"), "path")))
        cwd = *json::nonEmptyText(json::at(json::at(*s, "workspace"), "path"));
    const Json request = a.kind == u"exec" ? execApprovalRequest(a.command, cwd) : pluginApprovalRequest(a.pluginId);
    const Json context = {{"sessionKey", run.sessionKey},
                          {"runId", run.runId},
                          {"toolCallId", run.tool ? run.tool->id : QString()},
                          {"agentId", "main"}};
    // finishRun looks at this flag to know that an approval has to be cancelled along with the
    // run.
    run.waiting = true;
    run.approvalId = json::textOr(m_approvals.request(a.kind, request, context, m_state.settings().approvalTimeoutMs)["id"]);
    return true;
}

void GatewayServer::continueAfterApproval(const Json &approval)
{
    const QString id = json::textOr(json::at(approval, "id"));
    // Requiring the waiting flag as well as the id means that a second change to the same approval
    // finds no run and cannot schedule a second step.
    auto it = std::find_if(m_runs.begin(), m_runs.end(), [&](const auto &r) { return r.second->waiting && r.second->approvalId == id; });
    // A run that ended (or did not outlive a restart) has nothing to go on with.
    if (it == m_runs.end())
        return;
    ChatRun &run = *it->second;
    const QString runId = run.runId;
    run.waiting = false;
    const QString status = json::textOr(json::at(approval, "status"));
    // Any status other than "allowed" counts as a refusal, and all but "expired" are worded as a
    // denial. An allowed run keeps its scripted steps and simply goes on.
    if (status != u"allowed") {
        const ScriptedApproval &a = *run.approval;
        const QString what = a.kind == u"exec" ? QStringLiteral("exec `%1`").arg(a.command) : QStringLiteral("plug-in %1").arg(a.pluginId);
        const QString why = status == u"expired" ? QStringLiteral("its approval expired unanswered") : QStringLiteral("the operator denied it");
        // The tool reports the refusal and the reply ends there, with a tool error.
        ScriptedReply refused = run.reply;
        // The tool is used without a test, so a reply that asks for approval must also have a tool
        // call.
        refused.tool->result = QStringLiteral("Not run: %1 (approval %2).").arg(why, id);
        refused.tool->isError = true;
        refused.text.clear();
        run.tool = refused.tool;
        // run.next is not reset, so the rebuilt steps have to match the old ones in number up to
        // the tool result.
        run.steps = ScriptedContentSteps(refused, run.chunkChars);
        run.failure = QStringLiteral("%1 was not run: %2").arg(what, why);
        // One past the result lets the refusal be shown before the run fails: with the result at
        // step 3, failAt is 4, so stepRun sends step 3 and its next call ends the run as an error.
        run.failAt = *run.steps.toolResultStep() + 1;
        run.errorKind = QStringLiteral("tool_error");
    }
    run.timer = m_clock.singleShot(Millis(0), [this, runId] { stepRun(runId); });
}

} // namespace standin
