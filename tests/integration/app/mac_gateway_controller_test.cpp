// The chat controller against the in-process fake gateway: connect cycle, sign-in repairs, live
// events, history merge and the message cache. Time runs on a manual clock.
#include "app/mac_gateway_controller.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "support/fake_gateway.h"
#include "support/fake_local_gateway_access.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// A null text leaves the message out altogether, while an empty but non-null one sends a message
// with empty content. Without a seq the field is left out as well.
Json chatEvent(const char *state, const char *runId, std::optional<int> seq, const QString &text, const char *sessionKey = "main")
{
    Json p = Json::object();
    p["state"] = state;
    p["sessionKey"] = sessionKey;
    p["runId"] = runId;
    if (seq)
        p["seq"] = *seq;
    if (!text.isNull())
        p["message"] = Json{{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
    return p;
}

// The scripted access, whose approval can be held open while a test tears the controller down.
class GateableAccess : public FakeLocalGatewayAccess
{
public:
    // Left null, approvals run straight through; set, they wait until the test completes it.
    std::shared_ptr<Completer<Done>> approvalGate;
    bool approvalStarted = false;

    QCoro::Task<void> approveDeviceRequest(QString requestId, std::optional<QString> token) override
    {
        // Set before waiting, so a test can tell that the approval is under way. The local copy of
        // the gate keeps it alive during the wait. The base class records the approval only
        // afterwards, so an approval still held does not count in approvals.
        approvalStarted = true;
        if (auto gate = approvalGate)
            co_await gate->wait();
        co_await FakeLocalGatewayAccess::approveDeviceRequest(requestId, token);
    }
};

class ChatController : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gw.on("sessions.messages.subscribe", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json::object()); });
        // The handler reads the member at the time of each request, so a test changes the
        // gateway's history just by assigning to it, even in mid-connection.
        gw.on("chat.history", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"messages", history}}); });
        gw.on("chat.abort", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json::object()); });
    }

    // The controller closes its session and what waits on it finishes while the fakes still run;
    // a loaded machine can leave a request in flight at the end of a test, and a controller
    // destroyed with it would leave that request's work suspended for good.
    void TearDown() override
    {
        // Some tests destroy the controller themselves.
        if (!controller)
            return;
        controller->dispose();
        waitUntil([this] { return !gw.hasClient(); }, 3000);
        drainEvents();
        controller.reset();
        drainEvents();
    }

    MacGatewayController &make(QString url = {})
    {
        // The new controller is built before the old one is destroyed. A test that wants the old
        // one's last save to be visible to the new one must reset it first, as the cache test
        // does.
        controller = std::make_unique<MacGatewayController>(identity, auth, access, prefs, clock,
                                                            MacGatewayController::Options{url.isEmpty() ? gw.url() : url});
        return *controller;
    }

    void connectNow()
    {
        runTask(controller->connect());
        drainEvents();
    }

    QStringList texts() const
    {
        QStringList out;
        for (const auto &m : controller->messages())
            out << m.text();
        return out;
    }

    int requestCount(const QString &method) const
    {
        int n = 0;
        for (const auto &r : gw.requests())
            n += r.method == method ? 1 : 0;
        return n;
    }

    // Matches the beginning of a line only, because many messages end in details such as an error
    // text.
    int logCount(const QString &prefix) const
    {
        int n = 0;
        for (const auto &line : controller->logs())
            n += line.text.startsWith(prefix) ? 1 : 0;
        return n;
    }

    // The order of these members matters. The stores take references to secure and clock and must
    // come after them; the controller uses everything above it and stays last, so that it is
    // destroyed first.
    ScopedHome home;
    ManualClock clock;
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    GateableAccess access;
    FakeGateway gw;
    Json history = Json::array();
    std::unique_ptr<MacGatewayController> controller;
};

