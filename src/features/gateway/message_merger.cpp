/*
 * Keeps a list of messages in which each new one either replaces an entry it duplicates or joins
 * the list. Entries stay at a fixed position in m_entries, and their place in the list is given by
 * a label, a pair compared major number first. The hash indexes map ids, keys, attachment names
 * and texts to those positions, so a rule looks at a few candidates and picks the first or last by
 * label. An entry must leave the indexes before its content changes and return afterwards, as
 * replace() does. takeItems() sorts by label, hands the messages out and empties the merger.
 */
#include "features/gateway/message_merger.h"

#include <QHash>

#include <algorithm>

namespace history_merge {

namespace {

// Polynomial hashes of every suffix: equal suffixes of equal length have equal hashes.
std::shared_ptr<const std::vector<quint64>> suffixHashes(const QString &text)
{
    // Element l is the hash of the last l characters, built from the end so that one pass yields
    // all of them; arithmetic wraps at 64 bits. "ab" gives 99 for "b" and 99 + 98 * 1000003 =
    // 98000393 for "ab", and "xab" has the same two values first. Adding 1 to each character keeps
    // a zero character from vanishing from the sum.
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
    // Starts at 24 because assistantProjection accepts no shorter ending: 24, 27, 30, 33, 37, 41,
    // 46 and so on.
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
    // Largest listed length not above n: 40 gives 37, while anything under 24 gives 0, meaning no
    // tail to look up.
    auto it = std::upper_bound(lengths.begin(), lengths.end(), n);
    return it == lengths.begin() ? 0 : *std::prev(it);
}

// `i` taking the place of `old`, which has the same role and text (rule 5).
MobileChatMessage sameTextReplacement(const MobileChatMessage &old, const MobileChatMessage &i)
{
    // Everything comes from the incoming message except the time, and the key where the old one
    // had one, so later copies carrying that key still match.
    MobileChatMessage out = i;
    out.createdAt = old.createdAt;
    if (old.idempotencyKey)
        out.idempotencyKey = old.idempotencyKey;
    return out;
}

} // namespace

// Derives all that the rules compare. User messages get attachment names and, only with those, a
// prompt; their normVisible stays empty and their suffix unset. Code that reads suffix must
// therefore check normVisible first.
Facts Facts::of(const MobileChatMessage &m)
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

bool userProjection(const Facts &e, const Facts &i)
{
    if (!isUser(e.roleLower) || !isUser(i.roleLower))
        return false;
    if (e.attachmentNames.isEmpty() || i.attachmentNames.isEmpty() || !e.attachmentNames.intersects(i.attachmentNames))
        return false;
    // Prompts decide only when both sides have one. A message made up of nothing but an attachment
    // marker matches on the shared name alone.
    if (!e.normPrompt.isEmpty() && !i.normPrompt.isEmpty())
        return e.normPrompt == i.normPrompt;
    return true;
}

// Applies to any non-user role, provided both are the same. Equal texts match at any length, but a
// mere ending needs at least 24 characters; otherwise a reply "Done." would swallow every longer
// reply that ends in "Done."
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
    // A user message keeps its old parts when the incoming copy has no text or is the same prompt
    // with its attachments written out differently. The id and the remaining fields still come
    // from the incoming copy.
    const bool keepOld = ef.roleLower == inf.roleLower && isUser(ef.roleLower) && !e.text().isEmpty()
                         && (i.text().isEmpty() || userProjection(ef, inf));
    if (keepOld)
        out.parts = e.parts;
    return out;
}

MobileChatMessage assistantMerge(const MobileChatMessage &e, const Facts &ef, const MobileChatMessage &i, const Facts &inf)
{
    // The incoming copy wins unless only the existing one has thinking or tool parts, which a
    // plain text copy would wipe out.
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
    // Stays true only while both copies are streaming, so a finished message never goes back to
    // streaming.
    out.isStreaming = e.isStreaming ? i.isStreaming : false;
    out.seq = i.seq ? i.seq : e.seq;
    out.finishReason = i.finishReason ? i.finishReason : e.finishReason;
    return out;
}

