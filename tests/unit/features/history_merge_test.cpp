/*
 * Checks the rules that fold a chat message into the list on screen, then the layers built on
 * them. mergeMessage places one message, compactMessages applies that to a whole list, and
 * mergeHistoryMessages combines the shown list with one fetched from the gateway. The last tests
 * cover where such lists are kept: SessionMessageMap holds recent sessions in memory, and
 * ChatMessageCacheStore writes them to preferences under one key. Ages are counted back from the
 * constant kNow, because several rules depend on how old a message is.
 */
#include "core/preference_store.h"
#include "features/gateway/chat_message_cache.h"
#include "features/gateway/history_merge.h"

#include <gtest/gtest.h>

using namespace history_merge;

namespace {

const QDateTime kNow = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);

// minutesAgo counts back from kNow, so a larger number means an older message. Passing {} for the
// id or key leaves it unset.
MobileChatMessage msg(const QString &role, const QString &text, std::optional<QString> id = std::nullopt,
                      std::optional<QString> key = std::nullopt, qint64 minutesAgo = 0)
{
    MobileChatMessage m;
    m.role = role;
    m.id = std::move(id);
    m.idempotencyKey = std::move(key);
    m.parts = {MobileChatPart{MobileChatPartKind::text, text}};
    m.createdAt = kNow.addSecs(-60 * minutesAgo);
    return m;
}

// Builds a reply with steps. The two prepends run in reverse, so the final order is thinking, tool
// call, text.
MobileChatMessage rich(const QString &text, std::optional<QString> id = std::nullopt)
{
    MobileChatMessage m = msg("assistant", text, std::move(id));
    m.parts.prepend(MobileChatPart{MobileChatPartKind::toolCall, "ls -la", "bash"});
    m.parts.prepend(MobileChatPart{MobileChatPartKind::thinking, "let me look", "Thinking"});
    return m;
}

QStringList texts(const QList<MobileChatMessage> &list)
{
    QStringList out;
    for (const auto &m : list)
        out << m.text();
    return out;
}

TEST(HistoryMerge, TextHelpers)
{
    EXPECT_EQ(normalizedText("  a \n\t b  c "), QStringLiteral("a b c"));
    const QString sent = "Describe this\n[Image attached: cat.png]\n[File attached: notes.txt]";
    const QString history = "Describe this\n\nAttached context:\n- Image: cat.png (image/png, 4 KB)\n- File: notes.txt\n...";
    EXPECT_EQ(attachmentNamesFromUserText(sent), (QSet<QString>{"cat.png", "notes.txt"}));
    // In the history form just the "- Image:" lines give names, so notes.txt is not found there,
    // while the marker form yields both. Matching the two forms therefore rests on the image.
    EXPECT_EQ(attachmentNamesFromUserText(history), (QSet<QString>{"cat.png"}));
    // Both forms reduce to the same prompt, and that makes them comparable.
    EXPECT_EQ(userPromptWithoutAttachmentContext(sent), QStringLiteral("Describe this"));
    EXPECT_EQ(userPromptWithoutAttachmentContext(history), QStringLiteral("Describe this"));
    EXPECT_TRUE(attachmentNamesFromUserText("no markers").isEmpty());
}

