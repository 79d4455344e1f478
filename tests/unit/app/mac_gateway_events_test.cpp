// Live events of the chat controller, fed directly (no gateway), on a manual clock.
#include "app/mac_gateway_controller.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "support/fake_local_gateway_access.h"
#include "support/run_task.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// Feeds "chat" and "session.message" events straight into a MacGatewayController and checks the
// shown messages, the reply state, the session cache and the log. Chat events stream a reply by
// run id and sequence number, while session messages can project the same reply under a message
// id, so several tests settle which of the two wins. Events take effect before the call returns,
// hence no draining; only delayed work, such as notifying, saving and the 30-second rule, needs
// the clock advanced.
Json assistant(const QString &text) { return Json{{"role", "assistant"}, {"content", text}}; }

// Without a seq or text the field is left out altogether rather than sent as null, which lets a
// test feed incomplete events. The key defaults to "main", the selected session.
Json chat(const char *state, const char *runId, std::optional<int> seq, std::optional<QString> text, const char *key = "main")
{
    Json p = {{"state", state}, {"sessionKey", key}, {"runId", runId}};
    if (seq)
        p["seq"] = *seq;
    if (text)
        p["message"] = assistant(*text);
    return p;
}

class ChatEvents : public ::testing::Test
{
protected:
    ScopedHome home;
    ManualClock clock;
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    FakeLocalGatewayAccess access;
    // Takes the members above as arguments, so it must stay declared last.
    MacGatewayController c{identity, auth, access, prefs, clock, MacGatewayController::Options{}};

    void event(const char *name, const Json &payload) { c.handleEventForTest(name, payload); }
    QStringList texts() const
    {
        QStringList out;
        for (const auto &m : c.messages())
            out << m.text();
        return out;
    }
};

TEST_F(ChatEvents, ChatStreamEdgeCases)
{
    event("chat", chat("delta", "r1", 5, "abc"));
    const QDateTime first = c.messages()[0].createdAt;
    // Moves the time on so that a message created anew by a later delta would show a different
    // createdAt.
    clock.advance(10s);
    event("chat", chat("delta", "r1", 4, "ab"));
    EXPECT_EQ(texts(), QStringList{"abc"}) << "a lower seq leaves the text";
    event("chat", chat("delta", "r1", std::nullopt, "abcd"));
    EXPECT_EQ(texts(), QStringList{"abcd"}) << "no seq always replaces";
    EXPECT_EQ(c.messages()[0].createdAt, first) << "the first createdAt is kept";
    // A final with neither seq nor message still closes the streamed message, and with no reason
    // given the finish reason becomes "stop".
    event("chat", chat("final", "r1", std::nullopt, std::nullopt));
    ASSERT_EQ(c.messages().size(), 1);
    EXPECT_FALSE(c.messages()[0].isStreaming);
    EXPECT_EQ(c.messages()[0].finishReason, QStringLiteral("stop"));

    event("chat", chat("delta", "r2", 1, "oops"));
    Json error = chat("error", "r2", 2, std::nullopt);
    // The error kind becomes the finish reason of the message that the delta just before it
    // opened.
    error["errorKind"] = "rate_limit";
    event("chat", error);
    EXPECT_EQ(c.messages().last().finishReason, QStringLiteral("rate_limit"));
    EXPECT_FALSE(c.isResponding());

    const int before = c.messages().size();
    // Has a run id but no session key, so it can be assigned to no chat: the list stays as it was
    // and one log line says why.
    event("chat", Json{{"state", "delta"}, {"runId", "r3"}});
    EXPECT_EQ(c.messages().size(), before);
    EXPECT_EQ(c.logs().last().text, QStringLiteral("chat stream missing sessionKey/runId"));
}