void MessageMerger::reserve(size_t n)
{
    m_entries.reserve(n);
    for (Index *idx : {&m_byId, &m_byKey, &m_byWhole, &m_byText})
        idx->reserve(n);
    // A message sits under one tail per listed length that fits, so this index grows faster than
    // the others: a visible text of 46 characters has seven.
    m_byTail.reserve(n * 8);
}

// Tries the rules in order and stops at the first hit, whose entry is replaced without changing
// its place in the list. The order matters: an equal id or key outranks any likeness of text.
void MessageMerger::mergeItem(Item &&in)
{
    // Both names refer into `in`, so it may be moved from only in the last step.
    const MobileChatMessage &i = in.message;
    const Facts &inf = in.facts;
    // 1. Same id; 2. same idempotency key, as key or as id.
    if (const int h = firstWithSameIdOrKey(i); h >= 0)
        return replace(h, replacement(m_entries[h].message, m_entries[h].facts, i, inf));
    // A non-user message with blank text skips rule 4, finds nothing in rule 5 either and is
    // appended.
    if (isUser(inf.roleLower)) {
        // 3. A user attachment projection (last such).
        if (const int h = lastUserProjection(inf); h >= 0)
            return replace(h, replacement(m_entries[h].message, m_entries[h].facts, i, inf));
    } else if (!inf.normVisible.isEmpty()) {
        // 4. An assistant projection (last such).
        if (const int h = lastAssistantProjection(inf); h >= 0)
            return replace(h, assistantMerge(m_entries[h].message, m_entries[h].facts, i, inf));
    }
    // 5. Same role and normalised text (user messages only within five minutes of now).
    if (const int h = lastWithSameText(inf); h >= 0)
        return replace(h, sameTextReplacement(m_entries[h].message, i));
    // 6. Append.
    add(std::move(in), Label{m_nextMajor++, 0});
}

bool MessageMerger::insertBeforeId(const QString &targetId, Item &&item)
{
    const int target = firstWithId(targetId);
    // Nothing has been moved yet, so the caller can still use the item after a false.
    if (target < 0)
        return false;
    // The item bypasses the rules and does not go to the end, so the list can no longer count as
    // merely appended.
    m_onlyAppended = false;
    // Room exists only before an entry with minor number 0. A target that was itself inserted gets
    // such a label by renumbering, which is why its label is read afterwards.
    if (m_entries[target].label.second != 0)
        relabel();
    Label label = m_entries[target].label;
    // Shares the target's major number with a minor below 0, as long as the count stays under
    // kBeforeBase. Before {3, 0}, the first insertion gets {3, 1 - kBeforeBase} and the second {3,
    // 2 - kBeforeBase}, so insertions keep their order and all precede the target.
    label.second = ++m_beforeCount[label.first] - kBeforeBase;
    add(std::move(item), label);
    return true;
}

std::vector<Item> MessageMerger::takeItems()
{
    std::vector<Item> out;
    out.reserve(m_entries.size());
    for (int h : order())
        out.push_back(Item{std::move(m_entries[h].message), std::move(m_entries[h].facts)});
    // The indexes and length counts describe positions in m_entries and must be emptied along with
    // it.
    m_entries.clear();
    for (Index *idx : {&m_byId, &m_byKey, &m_byAttachment, &m_byWhole, &m_byTail, &m_byText})
        idx->clear();
    m_wholeLengths.clear();
    return out;
}

// Sorts positions, not entries, because the indexes refer to entries by position.
std::vector<int> MessageMerger::order() const
{
    std::vector<int> out(m_entries.size());
    for (int h = 0; h < int(out.size()); ++h)
        out[h] = h;
    std::sort(out.begin(), out.end(), [&](int a, int b) { return m_entries[a].label < m_entries[b].label; });
    return out;
}

const MessageMerger::Bucket *MessageMerger::find(const Index &index, size_t key)
{
    auto it = index.find(key);
    // An emptied bucket counts as missing: unindex() takes entries out of a bucket but leaves the
    // bucket in the index.
    return it == index.end() || it->second.empty() ? nullptr : &it->second;
}