TEST_F(ChatController, ConnectsSubscribesAndMergesHistory)
{
    history = Json::array({Json{{"id", "u1"}, {"role", "user"}, {"content", "hi"}, {"createdAtMs", 1}},
                           Json{{"id", "a1"}, {"role", "assistant"}, {"content", "hello"}, {"createdAtMs", 2}}});
    access.credentials = LocalGatewayAccess::SavedCredentials{"ann", "tun-1", "saved-token", {}, {}};
    auto &c = make();
    // Started before connecting, so that the search for tokens covers the whole connect cycle.
    LogCapture capture;
    connectNow();
    EXPECT_EQ(c.status(), MacGatewayStatus::connected);
    EXPECT_TRUE(c.supportsMessageDelta());
    EXPECT_TRUE(c.canManageTasks());
    EXPECT_EQ(c.subscribedSessionKey(), QStringLiteral("main"));
    EXPECT_EQ(json::textOr(gw.lastRequest("sessions.messages.subscribe")->params["key"]), QStringLiteral("main"));
    EXPECT_EQ(texts(), (QStringList{"hi", "hello"}));
    ASSERT_EQ(access.ensureCalls.size(), 1);
    // The first connect offers the saved token without forcing it into the gateway; forcing is
    // kept for the mismatch repair tested below.
    EXPECT_EQ(access.ensureCalls[0].first, QStringLiteral("saved-token"));
    EXPECT_FALSE(access.ensureCalls[0].second);
    EXPECT_EQ(logCount("Security: saved relay bridge credentials loaded for ann / tun-1."), 1);
    EXPECT_EQ(logCount("Connected as operator; streaming=true session=main"), 1);
    EXPECT_FALSE(capture.contains("saved-token")) << "no token in any log line";
    EXPECT_FALSE(capture.contains("gateway-token"));
}

TEST_F(ChatController, FailedConnectsRetryEveryTwoSecondsWithoutBackOff)
{
    quint16 deadPort;
    {
        // Borrows a free port and gives it up at the end of the block, so nothing listens there
        // when the controller connects.
        FakeGateway gone;
        deadPort = gone.port();
    }
    auto &c = make(QStringLiteral("ws://127.0.0.1:%1").arg(deadPort));
    connectNow();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(c.status(), MacGatewayStatus::error);
        EXPECT_TRUE(c.reconnectScheduled());
        EXPECT_EQ(logCount("Connect failed: "), attempt);
        // 1999 ms must do nothing and one more must start the next attempt. The same interval in
        // three rounds shows that the delay does not grow.
        clock.advance(1999ms);
        drainEvents();
        EXPECT_EQ(logCount("Connect failed: "), attempt) << "no attempt before two seconds";
        clock.advance(1ms);
        // The next attempt fails too (after the third, the fourth: no connect is left in flight).
        ASSERT_TRUE(waitUntil([&] { return logCount("Connect failed: ") > attempt; }, 3000));
    }
}

TEST_F(ChatController, TokenMismatchIsRepairedWithTheSavedTokenAndReconnectsAtOnce)
{
    // The access offers "gateway-token" at first, which this gateway refuses. The repair then
    // calls ensure a second time, with the saved token and the force flag.
    gw.setAcceptedTokens({"saved-token"});
    access.credentials = LocalGatewayAccess::SavedCredentials{"ann", "tun-1", "saved-token", {}, {}};
    auto &c = make();
    connectNow();
    EXPECT_EQ(logCount("Connect failed: GatewayError(AUTH_TOKEN_MISMATCH)"), 1);
    EXPECT_EQ(logCount("Security: repaired local gateway token; reconnecting."), 1);
    ASSERT_EQ(access.ensureCalls.size(), 2);
    EXPECT_TRUE(access.ensureCalls[1].second) << "the saved token is forced into the gateway";
    // Runs timers that are due now without moving the time. The reconnect must therefore be
    // scheduled with no delay; an ordinary retry would need two seconds.
    clock.advance(0ms);
    waitUntil([&] { return c.status() == MacGatewayStatus::connected; }, 3000);
    EXPECT_EQ(c.status(), MacGatewayStatus::connected);
}

