// Live events of the chat controller: dispatch, the chat stream, session messages and the streaming
// projection of the reply.
#include "app/mac_gateway_controller.h"

#include "core/errors.h"
#include "core/log.h"
#include "features/gateway/history_merge.h"
#include "protocol/gateway_session.h"


namespace {
// An absent value and an empty one both read "n/a" in the log lines.
QString orNa(const std::optional<QString> &v) { return v && !v->isEmpty() ? *v : QStringLiteral("n/a"); }
QString seqText(const std::optional<qint64> &seq) { return seq ? QString::number(*seq) : QStringLiteral("n/a"); }
// Thins out the delta log by sequence number: 0, 25 and 50 are logged, 26 is not. A message
// without a number is logged each time.
bool logThisSeq(const std::optional<qint64> &seq) { return !seq || *seq % 25 == 0; }
bool isUserRole(const QString &role) { return role.toLower() == u"user"; }

// An empty result stands for "no status given"; isSessionMessageStreaming() then judges by the
// event's other fields.
QString sessionMessageStatus(const Json &payload)
{
    return json::firstText(payload, {"status", "state", "messageStatus", "runStatus"}).value_or(QString());
}

// A status decides alone when there is one: "Done" means ended, and a word outside the list, such
// as "queued", counts as still streaming. Without a status the start and end fields decide.
bool isSessionMessageStreaming(const Json &payload)
{
    const QString status = sessionMessageStatus(payload).toLower();
    if (!status.isEmpty()) {
        // Compared case-sensitively, so the entries stay in lower case to match the lowered
        // status.
        static const QStringList ended = {"completed", "complete", "done", "finished", "error", "failed", "aborted", "cancelled"};
        return !ended.contains(status);
    }
    // The end field is looked at before the start field: an event that carries both has ended.
    if (json::field(payload, "endedAt"))
        return false;
    return json::at(payload, "message").is_object() && json::field(payload, "startedAt");
}

// Ids on the event itself win over those inside its message: {"id":"a","message":{"id":"b"}} gives
// "a". Empty ids are passed over, and nullopt means that none was found.
std::optional<QString> sessionMessageId(const Json &payload)
{
    for (const char *key : {"messageId", "id", "message_id"}) {
        const QString t = json::textOr(json::at(payload, key));
        if (!t.isEmpty())
            return t;
    }
    const Json &message = json::at(payload, "message");
    if (message.is_object()) {
        for (const char *key : {"id", "messageId", "message_id"}) {
            const QString t = json::textOr(json::at(message, key));
            if (!t.isEmpty())
                return t;
        }
    }
    return std::nullopt;
}

// The id a streaming session message is shown under: its own, else a fixed one.
QString streamIdOf(const std::optional<QString> &id)
{
    return id && !id->isEmpty() ? *id : QStringLiteral("session-streaming");
}

// For log lines about messages that could not be parsed: gives the field names without their
// values, so no message text gets into the log this way.
QString messageKeys(const Json &payload)
{
    const Json &message = json::at(payload, "message");
    if (!message.is_object() || message.empty())
        return QStringLiteral("none");
    QStringList keys;
    for (const auto &[k, v] : message.items())
        keys << QString::fromStdString(k);
    return keys.join(u',');
}
} // namespace

// Routes one gateway event by name; an unknown name does nothing. Chat and session messages are
// handled before this returns, while the refreshes are started detached and finish later. The task
// and approval refreshes also need the matching capability flags.
void MacGatewayController::dispatchEvent(const QString &event, const std::optional<Json> &payload)
{
    // A missing payload becomes a null value here. The chat branch still asks for a real payload,
    // whereas session.message goes on with the null one.
    const Json p = payload.value_or(Json());
    if (event == u"chat") {
        if (payload)
            handleGravloChatEvent(p);
    } else if (event == u"session.message") {
        vlog::raw(QStringLiteral("[MacGateway] dispatch session.message status=%1 messageId=%2")
                      .arg(json::textOr(json::at(p, "status"), QStringLiteral("n/a")),
                           json::textOr(json::at(p, "messageId"), QStringLiteral("n/a"))));
        handleSessionMessage(p);
    } else if (event == u"sessions.changed") {
        startDetached(refreshSessions(), vlog::kMacGateway);
    } else if (event == u"cron") {
        handleCronEvent(p);
    } else if (event == u"session.tool") {
        if (m_canManageTasks && m_supportsTasksList)
            startDetached(refreshTasks(), vlog::kMacGateway);
    } else if (event == u"plugin.approval.changed" || event == u"plugin.approval.requested" || event == u"exec.approval.changed"
               || event == u"exec.approval.requested" || event == u"approval.changed") {
        if (m_canResolveApprovals)
            startDetached(refreshApprovals(), vlog::kMacGateway);
    }
}