// Earliest match in list order. Bucket order cannot be used, since a replaced entry is added to
// its buckets anew and an inserted one comes late with an early label. Labels are compared first,
// so the predicate runs only on candidates that would win.
template<typename Pred>
int MessageMerger::firstMatching(const Bucket &bucket, Pred &&pred) const
{
    int best = -1;
    bucket.forEach([&](int h) {
        if ((best < 0 || m_entries[h].label < m_entries[best].label) && pred(m_entries[h]))
            best = h;
    });
    return best;
}

template<typename Pred>
int MessageMerger::lastMatching(const Bucket &bucket, Pred &&pred) const
{
    int best = -1;
    bucket.forEach([&](int h) {
        if ((best < 0 || m_entries[best].label < m_entries[h].label) && pred(m_entries[h]))
            best = h;
    });
    return best;
}

// An id match wins even if a key match stands earlier. The key is then sought among stored keys
// and stored ids, and the earlier entry is taken: with "k1" as key at label {4, 0} and as id at
// {2, 0}, the latter is returned. Empty ids and keys match nothing.
int MessageMerger::firstWithSameIdOrKey(const MobileChatMessage &in) const
{
    if (in.id && !in.id->isEmpty()) {
        const int h = firstWithId(*in.id);
        if (h >= 0)
            return h;
    }
    if (in.idempotencyKey && !in.idempotencyKey->isEmpty()) {
        const int a = firstWithKey(*in.idempotencyKey);
        const int b = firstWithId(*in.idempotencyKey);
        return a < 0 ? b : (b < 0 ? a : (m_entries[a].label < m_entries[b].label ? a : b));
    }
    return -1;
}

// A projection must share an attachment name, so searching the bucket of each name finds every
// candidate; the latest one in the list wins.
int MessageMerger::lastUserProjection(const Facts &inf) const
{
    int h = -1;
    for (const auto &name : inf.attachmentNames) {
        const auto *bucket = find(m_byAttachment, textHash(name));
        if (!bucket)
            continue;
        const int c = lastMatching(*bucket, [&](const Entry &e) { return userProjection(e.facts, inf); });
        if (c >= 0 && (h < 0 || m_entries[h].label < m_entries[c].label))
            h = c;
    }
    return h;
}

// Needs a non-empty normVisible, which also guarantees the suffix hashes. Two searches cover
// stored texts that are equal or shorter and stored texts that are longer; both update the same
// `best`, so the latest match of either kind is returned.
int MessageMerger::lastAssistantProjection(const Facts &inf) const
{
    const auto &hs = *inf.suffix;
    const qsizetype n = inf.normVisible.size();
    int best = -1;
    auto consider = [&](const Bucket &bucket, auto &&quick) {
        bucket.forEach([&](int h) {
            // Cheapest test first: an entry no later than the best cannot win, then `quick`
            // compares lengths or hashes, and only then are the texts compared.
            if (best >= 0 && !(m_entries[best].label < m_entries[h].label))
                return;
            if (quick(m_entries[h].facts) && assistantProjection(m_entries[h].facts, inf))
                best = h;
        });
    };
    // Messages that equal this text or one of its suffixes of more than 23 characters; only the
    // lengths that some indexed text has are looked up.
    const qsizetype longest = std::min<qsizetype>(n, qsizetype(m_wholeLengths.size()) - 1);
    // A text under 24 characters can only match as a whole, so it gets one probe at its own
    // length. One of 30 characters probes 24 to 30, or less if no text that long was ever indexed.
    for (qsizetype len = n < 24 ? n : 24; len <= longest; ++len) {
        if (m_wholeLengths[size_t(len)] == 0)
            continue;
        if (const auto *bucket = find(m_byWhole, mix(quint64(len), hs[size_t(len)])))
            consider(*bucket, [&](const Facts &f) { return f.normVisible.size() == len; });
    }
    // Longer messages that end with this text.
    if (const qsizetype tail = tailLengthFor(n); tail > 0) {
        // With n = 40 the tail is 37: any longer text ending with this one has the same last 37
        // characters and so lies in this bucket. The size test must precede the hash test, which
        // reads element n of the other text's hashes.
        if (const auto *bucket = find(m_byTail, mix(quint64(tail), hs[size_t(tail)])))
            consider(*bucket, [&](const Facts &f) {
                return f.normVisible.size() > n && (*f.suffix)[size_t(n)] == hs[size_t(n)];
            });
    }
    return best;
}

