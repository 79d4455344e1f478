#include "features/gateway/history_merge.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace history_merge {

QString normalizedText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    bool pendingSpace = false;
    for (QChar c : text) {
        if (c.isSpace()) {
            pendingSpace = !out.isEmpty();
            continue;
        }
        if (pendingSpace)
            out += u' ';
        pendingSpace = false;
        out += c;
    }
    return out;
}

QSet<QString> attachmentNamesFromUserText(const QString &text)
{
    static const QRegularExpression marker(QStringLiteral("\\[(?:Image|File|Text|Folder) attached: ([^\\]]+)\\]"));
    static const QRegularExpression imageLine(QStringLiteral("- Image: ([^\\n(]+)"));
    QSet<QString> names;
    if (!text.contains(u'[') && !text.contains(QLatin1String("- Image: ")))
        return names;
    for (const auto *re : {&marker, &imageLine}) {
        auto it = re->globalMatch(text);
        while (it.hasNext()) {
            const QString name = it.next().captured(1).trimmed();
            if (!name.isEmpty())
                names.insert(name);
        }
    }
    return names;
}

QString userPromptWithoutAttachmentContext(const QString &text)
{
    static const QRegularExpression context(QStringLiteral("\\n*Attached context:\\n[\\s\\S]*$"));
    static const QRegularExpression marker(QStringLiteral("\\n*\\[(?:Image|File|Text|Folder) attached: [^\\]]+\\]"));
    QString out = text;
    const auto m = context.match(out);
    if (m.hasMatch())
        out.remove(m.capturedStart(), m.capturedLength());
    out.remove(marker);
    return out.trimmed();
}

QString assistantVisibleText(const MobileChatMessage &message)
{
    QStringList texts;
    for (const auto &p : message.parts) {
        if (p.kind != MobileChatPartKind::text)
            continue;
        const QString t = p.text.trimmed();
        if (!t.isEmpty())
            texts << t;
    }
    return texts.isEmpty() ? message.text() : texts.join(u'\n');
}

bool hasRichParts(const MobileChatMessage &message)
{
    return std::any_of(message.parts.begin(), message.parts.end(), [](const MobileChatPart &p) {
        return p.kind == MobileChatPartKind::thinking || p.kind == MobileChatPartKind::toolCall
               || p.kind == MobileChatPartKind::toolResult;
    });
}

namespace {

bool isUser(const QString &roleLower) { return roleLower == u"user"; }

// What the rules need of one message, computed once per message.
struct Facts
{
    QString roleLower;
    QString normText;
    QSet<QString> attachmentNames; // user messages only
    QString normPrompt;            // user messages only
    QString normVisible;           // non-user messages only
    bool rich = false;

