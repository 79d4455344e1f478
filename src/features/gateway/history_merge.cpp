#include "features/gateway/history_merge.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>

namespace history_merge {

QString normalizedText(const QString &text)
{
    QString out(text.size(), Qt::Uninitialized);
    QChar *d = out.data();
    qsizetype n = 0;
    bool pendingSpace = false;
    for (const QChar c : text) {
        if (c.isSpace()) {
            pendingSpace = n > 0;
            continue;
        }
        if (pendingSpace)
            d[n++] = u' ';
        pendingSpace = false;
        d[n++] = c;
    }
    out.truncate(n);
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

// Polynomial hashes of every suffix: equal suffixes of equal length have equal hashes.
std::shared_ptr<const std::vector<quint64>> suffixHashes(const QString &text)
{
    constexpr quint64 kBase = 1000003ULL;
    auto out = std::make_shared<std::vector<quint64>>(size_t(text.size()) + 1);
    quint64 h = 0, power = 1;
    const qsizetype n = text.size();
    for (qsizetype l = 1; l <= n; ++l) {
        h += quint64(text[n - l].unicode() + 1) * power;
        power *= kBase;
        (*out)[size_t(l)] = h;
    }
    return out;
}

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
            // One text part: the visible text is the whole text.
            if (m.parts.size() == 1 && m.parts.first().kind == MobileChatPartKind::text) {
                f.normVisible = f.normText;
            } else {
                const QString visible = assistantVisibleText(m);
                f.normVisible = visible == text ? f.normText : normalizedText(visible);
            }
            f.suffix = suffixHashes(f.normVisible);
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

// Index keys are hashes; every hit is checked against the message itself, so a collision costs a
// comparison, never a wrong merge.
size_t textHash(QStringView text) { return qHash(text); }
size_t mix(quint64 length, quint64 hash) { return size_t(hash ^ (length * 0x9E3779B97F4A7C15ULL)); }

// Assistant projections pair a text with one that ends with it. A message is indexed under its whole
// visible text (found by probing every suffix of a longer incoming text) and under its tails of the
// lengths below (found by an incoming text at least that long, which it may end with). The lengths
// grow by an eighth, so a text is looked up under a tail of at least 8/9 of its own length and only
// messages sharing that much of its ending come up as candidates.
const std::vector<qsizetype> &tailLengths()
{
    static const std::vector<qsizetype> lengths = [] {
        std::vector<qsizetype> out;
        for (qsizetype t = 24; t < (qsizetype(1) << 30); t = t + std::max<qsizetype>(1, t / 8))
            out.push_back(t);
        return out;
    }();
    return lengths;
}
qsizetype tailLengthFor(qsizetype n)
{
    const auto &lengths = tailLengths();
    auto it = std::upper_bound(lengths.begin(), lengths.end(), n);
    return it == lengths.begin() ? 0 : *std::prev(it);
}

struct Item
{
    MobileChatMessage message;
    Facts facts;
};

// A list under construction with an index per merge rule. Positions are (major, minor) labels so
// a message can be put before another without moving the rest; the list order is label order.
class MessageMerger
{
public:
    explicit MessageMerger(QDateTime now) : m_now(std::move(now)) {}

    // Room for `n` messages in the list and its indexes.
    void reserve(size_t n)
    {
        m_entries.reserve(n);
        for (Index *idx : {&m_byId, &m_byKey, &m_byWhole, &m_byText})
            idx->reserve(n);
        m_byTail.reserve(n * 8);
    }

    void merge(const MobileChatMessage &incoming) { mergeItem(Item{incoming, Facts::of(incoming)}); }
    void mergeItem(Item &&in)
    {
        const MobileChatMessage &i = in.message;
        const Facts &inf = in.facts;
        // 1. Same id.
        if (i.id && !i.id->isEmpty()) {
            const int h = firstWithId(*i.id);
            if (h >= 0)
                return replace(h, replacement(m_entries[h].message, m_entries[h].facts, i, inf));
        }
        // 2. Same idempotency key, as key or as id.
        if (i.idempotencyKey && !i.idempotencyKey->isEmpty()) {
            const int a = firstWithKey(*i.idempotencyKey);
            const int b = firstWithId(*i.idempotencyKey);
            const int h = a < 0 ? b : (b < 0 ? a : (m_entries[a].label < m_entries[b].label ? a : b));
            if (h >= 0)
                return replace(h, replacement(m_entries[h].message, m_entries[h].facts, i, inf));
        }
        if (isUser(inf.roleLower)) {
            // 3. A user attachment projection (last such).
            if (!inf.attachmentNames.isEmpty()) {
                int h = -1;
                for (const auto &name : inf.attachmentNames) {
                    const auto *bucket = find(m_byAttachment, textHash(name));
                    if (!bucket)
                        continue;
                    const int c = lastMatching(*bucket, [&](const Entry &e) { return userProjection(e.facts, inf); });
                    if (c >= 0 && (h < 0 || m_entries[h].label < m_entries[c].label))
                        h = c;
                }
                if (h >= 0)
                    return replace(h, replacement(m_entries[h].message, m_entries[h].facts, i, inf));
            }
        } else if (!inf.normVisible.isEmpty()) {
            // 4. An assistant projection (last such).
            const int h = lastAssistantProjection(inf);
            if (h >= 0)
                return replace(h, assistantMerge(m_entries[h].message, m_entries[h].facts, i, inf));
        }
        // 5. Same role and normalised text (user messages only within five minutes of now).
        if (!inf.normText.isEmpty()) {
            if (const auto *bucket = find(m_byText, textHash(inf.normText))) {
                const bool user = isUser(inf.roleLower);
                const int h = lastMatching(*bucket, [&](const Entry &e) {
                    return e.facts.roleLower == inf.roleLower && e.facts.normText == inf.normText
                           && (!user || qAbs(e.message.createdAt.msecsTo(m_now)) < kRecentWindowMs);
                });
                if (h >= 0) {
                    const MobileChatMessage &old = m_entries[h].message;
                    MobileChatMessage out = i;
                    out.createdAt = old.createdAt;
                    if (old.idempotencyKey)
                        out.idempotencyKey = old.idempotencyKey;
                    return replace(h, out);
                }
            }
        }
        // 6. Append.
        add(std::move(in), Label{m_nextMajor++, 0});
    }

    // Adds a message at the end without applying any rule (a list taken as it is).
    void appendVerbatim(Item &&item) { add(std::move(item), Label{m_nextMajor++, 0}); }

    // Puts `item` right before the message with `targetId` (first such); false when there is none.
    bool insertBeforeId(const QString &targetId, Item &&item)
    {
        const int target = firstWithId(targetId);
        if (target < 0)
            return false;
        m_onlyAppended = false;
        if (m_entries[target].label.second != 0)
            relabel();
        Label label = m_entries[target].label;
        label.second = ++m_beforeCount[label.first] - kBeforeBase;
        add(std::move(item), label);
        return true;
    }

    bool hasId(const QString &id) const { return firstWithId(id) >= 0; }

    // No rule has fired and nothing was put before another message: every message was added at the
    // end, having matched none before it. Such a list is its own compaction.
    bool onlyAppended() const { return m_onlyAppended; }

    // The list in order, taken out of the merger (which is left empty).
    std::vector<Item> takeItems()
    {
        std::vector<Item> out;
        out.reserve(m_entries.size());
        for (int h : order())
            out.push_back(Item{std::move(m_entries[h].message), std::move(m_entries[h].facts)});
        m_entries.clear();
        for (Index *idx : {&m_byId, &m_byKey, &m_byAttachment, &m_byWhole, &m_byTail, &m_byText})
            idx->clear();
        m_wholeLengths.clear();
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

    std::vector<int> order() const
    {
        std::vector<int> out(m_entries.size());
        for (int h = 0; h < int(out.size()); ++h)
            out[h] = h;
        std::sort(out.begin(), out.end(), [&](int a, int b) { return m_entries[a].label < m_entries[b].label; });
        return out;
    }

    static const Bucket *find(const Index &index, size_t key)
    {
        auto it = index.find(key);
        return it == index.end() || it->second.empty() ? nullptr : &it->second;
    }

    template<typename Pred>
    int firstMatching(const Bucket &bucket, Pred &&pred) const
    {
        int best = -1;
        bucket.forEach([&](int h) {
            if ((best < 0 || m_entries[h].label < m_entries[best].label) && pred(m_entries[h]))
                best = h;
        });
        return best;
    }
    template<typename Pred>
    int lastMatching(const Bucket &bucket, Pred &&pred) const
    {
        int best = -1;
        bucket.forEach([&](int h) {
            if ((best < 0 || m_entries[best].label < m_entries[h].label) && pred(m_entries[h]))
                best = h;
        });
        return best;
    }

    int lastAssistantProjection(const Facts &inf) const
    {
        const auto &hs = *inf.suffix;
        const qsizetype n = inf.normVisible.size();
        int best = -1;
        auto consider = [&](const Bucket &bucket, auto &&quick) {
            bucket.forEach([&](int h) {
                if (best >= 0 && !(m_entries[best].label < m_entries[h].label))
                    return;
                if (quick(m_entries[h].facts) && assistantProjection(m_entries[h].facts, inf))
                    best = h;
            });
        };
        // Messages that equal this text or one of its suffixes of more than 23 characters; only the
        // lengths that some indexed text has are looked up.
        const qsizetype longest = std::min<qsizetype>(n, qsizetype(m_wholeLengths.size()) - 1);
        for (qsizetype len = n < 24 ? n : 24; len <= longest; ++len) {
            if (m_wholeLengths[size_t(len)] == 0)
                continue;
            if (const auto *bucket = find(m_byWhole, mix(quint64(len), hs[size_t(len)])))
                consider(*bucket, [&](const Facts &f) { return f.normVisible.size() == len; });
        }
        // Longer messages that end with this text.
        if (const qsizetype tail = tailLengthFor(n); tail > 0) {
            if (const auto *bucket = find(m_byTail, mix(quint64(tail), hs[size_t(tail)])))
                consider(*bucket, [&](const Facts &f) {
                    return f.normVisible.size() > n && (*f.suffix)[size_t(n)] == hs[size_t(n)];
                });
        }
        return best;
    }

    int firstWithId(const QString &id) const
    {
        const auto *bucket = find(m_byId, textHash(id));
        return bucket ? firstMatching(*bucket, [&](const Entry &e) { return e.message.id == id; }) : -1;
    }
    int firstWithKey(const QString &key) const
    {
        const auto *bucket = find(m_byKey, textHash(key));
        return bucket ? firstMatching(*bucket, [&](const Entry &e) { return e.message.idempotencyKey == key; }) : -1;
    }

    template<typename Fn>
    void forEachKey(const Entry &e, Fn &&fn)
    {
        if (e.message.id && !e.message.id->isEmpty())
            fn(m_byId, textHash(*e.message.id));
        if (e.message.idempotencyKey && !e.message.idempotencyKey->isEmpty())
            fn(m_byKey, textHash(*e.message.idempotencyKey));
        for (const auto &name : e.facts.attachmentNames)
            fn(m_byAttachment, textHash(name));
        if (!e.facts.normVisible.isEmpty()) {
            const auto &hs = *e.facts.suffix;
            const qsizetype n = e.facts.normVisible.size();
            fn(m_byWhole, mix(quint64(n), hs[size_t(n)]));
            for (qsizetype t : tailLengths()) {
                if (t > n)
                    break;
                fn(m_byTail, mix(quint64(t), hs[size_t(t)]));
            }
        }
        if (!e.facts.normText.isEmpty())
            fn(m_byText, textHash(e.facts.normText));
    }

    void countWholeLength(const Entry &e, int delta)
    {
        if (e.facts.normVisible.isEmpty())
            return;
        const size_t n = size_t(e.facts.normVisible.size());
        if (m_wholeLengths.size() <= n)
            m_wholeLengths.resize(n + 1, 0);
        m_wholeLengths[n] += delta;
    }
    void index(int h)
    {
        forEachKey(m_entries[h], [&](Index &idx, size_t key) { idx[key].push_back(h); });
        countWholeLength(m_entries[h], 1);
    }
    void unindex(int h)
    {
        forEachKey(m_entries[h], [&](Index &idx, size_t key) {
            auto it = idx.find(key);
            if (it != idx.end())
                it->second.erase(h);
        });
        countWholeLength(m_entries[h], -1);
    }

    void add(Item &&item, Label label)
    {
        m_entries.push_back(Entry{std::move(item.message), std::move(item.facts), label});
        index(int(m_entries.size()) - 1);
    }

    void replace(int h, const MobileChatMessage &m)
    {
        m_onlyAppended = false;
        unindex(h);
        m_entries[h].message = m;
        m_entries[h].facts = Facts::of(m);
        index(h);
    }

    // Gives every entry a fresh (position, 0) label.
    void relabel()
    {
        const auto sorted = order();
        for (int pos = 0; pos < int(sorted.size()); ++pos)
            m_entries[sorted[pos]].label = Label{pos, 0};
        m_nextMajor = qint64(sorted.size());
        m_beforeCount.clear();
    }

    QDateTime m_now;
    std::vector<Entry> m_entries;
    Index m_byId, m_byKey, m_byAttachment, m_byWhole, m_byTail, m_byText;
    // How many indexed visible texts have each length.
    std::vector<int> m_wholeLengths;
    std::unordered_map<qint64, qint64> m_beforeCount;
    qint64 m_nextMajor = 0;
    bool m_onlyAppended = true;
};

QList<MobileChatMessage> toList(std::vector<Item> &&items)
{
    QList<MobileChatMessage> out;
    out.reserve(qsizetype(items.size()));
    for (auto &item : items)
        out << std::move(item.message);
    return out;
}

struct Compacted
{
    std::vector<Item> items;
    // The input was already compact (no rule fired).
    bool unchanged = false;
};

Compacted compactItems(std::vector<Item> &&items, const QDateTime &now)
{
    MessageMerger merger(now);
    merger.reserve(items.size());
    for (auto &item : items)
        merger.mergeItem(std::move(item));
    const bool unchanged = merger.onlyAppended();
    return Compacted{merger.takeItems(), unchanged};
}

std::vector<Item> itemsOf(const QList<MobileChatMessage> &list)
{
    std::vector<Item> out;
    out.reserve(size_t(list.size()));
    for (const auto &m : list)
        out.push_back(Item{m, Facts::of(m)});
    return out;
}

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
        merger.appendVerbatim(Item{m, Facts::of(m)});
    merger.merge(incoming);
    return toList(merger.takeItems());
}

QList<MobileChatMessage> compactMessages(const QList<MobileChatMessage> &list, const QDateTime &now)
{
    return toList(compactItems(itemsOf(list), now).items);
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
    merger.reserve(size_t(history.size() + live.size()));
    Compacted compacted = compactItems(itemsOf(history), now);
    for (auto &item : compacted.items)
        merger.appendVerbatim(std::move(item));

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
        Item item{l, Facts::of(l)};
        const auto &target = nextAssistantId[size_t(i)];
        // Moved from only when it was put in place.
        if (isUser(item.facts.roleLower) && target && !target->isEmpty() && merger.insertBeforeId(*target, std::move(item)))
            continue;
        merger.mergeItem(std::move(item));
    }
    // When the history was compact already and every live message was simply added at the end,
    // each message matched none before it, which is exactly what a second compaction would find.
    if (compacted.unchanged && merger.onlyAppended())
        return toList(merger.takeItems());
    return toList(compactItems(merger.takeItems(), now).items);
}

QList<MobileChatMessage> keepLocalAttachmentParts(QList<MobileChatMessage> merged, const QList<MobileChatMessage> &live)
{
    // Only user messages whose own text names attachments can be projections.
    QHash<QString, qsizetype> byKey;
    for (qsizetype i = 0; i < live.size(); ++i) {
        const MobileChatMessage &l = live[i];
        if (!isUser(l.role.toLower()) || attachmentNamesFromUserText(l.text()).isEmpty())
            continue;
        if (l.idempotencyKey && !l.idempotencyKey->isEmpty())
            byKey.insert(*l.idempotencyKey, i);
        if (l.id && !l.id->isEmpty())
            byKey.insert(*l.id, i);
    }
    if (byKey.isEmpty())
        return merged;
    for (auto &m : merged) {
        if (!isUser(m.role.toLower()))
            continue;
        qsizetype found = -1;
        for (const auto &k : {m.idempotencyKey, m.id}) {
            if (k && byKey.contains(*k)) {
                found = byKey.value(*k);
                break;
            }
        }
        if (found < 0)
            continue;
        const MobileChatMessage &l = live[found];
        if (m.parts != l.parts && isDuplicateUserAttachmentProjection(l, m))
            m.parts = l.parts;
    }
    return merged;
}

} // namespace history_merge
