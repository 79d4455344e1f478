// Events of a session that is not the selected one (a message sent to it from the command line, or
// by another client): they fill that session's cache and leave the selected chat's reply state alone.
#include "app/mac_gateway_controller.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "support/fake_local_gateway_access.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

namespace other_session_events {

using testing_support::runTask;

Json reply(const QString &text) { return Json{{"id", "run-side"}, {"role", "assistant"}, {"content", text}}; }

Json chatEvent(const char *state, int seq, std::optional<QString> text, const char *key = "side", const char *runId = "run-side")
{
    Json p = {{"state", state}, {"sessionKey", key}, {"runId", runId}, {"seq", seq}};
    if (text)
        p["message"] = reply(*text);
    return p;
}

Json sessionMessage(const char *status, const Json &message, const char *key = "side")
{
    Json p = {{"sessionKey", key}, {"messageId", message["id"]}, {"status", status}};
    p[QString::fromLatin1(status) == u"running" ? "startedAt" : "endedAt"] = 1'800'000'000'000;
    p["message"] = message;
    return p;
}

class OtherSessionEvents : public ::testing::Test
{
protected:
    testing_support::ScopedHome home;
    ManualClock clock;
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    testing_support::FakeLocalGatewayAccess access;
    MacGatewayController c{identity, auth, access, prefs, clock, MacGatewayController::Options{}};

    void event(const char *name, const Json &payload) { c.handleEventForTest(name, payload); }

    // What the stop button and the transcript of the selected chat read.
    QString selectedState() const
    {
        const auto flag = [](bool v) { return v ? QStringLiteral("yes") : QStringLiteral("no"); };
        return QStringList{QStringLiteral("inProgress=") + flag(c.replyInProgress()), QStringLiteral("responding=") + flag(c.isResponding()),
                           QStringLiteral("awaiting=") + flag(c.awaitingResponse()),
                           QStringLiteral("run=") + c.activeRunId().value_or(QStringLiteral("-")),
                           QStringLiteral("stream=") + c.sessionStreamMessageId().value_or(QStringLiteral("-")),
                           QStringLiteral("shown=") + QString::number(c.messages().size())}
            .join(u' ');
    }

    QStringList sideIds() const
    {
        QStringList out;
        for (const auto &m : c.cachedMessages("side").value_or(QList<MobileChatMessage>()))
            out << m.id.value_or(QStringLiteral("-")) + (m.isStreaming ? QStringLiteral("~") : QString());
        return out;
    }

    // The events a message sent to "side" from the command line brings (the app subscribed to
    // "side" before, so the session's own events come too).
    void commandLineSendToSide()
    {
        event("session.message", sessionMessage("completed", Json{{"id", "msg-side"}, {"role", "user"}, {"content", "from the shell"}}));
        event("chat", chatEvent("delta", 1, "Working"));
        event("session.message", sessionMessage("running", reply("Working")));
        event("chat", chatEvent("delta", 2, "Working on it"));
        event("session.message", sessionMessage("running", reply("Working on it")));
    }

    void sideReplyEnds()
    {
        event("chat", chatEvent("final", 3, "Working on it. Done."));
        event("session.message", sessionMessage("completed", reply("Working on it. Done.")));
    }
};

TEST_F(OtherSessionEvents, ARunInAnotherSessionLeavesTheSelectedChatIdle)
{
    const QString idle = selectedState();
    commandLineSendToSide();
    EXPECT_EQ(selectedState(), idle) << "nothing runs in the selected chat: no stop button";
    EXPECT_EQ(sideIds(), (QStringList{"msg-side", "run-side~"}));
    sideReplyEnds();
    EXPECT_EQ(selectedState(), idle);
    EXPECT_EQ(sideIds(), (QStringList{"msg-side", "run-side"}));
    EXPECT_EQ(c.cachedMessages("side")->last().text(), QStringLiteral("Working on it. Done."));
}

TEST_F(OtherSessionEvents, ARunInAnotherSessionKeepsTheSelectedChatsOwnStream)
{
    // A gateway without chat events: the selected chat's reply is projected from its session
    // messages under their id.
    event("session.message", sessionMessage("running", Json{{"id", "p1"}, {"role", "assistant"}, {"content", "mine"}}, "main"));
    ASSERT_EQ(c.sessionStreamMessageId(), QStringLiteral("p1"));
    const QString running = selectedState();

    event("session.message", sessionMessage("running", reply("theirs")));
    EXPECT_EQ(selectedState(), running);
    EXPECT_EQ(sideIds(), QStringList{"run-side~"}) << "the other session's reply keeps its own id";
    event("session.message", sessionMessage("completed", reply("theirs, done")));
    EXPECT_EQ(sideIds(), QStringList{"run-side"});
    EXPECT_EQ(c.sessionStreamMessageId(), QStringLiteral("p1"));

    event("session.message", sessionMessage("completed", Json{{"id", "p1"}, {"role", "assistant"}, {"content", "mine, done"}}, "main"));
    EXPECT_FALSE(c.replyInProgress());
}

TEST_F(OtherSessionEvents, AStopBeforeTheFirstDeltaWaitsForTheSelectedChatsRun)
{
    // Stop pressed before the selected chat's run has an id: the next delta of *that* chat names the
    // run to abort, not a delta of another session.
    runTask(c.stopCurrentResponse());
    ASSERT_TRUE(c.abortRequested());
    event("chat", chatEvent("delta", 1, "Working"));
    EXPECT_TRUE(c.abortRequested());
    EXPECT_FALSE(c.abortedRunIds().contains("run-side"));
    EXPECT_EQ(sideIds(), QStringList{"run-side~"}) << "the other session's reply is kept";

    event("chat", chatEvent("delta", 1, "mine", "main", "run-main"));
    EXPECT_FALSE(c.abortRequested());
    EXPECT_TRUE(c.abortedRunIds().contains("run-main"));
    EXPECT_TRUE(c.messages().isEmpty()) << "the stopped run is not shown";
}

} // namespace other_session_events