// One event of the native chat stream, read once.
struct MacGatewayController::ChatStreamEvent
{
    // Borrowed from the caller of the handler. It holds while the handlers run synchronously, so
    // it must not be carried into a coroutine or a timer.
    const Json &payload;
    QString sessionKey;
    QString runId;
    // Decided once on arrival: true works on the shown transcript and the reply state, false on
    // the cached list of another session.
    bool selected = false;
    // One clock reading per event, shared by the parsed message and the end of the quiet period.
    QDateTime now;
};

// Both ids are required: the session key picks the transcript and the run id picks the message in
// it. States other than delta, final and error change no transcript.
void MacGatewayController::handleGravloChatEvent(const Json &payload)
{
    if (payload.is_null())
        return;
    const QString state = json::textOr(json::at(payload, "state"));
    const QString sessionKey = json::textOr(json::at(payload, "sessionKey"));
    const QString runId = json::textOr(json::at(payload, "runId"));
    if (sessionKey.isEmpty() || runId.isEmpty()) {
        appendLog(QStringLiteral("chat stream missing sessionKey/runId"));
        return;
    }
    // Both sides are normalized, since the event and the selection may spell the same session
    // differently.
    const bool selected = normalizeSessionKey(sessionKey) == normalizeSessionKey(m_selectedSessionKey);
    // Must come before the handlers: a late delta of a stopped run would otherwise set
    // m_isResponding again and bring the stopped reply back.
    if (dropAbortedChatRun(runId, state, selected))
        return;
    const ChatStreamEvent event{payload, sessionKey, runId, selected, localNow()};
    if (state == u"delta")
        handleChatDelta(event);
    else if (state == u"final")
        handleChatFinal(event);
    else if (state == u"error")
        handleChatError(event);
}

// Returns true when the event is used up and must not reach a handler. That is so for runs already
// marked as aborted, and for the first delta after a stop that had no run id to name.
bool MacGatewayController::dropAbortedChatRun(const QString &runId, const QString &state, bool selected)
{
    if (m_abortedRunIds.contains(runId)) {
        // The closing event of an aborted run is swallowed too, but it also frees the id. Deltas
        // before it leave the id in the set, so the ones after them are dropped as well.
        if (state == u"final" || state == u"error")
            m_abortedRunIds.remove(runId);
        return true;
    }
    if (m_abortRequested && selected && state == u"delta") {
        // The stop came before the run had an id: the selected chat's first delta names the run to
        // abort (a run of another session goes on).
        m_abortRequested = false;
        // Marked before the abort request goes out, so deltas that arrive while the request is
        // under way are already dropped.
        m_abortedRunIds.insert(runId);
        m_awaitingResponse = false;
        m_isResponding = false;
        startDetached(requestAbortRun(runId), vlog::kMacGateway);
        notify();
        return true;
    }
    return false;
}

