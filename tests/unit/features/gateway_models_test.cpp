/*
 * Checks how chat JSON becomes a MobileChatMessage with typed parts, and how such a message is
 * written to and read back from its cache form. History rows enter through messageFromPayload,
 * while live chat events and session events have their own entry points that first locate the
 * message inside the event. The cache tests use toJson and fromJson, whose rules differ from those
 * for incoming rows. The clock is passed in as kNow, so rows without a usable time have a
 * predictable result.
 */
#include "features/gateway/gateway_models.h"

#include <gtest/gtest.h>

using namespace chat_payload;

namespace {

// Built without a time spec, so it is local time, like the parsed times. The 8 milliseconds would
// reveal a fallback that drops them.
const QDateTime kNow = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 8));

Json j(const char *text) { return Json::parse(text); }

// Reports a rejected row as a failure but returns an empty message, so the caller's test goes on.
// useNow chooses what stands in for an absent time: kNow, or the epoch when it is false.
MobileChatMessage parse(const char *row, bool useNow = true)
{
    auto m = messageFromPayload(j(row), kNow, useNow);
    EXPECT_TRUE(m.has_value()) << row;
    return m.value_or(MobileChatMessage{});
}

TEST(ChatPayload, PartsOfHistoryRows)
{
    struct Case
    {
        const char *row;
        QList<std::pair<MobileChatPartKind, QString>> parts; // kind, title ("" = none)
        QString text;
    };
    const QString blockJson = QStringLiteral("{\n  \"type\": \"image\"\n}");
    // A row with nothing readable is kept as indented JSON in an unknown part, so its content is
    // not lost. That part is titled by the block's type, or by a general label when there is none.
    // Empty strings add no part beside other blocks, and bare numbers and booleans become text.
    // The expected JSON keeps the keys in their input order, so "role" stands before "content".
    const Case cases[] = {
        // A list with only an empty string and an object without text-bearing keys.
        {R"({"role":"assistant","content":["",{"type":"image"}]})", {{MobileChatPartKind::unknown, "image"}}, blockJson},
        {R"({"role":"assistant","content":["", {"foo":1}]})", {{MobileChatPartKind::unknown, "Message block"}},
         QStringLiteral("{\n  \"foo\": 1\n}")},
        // No content at all: the raw row.
        {R"({"role":"user"})", {{MobileChatPartKind::unknown, "Raw message"}}, QStringLiteral("{\n  \"role\": \"user\"\n}")},
        // tool_use with an object input: indented JSON, titled by the name.
        {R"({"role":"assistant","content":[{"type":"tool_use","name":"read_file","input":{"path":"a.txt"}}]})",
         {{MobileChatPartKind::toolCall, "read_file"}}, QStringLiteral("{\n  \"path\": \"a.txt\"\n}")},
        // Role toolResult in any case: exactly one tool-result part.
        {R"({"role":"ToolRESULT","toolName":"ls","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
         {{MobileChatPartKind::toolResult, "ls"}}, "a\nb"},
        {R"({"role":"tool","content":""})", {{MobileChatPartKind::toolResult, "Tool result"}},
         QStringLiteral("{\n  \"role\": \"tool\",\n  \"content\": \"\"\n}")},
        // type text with a thinking key is thinking.
        {R"({"role":"assistant","content":[{"type":"text","thinking":"hmm","text":"x"}]})", {{MobileChatPartKind::thinking, "Thinking"}}, "hmm"},
        {R"({"role":"assistant","content":[{"type":"thinking","thinking":"plan"},{"type":"text","text":"done"},{"type":"toolResult","output":"ok"}]})",
         {{MobileChatPartKind::thinking, "Thinking"}, {MobileChatPartKind::text, ""}, {MobileChatPartKind::toolResult, "Tool result"}},
         "plan\ndone\nok"},
        // Plain strings, objects and the fallback keys.
        {R"({"role":"user","content":"  hi  "})", {{MobileChatPartKind::text, ""}}, "hi"},
        {R"({"role":"user","content":{"type":"text","text":"obj"}})", {{MobileChatPartKind::text, ""}}, "obj"},
        {R"({"author":"assistant","text":"","message":" from message "})", {{MobileChatPartKind::text, ""}}, "from message"},
        {R"({"role":"assistant","thinking":"deep"})", {{MobileChatPartKind::thinking, "Thinking"}}, "deep"},
        {R"({"role":"assistant","content":["one",2,true]})", {{MobileChatPartKind::text, ""}, {MobileChatPartKind::text, ""}, {MobileChatPartKind::text, ""}}, "one\n2\ntrue"},
    };
    for (const auto &c : cases) {
        const MobileChatMessage m = parse(c.row);
        // The loop below indexes both lists with one counter, so unequal sizes must end the test
        // first.
        ASSERT_EQ(m.parts.size(), c.parts.size()) << c.row;
        for (int i = 0; i < m.parts.size(); ++i) {
            EXPECT_EQ(m.parts[i].kind, c.parts[i].first) << c.row;
            // An absent title and an empty one look the same here, which lets the table write ""
            // for none.
            EXPECT_EQ(m.parts[i].title.value_or(QString()), c.parts[i].second) << c.row;
        }
        // text() joins the parts with newlines whatever their kind: "plan", "done" and "ok" give
        // "plan\ndone\nok".
        EXPECT_EQ(m.text(), c.text) << c.row;
    }
}