TEST_F(ChatController, PendingScopeUpgradeIsApprovedAndTheDeviceTokenCleared)
{
    int connects = 0;
    // Replaces the standard handshake: the first connect is refused with the request id in the
    // details, later ones are accepted as usual.
    gw.on("connect", [&](const FakeGateway::Request &r) {
        if (++connects == 1)
            gw.replyError(r.id, "NOT_PAIRED", "pairing required: scope upgrade pending",
                          Json{{"reason", "scope-upgrade"}, {"requestId", "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5"}});
        else
            gw.acceptConnect(r);
    });
    auto &c = make();
    const DeviceIdentity id = runTask(identity.loadOrCreate());
    // A token with fewer scopes is stored beforehand, so that its removal after the approval can
    // be seen. If it stayed, the next connect could offer the old scopes again.
    runTask(auth.saveToken(id.deviceId, "operator", {"operator.read"}, "old-device-token"));
    connectNow();
    ASSERT_EQ(access.approvals.size(), 1);
    EXPECT_EQ(access.approvals[0].first, QStringLiteral("6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5"));
    EXPECT_EQ(access.approvals[0].second, QStringLiteral("gateway-token"));
    EXPECT_EQ(runTask(auth.loadToken(id.deviceId)), std::nullopt);
    // The log shows only the first 12 characters of the request id.
    EXPECT_EQ(logCount("Security: approved local scope upgrade request=6f1c2d3e-4b5..."), 1);
    clock.advance(0ms);
    waitUntil([&] { return c.status() == MacGatewayStatus::connected; }, 3000);
    EXPECT_EQ(connects, 2);
    EXPECT_TRUE(access.pendingLookups.isEmpty()) << "the id came with the error";
}

TEST_F(ChatController, ScopeUpgradeWithoutIdLooksUpThePendingRequest)
{
    // Every connect in this test is refused, so the two attempts differ only in what the access is
    // told to answer: first no pending request, then one whose approval fails.
    gw.on("connect", [&](const FakeGateway::Request &r) {
        gw.replyError(r.id, "NOT_PAIRED", "pairing required", Json{{"reason", "scope-upgrade"}});
    });
    auto &c = make();
    connectNow();
    ASSERT_EQ(access.pendingLookups.size(), 1);
    EXPECT_EQ(access.pendingLookups[0], runTask(identity.loadOrCreate()).deviceId);
    EXPECT_EQ(logCount("Security: scope upgrade pending but request id missing."), 1);
    // Without an approval there is nothing to hurry for, so the ordinary two-second retry applies.
    EXPECT_TRUE(c.reconnectScheduled());
    access.pendingRequestId = QStringLiteral("req-abcdef0123456789abcd");
    access.failApprovalWith = QStringLiteral("gravlo devices approve failed: denied");
    clock.advance(2s);
    waitUntil([&] { return logCount("Security: local scope upgrade approval failed: ") == 1; }, 3000);
    EXPECT_EQ(logCount("Security: local scope upgrade approval failed: Bad state: gravlo devices approve failed: denied"), 1);
}

TEST_F(ChatController, ClosedSessionReconnectsAfterTwoSeconds)
{
    auto &c = make();
    connectNow();
    ASSERT_EQ(c.status(), MacGatewayStatus::connected);
    gw.closeClient(4008, "revoked");
    waitUntil([&] { return c.status() == MacGatewayStatus::error; }, 3000);
    EXPECT_FALSE(c.hasOpenSession());
    EXPECT_TRUE(c.reconnectScheduled());
    EXPECT_EQ(logCount("Gateway closed: "), 1);
    clock.advance(2s);
    waitUntil([&] { return c.status() == MacGatewayStatus::connected; }, 3000);
    EXPECT_EQ(gw.connectionCount(), 2);
}