TEST(HistoryMerge, MergeRules)
{
    // 1. Same id replaces and keeps the shown createdAt.
    auto shown = msg("assistant", "old", "m1", std::nullopt, 3);
    auto merged = mergeMessage({shown}, msg("assistant", "new", "m1"), kNow);
    ASSERT_EQ(merged.size(), 1);
    EXPECT_EQ(merged[0].text(), QStringLiteral("new"));
    EXPECT_EQ(merged[0].createdAt, shown.createdAt);

    // 2. The optimistic user message is replaced by the row carrying its key, or whose id is the key.
    auto local = msg("user", "hello", std::nullopt, "k1", 1);
    for (const auto &row : {msg("user", "hello", "h1", "k1"), msg("user", "hello", "k1")}) {
        auto out = mergeMessage({local}, row, kNow);
        ASSERT_EQ(out.size(), 1);
        EXPECT_EQ(out[0].id, row.id);
        // The second row carries no key of its own, so k1 must have been taken over from the local
        // message.
        EXPECT_EQ(out[0].idempotencyKey, QStringLiteral("k1"));
    }
    // An id that equals an earlier message's key wins by position.
    auto keyed = mergeMessage({msg("user", "a", std::nullopt, "k9"), msg("user", "b", "k9")}, msg("user", "c", std::nullopt, "k9"), kNow);
    // The incoming key k9 equals the key of the first message and the id of the second. The first
    // stands earlier, so "c" takes its place and "b" stays.
    EXPECT_EQ(texts(keyed), (QStringList{"c", "b"}));

    // 3. The local attachment message keeps its parts; the history copy's id takes over.
    auto withImage = msg("user", "Describe this\n[Image attached: cat.png]", std::nullopt, "k2", 1);
    auto fromHistory = msg("user", "Describe this\n\nAttached context:\n- Image: cat.png (image/png)\n", "h2");
    auto att = mergeMessage({withImage}, fromHistory, kNow);
    ASSERT_EQ(att.size(), 1);
    EXPECT_EQ(att[0].id, QStringLiteral("h2"));
    EXPECT_EQ(att[0].text(), withImage.text());
    // The image name is the same, but the prompt is not, so the message is added as a second one.
    auto otherPrompt = mergeMessage({withImage}, msg("user", "Something else\n- Image: cat.png", "h3"), kNow);
    EXPECT_EQ(otherPrompt.size(), 2);

    // 4. A reply shown with tool steps stays as shown against its plain-text copy, taking the id.
    auto shownRich = rich("Here is the listing of the folder you asked for.");
    auto plain = msg("assistant", "Here is the listing of the folder you asked for.", "a1");
    plain.finishReason = "stop";
    auto proj = mergeMessage({shownRich}, plain, kNow);
    ASSERT_EQ(proj.size(), 1);
    // The plain copy must not wipe out the steps; only its id and finish reason are taken over.
    EXPECT_TRUE(hasRichParts(proj[0]));
    EXPECT_EQ(proj[0].id, QStringLiteral("a1"));
    EXPECT_EQ(proj[0].finishReason, QStringLiteral("stop"));
    // Suffix rule: 30 characters of a longer reply is the same reply; 20 characters is not.
    const QString longReply = "A long answer that goes on and on and ends with the final thirty chars!!";
    auto tail30 = mergeMessage({msg("assistant", longReply)}, msg("assistant", longReply.right(30), "a2"), kNow);
    EXPECT_EQ(tail30.size(), 1);
    auto tail20 = mergeMessage({msg("assistant", longReply)}, msg("assistant", longReply.right(20), "a3"), kNow);
    EXPECT_EQ(tail20.size(), 2);

    // 5. Same user text without ids: replaced within five minutes, kept apart after.
    EXPECT_EQ(mergeMessage({msg("user", "ping", {}, {}, 10)}, msg("user", "ping"), kNow).size(), 2);
    // The texts are equal once spaces are trimmed, and the shown message is one minute old, so it
    // is replaced. The entry keeps "old-key" and its time of 60 seconds before kNow, not the
    // values of the new message.
    auto recent = mergeMessage({msg("user", "ping", {}, "old-key", 1)}, msg("user", " ping ", {}, "new-key"), kNow);
    ASSERT_EQ(recent.size(), 1);
    EXPECT_EQ(recent[0].idempotencyKey, QStringLiteral("old-key"));
    EXPECT_EQ(recent[0].createdAt, kNow.addSecs(-60));
    // Non-user messages with the same text merge whatever their age.
    EXPECT_EQ(mergeMessage({msg("system", "note", {}, {}, 60)}, msg("SYSTEM", "note"), kNow).size(), 1);
}

TEST(HistoryMerge, HistoryRefreshKeepsUnsentLiveMessagesInTurnOrder)
{
    const QList<MobileChatMessage> history = {msg("user", "first", "u1", {}, 20), msg("assistant", "answer one", "a1", {}, 19)};
    // The live list has a user message the history lacks, followed by a reply the history has.
    const QList<MobileChatMessage> live = {
        msg("user", "first", "u1", {}, 20),
        msg("user", "second", std::nullopt, "k2", 2),
        msg("assistant", "answer one", "a1", {}, 19),
        msg("assistant", "stale note", "n1", {}, 10), // not in history, older than 5 minutes
        msg("assistant", "fresh note", "n2", {}, 1),  // not in history, recent
        msg("assistant", "no id at all", std::nullopt, {}, 0),
    };
    const auto merged = mergeHistoryMessages(live, history, kNow);
    // "second" is absent from the history, and the next reply, a1, is in it, so "second" goes in
    // front of a1. The stale note is dropped for its age, and the last message because it is a
    // finished reply without an id.
    EXPECT_EQ(texts(merged), (QStringList{"first", "second", "answer one", "fresh note"}));

    // A reply still being written is kept even without an id, giving 2 + 1 = 3 messages.
    auto streaming = msg("assistant", "typing…");
    streaming.isStreaming = true;
    EXPECT_EQ(mergeHistoryMessages({streaming}, history, kNow).size(), 3);
    // The key of the live message equals the id of a history row, so the history already holds it.
    EXPECT_FALSE(shouldPreserveLiveMessage(msg("user", "x", "z", "u1"), history, kNow));
}

TEST(HistoryMerge, LargeMergesMatchTheRules)
{
    // Duplicated history rows collapse; repeated compaction is stable.
    QList<MobileChatMessage> history;
    for (int i = 0; i < 300; ++i) {
        // The number sits in the middle, so no text is the ending of another and the suffix rule
        // cannot merge two different rows.
        history << msg(i % 2 ? "assistant" : "user", QStringLiteral("message number %1 with enough words to be distinct").arg(i),
                       QStringLiteral("id%1").arg(i), std::nullopt, 300 - i);
        // Every tenth row is added twice, 30 in all, so 330 rows must shrink to 300.
        if (i % 10 == 0)
            history << history.last();
    }
    const auto once = compactMessages(history, kNow);
    EXPECT_EQ(once.size(), 300);
    EXPECT_EQ(compactMessages(once, kNow), once);
    // Merging the history, doubles included, into its own compacted form must add nothing and move
    // nothing.
    EXPECT_EQ(mergeHistoryMessages(once, history, kNow), once);
}