// For the selected chat, a delta makes its run the active one and updates the transcript in place.
// For another session it changes just that session's cached list and does not notify.
void MacGatewayController::handleChatDelta(const ChatStreamEvent &event)
{
    auto message = chat_payload::messageFromGravloChatPayload(event.payload, event.now, true);
    if (!message)
        return;
    if (event.selected) {
        // Goes first: the same reply may already be shown from session.message under another id,
        // and would then stand in the transcript twice.
        discardSessionStreamProjectionForNativeRun(event.runId);
        m_activeRunId = event.runId;
        m_isResponding = true;
        // With false the cache is marked as behind instead of taking the whole list on each delta;
        // flushSelectedSessionCache() catches up later.
        upsertStreamingMessage(*message, false);
        m_awaitingResponse = false;
        if (logThisSeq(message->seq))
            appendLog(QStringLiteral("chat delta %1 seq=%2").arg(event.runId, seqText(message->seq)));
        // Notifies through the throttle, unlike the final and error handlers, which notify
        // directly.
        notifyStreamingDelta();
    } else {
        upsertMessageForSession(event.sessionKey, *message);
        if (logThisSeq(message->seq))
            appendLog(QStringLiteral("chat delta cached session=%1 selected=%2 run=%3 seq=%4")
                          .arg(event.sessionKey, m_selectedSessionKey, event.runId, seqText(message->seq)));
    }
}

// A final with a message replaces the streamed text. One without a message closes the text already
// streamed, with the stop reason. In the selected chat it also ends the run and starts the quiet
// period.
void MacGatewayController::handleChatFinal(const ChatStreamEvent &event)
{
    const std::optional<QString> stopReasonText = json::textOf(json::at(event.payload, "stopReason"));
    const QString stopReason = stopReasonText ? *stopReasonText : QStringLiteral("stop");
    auto message = chat_payload::messageFromGravloChatPayload(event.payload, event.now, false);
    if (event.selected) {
        if (!message) {
            finishStreamingMessage(event.runId, stopReason);
        } else {
            upsertStreamingMessage(*message);
            raiseAssistantNotification(*message);
            // Kept for applySessionMessage(), which compares it with the session's own copy of
            // this reply to avoid a second notification. Both sides are trimmed.
            m_finalNotifiedText = message->text().trimmed();
        }
        // Until this time, running session messages of the selected chat count as the tail of the
        // finished run. sendMessage() lifts the limit early.
        m_ignoreSessionRunningUntil = event.now.addMSecs(kIgnoreRunningAfterFinal.count());
        endRun(stopReason);
        appendLog(QStringLiteral("chat final ") + event.runId);
        // Logged after endRun(), so the line shows the state that is left once the run is over.
        appendLog(responseStateSummary(QStringLiteral("after chat final")));
    } else {
        if (!message)
            finishStreamingMessageForSession(event.sessionKey, event.runId, stopReason);
        else
            upsertMessageForSession(event.sessionKey, *message);
        appendLog(QStringLiteral("chat final cached session=%1 selected=%2 run=%3").arg(event.sessionKey, m_selectedSessionKey, event.runId));
    }
    notify();
}

// The text streamed so far stays and is closed with the error kind as its finish reason. Only the
// selected chat gets a ReplyError and leaves the responding state.
void MacGatewayController::handleChatError(const ChatStreamEvent &event)
{
    const QString reason = json::textOr(json::at(event.payload, "errorKind"), QStringLiteral("error"));
    const QString errorMessage = json::textOr(json::at(event.payload, "errorMessage"), QStringLiteral("unknown"));
    if (event.selected) {
        finishStreamingMessage(event.runId, reason);
        m_ignoreSessionRunningUntil = event.now.addMSecs(kIgnoreRunningAfterFinal.count());
        endRun(reason);
        // Only the exact kind "tool_error" counts as a failed tool; other kinds, and a missing
        // one, count as a failed reply.
        const auto kind = reason == u"tool_error" ? ReplyError::Kind::toolFailed : ReplyError::Kind::replyFailed;
        // The log line says "unknown" when the event has no message text, while the ReplyError
        // gets its text without that filler.
        appendErrorLog(QStringLiteral("chat error %1: %2").arg(event.runId, errorMessage),
                       ReplyError{kind, json::textOr(json::at(event.payload, "errorMessage")).trimmed()});
        appendLog(responseStateSummary(QStringLiteral("after chat error")));
    } else {
        finishStreamingMessageForSession(event.sessionKey, event.runId, reason);
        appendLog(QStringLiteral("chat error cached session=%1 selected=%2 run=%3: %4")
                      .arg(event.sessionKey, m_selectedSessionKey, event.runId, errorMessage));
    }
    notify();
}