TEST_F(ChatController, StreamsDeltasInSeqOrderAndFinishes)
{
    auto &c = make();
    connectNow();
    int notifications = 0;
    QObject::connect(&c, &MacGatewayController::changed, [&] { ++notifications; });
    // Each delta carries the whole text so far, not just the new part. Number 2 arrives after 3
    // and must be dropped, or "Hello wor" would shrink back to "Hell".
    gw.sendEvent("chat", chatEvent("delta", "run-1", 1, "He"));
    gw.sendEvent("chat", chatEvent("delta", "run-1", 3, "Hello wor"));
    gw.sendEvent("chat", chatEvent("delta", "run-1", 2, "Hell"));
    waitUntil([&] { return c.activeRunId().has_value() && c.messages().last().text() == "Hello wor"; }, 3000);
    drainEvents();
    EXPECT_EQ(texts(), (QStringList{"Hello wor"}));
    EXPECT_TRUE(c.messages().last().isStreaming);
    // The manual clock stands still while the deltas arrive, so the first one notifies and the
    // later ones wait for the timer.
    EXPECT_EQ(notifications, 1) << "deltas notify at most once per 300 ms";
    clock.advance(300ms);
    EXPECT_EQ(notifications, 2) << "the last delta of a burst is shown when the throttle fires";

    gw.sendEvent("chat", chatEvent("final", "run-1", 4, "Hello world"));
    waitUntil([&] { return !c.isResponding() && !c.activeRunId(); }, 3000);
    ASSERT_EQ(c.messages().size(), 1);
    EXPECT_EQ(c.messages()[0].text(), QStringLiteral("Hello world"));
    EXPECT_FALSE(c.messages()[0].isStreaming);
    EXPECT_EQ(c.messages()[0].finishReason, QStringLiteral("stop"));
    ASSERT_EQ(c.notifications().size(), 1);
    EXPECT_EQ(c.notifications()[0].title, QStringLiteral("Veltrio"));
}

TEST_F(ChatController, StopBeforeTheFirstDeltaAbortsThatRun)
{
    auto &c = make();
    connectNow();
    // No run is known yet, so the stop can only be remembered. The first delta then names run-9,
    // and a second abort goes out with that id.
    runTask(c.stopCurrentResponse());
    EXPECT_TRUE(c.abortRequested());
    gw.sendEvent("chat", chatEvent("delta", "run-9", 1, "should not show"));
    waitUntil([&] { return c.abortedRunIds().contains("run-9") && gw.lastRequest("chat.abort")->params.contains("runId"); }, 3000);
    EXPECT_TRUE(c.messages().isEmpty());
    EXPECT_TRUE(c.abortedRunIds().contains("run-9"));
    EXPECT_EQ(json::textOr(gw.lastRequest("chat.abort")->params["runId"]), QStringLiteral("run-9"));
    gw.sendEvent("chat", chatEvent("delta", "run-9", 2, "still hidden"));
    gw.sendEvent("chat", chatEvent("aborted", "run-9", 3, "x"));
    // Gives the late events time to arrive, since the expected result is that nothing changes.
    drainEvents(20);
    EXPECT_TRUE(c.abortedRunIds().contains("run-9")) << "an aborted event keeps the run dropped";
    // The final event ends the run for good, so its id no longer needs to be remembered; its text
    // is still not shown.
    gw.sendEvent("chat", chatEvent("final", "run-9", 4, "done"));
    waitUntil([&] { return !c.abortedRunIds().contains("run-9"); }, 3000);
    EXPECT_TRUE(c.messages().isEmpty());
}

