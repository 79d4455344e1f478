// History refresh and the message cache of the chat controller.
#include "app/mac_gateway_controller.h"

#include "core/errors.h"
#include "core/log.h"
#include "features/gateway/history_merge.h"
#include "protocol/gateway_session.h"

// One pass is refreshHistoryOnce(); hasOpenSession() goes along as the test of whether the
// connection is there. The event handlers start this detached, so they do not wait for the result.
QCoro::Task<void> MacGatewayController::refreshHistory()
{
    // The refresh is a member: when the controller goes during a pass, the run ends without
    // calling either function again. The task is made before the co_await: GCC 12 destroys a
    // lambda temporary of a co_await expression twice.
    auto run = m_historyRefresh.run([this] { return refreshHistoryOnce(); }, [this] { return hasOpenSession(); });
    co_await run;
}

// Asks for the history of the session selected at the start and merges it with what is held
// locally. The selection may change during the request: the result is still cached under the key
// that was asked for, but it is shown only if that session is still selected.
QCoro::Task<void> MacGatewayController::refreshHistoryOnce()
{
    auto session = m_session;
    if (!session || session->closed()) {
        appendLog(QStringLiteral("chat.history skipped: gateway is not connected"));
        co_return;
    }
    const auto token = m_guard.token();
    const QString key = m_selectedSessionKey;
    // Streamed deltas may be in m_messages and not yet in the map, which is read next.
    flushSelectedSessionCache();
    const auto cached = m_messagesBySession.peek(key);
    appendLog(QStringLiteral("chat.history request key=%1 cached=%2 selectedMessages=%3")
                  .arg(key, QString::number(cached ? cached->size() : 0), QString::number(m_messages.size())));
    Json payload;
    std::exception_ptr failure;
    try {
        Json params = Json::object();
        params["sessionKey"] = key;
        payload = co_await session->rpc(QStringLiteral("chat.history"), params);
    } catch (...) {
        failure = std::current_exception();
    }
    // The controller may have gone during the request. Both the failure and the success path use
    // members, so this check comes before either.
    if (!LifetimeGuard::alive(token))
        co_return;
    if (failure) {
        appendLog(QStringLiteral("chat.history failed: ") + errorText(failure));
        co_return;
    }
    const QDateTime now = localNow();
    const Json &rows = json::at(payload, "messages");
    int rawCount = 0;
    QList<MobileChatMessage> parsed;
    if (rows.is_array()) {
        for (const auto &row : rows) {
            // Rows that are not objects are not counted. In the log, raw=40 and parsed=38 means
            // that two objects gave no message.
            if (!row.is_object())
                continue;
            ++rawCount;
            if (auto m = chat_payload::messageFromPayload(row, now, false)) {
                // A history row is closed even if it is marked as streaming; otherwise it would
                // look like a running reply.
                if (m->isStreaming) {
                    m->isStreaming = false;
                    m->finishReason = QStringLiteral("history");
                }
                parsed << *m;
            }
        }
    }
    const bool stillSelected = normalizeSessionKey(key) == normalizeSessionKey(m_selectedSessionKey);
    // Read after the request, so messages that arrived while it ran take part in the merge and are
    // not overwritten by the older answer.
    const QList<MobileChatMessage> live =
        stillSelected ? m_messages : m_messagesBySession.peek(key).value_or(QList<MobileChatMessage>());
    const QList<MobileChatMessage> merged =
        history_merge::keepLocalAttachmentParts(history_merge::mergeHistoryMessages(live, parsed, now), live);
    cacheMessagesForSession(key, merged);
    if (!stillSelected)
        co_return;
    m_messages = merged;
    // The cache has just been given this same list, so there is nothing left to flush.
    m_selectedCacheStaleIndex = kCacheTaken;
    m_awaitingResponse = shouldKeepAwaitingResponse(m_messages);
    appendLog(QStringLiteral("chat.history[%1] raw=%2 parsed=%3 merged=%4")
                  .arg(key, QString::number(rawCount), QString::number(parsed.size()), QString::number(merged.size())));
    notify();
}