TEST_F(ChatEvents, StreamedDeltasUpdateTheListInPlaceAndReachTheSessionCache)
{
    // A long chat: a streamed delta must not copy it.
    for (int i = 0; i < 200; ++i)
        event("session.message", Json{{"sessionKey", "main"}, {"status", "completed"}, {"messageId", QStringLiteral("m%1").arg(i)},
                                      {"message", {{"role", i % 2 ? "assistant" : "user"}, {"content", QStringLiteral("turn %1").arg(i)}}}});
    ASSERT_EQ(c.messages().size(), 200);
    event("chat", chat("delta", "r1", 1, "a"));
    event("chat", chat("delta", "r1", 2, "ab"));
    event("chat", chat("delta", "r1", 3, "abc"));
    event("chat", chat("delta", "r1", 4, "abcd"));
    // Between two notifications nothing shares the list, so the next delta changes it in place
    // instead of copying every message.
    EXPECT_TRUE(c.messages().isDetached());
    EXPECT_EQ(c.messages().last().text(), QStringLiteral("abcd"));

    // Every reader of the session cache sees the newest text, before and after the notification.
    EXPECT_EQ(c.cachedMessages("main")->last().text(), QStringLiteral("abcd"));
    EXPECT_EQ(c.sessionState().messagesBySession.peek("main")->last().text(), QStringLiteral("abcd"));
    // Lets the held-back notification fire; the cache must read the same after it as before.
    clock.advance(MacGatewayController::kDeltaNotifyInterval);
    EXPECT_EQ(c.cachedMessages("main")->last().text(), QStringLiteral("abcd"));

    // The cache took the changed message alone, not a share of the whole list: the deltas after a
    // notification change the list in place too.
    const MobileChatMessage *data = c.messages().constData();
    event("chat", chat("delta", "r1", 5, "abcde"));
    clock.advance(MacGatewayController::kDeltaNotifyInterval);
    event("chat", chat("delta", "r1", 6, "abcdef"));
    // The list shares its data on copy, so a change while another holder exists would move it to a
    // new buffer. The same address after deltas on both sides of a notification proves that no
    // copy was made.
    EXPECT_EQ(c.messages().constData(), data);
    EXPECT_EQ(c.cachedMessages("main")->size(), 201);
    // The neighbour of the streamed message is intact: the cache update replaced the last of the
    // 201 entries and nothing else.
    EXPECT_EQ(c.cachedMessages("main")->at(199).text(), QStringLiteral("turn 199"));
    EXPECT_EQ(c.cachedMessages("main")->last().text(), QStringLiteral("abcdef"));

    // What is saved, and what a later start shows, has the last delta too.
    event("chat", chat("delta", "r1", 7, "abcdefg"));
    // Saving is delayed as well; without this step the last delta would not yet be in prefs.
    clock.advance(MacGatewayController::kPersistDelay);
    // Shares the preference store with the first controller and is fed no events, so the text it
    // shows can come only from what was saved.
    MacGatewayController later{identity, auth, access, prefs, clock, MacGatewayController::Options{}};
    ASSERT_TRUE(later.cachedMessages("main"));
    EXPECT_EQ(later.cachedMessages("main")->last().text(), QStringLiteral("abcdefg"));
}

TEST_F(ChatEvents, OtherSessionsAreCachedNotShown)
{
    event("chat", chat("delta", "r9", 1, "side text", "side"));
    // The same run id as the delta, so the final replaces the cached entry instead of adding a
    // second one.
    event("chat", chat("final", "r9", 2, "side final", "side"));
    EXPECT_TRUE(c.messages().isEmpty());
    const auto side = c.cachedMessages("side");
    ASSERT_TRUE(side);
    ASSERT_EQ(side->size(), 1);
    EXPECT_EQ(side->first().text(), QStringLiteral("side final"));
    // Carries no message id and is still appended, as the second entry of the side session.
    event("session.message", Json{{"sessionKey", "side"}, {"status", "completed"}, {"message", {{"role", "user"}, {"content", "q"}}}});
    EXPECT_EQ(c.cachedMessages("side")->size(), 2);
}