    static Facts of(const MobileChatMessage &m)
    {
        Facts f;
        f.roleLower = m.role.toLower();
        const QString text = m.text();
        f.normText = normalizedText(text);
        if (isUser(f.roleLower)) {
            f.attachmentNames = attachmentNamesFromUserText(text);
            if (!f.attachmentNames.isEmpty())
                f.normPrompt = normalizedText(userPromptWithoutAttachmentContext(text));
        } else {
            f.normVisible = normalizedText(assistantVisibleText(m));
        }
        f.rich = hasRichParts(m);
        return f;
    }
};

bool userProjection(const Facts &e, const Facts &i)
{
    if (!isUser(e.roleLower) || !isUser(i.roleLower))
        return false;
    if (e.attachmentNames.isEmpty() || i.attachmentNames.isEmpty() || !e.attachmentNames.intersects(i.attachmentNames))
        return false;
    if (!e.normPrompt.isEmpty() && !i.normPrompt.isEmpty())
        return e.normPrompt == i.normPrompt;
    return true;
}

bool assistantProjection(const Facts &e, const Facts &i)
{
    if (e.roleLower != i.roleLower || isUser(e.roleLower))
        return false;
    const QString &a = e.normVisible;
    const QString &b = i.normVisible;
    if (a.isEmpty() || b.isEmpty())
        return false;
    if (a == b)
        return true;
    const QString &shorter = a.size() < b.size() ? a : b;
    const QString &longer = a.size() < b.size() ? b : a;
    return shorter.size() > 23 && longer.endsWith(shorter);
}

MobileChatMessage replacement(const MobileChatMessage &e, const Facts &ef, const MobileChatMessage &i, const Facts &inf)
{
    MobileChatMessage out = i;
    out.createdAt = e.createdAt;
    if (e.idempotencyKey)
        out.idempotencyKey = e.idempotencyKey;
    const bool keepOld = ef.roleLower == inf.roleLower && isUser(ef.roleLower) && !e.text().isEmpty()
                         && (i.text().isEmpty() || userProjection(ef, inf));
    if (keepOld)
        out.parts = e.parts;
    return out;
}

MobileChatMessage assistantMerge(const MobileChatMessage &e, const Facts &ef, const MobileChatMessage &i, const Facts &inf)
{
    if (!ef.rich || inf.rich) {
        MobileChatMessage out = i;
        out.createdAt = e.createdAt;
        if (e.idempotencyKey)
            out.idempotencyKey = e.idempotencyKey;
        return out;
    }
    MobileChatMessage out = e;
    out.id = e.id ? e.id : i.id;
    out.idempotencyKey = e.idempotencyKey ? e.idempotencyKey : i.idempotencyKey;
    out.isStreaming = e.isStreaming ? i.isStreaming : false;
    out.seq = i.seq ? i.seq : e.seq;
    out.finishReason = i.finishReason ? i.finishReason : e.finishReason;
    return out;
}

// The last 24 characters of a normalised visible text: two texts of which one is a suffix of the
// other (the shorter having more than 23 characters), or which are equal, share this key.
QString suffixKey(const QString &roleLower, const QString &normVisible)
{
    return roleLower + u'\x1f' + normVisible.right(24);
}

// A list under construction with an index per merge rule. Positions are (major, minor) labels so
// a message can be put before another without moving the rest; the list order is label order.
class MessageMerger
{
public:
    explicit MessageMerger(QDateTime now) : m_now(std::move(now)) {}

    void merge(const MobileChatMessage &incoming) { mergeFacts(incoming, Facts::of(incoming)); }

    // Puts `message` right before the message with `targetId` (first such); false when there is none.
    bool insertBeforeId(const QString &targetId, const MobileChatMessage &message)
    {
        const int target = first(m_byId, targetId);
        if (target < 0)
            return false;
        Label label = m_entries[target].label;
        if (label.second != 0) {
            relabel();
            label = m_entries[target].label;
        }
        label.second = ++m_beforeCount[label.first] - kBeforeBase;
        add(message, Facts::of(message), label);
        return true;
    }

    // Adds a message at the end without applying any rule (a list taken as it is).
    void appendVerbatim(const MobileChatMessage &m) { add(m, Facts::of(m), Label{m_nextMajor++, 0}); }

    bool hasId(const QString &id) const { return first(m_byId, id) >= 0; }

    QList<MobileChatMessage> result() const
    {
        std::vector<int> order;
        order.reserve(m_entries.size());
        for (int h = 0; h < int(m_entries.size()); ++h)
            order.push_back(h);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return m_entries[a].label < m_entries[b].label; });
        QList<MobileChatMessage> out;
        out.reserve(qsizetype(order.size()));
        for (int h : order)
            out << m_entries[h].message;
        return out;
    }