TEST_F(ChatController, SendShowsTheOptimisticMessageAndTheHistoryReplacesIt)
{
    auto &c = make();
    connectNow();
    gw.on("chat.send", [this](const FakeGateway::Request &r) {
        gw.reply(r.id, Json{{"runId", "run-2"}});
        // From now on the history holds the server's copy under its own id but with the same
        // idempotency key. That key ties it to the message already shown, so the refresh replaces
        // that one instead of adding a second.
        history = Json::array({Json{{"id", "srv-1"}, {"idempotencyKey", r.params["idempotencyKey"]}, {"role", "user"},
                                    {"content", "ping"}, {"createdAtMs", 5}}});
    });
    runTask(c.sendMessage("  ping  "));
    ASSERT_EQ(c.messages().size(), 1);
    const Json sent = gw.lastRequest("chat.send")->params;
    // The first 40 characters end just inside the idempotencyKey field, whose value differs from
    // run to run. They also show that the spaces around "ping" were removed.
    EXPECT_EQ(json::dump(sent).left(40), QStringLiteral(R"({"sessionKey":"main","message":"ping","i)"));
    EXPECT_EQ(c.messages()[0].id, json::textOf(sent["idempotencyKey"]));
    EXPECT_TRUE(c.awaitingResponse());
    runTask(c.refreshHistory());
    ASSERT_EQ(c.messages().size(), 1);
    EXPECT_EQ(c.messages()[0].id, QStringLiteral("srv-1"));
    EXPECT_TRUE(c.awaitingResponse()) << "still waiting: the last message is the user's";
}

TEST_F(ChatController, CachePersistsOncePerBurstAndReopensTheNewestSession)
{
    auto &c = make();
    connectNow();
    const int before = prefs.writeCount();
    // The text grows by 400 characters per delta to 20000, and all 50 arrive at one moment of the
    // manual clock. A write for each of them would show at once in the count.
    for (int i = 1; i <= 50; ++i)
        c.handleEventForTest("chat", chatEvent("delta", "run-3", i, QString(i * 400, u'x')));
    EXPECT_EQ(prefs.writeCount(), before) << "nothing written during the burst";
    clock.advance(399ms);
    EXPECT_EQ(prefs.writeCount(), before);
    clock.advance(1ms);
    EXPECT_EQ(prefs.writeCount(), before + 1);
    // The clock is not moved after these two events, so their delayed save has not run. Only the
    // save on disposal can bring them to the next controller.
    c.handleEventForTest("chat", chatEvent("final", "run-3", 51, "short final"));
    c.handleEventForTest("chat", chatEvent("delta", "run-4", 1, "elsewhere", "side"));
    controller.reset(); // dispose saves at once

    auto &again = make();
    // The new controller has not connected, so everything checked here comes from the stored
    // cache.
    EXPECT_TRUE(again.cacheLoaded());
    EXPECT_EQ(again.selectedSessionKey(), QStringLiteral("main"));
    EXPECT_EQ(texts(), (QStringList{"short final"}));
    EXPECT_EQ(again.cachedMessages("side")->first().text(), QStringLiteral("elsewhere"));
}

// --- Teardown with work in flight: the controller goes while one of its coroutines waits. ---

TEST_F(ChatController, DeletedDuringHistoryRefreshWithAnotherQueued)
{
    make();
    connectNow();
    QStringList held;
    // Holds the request by recording its id and not replying, which leaves the refresh waiting.
    gw.on("chat.history", [&](const FakeGateway::Request &r) { held << r.id; });
    // startTask returns while the work is still waiting, whereas runTask would block here until it
    // ends.
    auto first = startTask(controller->refreshHistory());
    ASSERT_TRUE(waitUntil([&] { return held.size() == 1; }, 3000));
    auto second = startTask(controller->refreshHistory());
    EXPECT_TRUE(second->done) << "a call during a pass only asks for one more";
    EXPECT_FALSE(first->done);

    controller.reset(); // closes the session: the held request fails and the pass resumes
    ASSERT_TRUE(waitUntil([&] { return first->done; }, 3000));
    drainEvents();
    EXPECT_FALSE(first->error);
    // The second call had only asked for another pass. A second entry here would mean that pass
    // had started after the controller was destroyed.
    EXPECT_EQ(held.size(), 1) << "the queued pass does not run for a controller that is gone";
}

TEST_F(ChatController, DeletedDuringScopeUpgradeApprovalStopsThere)
{
    gw.on("connect", [&](const FakeGateway::Request &r) {
        gw.replyError(r.id, "NOT_PAIRED", "pairing required: scope upgrade pending",
                      Json{{"reason", "scope-upgrade"}, {"requestId", "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5"}});
    });
    // Set before connecting, so the approval stops at the gate. Opening it after the reset makes
    // the coroutine resume when its controller no longer exists.
    access.approvalGate = std::make_shared<Completer<Done>>();
    make();
    const DeviceIdentity id = runTask(identity.loadOrCreate());
    runTask(auth.saveToken(id.deviceId, "operator", {"operator.read"}, "old-device-token"));
    // The controller's own log goes away with it, so later lines can only be caught here.
    LogCapture capture;
    auto connecting = startTask(controller->connect());
    ASSERT_TRUE(waitUntil([&] { return access.approvalStarted; }, 3000));

    controller.reset();
    access.approvalGate->complete(Done{});
    ASSERT_TRUE(waitUntil([&] { return connecting->done; }, 3000));
    drainEvents();
    EXPECT_FALSE(connecting->error);
    EXPECT_EQ(access.approvals.size(), 1) << "the approval under way ends by itself";
    // In the approval test above this token is cleared. Its survival shows that the steps after
    // the approval were skipped.
    EXPECT_TRUE(runTask(auth.loadToken(id.deviceId)).has_value()) << "nothing more is done for a controller that is gone";
    EXPECT_FALSE(capture.contains("approved local scope upgrade"));
    EXPECT_FALSE(capture.contains("reconnecting"));
}

TEST_F(ChatController, DeletedWhileAnotherCallWaitsOnTheGateway)
{
    struct Case
    {
        const char *name;
        const char *heldMethod;
        std::function<QCoro::Task<void>(MacGatewayController &)> call;
    };
    const std::vector<Case> cases = {
        {"send", "chat.send", [](MacGatewayController &c) -> QCoro::Task<void> { co_await c.sendMessage("ping"); }},
        {"select", "sessions.messages.subscribe", [](MacGatewayController &c) { return c.selectSession("side"); }},
        {"stop", "chat.abort",
         [](MacGatewayController &c) {
             // Starts a run first, so that the stop aborts a known run instead of waiting for the
             // first delta.
             c.handleEventForTest("chat", chatEvent("delta", "run-1", 1, "partial"));
             return c.stopCurrentResponse();
         }},
    };
    int held = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        make();
        connectNow();
        ASSERT_EQ(controller->status(), MacGatewayStatus::connected);
        held = 0;
        // Replaced only after connecting, because the connect itself needs
        // sessions.messages.subscribe to be answered.
        gw.on(tc.heldMethod, [&](const FakeGateway::Request &) { ++held; });
        // Taken after connecting, which loads the history once itself; a further request could
        // only come from the call under test.
        const int historyBefore = requestCount("chat.history");
        auto call = startTask(tc.call(*controller));
        ASSERT_TRUE(waitUntil([&] { return held == 1; }, 3000));

        controller.reset();
        ASSERT_TRUE(waitUntil([&] { return call->done; }, 3000));
        drainEvents();
        EXPECT_FALSE(call->error);
        EXPECT_EQ(requestCount("chat.history"), historyBefore) << "no follow-up request once the controller is gone";
        EXPECT_EQ(requestCount("chat.cancel"), 0) << "no fallback once the controller is gone";
        // Answers the method again before the next case. Otherwise the next controller could hang
        // while connecting, and the handler would keep counting.
        gw.on(tc.heldMethod, [this](const FakeGateway::Request &r) { gw.reply(r.id, Json::object()); });
    }
}

} // namespace
