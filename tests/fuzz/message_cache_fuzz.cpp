// The message cache: the recent sessions' messages as one JSON text in the preference store.
//
// Input: the stored text.
//
// Invariants: what loads saves and loads back the same (each kept session with its last
// messages, at most the session limit, the selected key as it was); a message's JSON form reads
// back as the same message; the in-memory map keeps its limit and one list per key.
#include "fuzz_support.h"

#include "core/preference_store.h"
#include "features/gateway/chat_message_cache.h"

#include <map>

namespace {

QString describe(const MobileChatMessage &m)
{
    return json::dump(m.toJson()).left(300);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC);
    MemoryPreferenceStore prefs;
    prefs.setString(QString::fromLatin1(ChatMessageCacheStore::storageKey),
                    QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    ChatMessageCacheStore store(prefs);
    const CachedChatMessages loaded = store.load(now);

    for (const auto &[key, messages] : loaded.sessions) {
        FUZZ_CHECK(!key.isEmpty() && !messages.isEmpty(), QStringLiteral("an empty session or key"));
        for (const MobileChatMessage &m : messages) {
            FUZZ_CHECK(!m.parts.isEmpty() && !m.isStreaming, QStringLiteral("a stored message without parts, or streaming"));
            const auto back = MobileChatMessage::fromJson(m.toJson(), now);
            FUZZ_CHECK(back && *back == m, QStringLiteral("a message changed through its JSON form: ") + describe(m));
            (void)m.text();
        }
    }

    store.save(loaded.selectedSessionKey, loaded.sessions, now);
    const CachedChatMessages reloaded = store.load(now);
    FUZZ_CHECK(reloaded.selectedSessionKey == loaded.selectedSessionKey,
               QStringLiteral("selected '%1' became '%2'").arg(loaded.selectedSessionKey, reloaded.selectedSessionKey));
    FUZZ_CHECK(int(reloaded.sessions.size()) <= ChatMessageCacheStore::maxSessions, QStringLiteral("too many sessions"));
    FUZZ_CHECK(reloaded.sessions.size() == std::min<size_t>(loaded.sessions.size(), ChatMessageCacheStore::maxSessions),
               QStringLiteral("%1 sessions saved of %2").arg(reloaded.sessions.size()).arg(loaded.sessions.size()));
    std::map<QString, QList<MobileChatMessage>> original(loaded.sessions.begin(), loaded.sessions.end());
    for (const auto &[key, messages] : reloaded.sessions) {
        const auto it = original.find(key);
        FUZZ_CHECK(it != original.end(), QStringLiteral("session '%1' appeared").arg(key));
        const QList<MobileChatMessage> kept = it->second.mid(std::max<qsizetype>(0, it->second.size() - ChatMessageCacheStore::maxMessagesPerSession));
        FUZZ_CHECK(messages == kept, QStringLiteral("session '%1' changed when saved").arg(key));
    }

    SessionMessageMap map;
    for (const auto &[key, messages] : loaded.sessions)
        map.store(key, messages);
    FUZZ_CHECK(map.size() <= SessionMessageMap::kMaxSessions, QStringLiteral("the map grew past its limit"));
    QSet<QString> keys;
    for (const auto &[key, messages] : map.entries()) {
        FUZZ_CHECK(key == normalizeSessionKey(key) && !keys.contains(key), QStringLiteral("key '%1'").arg(key));
        keys.insert(key);
        FUZZ_CHECK(map.peek(key) == messages, QStringLiteral("peek disagrees"));
    }
    if (!loaded.sessions.empty())
        (void)map.take(loaded.sessions.front().first);
    return 0;
}