// A tool result the gateway marks as failed (on the block, or on a tool message) is read as an
// error; every other part is not, and the mark survives the message cache.
TEST(ChatPayload, ToolResultsMarkedFailedAreErrors)
{
    struct Case
    {
        const char *row;
        QList<bool> errors; // per part
    };
    // The mark counts only on tool results: the tool call and the plain text block carry isError
    // true and still read as false. Both spellings of the key work, as does the string "true". For
    // a row with the tool role, the flag on the row passes to its one part.
    const Case cases[] = {
        {R"({"role":"assistant","content":[{"type":"toolCall","name":"exec","arguments":{"command":"ls"},"isError":true},
            {"type":"toolResult","name":"exec","content":"Not run: the operator denied it","isError":true}]})",
         {false, true}},
        {R"({"role":"assistant","content":[{"type":"tool_result","name":"exec","content":"denied","is_error":"true"}]})", {true}},
        {R"({"role":"assistant","content":[{"type":"toolResult","name":"exec","content":"ok","isError":false}]})", {false}},
        {R"({"role":"tool","name":"exec","content":"Not run: the operator denied it","isError":true})", {true}},
        {R"({"role":"tool","name":"exec","content":"ran fine"})", {false}},
        {R"({"role":"assistant","content":[{"type":"text","text":"hello","isError":true}]})", {false}},
    };
    for (const Case &c : cases) {
        const MobileChatMessage m = parse(c.row);
        QList<bool> errors;
        for (const auto &p : m.parts)
            errors << p.isError;
        EXPECT_EQ(errors, c.errors) << c.row;
        // Whole parts are compared after the round trip, so any other field lost in the cache form
        // fails here too.
        const auto cached = MobileChatMessage::fromJson(m.toJson(), kNow);
        ASSERT_TRUE(cached) << c.row;
        EXPECT_EQ(cached->parts, m.parts) << c.row;
    }
}

TEST(ChatPayload, IdsRolesAndTimestamps)
{
    // A numeric id becomes text, and the client's own id becomes the idempotency key. A
    // createdAtMs of 0 is not taken as a time, so the search moves on to timestamp_ms. The role
    // keeps its spelling, so code that compares roles must ignore case itself.
    const MobileChatMessage a = parse(R"({"messageId":7,"clientMessageId":"k1","role":"User","content":"x","createdAtMs":0,"timestamp_ms":"1700000000000"})");
    EXPECT_EQ(a.id, QStringLiteral("7"));
    EXPECT_EQ(a.idempotencyKey, QStringLiteral("k1"));
    EXPECT_EQ(a.role, QStringLiteral("User"));
    EXPECT_EQ(a.createdAt.toMSecsSinceEpoch(), 1700000000000LL);
    EXPECT_EQ(a.createdAt.timeSpec(), Qt::LocalTime);

    // An unreadable createdAt does not end the search; updated_at is used instead. Its
    // microseconds are cut to 123 milliseconds.
    const MobileChatMessage b = parse(R"({"id":"","uuid":"u","content":"x","createdAt":"nope","updated_at":"2025-01-02T03:04:05.123456Z"})");
    EXPECT_EQ(b.id, std::nullopt) << "an empty id counts as none";
    EXPECT_EQ(b.role, QStringLiteral("unknown"));
    EXPECT_EQ(b.createdAt.toUTC(), QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5, 123), Qt::UTC));

    // The same row read twice: the flag alone decides between the given clock and epoch 0.
    EXPECT_EQ(parse(R"({"content":"x"})").createdAt, kNow);
    EXPECT_EQ(parse(R"({"content":"x"})", false).createdAt.toMSecsSinceEpoch(), 0);
    EXPECT_FALSE(messageFromPayload(j("[1]"), kNow).has_value());
}