private:
    using Label = std::pair<qint64, qint64>;
    static constexpr qint64 kBeforeBase = qint64(1) << 40;
    struct Entry
    {
        MobileChatMessage message;
        Facts facts;
        Label label;
    };
    // Key -> handles ordered by label.
    struct ByLabel
    {
        const std::vector<Entry> *entries;
        bool operator()(int a, int b) const { return (*entries)[a].label < (*entries)[b].label; }
    };
    using Index = std::unordered_map<QString, std::set<int, ByLabel>>;

    void mergeFacts(const MobileChatMessage &in, const Facts &inf)
    {
        // 1. Same id.
        if (in.id && !in.id->isEmpty()) {
            const int h = first(m_byId, *in.id);
            if (h >= 0)
                return replace(h, replacement(m_entries[h].message, m_entries[h].facts, in, inf));
        }
        // 2. Same idempotency key, as key or as id.
        if (in.idempotencyKey && !in.idempotencyKey->isEmpty()) {
            const int a = first(m_byKey, *in.idempotencyKey);
            const int b = first(m_byId, *in.idempotencyKey);
            const int h = a < 0 ? b : (b < 0 ? a : (m_entries[a].label < m_entries[b].label ? a : b));
            if (h >= 0)
                return replace(h, replacement(m_entries[h].message, m_entries[h].facts, in, inf));
        }
        if (isUser(inf.roleLower)) {
            // 3. A user attachment projection (last such).
            if (!inf.attachmentNames.isEmpty()) {
                std::set<int, ByLabel> candidates(ByLabel{&m_entries});
                for (const auto &name : inf.attachmentNames) {
                    auto it = m_byAttachment.find(name);
                    if (it != m_byAttachment.end())
                        candidates.insert(it->second.begin(), it->second.end());
                }
                for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
                    if (userProjection(m_entries[*it].facts, inf))
                        return replace(*it, replacement(m_entries[*it].message, m_entries[*it].facts, in, inf));
                }
            }
        } else if (!inf.normVisible.isEmpty()) {
            // 4. An assistant projection (last such).
            auto it = m_bySuffix.find(suffixKey(inf.roleLower, inf.normVisible));
            if (it != m_bySuffix.end()) {
                for (auto h = it->second.rbegin(); h != it->second.rend(); ++h) {
                    if (assistantProjection(m_entries[*h].facts, inf))
                        return replace(*h, assistantMerge(m_entries[*h].message, m_entries[*h].facts, in, inf));
                }
            }
        }
        // 5. Same role and normalised text (user messages only within five minutes of now).
        if (!inf.normText.isEmpty()) {
            auto it = m_byText.find(inf.roleLower + u'\x1f' + inf.normText);
            if (it != m_byText.end()) {
                for (auto h = it->second.rbegin(); h != it->second.rend(); ++h) {
                    const MobileChatMessage &old = m_entries[*h].message;
                    if (isUser(inf.roleLower) && qAbs(old.createdAt.msecsTo(m_now)) >= kRecentWindowMs)
                        continue;
                    MobileChatMessage out = in;
                    out.createdAt = old.createdAt;
                    if (old.idempotencyKey)
                        out.idempotencyKey = old.idempotencyKey;
                    return replace(*h, out);
                }
            }
        }
        // 6. Append.
        add(in, inf, Label{m_nextMajor++, 0});
    }

    static int first(const Index &index, const QString &key)
    {
        auto it = index.find(key);
        return it == index.end() || it->second.empty() ? -1 : *it->second.begin();
    }

    std::set<int, ByLabel> &slot(Index &index, const QString &key)
    {
        auto it = index.find(key);
        if (it == index.end())
            it = index.emplace(key, std::set<int, ByLabel>(ByLabel{&m_entries})).first;
        return it->second;
    }

    template<typename Fn>
    void forEachKey(const Entry &e, Fn &&fn)
    {
        if (e.message.id && !e.message.id->isEmpty())
            fn(m_byId, *e.message.id);
        if (e.message.idempotencyKey && !e.message.idempotencyKey->isEmpty())
            fn(m_byKey, *e.message.idempotencyKey);
        for (const auto &name : e.facts.attachmentNames)
            fn(m_byAttachment, name);
        if (!e.facts.normVisible.isEmpty())
            fn(m_bySuffix, suffixKey(e.facts.roleLower, e.facts.normVisible));
        if (!e.facts.normText.isEmpty())
            fn(m_byText, e.facts.roleLower + u'\x1f' + e.facts.normText);
    }

    void index(int h)
    {
        forEachKey(m_entries[h], [&](Index &idx, const QString &key) { slot(idx, key).insert(h); });
    }
    void unindex(int h)
    {
        forEachKey(m_entries[h], [&](Index &idx, const QString &key) {
            auto it = idx.find(key);
            if (it != idx.end())
                it->second.erase(h);
        });
    }

    void add(const MobileChatMessage &m, const Facts &f, Label label)
    {
        m_entries.push_back(Entry{m, f, label});
        index(int(m_entries.size()) - 1);
    }

    void replace(int h, const MobileChatMessage &m)
    {
        unindex(h);
        m_entries[h].message = m;
        m_entries[h].facts = Facts::of(m);
        index(h);
    }

    // Gives every entry a fresh (position, 0) label; the sets are rebuilt since their order key moved.
    void relabel()
    {
        std::vector<int> order(m_entries.size());
        for (int h = 0; h < int(order.size()); ++h)
            order[h] = h;
        std::sort(order.begin(), order.end(), [&](int a, int b) { return m_entries[a].label < m_entries[b].label; });
        for (auto *idx : {&m_byId, &m_byKey, &m_byAttachment, &m_bySuffix, &m_byText})
            idx->clear();
        for (int pos = 0; pos < int(order.size()); ++pos)
            m_entries[order[pos]].label = Label{pos, 0};
        m_nextMajor = qint64(order.size());
        m_beforeCount.clear();
        for (int h = 0; h < int(m_entries.size()); ++h)
            index(h);
    }

    QDateTime m_now;
    std::vector<Entry> m_entries;
    Index m_byId, m_byKey, m_byAttachment, m_bySuffix, m_byText;
    std::unordered_map<qint64, qint64> m_beforeCount;
    qint64 m_nextMajor = 0;
};

} // namespace