// Returns the reply state to idle. Messages already closed by finishStreamingMessage() keep their
// own reason, because just those still streaming are touched afterwards. It does not notify, so
// the caller has to.
void MacGatewayController::endRun(const QString &reason)
{
    m_activeRunId.reset();
    m_sessionStreamMessageId.reset();
    m_isResponding = false;
    m_awaitingResponse = false;
    finishAllAssistantStreams(reason);
}

// The first id sticks until the stream is over. If events come with the ids "m1" and then "m2",
// both are shown under "m1", so the second updates the same entry instead of adding one. If the
// first event has no id, the fixed one sticks in the same way.
QString MacGatewayController::sessionStreamId(const std::optional<QString> &id)
{
    if (m_sessionStreamMessageId)
        return *m_sessionStreamMessageId;
    m_sessionStreamMessageId = streamIdOf(id);
    return *m_sessionStreamMessageId;
}

// One session.message event, read once.
struct MacGatewayController::SessionMessageEvent
{
    // Borrowed like the payload of a chat event: valid only during the synchronous handling.
    const Json &payload;
    QDateTime now;
    QString status;
    // Judged from the payload alone. The handlers combine it with the role, since a user's message
    // is not shown as a stream.
    bool streaming = false;
    std::optional<QString> id;
};

// The checks run from the outside in: another session, no readable message, the quiet period after
// a final or a stop, and native delta support. What passes them is merged into the selected
// transcript by applySessionMessage().
void MacGatewayController::handleSessionMessage(const Json &payload)
{
    const SessionMessageEvent event{payload, localNow(), sessionMessageStatus(payload), isSessionMessageStreaming(payload),
                                    sessionMessageId(payload)};
    const std::optional<QString> key = json::textOf(json::at(payload, "sessionKey"));
    // An event without a session key is taken as one of the selected chat.
    if (key && normalizeSessionKey(*key) != normalizeSessionKey(m_selectedSessionKey))
        return cacheOtherSessionMessage(event, *key);

    auto parsed = chat_payload::messageFromSessionEvent(payload, event.now);
    if (!parsed)
        return reportUnparsedSessionMessage(event);
    const bool user = isUserRole(parsed->role);
    // Just running replies are held back in the quiet period. User messages and finished replies
    // still pass, so the session's final copy is merged.
    if (event.streaming && !user && m_ignoreSessionRunningUntil && event.now < *m_ignoreSessionRunningUntil)
        return ignoreRunningAfterFinal(event);
    // Where the gateway streams native chat deltas, a running reply is drawn from those alone.
    // Drawing it from here too would give two writers to one reply.
    if (!event.streaming || user || !m_supportsMessageDelta)
        return applySessionMessage(event, *parsed, user);
    appendLog(QStringLiteral("session.message running ignored because native chat stream is supported id=") + orNa(event.id));
    if (m_isResponding || m_awaitingResponse || m_activeRunId || m_sessionStreamMessageId)
        appendLog(responseStateSummary(QStringLiteral("after ignored session.message")));
}

// With stream id "m1" the copy gets that id, streams, and has no finish reason. Without a stream
// id and with status "done" it takes the event's id, is closed, and has "done" as its finish
// reason. An event without a status leaves an empty reason, not an absent one.
MobileChatMessage MacGatewayController::projectSessionMessage(const SessionMessageEvent &event, const MobileChatMessage &parsed,
                                                              const std::optional<QString> &streamId)
{
    // A streaming reply under its stream id, else under the event's message id (none keeps the
    // parsed id).
    MobileChatMessage m = parsed;
    const bool streaming = streamId.has_value();
    const std::optional<QString> newId = streaming ? streamId : event.id;
    if (newId)
        m.id = newId;
    m.isStreaming = streaming;
    m.finishReason = streaming ? std::nullopt : std::optional<QString>(event.status);
    return m;
}