// Can keep a wait going but not start one. With the wait on and a user message last it stays on;
// an assistant message last, or an empty list, ends it.
bool MacGatewayController::shouldKeepAwaitingResponse(const QList<MobileChatMessage> &list) const
{
    return m_awaitingResponse && !list.isEmpty() && list.last().role.toLower() == u"user";
}

// The whole list goes to the cache, so a pending one-message mark is obsolete and is cleared
// first.
void MacGatewayController::cacheCurrentSessionMessages()
{
    m_selectedCacheStaleIndex = kCacheTaken;
    cacheMessagesForSession(m_selectedSessionKey, m_messages);
}

// Flushes first so that the caller sees the latest deltas of the selected chat.
std::optional<QList<MobileChatMessage>> MacGatewayController::cachedMessages(const QString &key) const
{
    flushSelectedSessionCache();
    return m_messagesBySession.peek(key);
}

// Brings the map up to date with the shown transcript, and must run before the map is read or
// saved. It schedules no write.
void MacGatewayController::flushSelectedSessionCache() const
{
    // The mark is taken and cleared together, so a second flush without a change in between does
    // nothing.
    const qsizetype index = std::exchange(m_selectedCacheStaleIndex, kCacheTaken);
    if (index == kCacheTaken)
        return;
    // As cacheMessagesForSession() stores it; the change that left the list behind has already
    // timed the write to storage.
    const QString k = normalizeSessionKey(m_selectedSessionKey);
    if (m_archivedSessionKeys.contains(k))
        return;
    // Sharing the whole list would make the next streamed delta copy every message.
    if (index >= 0 && index < m_messages.size()
        && m_messagesBySession.storeOne(k, index, m_messages.at(index), m_messages.size()))
        return;
    // The fallback when the mark names no single message, or when storeOne() could not apply it.
    m_messagesBySession.store(k, m_messages);
}

// Archived sessions are left out here, so callers need not check. `persist` is false while
// loading, where a write would just save again what was read.
void MacGatewayController::cacheMessagesForSession(const QString &key, const QList<MobileChatMessage> &list, bool persist)
{
    const QString k = normalizeSessionKey(key);
    if (m_archivedSessionKeys.contains(k))
        return;
    m_messagesBySession.store(k, list);
    if (persist)
        schedulePersistMessageCache();
}

std::optional<QList<MobileChatMessage>> MacGatewayController::cachedMessagesForSession(const QString &key)
{
    flushSelectedSessionCache();
    return m_messagesBySession.take(key);
}

void MacGatewayController::loadCachedMessages()
{
    if (m_cacheLoaded)
        return;
    // Set before the load, so the stored cache is read once, even when it turns out to be empty.
    m_cacheLoaded = true;
    const CachedChatMessages cached = m_messageCache.load(localNow());
    for (const auto &[key, list] : cached.sessions)
        cacheMessagesForSession(key, list, false);
    if (m_messagesBySession.isEmpty())
        return;
    // The map keeps the stored order (newest first) and never holds an archived session; the
    // selected key wins when it is there.
    const QString wanted = normalizeSessionKey(cached.selectedSessionKey);
    // front() needs an entry, which the return on an empty map above ensures.
    const QString selected = m_messagesBySession.peek(wanted) ? wanted : m_messagesBySession.entries().front().first;
    m_selectedSessionKey = selected;
    m_messages = m_messagesBySession.peek(selected).value_or(QList<MobileChatMessage>());
    m_selectedCacheStaleIndex = kCacheTaken;
    notify();
}

// Each call cancels the previous timer, so a burst of changes ends in one write, kPersistDelay
// after the last of them.
void MacGatewayController::schedulePersistMessageCache()
{
    m_persistTimer.cancel();
    const auto token = m_guard.token();
    m_persistTimer = m_clock.singleShot(kPersistDelay, [this, token] {
        if (LifetimeGuard::alive(token))
            persistNow();
    });
}

void MacGatewayController::persistNow()
{
    // Without this the save would miss deltas that have reached only m_messages.
    flushSelectedSessionCache();
    m_messageCache.save(m_selectedSessionKey, m_messagesBySession.entries(), m_clock.now());
}