int MessageMerger::lastWithSameText(const Facts &inf) const
{
    // Messages without text, such as bare tool calls, would otherwise all collapse into one.
    if (inf.normText.isEmpty())
        return -1;
    const auto *bucket = find(m_byText, textHash(inf.normText));
    if (!bucket)
        return -1;
    const bool user = isUser(inf.roleLower);
    // The limit is on the stored message's time, so a user who sends "yes" again an hour later
    // gets a second message, while a quick echo is merged. Other roles have no time limit.
    return lastMatching(*bucket, [&](const Entry &e) {
        return e.facts.roleLower == inf.roleLower && e.facts.normText == inf.normText
               && (!user || qAbs(e.message.createdAt.msecsTo(m_now)) < kRecentWindowMs);
    });
}

int MessageMerger::firstWithId(const QString &id) const
{
    const auto *bucket = find(m_byId, textHash(id));
    return bucket ? firstMatching(*bucket, [&](const Entry &e) { return e.message.id == id; }) : -1;
}

int MessageMerger::firstWithKey(const QString &key) const
{
    const auto *bucket = find(m_byKey, textHash(key));
    return bucket ? firstMatching(*bucket, [&](const Entry &e) { return e.message.idempotencyKey == key; }) : -1;
}

// The one list of keys an entry is filed under, shared by index() and unindex() so that both touch
// the same buckets. A new index must be added here and cleared in takeItems().
template<typename Fn>
void MessageMerger::forEachKey(const Entry &e, Fn &&fn)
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
            // The lengths ascend, so the first one beyond the text ends the loop.
            if (t > n)
                break;
            fn(m_byTail, mix(quint64(t), hs[size_t(t)]));
        }
    }
    if (!e.facts.normText.isEmpty())
        fn(m_byText, textHash(e.facts.normText));
}

// Counts indexed texts by length, which lets lastAssistantProjection skip lengths nobody has. The
// vector never shrinks on removal; a length that falls out of use just drops to 0.
void MessageMerger::countWholeLength(const Entry &e, int delta)
{
    if (e.facts.normVisible.isEmpty())
        return;
    const size_t n = size_t(e.facts.normVisible.size());
    if (m_wholeLengths.size() <= n)
        m_wholeLengths.resize(n + 1, 0);
    m_wholeLengths[n] += delta;
}

void MessageMerger::index(int h)
{
    forEachKey(m_entries[h], [&](Index &idx, size_t key) { idx[key].push_back(h); });
    countWholeLength(m_entries[h], 1);
}

// Must run while the entry still has the content it was indexed with, since the keys are computed
// from it again.
void MessageMerger::unindex(int h)
{
    forEachKey(m_entries[h], [&](Index &idx, size_t key) {
        auto it = idx.find(key);
        if (it != idx.end())
            it->second.erase(h);
    });
    countWholeLength(m_entries[h], -1);
}

void MessageMerger::add(Item &&item, Label label)
{
    // Entries are never removed one by one, so the position indexed here holds until takeItems().
    m_entries.push_back(Entry{std::move(item.message), std::move(item.facts), label});
    index(int(m_entries.size()) - 1);
}

void MessageMerger::replace(int h, const MobileChatMessage &m)
{
    m_onlyAppended = false;
    // Old keys out, content changed, new keys in; any other order would leave stale positions
    // behind. The Facts are derived afresh because the merged message may mix both copies, and the
    // label stays, which keeps the entry's place.
    unindex(h);
    m_entries[h].message = m;
    m_entries[h].facts = Facts::of(m);
    index(h);
}

// Gives every entry a major number of its own: {0, 0}, {3, 1 - kBeforeBase}, {3, 0} become {0, 0},
// {1, 0}, {2, 0}, and the next append gets 3. The insertion counts belong to the old numbers and
// are dropped. Positions do not change, so the indexes stay valid.
void MessageMerger::relabel()
{
    const auto sorted = order();
    for (int pos = 0; pos < int(sorted.size()); ++pos)
        m_entries[sorted[pos]].label = Label{pos, 0};
    m_nextMajor = qint64(sorted.size());
    m_beforeCount.clear();
}

} // namespace history_merge
