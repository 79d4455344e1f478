// The indexed merge must give exactly what the rules give when applied by plain linear scans.
// This file holds such a plain implementation and compares the two on random message lists full of
// shared ids, keys, texts, suffixes and attachment markers.
#include "features/gateway/history_merge.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

using namespace history_merge;

namespace {

const QDateTime kNow = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);

// Ignores case because the random lists mix "user" and "User".
bool userRole(const MobileChatMessage &m) { return m.role.toLower() == u"user"; }

// Applies the rules in order of strength and stops at the first hit: same id, same key, projection
// of the same message, same text, else append. The list is taken by value, so the caller's copy
// stays as it was.
QList<MobileChatMessage> naiveMerge(QList<MobileChatMessage> list, const MobileChatMessage &in)
{
    // Two unset optionals compare equal, so without this guard a message with no id would replace
    // the first other one with no id.
    if (in.id && !in.id->isEmpty()) {
        for (auto &e : list)
            if (e.id == in.id) {
                e = mergeReplacement(e, in);
                return list;
            }
    }
    if (in.idempotencyKey && !in.idempotencyKey->isEmpty()) {
        // Both ways to match a key are tested in one pass, so the earlier position wins whichever
        // way it matches. Two separate passes could pick a later message.
        for (auto &e : list)
            if (e.idempotencyKey == in.idempotencyKey || e.id == in.idempotencyKey) {
                e = mergeReplacement(e, in);
                return list;
            }
    }
    if (userRole(in)) {
        // This scan and those below run from the end, so among several candidates the latest in
        // the list is taken.
        for (qsizetype i = list.size() - 1; i >= 0; --i)
            if (isDuplicateUserAttachmentProjection(list[i], in)) {
                list[i] = mergeReplacement(list[i], in);
                return list;
            }
    } else {
        // Every role other than user comes through here, the tool role included.
        for (qsizetype i = list.size() - 1; i >= 0; --i)
            if (isDuplicateAssistantProjection(list[i], in)) {
                list[i] = mergeAssistantProjection(list[i], in);
                return list;
            }
    }
    const QString norm = normalizedText(in.text());
    // Messages without text would otherwise all count as equal to each other.
    if (!norm.isEmpty()) {
        for (qsizetype i = list.size() - 1; i >= 0; --i) {
            const auto &e = list[i];
            if (e.role.toLower() != in.role.toLower() || normalizedText(e.text()) != norm)
                continue;
            // A user may send the same words twice on purpose, so equal text merges only within
            // the window around kNow. A distance of exactly kRecentWindowMs already keeps them
            // apart.
            if (userRole(in) && qAbs(e.createdAt.msecsTo(kNow)) >= kRecentWindowMs)
                continue;
            MobileChatMessage out = in;
            // The new message takes over the old one's time and, if it had one, its key, so the
            // entry does not move in time and can still be found by that key.
            out.createdAt = e.createdAt;
            if (e.idempotencyKey)
                out.idempotencyKey = e.idempotencyKey;
            list[i] = out;
            return list;
        }
    }
    list << in;
    return list;
}

// Folds the messages one by one into the growing result, so a later duplicate lands at the place
// of the earlier one.
QList<MobileChatMessage> naiveCompact(const QList<MobileChatMessage> &list)
{
    QList<MobileChatMessage> out;
    for (const auto &m : list)
        out = naiveMerge(out, m);
    return out;
}