TEST(ChatPayload, LiveChatEvents)
{
    // The run id wins over the message's own id "m", so pieces of one run carry the same id.
    // Without the third argument the event counts as unfinished: it is marked as streaming and has
    // no finish reason.
    auto delta = messageFromGravloChatPayload(
        j(R"({"runId":"run-1","seq":"4","message":{"id":"m","role":"assistant","content":[{"type":"text","text":"Hel"}]}})"), kNow);
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->id, QStringLiteral("run-1"));
    EXPECT_EQ(delta->seq, 4);
    EXPECT_TRUE(delta->isStreaming);
    EXPECT_EQ(delta->finishReason, std::nullopt);

    // Passing false marks the reply as complete. An empty run id falls back to the message id, the
    // number 1.9 is cut to 1, and the finish reason becomes "stop" unless the event names one.
    auto final = messageFromGravloChatPayload(j(R"({"runId":"","seq":1.9,"message":{"id":"m","role":"assistant","content":"done"}})"), kNow, false);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->id, QStringLiteral("m"));
    EXPECT_EQ(final->seq, 1);
    EXPECT_EQ(final->finishReason, QStringLiteral("stop"));
    auto stopped = messageFromGravloChatPayload(j(R"({"stopReason":"max_tokens","message":{"content":"x"}})"), kNow, false);
    EXPECT_EQ(stopped->finishReason, QStringLiteral("max_tokens"));

    EXPECT_FALSE(messageFromGravloChatPayload(j(R"({"message":"text"})"), kNow));
    auto raw = messageFromGravloChatPayload(j(R"({"seq":"x","message":{"content":""}})"), kNow);
    ASSERT_TRUE(raw) << "a message without text keeps its raw form";
    EXPECT_EQ(raw->parts[0].kind, MobileChatPartKind::unknown);
    EXPECT_EQ(raw->seq, std::nullopt);
    // A fraction inside a string is refused, though a fractional number is accepted and cut toward
    // zero: -3.7 gives -3, not -4.
    EXPECT_EQ(readInt(j(R"("12.5")")), std::nullopt);
    EXPECT_EQ(readInt(j(R"(-3.7)")), -3);
}

TEST(ChatPayload, SessionEvents)
{
    auto nested = messageFromSessionEvent(j(R"({"sessionKey":"main","entry":{"role":"assistant","content":"hello"}})"), kNow);
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->text(), QStringLiteral("hello"));
    // The first object-valued key decides, even when it yields none.
    auto first = messageFromSessionEvent(j(R"({"message":{"role":"user"},"item":{"content":"later"}})"), kNow);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parts[0].title, QStringLiteral("Raw message"));
    // With no nested object the event itself is read as the message. Its sessionKey belongs to the
    // event and must not turn up in the message's JSON.
    auto flat = messageFromSessionEvent(j(R"({"sessionKey":"main","role":"user","text":"flat body"})"), kNow);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->text(), QStringLiteral("flat body"));
    EXPECT_FALSE(flat->toJson().dump().find("sessionKey") != std::string::npos);
    // A state change has no body, so it yields nothing; without that check it would show up in the
    // chat as a raw message.
    EXPECT_FALSE(messageFromSessionEvent(j(R"({"sessionKey":"main","state":"running"})"), kNow));
    EXPECT_FALSE(messageFromSessionEvent(Json(), kNow));
    // The search for a body goes down through nested message objects, and a string of blanks does
    // not count as one.
    EXPECT_TRUE(hasMessageBody(j(R"({"message":{"message":{"text":"deep"}}})")));
    EXPECT_FALSE(hasMessageBody(j(R"({"message":"   "})")));
}