TEST(ChatMessageCache, LruMapAndPersistedLimits)
{
    SessionMessageMap map;
    // Stores 21 sessions, s0 to s20, in a map that keeps 20.
    for (int i = 0; i < 21; ++i)
        map.store(QStringLiteral("s%1").arg(i), {msg("user", "x", QStringLiteral("m%1").arg(i))});
    EXPECT_EQ(map.size(), 20);
    EXPECT_FALSE(map.peek("s0")) << "the least recently used session is dropped";
    // take counts as a use but leaves the list in the map. It makes s2 the oldest, so the next
    // store pushes out s2 and not s1.
    ASSERT_TRUE(map.take("s1"));
    map.store("s21", {msg("user", "y")});
    EXPECT_FALSE(map.peek("s2"));
    EXPECT_TRUE(map.peek("s1"));
    // A blank key stands for the session "main".
    map.store("  ", {msg("user", "main")});
    EXPECT_TRUE(map.peek("main"));
    // Storing an empty list removes the entry instead of keeping an empty session.
    map.store("main", {});
    EXPECT_FALSE(map.peek("main"));

    // One message replaced in place: only where the stored list has the count the caller has.
    map.store("s5", {msg("user", "a", "a1"), msg("assistant", "b", "b1")});
    EXPECT_FALSE(map.storeOne("s5", 1, msg("assistant", "bc", "b1"), 3)) << "a list of another count";
    EXPECT_FALSE(map.storeOne("gone", 0, msg("user", "x"), 1)) << "no list under the key";
    EXPECT_FALSE(map.storeOne("s5", 2, msg("user", "x"), 2)) << "past the end";
    // The refused calls above must leave the stored list as it was.
    EXPECT_EQ(map.peek("s5")->at(1).text(), QStringLiteral("b"));
    // The key is trimmed here too, so " s5 " reaches the list stored as "s5".
    ASSERT_TRUE(map.storeOne(" s5 ", 1, msg("assistant", "bc", "b1"), 2));
    EXPECT_EQ(map.peek("s5")->at(1).text(), QStringLiteral("bc"));
    EXPECT_EQ(map.peek("s5")->at(0).text(), QStringLiteral("a"));
    EXPECT_EQ(map.entries().back().first, QStringLiteral("s5")) << "the key moves to the end, as a store does";

    MemoryPreferenceStore prefs;
    ChatMessageCacheStore store(prefs);
    QList<MobileChatMessage> big;
    // The last message of this list is one minute old, against 60 minutes for "older", which
    // decides the order after loading.
    for (int i = 0; i < 300; ++i)
        big << msg("user", QStringLiteral("n%1").arg(i), QStringLiteral("b%1").arg(i), std::nullopt, 300 - i);
    std::vector<std::pair<QString, QList<MobileChatMessage>>> sessions = {
        {"older", {msg("user", "old", "o1", std::nullopt, 60)}},
        {"big", big},
        {"empty", {}},
    };
    store.save("missing", sessions, kNow);
    const auto loaded = store.load(kNow);
    // The session without messages is not brought back.
    ASSERT_EQ(loaded.sessions.size(), 2u);
    EXPECT_EQ(loaded.sessions[0].first, QStringLiteral("big")) << "newest last message first";
    EXPECT_EQ(loaded.sessions[0].second.size(), 240);
    // Of 300 messages the last 240 are kept, so the oldest left is number 300 - 240 = 60.
    EXPECT_EQ(loaded.sessions[0].second.first().text(), QStringLiteral("n60"));
    // The selected key is kept as given, even though no saved session has that name.
    EXPECT_EQ(loaded.selectedSessionKey, QStringLiteral("missing"));
    // Checks the stored text itself: the selection comes first, then the sessions with the newest
    // at the front.
    EXPECT_TRUE(prefs.getString(ChatMessageCacheStore::storageKey)->startsWith(R"({"selectedSessionKey":"missing","sessions":{"big":)"));
}

TEST(ChatMessageCache, DamagedValuesLoadEmpty)
{
    MemoryPreferenceStore prefs;
    ChatMessageCacheStore store(prefs);
    // An empty value, text that is not JSON, a wrong outer type, and a sound outer object whose
    // sessions are all unusable: one has an empty key, one is not a list, and one holds a message
    // without parts.
    for (const char *value : {"", "not json", "[1,2]", R"({"sessions":{"":[{"role":"user","parts":[{"text":"x"}]}],"s":"nope","t":[{"parts":[]}]}})"}) {
        prefs.setString(ChatMessageCacheStore::storageKey, value);
        const auto loaded = store.load(kNow);
        EXPECT_TRUE(loaded.sessions.empty()) << value;
        // With nothing usable stored, the selection falls back to "main" instead of an empty key.
        EXPECT_EQ(loaded.selectedSessionKey, QStringLiteral("main")) << value;
    }
}

} // namespace
