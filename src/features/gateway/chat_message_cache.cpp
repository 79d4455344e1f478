/*
 * Keeps the message lists of recent chat sessions in memory and writes them to, or reads them
 * from, one JSON string in the preferences. The map is a vector ordered by use: storing or taking
 * a session moves it to the end, and the front is dropped when there are too many. The persistent
 * store orders by the time of the last message instead and applies its limits on saving only. Keys
 * pass through normalizeSessionKey before a lookup in the map, so blank keys and "main" meet in
 * one entry.
 */
#include "features/gateway/chat_message_cache.h"

#include "core/preference_store.h"

#include <algorithm>

namespace {

// The entry stored under `key` (normalised), or the end.
template <typename Entries>
auto findEntry(Entries &entries, const QString &key)
{
    const QString k = normalizeSessionKey(key);
    return std::find_if(entries.begin(), entries.end(), [&](const auto &e) { return e.first == k; });
}

} // namespace

QString normalizeSessionKey(const QString &key)
{
    const QString k = key.trimmed();
    return k.isEmpty() ? QStringLiteral("main") : k;
}

CachedChatMessages ChatMessageCacheStore::load(const QDateTime &now) const
{
    CachedChatMessages out;
    const auto text = m_prefs.getString(QString::fromLatin1(storageKey));
    if (!text || text->isEmpty())
        return out;
    const auto doc = json::tryParse(text->toUtf8());
    if (!doc || !doc->is_object())
        return out;
    const Json &sessions = json::at(*doc, "sessions");
    if (sessions.is_object()) {
        for (const auto &[key, value] : sessions.items()) {
            // Damaged parts are skipped one by one: an unusable session or message does not cost
            // the others. `now` stands in for the time of messages that have no readable one.
            if (key.empty() || !value.is_array())
                continue;
            QList<MobileChatMessage> list;
            for (const auto &item : value)
                if (auto m = MobileChatMessage::fromJson(item, now))
                    list << *m;
            if (!list.isEmpty())
                out.sessions.emplace_back(QString::fromStdString(key), std::move(list));
        }
    }
    out.selectedSessionKey = json::textOr(json::at(*doc, "selectedSessionKey"), QStringLiteral("main"));
    return out;
}

void ChatMessageCacheStore::save(const QString &selectedSessionKey,
                                 const std::vector<std::pair<QString, QList<MobileChatMessage>>> &sessions, const QDateTime &now)
{
    // Pointers into `sessions` let the sort and the cut work without copying message lists. Empty
    // lists are left out here, which the last() calls in the sort below rely on.
    std::vector<const std::pair<QString, QList<MobileChatMessage>> *> kept;
    for (const auto &entry : sessions)
        if (!entry.second.isEmpty())
            kept.push_back(&entry);
    std::stable_sort(kept.begin(), kept.end(), [](auto *a, auto *b) {
        return a->second.last().createdAt > b->second.last().createdAt;
    });
    if (int(kept.size()) > maxSessions)
        kept.resize(maxSessions);

    Json sessionsJson = Json::object();
    for (const auto *entry : kept) {
        Json list = Json::array();
        const auto &messages = entry->second;
        // Starts so that the last 240 remain: 300 messages start at index 60, while 100 would give
        // -140 and start at 0.
        for (qsizetype i = std::max<qsizetype>(0, messages.size() - maxMessagesPerSession); i < messages.size(); ++i)
            list.push_back(messages[i].toJson());
        sessionsJson[entry->first.toStdString()] = std::move(list);
    }
    Json doc = Json::object();
    doc["selectedSessionKey"] = selectedSessionKey;
    doc["sessions"] = std::move(sessionsJson);
    doc["updatedAt"] = isoText(now);
    m_prefs.setString(QString::fromLatin1(storageKey), json::dump(doc));
}

void SessionMessageMap::store(const QString &key, const QList<MobileChatMessage> &list)
{
    const QString k = normalizeSessionKey(key);
    // Removing first means that a known key is appended again as the most recent one, and that an
    // empty list leaves no entry behind.
    remove(k);
    if (!list.isEmpty())
        m_entries.emplace_back(k, list);
    while (int(m_entries.size()) > kMaxSessions)
        m_entries.erase(m_entries.begin());
}

bool SessionMessageMap::storeOne(const QString &key, qsizetype index, const MobileChatMessage &message, qsizetype count)
{
    const auto it = findEntry(m_entries, key);
    // The count must match as well as the index: a stored list of another length is not the list
    // the caller means, and the index could point to a different message.
    if (it == m_entries.end() || it->second.size() != count || index < 0 || index >= count)
        return false;
    it->second[index] = message;
    // Moves this entry to the end and keeps the order of the others: with a, b, c and `it` at a,
    // the result is b, c, a.
    std::rotate(it, it + 1, m_entries.end());
    return true;
}

std::optional<QList<MobileChatMessage>> SessionMessageMap::take(const QString &key)
{
    const auto it = findEntry(m_entries, key);
    if (it == m_entries.end())
        return std::nullopt;
    std::rotate(it, it + 1, m_entries.end());
    // After the rotation the entry is the last one; `it` now points to whatever moved into its
    // place.
    return m_entries.back().second;
}

std::optional<QList<MobileChatMessage>> SessionMessageMap::peek(const QString &key) const
{
    const auto it = findEntry(m_entries, key);
    if (it == m_entries.end())
        return std::nullopt;
    return it->second;
}

void SessionMessageMap::remove(const QString &key)
{
    const QString k = normalizeSessionKey(key);
    std::erase_if(m_entries, [&](const auto &e) { return e.first == k; });
}
