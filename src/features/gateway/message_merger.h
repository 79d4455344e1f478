#pragma once
// The engine behind history_merge: the per-message facts the merge rules compare, the rules
// themselves, and `MessageMerger`, a message list under construction with an index per rule.
// Internal to history_merge.cpp; other code goes through history_merge.h.
#include "features/gateway/history_merge.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace history_merge {

inline bool isUser(const QString &roleLower) { return roleLower == u"user"; }

// What the rules need of one message, computed once per message.
struct Facts
{
    QString roleLower;
    QString normText;
    QSet<QString> attachmentNames; // user messages only
    QString normPrompt;            // user messages only
    QString normVisible;           // non-user messages only
    // suffix[L]: hash of the last L characters of normVisible (L = 0..size).
    std::shared_ptr<const std::vector<quint64>> suffix;
    bool rich = false;

    static Facts of(const MobileChatMessage &m);
};

struct Item
{
    MobileChatMessage message;
    Facts facts;
};

// Whether `i` is a user attachment projection of `e` (same prompt, an attachment in common).
bool userProjection(const Facts &e, const Facts &i);
// Whether one assistant text equals the other or ends with it (more than 23 characters).
bool assistantProjection(const Facts &e, const Facts &i);
// `i` taking the place of `e` (rules 1 to 3).
MobileChatMessage replacement(const MobileChatMessage &e, const Facts &ef, const MobileChatMessage &i, const Facts &inf);
// `i` merged into the assistant message `e` it projects (rule 4).
MobileChatMessage assistantMerge(const MobileChatMessage &e, const Facts &ef, const MobileChatMessage &i, const Facts &inf);

// A list under construction with an index per merge rule. Positions are (major, minor) labels so
// a message can be put before another without moving the rest; the list order is label order.
class MessageMerger
{
public:
    explicit MessageMerger(QDateTime now) : m_now(std::move(now)) {}

    // Room for `n` messages in the list and its indexes.
    void reserve(size_t n);

    void merge(const MobileChatMessage &incoming) { mergeItem(Item{incoming, Facts::of(incoming)}); }
    // The first applicable rule: same id, same idempotency key, a user attachment projection, an
    // assistant projection, same role and text; otherwise the message is appended.
    void mergeItem(Item &&in);

    // Adds a message at the end without applying any rule (a list taken as it is).
    void appendVerbatim(Item &&item) { add(std::move(item), Label{m_nextMajor++, 0}); }

    // Puts `item` right before the message with `targetId` (first such); false when there is none.
    bool insertBeforeId(const QString &targetId, Item &&item);

    bool hasId(const QString &id) const { return firstWithId(id) >= 0; }

    // No rule has fired and nothing was put before another message: every message was added at the
    // end, having matched none before it. Such a list is its own compaction.
    bool onlyAppended() const { return m_onlyAppended; }

    // The list in order, taken out of the merger (which is left empty).
    std::vector<Item> takeItems();

private:
    using Label = std::pair<qint64, qint64>;
    static constexpr qint64 kBeforeBase = qint64(1) << 40;
    struct Entry
    {
        MobileChatMessage message;
        Facts facts;
        Label label;
    };
    // Most keys name one message: the first handle lives inline, more spill into a vector.
    class Bucket
    {
    public:
        void push_back(int h)
        {
            if (m_first < 0 && m_more.empty())
                m_first = h;
            else
                m_more.push_back(h);
        }
        void erase(int h)
        {
            if (m_first == h) {
                m_first = -1;
                if (!m_more.empty()) {
                    m_first = m_more.back();
                    m_more.pop_back();
                }
            } else {
                std::erase(m_more, h);
            }
        }
        bool empty() const { return m_first < 0; }
        template<typename Fn>
        void forEach(Fn &&fn) const
        {
            if (m_first >= 0)
                fn(m_first);
            for (int h : m_more)
                fn(h);
        }

    private:
        int m_first = -1;
        std::vector<int> m_more;
    };
    using Index = std::unordered_map<size_t, Bucket>;

    std::vector<int> order() const;
    static const Bucket *find(const Index &index, size_t key);
    template<typename Pred>
    int firstMatching(const Bucket &bucket, Pred &&pred) const;
    template<typename Pred>
    int lastMatching(const Bucket &bucket, Pred &&pred) const;

    // The message each rule picks for `in`; -1 when the rule does not apply.
    int firstWithSameIdOrKey(const MobileChatMessage &in) const;
    int lastUserProjection(const Facts &inf) const;
    int lastAssistantProjection(const Facts &inf) const;
    int lastWithSameText(const Facts &inf) const;

    int firstWithId(const QString &id) const;
    int firstWithKey(const QString &key) const;

    template<typename Fn>
    void forEachKey(const Entry &e, Fn &&fn);
    void countWholeLength(const Entry &e, int delta);
    void index(int h);
    void unindex(int h);

    void add(Item &&item, Label label);
    void replace(int h, const MobileChatMessage &m);
    // Gives every entry a fresh (position, 0) label.
    void relabel();

    QDateTime m_now;
    std::vector<Entry> m_entries;
    Index m_byId, m_byKey, m_byAttachment, m_byWhole, m_byTail, m_byText;
    // How many indexed visible texts have each length.
    std::vector<int> m_wholeLengths;
    std::unordered_map<qint64, qint64> m_beforeCount;
    qint64 m_nextMajor = 0;
    bool m_onlyAppended = true;
};

} // namespace history_merge