QList<MobileChatMessage> naiveHistory(const QList<MobileChatMessage> &live, const QList<MobileChatMessage> &history)
{
    // The history is compacted first, but the test for keeping a live message below looks at the
    // history as it was given.
    QList<MobileChatMessage> merged = naiveCompact(history);
    for (qsizetype i = 0; i < live.size(); ++i) {
        const auto &l = live[i];
        if (!shouldPreserveLiveMessage(l, history, kNow))
            continue;
        bool placed = false;
        if (userRole(l)) {
            std::optional<QString> next;
            for (qsizetype j = i + 1; j < live.size(); ++j)
                if (!userRole(live[j])) {
                    // Only the nearest reply after the user message is considered. If it has no
                    // id, the empty string ends the search and the message goes through the normal
                    // merge.
                    next = live[j].id.value_or(QString());
                    break;
                }
            if (next && !next->isEmpty()) {
                for (qsizetype k = 0; k < merged.size(); ++k)
                    if (merged[k].id == next) {
                        // Placed in front of the reply it led to, so the turn order holds. This
                        // insertion skips the merge rules, and any duplicate it makes is left to
                        // the final compaction.
                        merged.insert(k, l);
                        placed = true;
                        break;
                    }
            }
        }
        if (!placed)
            merged = naiveMerge(merged, l);
    }
    return naiveCompact(merged);
}

// Draws from small pools so that collisions are frequent: eight ids, six keys, and keys that are
// sometimes one of those ids, which exercises the match of a key against an id.
MobileChatMessage randomMessage(QRandomGenerator &rng)
{
    // Several bodies are endings of others, two differ only in spacing, and two describe the same
    // attachment in its two forms, so each text rule has pairs to work on.
    static const QStringList bodies = {
        "ok", "Sure, here is the answer you were looking for today.", "here is the answer you were looking for today.",
        "you were looking for today.", "Let me know if you need anything else!", "Describe this\n[Image attached: a.png]",
        "Describe this\n\nAttached context:\n- Image: a.png (image/png)", "Other prompt\n[File attached: a.png]",
        "  spaced   out\ttext  ", "spaced out text", "thinking about it",
    };
    static const QStringList roles = {"user", "assistant", "User", "tool", "assistant"};
    MobileChatMessage m;
    m.role = roles[rng.bounded(roles.size())];
    m.parts = {MobileChatPart{MobileChatPartKind::text, bodies[rng.bounded(bodies.size())]}};
    if (rng.bounded(4) == 0)
        m.parts.prepend(MobileChatPart{MobileChatPartKind::thinking, "step", "Thinking"});
    if (rng.bounded(2))
        m.id = QStringLiteral("id%1").arg(rng.bounded(8));
    if (rng.bounded(3) == 0)
        m.idempotencyKey = rng.bounded(2) ? QStringLiteral("key%1").arg(rng.bounded(6)) : QStringLiteral("id%1").arg(rng.bounded(8));
    m.isStreaming = rng.bounded(10) == 0;
    // Ages run from 0 to 570 seconds in steps of 30, which puts messages on both sides of the
    // recent window.
    m.createdAt = kNow.addSecs(-30 * rng.bounded(20));
    return m;
}

QList<MobileChatMessage> randomList(QRandomGenerator &rng, int n)
{
    QList<MobileChatMessage> out;
    for (int i = 0; i < n; ++i)
        out << randomMessage(rng);
    return out;
}

TEST(HistoryMergeReference, IndexedMergeEqualsLinearRules)
{
    // A constant seed produces the same lists on each run, so the round number in a failure is
    // enough to reproduce it.
    QRandomGenerator rng(20261215);
    for (int round = 0; round < 300; ++round) {
        // bounded(30) gives 0 to 29, so a list has 1 to 30 messages and is not empty.
        const auto a = randomList(rng, 1 + int(rng.bounded(30)));
        const auto b = randomList(rng, 1 + int(rng.bounded(30)));
        ASSERT_EQ(compactMessages(a, kNow), naiveCompact(a)) << "round " << round;
        const auto one = randomMessage(rng);
        ASSERT_EQ(mergeMessage(a, one, kNow), naiveMerge(a, one)) << "round " << round;
        ASSERT_EQ(mergeHistoryMessages(a, b, kNow), naiveHistory(a, b)) << "round " << round;
    }
}

} // namespace