// Changes only the other session's cached list. The responding and awaiting flags describe the
// selected chat and stay as they are.
void MacGatewayController::cacheOtherSessionMessage(const SessionMessageEvent &event, const QString &key)
{
    auto parsed = chat_payload::messageFromSessionEvent(event.payload, event.now);
    if (!parsed) {
        // Another session moved in a way this event does not show: the list tells.
        startDetached(refreshSessions(), vlog::kMacGateway);
        return;
    }
    // Another session's reply streams under its own message id: the selected chat's stream id (and
    // with it the selected chat's reply state) is not this session's.
    const bool s = event.streaming && !isUserRole(parsed->role);
    const MobileChatMessage m = projectSessionMessage(event, *parsed, s ? std::optional<QString>(streamIdOf(event.id)) : std::nullopt);
    upsertMessageForSession(key, m);
    appendLog(QStringLiteral("session.message cached session=%1 selected=%2 %3 role=%4 id=%5 chars=%6")
                  .arg(key, m_selectedSessionKey, s ? QStringLiteral("stream") : QStringLiteral("final"), m.role, orNa(m.id),
                       QString::number(m.text().size())));
    // Running updates of a session that is not shown stay quiet; its finished messages are
    // announced to listeners.
    if (!s)
        notify();
}

// A finished message without a readable body is fetched through the history instead. A running one
// is just logged.
void MacGatewayController::reportUnparsedSessionMessage(const SessionMessageEvent &event)
{
    if (!event.streaming) {
        appendLog(QStringLiteral("session.message unparsed; refreshing history status=%1 messageKeys=%2").arg(event.status, messageKeys(event.payload)));
        startDetached(refreshHistory(), vlog::kMacGateway);
    } else {
        appendLog(QStringLiteral("session.message streaming event has no parsed body id=%1 status=%2 messageKeys=%3")
                      .arg(orNa(event.id), event.status, messageKeys(event.payload)));
    }
}

void MacGatewayController::ignoreRunningAfterFinal(const SessionMessageEvent &event)
{
    endRun(QStringLiteral("ignored"));
    appendLog(QStringLiteral("session.message running ignored after native chat final id=") + orNa(event.id));
    appendLog(responseStateSummary(QStringLiteral("after ignored session.message")));
    // Leftover streams ended and the reply state went idle: the screens must hear of it.
    notify();
}

// Merges a message into the selected transcript and then settles the reply state. A running reply
// starts or continues the session stream, a finished one ends it, and a user message leaves both
// the stream id and m_isResponding alone.
void MacGatewayController::applySessionMessage(const SessionMessageEvent &event, const MobileChatMessage &parsed, bool user)
{
    // The active run id is set by native chat deltas. Once one has arrived, the native stream owns
    // the reply and this copy is left out.
    if (event.streaming && !user && m_activeRunId) {
        appendLog(QStringLiteral("session.message running ignored because native chat delta is active run=%1 id=%2")
                      .arg(*m_activeRunId, orNa(event.id)));
        return;
    }
    const bool s = event.streaming && !user;
    const MobileChatMessage m = projectSessionMessage(event, parsed, s ? std::optional<QString>(sessionStreamId(event.id)) : std::nullopt);
    appendLog(QStringLiteral("session.message %1 role=%2 id=%3 idem=%4 chars=%5")
                  .arg(s ? QStringLiteral("stream") : QStringLiteral("final"), m.role, orNa(m.id), orNa(m.idempotencyKey),
                       QString::number(m.text().size())));
    m_messages = history_merge::mergeMessage(m_messages, m, event.now);
    cacheCurrentSessionMessages();
    if (s)
        m_isResponding = true;
    // A running reply ends the wait. Otherwise the wait goes on only if it was on and the last
    // message is the user's: the echo of a sent message keeps it, a finished reply ends it.
    m_awaitingResponse = event.streaming ? false : shouldKeepAwaitingResponse(m_messages);
    if (!event.streaming && !user) {
        m_sessionStreamMessageId.reset();
        m_isResponding = false;
        // The session's copy of the reply a chat final has just announced is not announced twice.
        const bool echo = m_ignoreSessionRunningUntil && event.now < *m_ignoreSessionRunningUntil && !m_finalNotifiedText.isEmpty()
                          && m.text().trimmed() == m_finalNotifiedText;
        // Cleared only after the comparison above, and whatever its result, so the text can
        // silence one copy and a later reply with the same words is announced.
        m_finalNotifiedText.clear();
        if (!echo)
            raiseAssistantNotification(m);
    }
    notify();
}