TEST_F(ChatEvents, RunningSessionMessagesAreIgnoredForThirtySecondsAfterAFinal)
{
    event("chat", chat("delta", "r1", 1, "hi"));
    event("chat", chat("final", "r1", 2, "hi there"));
    // Sent twice: 10 s after the final, when it is ignored, and at 40 s, when the 30 seconds are
    // over and it is shown.
    const Json running = {{"sessionKey", "main"}, {"status", "running"}, {"messageId", "m7"}, {"message", assistant("late stream")}};
    clock.advance(10s);
    event("session.message", running);
    EXPECT_EQ(texts(), QStringList{"hi there"});
    // Looks at the last line but one, because one more line is logged after it for the same event.
    EXPECT_EQ(c.logs()[c.logs().size() - 2].text, QStringLiteral("session.message running ignored after native chat final id=m7"));
    clock.advance(30s);
    event("session.message", running);
    EXPECT_EQ(texts(), (QStringList{"hi there", "late stream"})) << "shown when the gateway streams no chat events";
    EXPECT_TRUE(c.messages().last().isStreaming);
    EXPECT_EQ(c.sessionStreamMessageId(), QStringLiteral("m7"));
    EXPECT_TRUE(c.isResponding());
    // The same id m7 ends the projected message in place: the list stays at two entries and the
    // stream id is cleared.
    event("session.message", Json{{"sessionKey", "main"}, {"status", "completed"}, {"messageId", "m7"}, {"message", assistant("late stream, done")}});
    EXPECT_EQ(texts(), (QStringList{"hi there", "late stream, done"}));
    EXPECT_FALSE(c.isResponding());
    EXPECT_FALSE(c.sessionStreamMessageId());
}

TEST_F(ChatEvents, NativeDeltaReplacesTheSessionProjection)
{
    // Names no session and is taken as the selected one's.
    event("session.message", Json{{"status", "running"}, {"messageId", "p1"}, {"message", assistant("projected")}});
    ASSERT_EQ(c.sessionStreamMessageId(), QStringLiteral("p1"));
    // The ids p1 and run-n differ, so nothing matches them up by id. The projection has to be
    // removed, or the same reply would stand in the list twice.
    event("chat", chat("delta", "run-n", 1, "native"));
    EXPECT_EQ(texts(), QStringList{"native"});
    EXPECT_FALSE(c.sessionStreamMessageId());
}

TEST_F(ChatEvents, GatewayIdsWithPlaceholdersAreLoggedAsTheyCame)
{
    // A "%1" inside an id from the gateway is text, not a placeholder of the log line.
    struct Case
    {
        const char *sessionKey;
        const char *messageId;
        QString line;
    };
    // The first row takes the path for a session that is only cached, the second the path for the
    // selected one. With chained arg() calls, the %1 inside an inserted id would be filled by the
    // next value, turning msg%1x into msg5x.
    const Case cases[] = {
        {"side", "msg%1x", "session.message cached session=side selected=main final role=assistant id=msg%1x chars=5"},
        {"main", "m%1%2", "session.message final role=assistant id=m%1%2 idem=n/a chars=5"},
    };
    for (const auto &tc : cases) {
        // Names the row in a failure message, since both run through the same check.
        SCOPED_TRACE(tc.messageId);
        event("session.message", Json{{"sessionKey", tc.sessionKey}, {"status", "completed"}, {"messageId", tc.messageId},
                                      {"message", assistant("hello")}});
        EXPECT_EQ(c.logs().last().text, tc.line);
    }
}

TEST_F(ChatEvents, LogIsBounded)
{
    // Each event lacks the session key and run id and so logs a line. 301 lines against a limit of
    // 250 means at least 51 were dropped.
    for (int i = 0; i < 301; ++i)
        event("chat", Json{{"state", "delta"}});
    EXPECT_EQ(c.logs().size(), 250);
}

} // namespace
