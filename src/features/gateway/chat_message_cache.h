#pragma once
// The message lists of recent sessions: an in-memory map of at most 20 sessions (least recently
// used first) and its persisted form, one JSON string in the preference store.
#include "features/gateway/gateway_models.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <vector>

class PreferenceStore;

// Trimmed; an empty key means "main".
QString normalizeSessionKey(const QString &key);

struct CachedChatMessages
{
    QString selectedSessionKey = QStringLiteral("main");
    // In stored order.
    std::vector<std::pair<QString, QList<MobileChatMessage>>> sessions;
};

class ChatMessageCacheStore
{
public:
    static constexpr const char *storageKey = "veltrio.mac.chatMessages.v1";
    static constexpr int maxSessions = 20;
    static constexpr int maxMessagesPerSession = 240;

    explicit ChatMessageCacheStore(PreferenceStore &prefs) : m_prefs(prefs) {}

    // A missing, empty or damaged value yields the empty result. Applies no limits.
    CachedChatMessages load(const QDateTime &now) const;
    // Newest sessions first (by the time of their last message), at most 20 of them, each with its
    // last 240 messages.
    void save(const QString &selectedSessionKey, const std::vector<std::pair<QString, QList<MobileChatMessage>>> &sessions,
              const QDateTime &now);

private:
    PreferenceStore &m_prefs;
};

// Session key -> message list, least recently used first; never an empty list.
class SessionMessageMap
{
public:
    static constexpr int kMaxSessions = 20;

    // Stores `list` under the normalised key at the end (most recent); an empty list removes the key.
    void store(const QString &key, const QList<MobileChatMessage> &list);
    // Replaces the one message at `index` of the list stored under the key, as store() with the
    // stored list so changed would (the key moves to the end), when that list has `count` messages;
    // false (and nothing changed) otherwise. The rest of the list is not copied.
    bool storeOne(const QString &key, qsizetype index, const MobileChatMessage &message, qsizetype count);
    // The list for the normalised key, moved to the end; none when absent.
    std::optional<QList<MobileChatMessage>> take(const QString &key);
    // Read without touching the order.
    std::optional<QList<MobileChatMessage>> peek(const QString &key) const;
    void remove(const QString &key);
    const std::vector<std::pair<QString, QList<MobileChatMessage>>> &entries() const { return m_entries; }
    bool isEmpty() const { return m_entries.empty(); }
    int size() const { return int(m_entries.size()); }

private:
    std::vector<std::pair<QString, QList<MobileChatMessage>>> m_entries;
};