// Updates a list that is not the shown transcript. A message with a known id replaces its entry;
// with a new id or none, the merge finds its place.
QList<MobileChatMessage> MacGatewayController::upsertMessageInList(QList<MobileChatMessage> list, const MobileChatMessage &message,
                                                                   const QDateTime &now)
{
    if (message.id && !message.id->isEmpty()) {
        for (qsizetype i = list.size() - 1; i >= 0; --i) {
            if (list[i].id != message.id)
                continue;
            // Drops updates that arrive out of order: with 7 in the list, 5 is ignored, while 7 or
            // 8 replaces it. If either side has no number, the newcomer wins.
            if (list[i].seq && message.seq && *message.seq < *list[i].seq)
                return list;
            MobileChatMessage replacement = message;
            // The entry keeps the time it first appeared with, so later deltas do not move it
            // forward.
            replacement.createdAt = list[i].createdAt;
            list[i] = replacement;
            return list;
        }
    }
    return history_merge::mergeMessage(list, message, now);
}

// The same replacement rule for the shown transcript, but in place, and an unknown id is appended
// without a merge. A message without an id is ignored, as no later delta could find it again.
void MacGatewayController::upsertStreamingMessage(const MobileChatMessage &message, bool cacheNow)
{
    if (!message.id)
        return;
    qsizetype changed = -1;
    // Searched from the end, where the message being streamed normally stands.
    for (qsizetype i = m_messages.size() - 1; i >= 0; --i) {
        // Read through a const view: a non-const index detaches a list that is shared.
        const MobileChatMessage &current = std::as_const(m_messages)[i];
        if (current.id != message.id)
            continue;
        if (current.seq && message.seq && *message.seq < *current.seq)
            return;
        MobileChatMessage replacement = message;
        replacement.createdAt = current.createdAt;
        m_messages[i] = replacement;
        changed = i;
        break;
    }
    // An appended message leaves `changed` negative, so the cache is marked as differing as a
    // whole and not at one index.
    if (changed < 0)
        m_messages.append(message);
    if (cacheNow) {
        cacheCurrentSessionMessages();
    } else {
        // One message changed in place: while it is the only one since the cache took the list,
        // the cache will take just that message.
        const bool onlyThis = changed >= 0 && (m_selectedCacheStaleIndex == kCacheTaken || m_selectedCacheStaleIndex == changed);
        // From an up-to-date cache, a delta at index 4 marks 4, and further deltas there keep it.
        // One at index 2 then gives kCacheMayDiffer, which stays until the whole list is stored.
        m_selectedCacheStaleIndex = onlyThis ? changed : kCacheMayDiffer;
        schedulePersistMessageCache();
    }
}

// Checks the selection itself, because callers such as appendLocalAssistantError() may pass either
// kind of session. It notifies only for the selected one.
void MacGatewayController::upsertMessageForSession(const QString &key, const MobileChatMessage &message)
{
    const QString k = normalizeSessionKey(key);
    if (k == normalizeSessionKey(m_selectedSessionKey)) {
        upsertStreamingMessage(message);
        notify();
        return;
    }
    QList<MobileChatMessage> list = cachedMessagesForSession(k).value_or(QList<MobileChatMessage>());
    cacheMessagesForSession(k, upsertMessageInList(list, message, localNow()));
}

// Finds the message by the run id, so it reaches replies shown under their run's id. No match
// changes nothing, and the caller notifies.
void MacGatewayController::finishStreamingMessage(const QString &runId, const QString &reason)
{
    bool changed = false;
    for (auto &m : m_messages) {
        if (m.id == runId) {
            m.isStreaming = false;
            m.finishReason = reason;
            changed = true;
        }
    }
    if (changed)
        cacheCurrentSessionMessages();
}

