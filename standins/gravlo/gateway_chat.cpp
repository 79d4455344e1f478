// The gateway's chat: chat.send, the scripted reply run step by step, and chat.abort.
#include "gravlo/gateway_server.h"

#include "gravlo/gateway_chat_run.h"
#include "gravlo/gateway_helpers.h"
#include "gravlo/scripted_assistant.h"

#include "core/log.h"

namespace standin {

using namespace gateway;

// Stores without telling anyone; callers pair it with sessionMessageEvent.
void GatewayServer::appendMessage(const QString &sessionKey, const Json &message)
{
    Json &s = session(sessionKey);
    s["messages"].push_back(message);
    s["updatedAtMs"] = m_clock.nowMs();
}

// A "running" status gets startedAt and any other gets endedAt, both being the time of this event.
// The connection that began the run hears it without subscribing to the session.
void GatewayServer::sessionMessageEvent(const QString &sessionKey, const Json &message, const QString &status, quint64 origin)
{
    Json payload = {{"sessionKey", sessionKey},
                    {"messageId", json::at(message, "id")},
                    {"status", status}};
    if (status == u"running")
        payload["startedAt"] = m_clock.nowMs();
    else
        payload["endedAt"] = m_clock.nowMs();
    payload["message"] = message;
    emitEvent(QStringLiteral("session.message"), payload, [&](const Connection &c) {
        return c.id == origin || c.subscriptions.contains(sessionKey);
    });
}

// Every check that can refuse the request comes before the first write, so a refused send leaves
// no message, workspace or run behind.
Json GatewayServer::chatSend(Connection &c, const Json &p)
{
    QString key = json::textOr(json::at(p, "sessionKey")).trimmed();
    // An empty key and "main" both name the main session; chatAbort applies the same rule, so the
    // two methods find the same runs.
    if (key.isEmpty() || key == u"main")
        key = QString::fromLatin1(kMainSessionKey);
    const QString message = json::textOr(json::at(p, "message"));
    const QString idem = json::textOr(json::at(p, "idempotencyKey")).trimmed();
    if (idem.isEmpty())
        throw invalid(QStringLiteral("chat.send requires idempotencyKey"));
    const Json attachments = json::at(p, "attachments").is_array() ? json::at(p, "attachments") : Json::array();
    if (message.trimmed().isEmpty() && attachments.empty())
        throw invalid(QStringLiteral("chat.send requires a message or attachments"));

    // The same idempotency key names the same run.
    for (const auto &[id, run] : m_runs) {
        if (run->sessionKey == key && run->idempotencyKey == idem)
            return Json{{"runId", id}, {"status", "in_flight"}, {"duplicate", true}};
    }
    // Finished runs have left m_runs, but their user message still carries the key. This search
    // must come second: a running reply's user message is stored too, and would be reported as
    // "ok" instead of "in_flight". A failed or aborted run also counts, so trying again takes a
    // new key. The match is per session; the same key in another session starts its own run.
    if (const Json *existing = findSession(key)) {
        for (const auto &m : json::at(*existing, "messages")) {
            if (json::textOr(json::at(m, "idempotencyKey")) == idem)
                return Json{{"runId", json::at(m, "runId")}, {"status", "ok"}, {"duplicate", true}};
        }
    }

    QStringList images;
    Json names = Json::array();
    for (const auto &a : attachments) {
        const QString name = json::textOr(json::at(a, "name"), QStringLiteral("attachment"));
        names.push_back(name);
        // Either the type or the MIME type is enough to make an attachment an image, and one image
        // is enough to require an image model.
        if (json::textOr(json::at(a, "type")) == u"image" || json::textOr(json::at(a, "mimeType")).startsWith(u"image/"))
            images << name;
    }
    if (!images.isEmpty() && m_state.settings().imageModel.isEmpty())
        throw invalid(QStringLiteral("no image-capable model configured: set one with `gravlo models set-image MODEL`"));

    // Written before the run begins, because askApproval later takes the command's working
    // directory from the session.
    if (const Json &ws = json::at(p, "workspace"); ws.is_object() && json::nonEmptyText(json::at(ws, "path")))
        session(key)["workspace"] = workspaceRecord(json::textOr(json::at(ws, "path")), json::at(ws, "name"));
    RunStart start;
    start.sessionKey = key;
    start.message = message;
    start.idempotencyKey = idem;
    start.origin = c.id;
    start.images = images;
    start.attachmentNames = names;
    const Json user = beginRun(std::move(start));
    return Json{{"runId", user["runId"]}, {"status", "started"}, {"messageId", user["id"]}, {"sessionKey", key}};
}

// Stores and announces the user's message, plans the whole reply up front, and registers a run
// that stepRun then plays out by timer. Returns the stored message, from which chatSend takes the
// run id and message id.
Json GatewayServer::beginRun(RunStart start)
{
    // Read once, so chunk size, delay and streaming stay the same for the whole run even if the
    // settings change meanwhile.
    const GatewaySettings settings = m_state.settings();
    const QString runId = start.runId.isEmpty() ? newUuid() : start.runId;
    const QString key = start.sessionKey;
    const qint64 now = m_clock.nowMs();
    Json user = {{"id", QStringLiteral("msg-") + newUuid()},
                 {"role", "user"},
                 {"content", Json::array({Json{{"type", "text"}, {"text", start.message}}})},
                 {"createdAtMs", now},
                 {"idempotencyKey", start.idempotencyKey},
                 {"runId", runId}};
    if (!start.attachmentNames.empty())
        user["attachments"] = start.attachmentNames;
    appendMessage(key, user);
    sessionMessageEvent(key, user, QStringLiteral("completed"), start.origin);

    const ScriptedReply reply = planScriptedReply(start.message, start.images, settings.imageModel);
    auto run = std::make_unique<ChatRun>();
    run->runId = runId;
    run->sessionKey = key;
    run->idempotencyKey = start.idempotencyKey;
    run->origin = start.origin;
    run->onFinish = std::move(start.onFinish);
    run->steps = ScriptedContentSteps(reply, settings.chunkChars);
    run->reply = reply;
    run->chunkChars = settings.chunkChars;
    run->approval = reply.approval;
    run->failure = reply.failure;
    // Matters only to a reply scripted to fail, which breaks off about halfway: 7 steps give 3, so
    // three pieces go out first. The lower bound of 1 lets a one-step reply show its piece before
    // it fails.
    run->failAt = std::max<size_t>(1, run->steps.size() / 2);
    run->tool = reply.tool;
    // Widened before the multiplication, so a long delay times the slow factor is not computed in
    // a narrower type.
    run->delay = Millis(qint64(settings.chunkDelayMs) * (reply.slow ? settings.slowFactor : 1));
    run->streamChat = settings.streamChatEvents;
    run->startedAtMs = now;
    if (reply.tool) {
        const Json &args = reply.tool->arguments;
        // The first argument's value labels the task, cut to 80 characters: a tool "exec" with a
        // first value "ls -la" is listed as "exec ls -la". Arguments that are empty or not an
        // object leave the tool's name alone.
        const QString detail = args.is_object() && !args.empty() ? json::textOr(args.begin().value()) : QString();
        run->taskId = m_tasks.add(detail.isEmpty() ? reply.tool->name : reply.tool->name + u' ' + detail.left(80), QStringLiteral("tool"),
                                  Json{{"sessionKey", key},
                                       {"runId", runId},
                                       {"toolCallId", reply.tool->id},
                                       {"name", reply.tool->name}});
    }
    // The first piece goes out at once; the chunk delay paces the rest.
    run->timer = m_clock.singleShot(Millis(0), [this, runId] { stepRun(runId); });
    // The timer is armed before the run is registered, which works as long as the clock calls back
    // later. A callback made at once would find no run, return, and leave the reply stuck.
    m_runs.emplace(runId, std::move(run));
    sessionsChanged(key, QStringLiteral("message"));
    return user;
}

// Each call sends at most one step and arms the timer for the next. The timer holds the run's id
// instead of a pointer, so a late callback after the run has ended finds nothing and returns.
void GatewayServer::stepRun(const QString &runId)
{
    auto it = m_runs.find(runId);
    if (it == m_runs.end())
        return;
    ChatRun &run = *it->second;
    // Tested before the end of the steps, because a refused approval can put failAt right after
    // the last step; the other order would end that run as "final".
    if (run.failure && run.next >= run.failAt) {
        finishRun(runId, QStringLiteral("error"), *run.failure);
        return;
    }
    // Reached one chunk delay after the last piece went out, so the closing events do not coincide
    // with it.
    if (run.next >= run.steps.size()) {
        finishRun(runId, QStringLiteral("final"), QString());
        return;
    }
    // The tool call's result waits for its approval.
    if (run.approval && !run.asked && run.next == run.steps.toolResultStep() && askApproval(run))
        return;
    // From here run.next is the number of steps already shown, which finishRun relies on. The
    // approval test above returns before this, so the withheld result is still the next step when
    // the run resumes.
    const size_t index = run.next++;
    const Json content = run.steps.at(index);
    ++run.seq;
    // The step positions are optional, and an empty one equals no index, so a reply without a tool
    // never touches a task here.
    if (index == run.steps.toolCallStep())
        m_tasks.setStatus(run.taskId, QStringLiteral("running"));
    else if (index == run.steps.toolResultStep() && run.tool && run.tool->isError)
        m_tasks.setStatus(run.taskId, QStringLiteral("failed"), run.tool->result);
    else if (index == run.steps.toolResultStep())
        m_tasks.setStatus(run.taskId, QStringLiteral("succeeded"));
    // Every piece carries the run's id as its message id, and finishRun uses that id for the
    // stored reply, so all updates refer to one message.
    const Json message = {{"id", runId}, {"role", "assistant"}, {"content", content}, {"createdAtMs", run.startedAtMs}};
    if (run.streamChat) {
        broadcast(QStringLiteral("chat"), Json{{"runId", runId},
                                               {"sessionKey", run.sessionKey},
                                               {"seq", run.seq},
                                               {"state", "delta"},
                                               {"message", message}});
    }
    sessionMessageEvent(run.sessionKey, message, QStringLiteral("running"), run.origin);
    run.timer = m_clock.singleShot(run.delay, [this, runId] { stepRun(runId); });
}

// The single end of a run, for "final", "error" and "aborted". It closes the approval and the
// task, stores what was shown, then sends the closing events and calls onFinish.
void GatewayServer::finishRun(const QString &runId, const QString &state, const QString &detail)
{
    auto it = m_runs.find(runId);
    if (it == m_runs.end())
        return;
    // Taken out of the map before anything else happens, so code called from here that looks for
    // the run finds none, and a second finishRun for the same id does nothing.
    std::unique_ptr<ChatRun> run = std::move(it->second);
    m_runs.erase(it);
    run->timer.cancel();
    // Otherwise a question whose run is gone would stay open for an answer.
    if (run->waiting)
        m_approvals.cancel(run->approvalId);
    const QString key = run->sessionKey;
    const qint64 now = m_clock.nowMs();
    // A tool call the reply did not get through.
    if (!run->taskId.isEmpty()) {
        if (state == u"aborted")
            m_tasks.setStatus(run->taskId, QStringLiteral("cancelled"));
        else if (state == u"error")
            m_tasks.setStatus(run->taskId, QStringLiteral("failed"), detail);
        else
            m_tasks.setStatus(run->taskId, QStringLiteral("succeeded"));
    }
    // A completed reply is stored from its last step, while a failed or aborted one keeps only
    // what had been shown, which may be nothing.
    const Json content = state == u"final" ? run->steps.last() : run->partial();
    const bool hasContent = !content.empty();
    const QString stopReason = state == u"final" ? QStringLiteral("stop") : state;

    // The tool's result, once the reply showed it.
    if (run->tool && run->steps.toolResultStep() && run->next > *run->steps.toolResultStep()) {
        // Stored ahead of the assistant's message, under an id of its own because the reply uses
        // the bare run id. With the result at step 2, run.next has to be 3: at 2 the result was
        // still to come.
        Json tool = {{"id", runId + QStringLiteral("-tool")},
                     {"role", "tool"},
                     {"name", run->tool->name},
                     {"toolCallId", run->tool->id},
                     {"content", run->tool->result},
                     {"createdAtMs", now}};
        if (run->tool->isError)
            tool["isError"] = true;
        appendMessage(key, tool);
        sessionMessageEvent(key, tool, QStringLiteral("completed"), run->origin);
    }
    Json message = {{"id", runId},
                    {"role", "assistant"},
                    {"content", content},
                    {"createdAtMs", now},
                    {"runId", runId},
                    {"stopReason", stopReason}};
    if (state == u"error")
        message["errorMessage"] = detail;
    // A reply is kept once it says something or called its tool.
    const bool calledTool = run->steps.toolCallStep() && run->next > *run->steps.toolCallStep();
    // A reply cut off before it had text or a tool call is not added to the history, though the
    // events below still report its end.
    if (hasContent && (!contentText(content).isEmpty() || calledTool))
        appendMessage(key, message);

    // Continues the numbering of the deltas, so the closing event is one above the last piece. An
    // aborted run's event has neither message nor error; its partial text travels in
    // session.message.
    Json event = {{"runId", runId}, {"sessionKey", key}, {"seq", ++run->seq}, {"state", state}};
    if (state == u"final") {
        event["stopReason"] = "stop";
        event["message"] = message;
    } else if (state == u"error") {
        event["errorKind"] = run->errorKind;
        event["errorMessage"] = detail;
    } else {
        event["stopReason"] = state;
    }
    if (run->streamChat)
        broadcast(QStringLiteral("chat"), event);

    // Translates to the words session.message uses: "final" becomes "completed", "error" becomes
    // "failed", and "aborted" stays as it is.
    const QString status = state == u"final" ? QStringLiteral("completed") : state == u"error" ? QStringLiteral("failed") : state;
    if (hasContent) {
        sessionMessageEvent(key, message, status, run->origin);
    } else {
        // With nothing shown there is no message to attach, but the same connections must still
        // learn that the run is over.
        emitEvent(QStringLiteral("session.message"),
                  Json{{"sessionKey", key}, {"messageId", runId}, {"status", status}, {"endedAt", now}},
                  [&](const Connection &c) { return c.id == run->origin || c.subscriptions.contains(key); });
    }
    sessionsChanged(key, QStringLiteral("message"));
    // Comes last, when the history is stored and the events are out, so the callback sees the
    // finished state. It gets the raw state, such as "final", not the translated status.
    if (run->onFinish)
        run->onFinish(state, detail, content);
}

// Without a runId every run of the session is stopped; with one, the run must also belong to that
// session. Finding none is no error: the answer is ok with aborted false.
Json GatewayServer::chatAbort(const Json &p)
{
    QString key = json::textOr(json::at(p, "sessionKey")).trimmed();
    if (key.isEmpty() || key == u"main")
        key = QString::fromLatin1(kMainSessionKey);
    const QString runId = json::textOr(json::at(p, "runId")).trimmed();
    // The ids are copied out first because finishRun erases from m_runs, which would invalidate
    // the iterator of a loop still walking it.
    QStringList matched;
    for (const auto &[id, run] : m_runs) {
        if (run->sessionKey == key && (runId.isEmpty() || runId == id))
            matched << id;
    }
    for (const QString &id : matched)
        finishRun(id, QStringLiteral("aborted"), QString());
    return Json{{"ok", true}, {"aborted", !matched.isEmpty()}, {"runIds", toJsonList(matched)}};
}

} // namespace standin