bool isDuplicateUserAttachmentProjection(const MobileChatMessage &existing, const MobileChatMessage &incoming)
{
    return userProjection(Facts::of(existing), Facts::of(incoming));
}

bool isDuplicateAssistantProjection(const MobileChatMessage &existing, const MobileChatMessage &incoming)
{
    return assistantProjection(Facts::of(existing), Facts::of(incoming));
}

MobileChatMessage mergeReplacement(const MobileChatMessage &existing, const MobileChatMessage &incoming)
{
    return replacement(existing, Facts::of(existing), incoming, Facts::of(incoming));
}

MobileChatMessage mergeAssistantProjection(const MobileChatMessage &existing, const MobileChatMessage &incoming)
{
    return assistantMerge(existing, Facts::of(existing), incoming, Facts::of(incoming));
}

QList<MobileChatMessage> mergeMessage(const QList<MobileChatMessage> &list, const MobileChatMessage &incoming, const QDateTime &now)
{
    MessageMerger merger(now);
    for (const auto &m : list)
        merger.appendVerbatim(m);
    merger.merge(incoming);
    return merger.result();
}

QList<MobileChatMessage> compactMessages(const QList<MobileChatMessage> &list, const QDateTime &now)
{
    MessageMerger merger(now);
    for (const auto &m : list)
        merger.merge(m);
    return merger.result();
}

namespace {
struct HistoryKeys
{
    QSet<QString> ids;
    QSet<QString> keys;
    explicit HistoryKeys(const QList<MobileChatMessage> &history)
    {
        for (const auto &h : history) {
            if (h.id)
                ids.insert(*h.id);
            if (h.idempotencyKey)
                keys.insert(*h.idempotencyKey);
        }
    }
};

bool preserve(const MobileChatMessage &live, const HistoryKeys &history, const QDateTime &now)
{
    if (live.isStreaming)
        return true;
    const std::optional<QString> k = live.idempotencyKey ? live.idempotencyKey : live.id;
    if (!k)
        return false;
    if (history.ids.contains(*k) || history.keys.contains(*k) || (live.id && history.ids.contains(*live.id)))
        return false;
    if (isUser(live.role.toLower()))
        return true;
    return live.createdAt.msecsTo(now) < kRecentWindowMs;
}
} // namespace

bool shouldPreserveLiveMessage(const MobileChatMessage &live, const QList<MobileChatMessage> &history, const QDateTime &now)
{
    return preserve(live, HistoryKeys(history), now);
}

QList<MobileChatMessage> mergeHistoryMessages(const QList<MobileChatMessage> &live, const QList<MobileChatMessage> &history, const QDateTime &now)
{
    const HistoryKeys keys(history);
    MessageMerger merger(now);
    for (const auto &m : compactMessages(history, now))
        merger.appendVerbatim(m);

    // The id of the first non-user message after each live message.
    std::vector<std::optional<QString>> nextAssistantId(size_t(live.size()));
    std::optional<QString> next;
    for (qsizetype i = live.size() - 1; i >= 0; --i) {
        nextAssistantId[size_t(i)] = next;
        if (!isUser(live[i].role.toLower()))
            next = live[i].id ? live[i].id : std::optional<QString>(QString());
    }

    for (qsizetype i = 0; i < live.size(); ++i) {
        const MobileChatMessage &l = live[i];
        if (!preserve(l, keys, now))
            continue;
        const auto &target = nextAssistantId[size_t(i)];
        if (isUser(l.role.toLower()) && target && !target->isEmpty() && merger.insertBeforeId(*target, l))
            continue;
        merger.merge(l);
    }
    return compactMessages(merger.result(), now);
}

} // namespace history_merge
