/*
 * Cleans and combines lists of chat messages, with the merge rules themselves applied by
 * MessageMerger. Text helpers reduce a message to comparable forms: collapsed white space,
 * attachment names, the bare prompt, the visible reply. List functions wrap each message with its
 * Facts, feed the items to a merger in list order and turn the result back into a QList. A history
 * refresh compacts the history first, then adds the live messages that preserve() lets through,
 * and compacts again unless nothing but appending took place. keepLocalAttachmentParts works on an
 * already merged list.
 */
#include "features/gateway/history_merge.h"

#include "features/gateway/message_merger.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <array>

namespace history_merge {

QString normalizedText(const QString &text)
{
    // The result never outgrows the input, since a blank is written only for white space already
    // read. Writing it just before the next visible character drops blanks at both ends: "  a \n b
    // " becomes "a b".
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
    // The name stops at a line end or an opening bracket, so "- Image: cat.png (2 MB)" yields
    // "cat.png" once trimmed.
    static const QRegularExpression imageLine(QStringLiteral("- Image: ([^\\n(]+)"));
    QSet<QString> names;
    // Neither pattern can match without one of these, so ordinary prompts skip the regular
    // expressions.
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
    // Runs from the first "Attached context:" line to the very end of the text, so anything after
    // that heading is dropped too. It is removed before the markers, which then only need clearing
    // from what is left.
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
    // Without a non-blank text part, the text of the other parts, such as thinking or tool output,
    // stands in.
    return texts.isEmpty() ? message.text() : texts.join(u'\n');
}

bool hasRichParts(const MobileChatMessage &message)
{
    // Parts of kind unknown do not count. assistantMerge relies on this to decide whose parts
    // survive.
    return std::any_of(message.parts.begin(), message.parts.end(), [](const MobileChatPart &p) {
        return p.kind == MobileChatPartKind::thinking || p.kind == MobileChatPartKind::toolCall
               || p.kind == MobileChatPartKind::toolResult;
    });
}

namespace {

QList<MobileChatMessage> toList(std::vector<Item> &&items)
{
    QList<MobileChatMessage> out;
    out.reserve(qsizetype(items.size()));
    for (auto &item : items)
        out << std::move(item.message);
    return out;
}

// Result of a compaction pass; the flag lets mergeHistoryMessages skip its second pass.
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

// Facts are worked out once per message here, so the rules need not normalise the same text for
// every comparison.
std::vector<Item> itemsOf(const QList<MobileChatMessage> &list)
{
    std::vector<Item> out;
    out.reserve(size_t(list.size()));
    for (const auto &m : list)
        out.push_back(Item{m, Facts::of(m)});
    return out;
}

} // namespace

// This and the next three functions derive the Facts of both messages and hand over to the rule
// functions the merger itself uses, so a direct call and a merge decide alike. The existing
// message goes first; the merging functions treat the two sides differently.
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
    // The stored messages go in as they are; only the incoming one is put through the rules.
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

// A streaming message is kept regardless of keys. Otherwise it needs a key or id by which the
// history could be searched, and is dropped when the history holds it. A missing user message is
// kept at any age, other roles only while younger than five minutes: 299,999 ms old stays, 300,000
// ms goes.
bool preserve(const MobileChatMessage &live, const HistoryKeys &history, const QDateTime &now)
{
    if (live.isStreaming)
        return true;
    // The key is looked up among history ids as well, because a stored message may carry the
    // client's key as its id.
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
    // Walking backwards gives each message the nearest non-user message after it. One without an
    // id is recorded as an empty string, so that a prompt is not tied to some later reply: for
    // prompt, reply without id, reply "b", the prompt gets "" and not "b".
    for (qsizetype i = live.size() - 1; i >= 0; --i) {
        nextAssistantId[size_t(i)] = next;
        if (!isUser(live[i].role.toLower()))
            next = live[i].id ? live[i].id : std::optional<QString>(QString());
    }

    for (qsizetype i = 0; i < live.size(); ++i) {
        const MobileChatMessage &l = live[i];
        if (!preserve(l, keys, now))
            continue;
        // A kept prompt goes directly before its reply when the merged list has that reply, since
        // appending would show the question after its answer. Everything else takes the normal
        // rules.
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
    // An inserted prompt was checked against no rule, and a replaced entry may now match a
    // neighbour, so the whole list is merged once more.
    return toList(compactItems(merger.takeItems(), now).items);
}

QList<MobileChatMessage> keepLocalAttachmentParts(QList<MobileChatMessage> merged, const QList<MobileChatMessage> &live)
{
    // Only user messages whose own text names attachments can be projections.
    QHash<QString, qsizetype> byKey;
    // Maps both key and id to the position in `live`; when two messages share one, the later wins.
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
        // The idempotency key is tried before the id, and the first hit settles which live message
        // is compared.
        for (const auto &k : {m.idempotencyKey, m.id}) {
            if (k && byKey.contains(*k)) {
                found = byKey.value(*k);
                break;
            }
        }
        if (found < 0)
            continue;
        const MobileChatMessage &l = live[found];
        // Comparing the parts first avoids deriving Facts for messages that already agree.
        if (m.parts != l.parts && isDuplicateUserAttachmentProjection(l, m))
            m.parts = l.parts;
    }
    return merged;
}

} // namespace history_merge