void MacGatewayController::finishStreamingMessageForSession(const QString &key, const QString &runId, const QString &reason)
{
    const QString k = normalizeSessionKey(key);
    if (k == normalizeSessionKey(m_selectedSessionKey)) {
        finishStreamingMessage(runId, reason);
        return;
    }
    // A session without a cached list has no message to close, and no empty list is made for it.
    auto list = cachedMessagesForSession(k);
    if (!list)
        return;
    bool changed = false;
    for (auto &m : *list) {
        if (m.id == runId) {
            m.isStreaming = false;
            m.finishReason = reason;
            changed = true;
        }
    }
    if (changed)
        cacheMessagesForSession(k, *list);
}

// Covers each role but the user's. The changes are made on a copy that replaces the transcript
// only when something was still streaming.
void MacGatewayController::finishAllAssistantStreams(const QString &reason)
{
    bool changed = false;
    QList<MobileChatMessage> list = m_messages;
    for (auto &m : list) {
        if (!isUserRole(m.role) && m.isStreaming) {
            m.isStreaming = false;
            m.finishReason = reason;
            changed = true;
        }
    }
    if (changed) {
        m_messages = list;
        cacheCurrentSessionMessages();
    }
}

void MacGatewayController::discardSessionStreamProjectionForNativeRun(const QString &runId)
{
    if (!m_sessionStreamMessageId)
        return;
    // Read and cleared in one step, so later deltas of the run return at the check above and do
    // not search again.
    const QString removedId = *std::exchange(m_sessionStreamMessageId, std::nullopt);
    const auto before = m_messages.size();
    m_messages.removeIf([&](const MobileChatMessage &m) { return m.id == removedId; });
    if (m_messages.size() != before) {
        cacheCurrentSessionMessages();
        appendLog(QStringLiteral("removed session.message stream projection before native chat stream run=%1 id=%2").arg(runId, removedId));
    }
}

// The first delta notifies at once and starts the timer. Those that come while it runs are
// gathered into one notification at its end. With three deltas inside one interval, listeners hear
// twice: at the first delta and when the timer fires.
void MacGatewayController::notifyStreamingDelta()
{
    if (m_deltaNotifyTimer.isActive()) {
        m_deltaNotifyPending = true;
        return;
    }
    notify();
    const auto token = m_guard.token();
    m_deltaNotifyTimer = m_clock.singleShot(kDeltaNotifyInterval, [this, token] {
        // The timer may fire after the controller is gone, so the token is checked before any
        // member is read.
        if (!LifetimeGuard::alive(token))
            return;
        if (m_deltaNotifyPending) {
            m_deltaNotifyPending = false;
            notify();
        }
    });
}

void MacGatewayController::raiseAssistantNotification(const MobileChatMessage &message)
{
    if (isUserRole(message.role) || message.text().trimmed().isEmpty())
        return;
    addNotification(message.text(), QStringLiteral("message"), QStringLiteral("Veltrio"));
}

// The newest entry stands first. `kind` is used only as the title when the title is blank, and an
// entry with neither title nor body is dropped.
void MacGatewayController::addNotification(const QString &body, const QString &kind, const QString &title)
{
    const QString b = body.trimmed();
    const QString t = title.trimmed();
    if (b.isEmpty() && t.isEmpty())
        return;
    m_notifications.prepend(MobileNotificationItem{t.isEmpty() ? kind : t, b, localNow()});
    // New entries go in at the front, so cutting the end removes the oldest.
    if (m_notifications.size() > kMaxNotifications)
        m_notifications.resize(kMaxNotifications);
}

// One line with the whole reply state. Any one of the four markers makes it active, so a leftover
// id shows up even when both flags are false.
QString MacGatewayController::responseStateSummary(const QString &prefix) const
{
    const bool active = m_isResponding || m_awaitingResponse || m_activeRunId || m_sessionStreamMessageId;
    const auto streamingCount = std::count_if(m_messages.begin(), m_messages.end(), [](const auto &m) { return m.isStreaming; });
    auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral("%1 state active=%2 awaiting=%3 response=%4 native=%5 session=%6 streamingMessages=%7 messages=%8")
        .arg(prefix, b(active), b(m_awaitingResponse), b(m_isResponding), orNa(m_activeRunId), orNa(m_sessionStreamMessageId),
             QString::number(streamingCount), QString::number(m_messages.size()));
}