TEST(ChatPayload, ShortJsonCutsLongValues)
{
    // The JSON is longer than 2000 characters, so it is cut there and three dots are added: 2000 +
    // 3 = 2003.
    const Json big = {{"data", std::string(2500, 'a')}};
    const QString text = shortJson(big);
    EXPECT_EQ(text.size(), 2003);
    EXPECT_TRUE(text.endsWith("..."));
    const MobileChatMessage raw = parse(R"({"role":"system","blob":1})");
    EXPECT_EQ(raw.parts[0].text, QStringLiteral("{\n  \"role\": \"system\",\n  \"blob\": 1\n}"));
}

TEST(ChatRecords, JsonRoundTripAndKeyOrder)
{
    MobileChatPart tool{MobileChatPartKind::toolCall, "args", "Tool", "tool_use", "bash", "tu1", std::nullopt, true};
    MobileChatMessage m;
    m.id = "id1";
    m.role = "assistant";
    m.parts = {MobileChatPart{MobileChatPartKind::text, "hi"}, tool};
    m.createdAt = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::UTC);
    m.seq = 3;
    m.isStreaming = true;
    m.finishReason = "stop";
    // Comparing the text, not the parsed value, pins the key order as well. Unset optionals write
    // no key, a false isError is left out of the first part, and isStreaming is written as false
    // although the message is streaming.
    EXPECT_EQ(json::dump(m.toJson()),
              QStringLiteral(R"({"id":"id1","role":"assistant","parts":[{"kind":"text","text":"hi"},)"
                             R"({"kind":"toolCall","text":"args","title":"Tool","rawType":"tool_use","name":"bash","toolUseId":"tu1","isError":true}],)"
                             R"("createdAt":"2026-01-02T03:04:05.006Z","isStreaming":false,"seq":3,"finishReason":"stop"})"));
    auto back = MobileChatMessage::fromJson(m.toJson(), kNow);
    ASSERT_TRUE(back);
    // The streaming flag is the one difference allowed after a round trip: a message read from the
    // cache counts as finished.
    MobileChatMessage expected = m;
    expected.isStreaming = false;
    EXPECT_EQ(*back, expected);
    EXPECT_EQ(back->text(), QStringLiteral("hi\nargs"));
}

TEST(ChatRecords, LenientCacheReading)
{
    // Two of four entries survive. An unknown kind becomes text and a part with only a summary is
    // kept, while the blank part and the number 7 are dropped. The string "5" is no valid seq
    // here, unlike in live events, where "4" is read as 4.
    auto m = MobileChatMessage::fromJson(j(R"({"role":"user","parts":[{"kind":"weird","text":"x"},{"summary":"only a summary"},{"kind":"text","text":"  "},7],"seq":"5"})"), kNow);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->parts.size(), 2);
    EXPECT_EQ(m->parts[0].kind, MobileChatPartKind::text);
    EXPECT_EQ(m->parts[1].summary, QStringLiteral("only a summary"));
    EXPECT_EQ(m->createdAt, kNow);
    EXPECT_EQ(m->seq, std::nullopt) << "only an integer seq counts";
    // A message left without parts is rejected as a whole.
    EXPECT_FALSE(MobileChatMessage::fromJson(j(R"({"role":"user","parts":[]})"), kNow));
    EXPECT_FALSE(MobileChatMessage::fromJson(j(R"("text")"), kNow));
    // Flags given as text are trimmed and compared without regard to case.
    auto flags = MobileChatPart::fromJson(j(R"({"text":"e","isError":" YES "})"));
    EXPECT_TRUE(flags->isError);
}

TEST(ChatRecords, CopyWithKeepsValuesAndRole)
{
    MobileChatMessage m;
    m.id = "a";
    m.role = "assistant";
    m.seq = 1;
    // Fields not named in the argument keep their value, so the id survives while seq goes from 1
    // to 2.
    auto c = m.copyWith({.isStreaming = true, .seq = 2});
    EXPECT_EQ(c.id, QStringLiteral("a"));
    EXPECT_EQ(c.seq, 2);
    EXPECT_TRUE(c.isStreaming);
    EXPECT_EQ(c.role, QStringLiteral("assistant"));
    EXPECT_EQ(partKindText(MobileChatPartKind::toolCall), QStringLiteral("MobileChatPartKind.toolCall"));
}

} // namespace
