// The relay bridge runtime against an in-process relay and local gateway, on a manual clock.
#include "core/app_paths.h"
#include "core/host_info.h"
#include "integration/relay_bridge/bridge_fixture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/log_capture.h"
#include "support/scoped_home.h"
#include "relay_bridge/relay_bridge_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace bridge_testing;
using testing_support::runTask;
using testing_support::ScopedHome;
using testing_support::startTask;
using S = RelayBridgeStatus;

namespace {

// gtest builds a new fixture for each test, so no log lines, statuses or clock time carry over.
// The members outlive the locals of a test body, so a runtime made there is destroyed before the
// clock and probe it points to.
class BridgeRuntimeTest : public ::testing::Test
{
protected:
    RelayBridgeRuntimeOptions options(const QString &gatewayUrl)
    {
        RelayBridgeRuntimeOptions o;
        o.localGatewayUrl = gatewayUrl;
        // Time limits and reconnect delays run on this clock, so they pass when a test calls
        // advance() and not while it waits for sockets.
        o.clock = &clock;
        o.hostName = [] { return QStringLiteral("test-host"); };
        return o;
    }
    std::unique_ptr<RelayBridgeRuntime> makeRuntime(const QString &gatewayUrl)
    {
        auto runtime = std::make_unique<RelayBridgeRuntime>(probe.sink(), options(gatewayUrl));
        // Connected before the runtime is handed out, so the first connecting status of a later
        // start is caught.
        probe.watch(*runtime);
        return runtime;
    }
    void startOnline(RelayBridgeRuntime &runtime, const QString &relayUrl, std::optional<QString> label = std::nullopt)
    {
        runTask(runtime.start(label, relayUrl));
        // A failed ASSERT leaves this helper but not the calling test, which then goes on with a
        // runtime that is not online. The log lines are printed to show why.
        ASSERT_EQ(runtime.status(), S::online) << probe.all().toStdString();
    }

    ScopedHome home;
    ManualClock clock;
    RuntimeProbe probe;
};

TEST_F(BridgeRuntimeTest, AnnouncesWithIdentityAndCopiesFramesBothWaysInOrder)
{
    FakeRelay relay;
    EchoGateway gateway;
    auto runtime = makeRuntime(gateway.url());
    startOnline(*runtime, relay.url(), QStringLiteral("Desk"));

    EXPECT_EQ(probe.statuses, (QList<S>{S::connecting, S::online}));
    // The runtime can be online before the relay has processed the announce, so its arrival is
    // waited for separately.
    ASSERT_TRUE(waitUntil([&] { return !relay.received().isEmpty(); }));
    const Json announce = relay.received().first().frame;
    // Both sides are compared as JSON text, so a missing or additional field fails as well as a
    // wrong value.
    EXPECT_EQ(json::dump(announce),
              bridgeAnnounceFrame(runtime->bridgeInstanceId(), runtime->bridgeOwnerId(), QStringLiteral("Desk")));
    EXPECT_EQ(json::textOr(announce["platform"]), bridgePlatform());
    EXPECT_TRUE(runtime->bridgeOwnerId()->startsWith(QStringLiteral("owner-")));
    EXPECT_TRUE(runtime->bridgeInstanceId()->startsWith(QStringLiteral("instance-")));

    // The relay URL keeps its bridge token and carries both ids.
    const QUrlQuery query(relay.requestUrls().first());
    EXPECT_EQ(query.queryItemValue(QStringLiteral("bridgeToken")), QStringLiteral("bt-secret-1"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("bridgeOwnerId")), *runtime->bridgeOwnerId());
    EXPECT_EQ(query.queryItemValue(QStringLiteral("bridgeInstanceId")), *runtime->bridgeInstanceId());
    // The line shows the first eight characters of the owner id: the six of "owner-" and two more.
    EXPECT_TRUE(probe.has(QStringLiteral("connecting relay owner=") + runtime->bridgeOwnerId()->left(8) + QStringLiteral("...")));
    EXPECT_TRUE(probe.has(QStringLiteral("relay websocket ready")));

    // Data sent right after the open, before the local connection is up, arrives after it opens,
    // in order; two clients stay apart.
    const QString alice = QStringLiteral("alice-0123456789");
    const QString bob = QStringLiteral("bob");
    relay.sendOpen(alice);
    relay.sendOpen(bob);
    QStringList sent;
    for (int i = 0; i < 20; ++i) {
        sent << QStringLiteral(R"({"type":"req","id":"%1","method":"echo"})").arg(i);
        // Sent without waiting for "local gateway ready", so the early messages may have to wait
        // in the runtime. That is the case in which the order could get lost.
        relay.sendData(alice, sent.last());
    }
    relay.sendData(bob, QStringLiteral("for bob"));
    ASSERT_TRUE(relay.waitForData(alice, 20));
    ASSERT_TRUE(relay.waitForData(bob, 1));
    // The echo returns texts unchanged, so equal lists prove the order in both directions as well
    // as the absence of losses and repeats.
    EXPECT_EQ(relay.dataFor(alice), sent);
    EXPECT_EQ(relay.dataFor(bob), QStringList{QStringLiteral("for bob")});
    // One local connection for each client is what keeps the two streams apart.
    EXPECT_EQ(gateway.connections(), 2);

    // Log lines show short client ids only.
    EXPECT_TRUE(probe.has(QStringLiteral("client alice-01 opened")));
    EXPECT_TRUE(probe.has(QStringLiteral("opening local gateway for alice-01")));
    EXPECT_TRUE(probe.has(QStringLiteral("local gateway ready for alice-01")));
    // With a one-digit id the request has 39 characters and with a two-digit id 40, so this line
    // comes from messages 10 to 19.
    EXPECT_TRUE(probe.has(QStringLiteral("relay -> local alice-01 40 chars")));
    EXPECT_TRUE(probe.has(QStringLiteral("local -> relay bob 7 chars")));
    // Ids are cut to eight characters in the log: alice-0123456789 becomes alice-01, while bob
    // fits whole.
    EXPECT_FALSE(probe.has(alice));
    // Nothing of the relay URL's token reaches a line.
    EXPECT_FALSE(probe.has(QStringLiteral("bt-secret-1")));
}

TEST_F(BridgeRuntimeTest, WithoutALabelTheHostNameIsAnnounced)
{
    FakeRelay relay;
    // No client is opened in this test, so nothing needs to listen at the gateway address.
    auto runtime = makeRuntime(QStringLiteral("ws://127.0.0.1:1"));
    // Two spaces, not an absent label: a blank label has to fall back to the host name too.
    startOnline(*runtime, relay.url(), QStringLiteral("  "));
    ASSERT_TRUE(waitUntil([&] { return !relay.received().isEmpty(); }));
    EXPECT_EQ(json::textOr(relay.received().first().frame["label"]), QStringLiteral("test-host"));
}

TEST_F(BridgeRuntimeTest, HelloIsLoggedOnlyAndMalformedFramesAreIgnored)
{
    FakeRelay relay;
    EchoGateway gateway;
    auto runtime = makeRuntime(gateway.url());
    startOnline(*runtime, relay.url());
    // The frame has no recoveryTimeoutMs, which is why the expected line ends in null. Its id must
    // not open a client.
    relay.send(QStringLiteral(R"({"type":"bridge.hello","bridgeEpoch":3,"id":"x"})"));
    // Data for an id that was never opened, an open with an empty id and text that is not JSON
    // follow; none of them may create a local connection or draw an answer.
    relay.send(QStringLiteral(R"({"type":"data","id":"nobody","data":"{}"})"));
    relay.send(QStringLiteral(R"({"type":"open","id":""})"));
    relay.send(QStringLiteral("not json"));
    ASSERT_TRUE(probe.waitFor(QStringLiteral("relay bridge hello epoch=3 recoveryTimeoutMs=null")));
    // Frames on one socket arrive in order, so once this client is ready the bad frames before it
    // have been handled. Without it the counts below could be read too early.
    relay.sendOpen(QStringLiteral("late"));
    ASSERT_TRUE(probe.waitFor(QStringLiteral("local gateway ready for late")));
    EXPECT_EQ(gateway.connections(), 1);
    EXPECT_EQ(runtime->localConnectionIds(), QStringList{QStringLiteral("late")});
    EXPECT_EQ(relay.received().size(), 1); // the announce only
}

TEST_F(BridgeRuntimeTest, ClosesBetweenRelayAndLocalGateway)
{
    FakeRelay relay;
    EchoGateway gateway;
    auto runtime = makeRuntime(gateway.url());
    startOnline(*runtime, relay.url());
    for (const char *id : {"a", "b", "c"})
        relay.sendOpen(QString::fromLatin1(id));
    // The text stops before the client id, so it matches the ready lines of a, b and c alike.
    ASSERT_TRUE(probe.waitFor(QStringLiteral("local gateway ready for"), 3));

    // The relay closes a client: its local connection ends; the relay already knows, so no close
    // comes back for it.
    relay.sendClose(QStringLiteral("a"));
    ASSERT_TRUE(waitUntil([&] { return gateway.disconnects() == 1; }));
    ASSERT_TRUE(probe.waitFor(QStringLiteral("local gateway closed for a")));
    EXPECT_TRUE(probe.has(QStringLiteral("client a closed by relay")));
    EXPECT_TRUE(probe.has(QStringLiteral("closing local gateway for a")));

    // The gateway goes away (a restart): every local connection ends and the relay is told.
    gateway.closeAll();
    ASSERT_TRUE(waitUntil([&] { return relay.closesFor(QStringLiteral("b")) == 1 && relay.closesFor(QStringLiteral("c")) == 1; }))
        << probe.all().toStdString();
    // The closes for b and c have arrived by now on the same socket, so an earlier close for a
    // would have been recorded before them.
    EXPECT_EQ(relay.closesFor(QStringLiteral("a")), 0);
    EXPECT_TRUE(runtime->localConnectionIds().isEmpty());
    // Losing the local gateway ends clients, not the link to the relay.
    EXPECT_EQ(runtime->status(), S::online);

    // A local gateway that cannot be reached ends the client at once, and the relay is told.
    runtime.reset();
    // The address comes from a port that was just released, so the connect is refused quickly and
    // the manual clock need not move.
    auto unreachable = makeRuntime(QStringLiteral("ws://127.0.0.1:%1").arg(freePort()));
    FakeRelay relay2;
    startOnline(*unreachable, relay2.url());
    relay2.sendOpen(QStringLiteral("d"));
    // This text can never be delivered; it must go with its client and not hold up the close.
    relay2.sendData(QStringLiteral("d"), QStringLiteral("queued"));
    ASSERT_TRUE(waitUntil([&] { return relay2.closesFor(QStringLiteral("d")) == 1; }));
    EXPECT_TRUE(probe.has(QStringLiteral("local gateway ready failed for d: ")));
    EXPECT_TRUE(probe.has(QStringLiteral("local gateway error d: ")));
    // Data for d could only be an echo, and no gateway was there to give one.
    EXPECT_TRUE(relay2.dataFor(QStringLiteral("d")).isEmpty());
}

// A second open for an id replaces its connection. The replaced connection's end must not send a
// close for the id: the relay would apply it to the client that has just reopened.
TEST_F(BridgeRuntimeTest, ReplacedConnectionSendsNoCloseForTheReopenedClient)
{
    FakeRelay relay;
    EchoGateway gateway;
    auto runtime = makeRuntime(gateway.url());
    startOnline(*runtime, relay.url());
    const QString id = QStringLiteral("phone");
    relay.sendOpen(id);
    ASSERT_TRUE(probe.waitFor(QStringLiteral("local gateway ready for phone")));

    // No close comes between the two opens, so the id is reopened while its first connection is
    // still up.
    relay.sendOpen(id);
    // Follows the open at once, so it belongs to the new connection, which may not be ready yet.
    // It has to come back exactly once.
    relay.sendData(id, QStringLiteral("after reopen"));
    ASSERT_TRUE(probe.waitFor(QStringLiteral("local gateway ready for phone"), 2));
    ASSERT_TRUE(waitUntil([&] { return gateway.disconnects() == 1; }));
    ASSERT_TRUE(probe.waitFor(QStringLiteral("local gateway closed for phone")));
    ASSERT_TRUE(relay.waitForData(id, 1));
    EXPECT_EQ(relay.dataFor(id), QStringList{QStringLiteral("after reopen")});
    // Read after the old connection's end has shown up at the gateway and in the log; before that,
    // a count of 0 would prove nothing.
    EXPECT_EQ(relay.closesFor(id), 0);
    EXPECT_EQ(runtime->localConnectionIds(), QStringList{id});
    // The gateway has accepted two connections and lost one, so a replaced connection that stayed
    // open would give 2 here.
    EXPECT_EQ(gateway.openSockets(), 1);

    // The new connection still speaks for the client when it ends.
    gateway.closeAll();
    ASSERT_TRUE(waitUntil([&] { return relay.closesFor(id) == 1; }));
}

// A connect request is remembered (for a scope-upgrade replay) only while its client's local
// connection is open: never for a client that was not opened, and no longer once the client ended,
// whoever ended it.
TEST_F(BridgeRuntimeTest, ConnectRequestsAreRememberedOnlyForOpenClients)
{
    FakeRelay relay;
    EchoGateway gateway;
    auto runtime = makeRuntime(gateway.url());
    startOnline(*runtime, relay.url());
    const QString connect = QStringLiteral(R"({"type":"req","id":"c","method":"connect","params":{"device":{"id":"d"}}})");
    // There is no open for this id, so the request is neither delivered nor remembered. The
    // gateway therefore gets three messages below, not four.
    relay.sendData(QStringLiteral("ghost"), connect);
    for (const char *id : {"a", "b", "c"}) {
        relay.sendOpen(QString::fromLatin1(id));
        relay.sendData(QString::fromLatin1(id), connect);
    }
    // A message seen by the gateway has already passed through the runtime, so what it remembers
    // can be read directly afterwards.
    ASSERT_TRUE(waitUntil([&] { return gateway.messages().size() == 3; }));
    EXPECT_EQ(runtime->rememberedConnectIds(), (QStringList{"a", "b", "c"}));

    relay.sendClose(QStringLiteral("a"));
    ASSERT_TRUE(probe.waitFor(QStringLiteral("local gateway closed for a")));
    // Closing a must leave the other requests alone, although all three have the same text.
    EXPECT_EQ(runtime->rememberedConnectIds(), (QStringList{"b", "c"}));
    gateway.closeAll();
    ASSERT_TRUE(waitUntil([&] { return relay.closesFor(QStringLiteral("b")) == 1 && relay.closesFor(QStringLiteral("c")) == 1; }));
    EXPECT_TRUE(runtime->rememberedConnectIds().isEmpty());

    // Losing the relay ends every client: nothing stays remembered for the reconnect.
    relay.sendOpen(QStringLiteral("d"));
    relay.sendData(QStringLiteral("d"), connect);
    // The message count runs on over connections: three from a, b and c, and the fourth from d.
    ASSERT_TRUE(waitUntil([&] { return gateway.messages().size() == 4; }));
    EXPECT_EQ(runtime->rememberedConnectIds(), QStringList{"d"});
    relay.abortBridge();
    // The schedule line shows that the runtime has noticed the loss; reading the list right after
    // the abort would be too early.
    ASSERT_TRUE(probe.waitFor(QStringLiteral("reconnecting relay in 2s")));
    EXPECT_TRUE(runtime->rememberedConnectIds().isEmpty());
}

// A local gateway that takes the TCP connection and never answers the upgrade: the client ends
// after 12 seconds, its waiting data goes, and the relay is told why.
TEST_F(BridgeRuntimeTest, LocalConnectIsLimitedToTwelveSeconds)
{
    FakeRelay relay;
    HangingServer hanging;
    auto runtime = makeRuntime(hanging.url());
    startOnline(*runtime, relay.url());
    relay.sendOpen(QStringLiteral("slow"));
    relay.sendData(QStringLiteral("slow"), QStringLiteral("queued"));
    // "queued" has six characters at two bytes each, which makes 12. Both conditions must hold
    // before the clock moves, or the advance could miss the start of the connect wait.
    ASSERT_TRUE(waitUntil([&] { return hanging.accepted() == 1 && runtime->queuedBytes() == 12; }));
    // One millisecond short of the limit: 11999 + 1 = 12000 ms, so the two advances pin the limit
    // from both sides.
    clock.advance(11999ms);
    // Gives a close that came too early the chance to reach the relay before the count is checked.
    testing_support::drainEvents();
    EXPECT_EQ(relay.closesFor(QStringLiteral("slow")), 0);
    EXPECT_EQ(runtime->localConnectionIds(), QStringList{"slow"});

    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return relay.closesFor(QStringLiteral("slow")) == 1; })) << probe.all().toStdString();
    EXPECT_EQ(json::textOr(relay.framesOfType("close").last()["reason"]), QStringLiteral("local gateway not ready within 12 seconds"));
    EXPECT_TRUE(probe.has(QStringLiteral("local gateway ready failed for slow: local gateway not ready within 12 seconds")));
    EXPECT_TRUE(runtime->localConnectionIds().isEmpty());
    // The 12 bytes counted above must be given back, or they would go on using up the limit shared
    // by all clients.
    EXPECT_EQ(runtime->queuedBytes(), 0);
    // The peer sees the socket end, so the attempt is really dropped and not just forgotten.
    ASSERT_TRUE(waitUntil([&] { return hanging.closed() == 1; }));
    EXPECT_EQ(runtime->status(), S::online);
}

// Data for clients whose local connection is not up yet waits within a limit per client and one
// over all clients; the client whose data would go past one ends (the relay is told why), the
// others keep theirs.
TEST_F(BridgeRuntimeTest, DataWaitingForTheLocalGatewayIsCapped)
{
    FakeRelay relay;
    HangingServer hanging;
    auto runtime = makeRuntime(hanging.url());
    startOnline(*runtime, relay.url());
    constexpr qint64 perClient = RelayBridgeRuntime::kMaxQueuedBytesPerClient;
    constexpr qint64 total = RelayBridgeRuntime::kMaxQueuedBytesTotal;
    // With an exact multiple, full clients add up to the total to the byte. More than one is
    // needed, so that the total can be reached without any client passing its own limit.
    static_assert(total % perClient == 0 && total / perClient > 1);
    const QString fullClient(perClient / 2, u'x'); // two bytes a character

    relay.sendOpen(QStringLiteral("a"));
    // Half the string is a quarter of perClient in characters and half of it in bytes, so two such
    // messages fill the limit exactly. The client must survive that: the limit itself is still
    // allowed.
    relay.sendData(QStringLiteral("a"), fullClient.left(fullClient.size() / 2));
    relay.sendData(QStringLiteral("a"), fullClient.left(fullClient.size() / 2));
    ASSERT_TRUE(waitUntil([&] { return runtime->queuedBytes() == perClient; }));
    // One more character adds two bytes and goes past the limit.
    relay.sendData(QStringLiteral("a"), QStringLiteral("y"));
    ASSERT_TRUE(waitUntil([&] { return relay.closesFor(QStringLiteral("a")) == 1; })) << probe.all().toStdString();
    // The shift by 20 turns bytes into MiB, as 1 MiB is 1048576 bytes.
    EXPECT_EQ(json::textOr(relay.framesOfType("close").last()["reason"]),
              QStringLiteral("more than %1 MiB waiting for the local gateway").arg(perClient >> 20));
    // The whole queue of a is released, not just the last message, so the next part starts filling
    // from zero.
    EXPECT_EQ(runtime->queuedBytes(), 0);

    QStringList full;
    for (qint64 i = 0; i < total / perClient; ++i) {
        full << QStringLiteral("full-%1").arg(i);
        relay.sendOpen(full.last());
        relay.sendData(full.last(), fullClient);
    }
    // Has a longer time limit than the other waits because the full amount of the total limit has
    // to pass through the socket.
    ASSERT_TRUE(waitUntil([&] { return runtime->queuedBytes() == total; }, 20000));
    relay.sendOpen(QStringLiteral("late"));
    // This client holds two bytes, far below its own limit, so it can only fail on the total.
    relay.sendData(QStringLiteral("late"), QStringLiteral("z"));
    ASSERT_TRUE(waitUntil([&] { return relay.closesFor(QStringLiteral("late")) == 1; })) << probe.all().toStdString();
    EXPECT_EQ(json::textOr(relay.framesOfType("close").last()["reason"]),
              QStringLiteral("more than %1 MiB waiting for the local gateway over all clients").arg(total >> 20));
    // One close for a and one for late: the full clients are not sacrificed to make room.
    EXPECT_EQ(relay.framesOfType("close").size(), 2);
    EXPECT_EQ(runtime->localConnectionIds(), full);
    EXPECT_EQ(runtime->queuedBytes(), total);
    EXPECT_TRUE(probe.has(QStringLiteral("local queue full late: ")));
}

TEST_F(BridgeRuntimeTest, ReconnectScheduleIsExactAndResetsAfterASuccess)
{
    // The port is fixed in advance so that the same address first refuses connections and later
    // has a relay behind it.
    const quint16 port = freePort();
    auto runtime = makeRuntime(QStringLiteral("ws://127.0.0.1:1"));
    const QString url = QStringLiteral("ws://127.0.0.1:%1/bridge?bridgeToken=t").arg(port);
    runTask(runtime->start(std::nullopt, url));
    // A failed first attempt does not make start() throw; it ends in error and schedules a retry.
    EXPECT_EQ(runtime->status(), S::error);
    EXPECT_TRUE(probe.has(QStringLiteral("relay connect failed: ")));

    // The delays in seconds grow up to 30 and stay there; the repeated 30s check that the schedule
    // does not run out or start over.
    const QList<int> schedule{2, 5, 10, 20, 30, 30, 30};
    for (int i = 0; i < schedule.size(); ++i) {
        const int attempt = i + 1;
        // The delay starts when this line is logged. Moving the clock earlier would leave the wait
        // with more time to go than the test counts on.
        ASSERT_TRUE(probe.waitFor(QStringLiteral("reconnecting relay in %1s reason=relay_close attempt=%2")
                                      .arg(schedule[i])
                                      .arg(attempt)))
            << probe.all().toStdString();
        const int connects = probe.count(QStringLiteral("connecting relay owner="));
        // For the first entry this is 1999 ms, where no retry may start; the 1 ms after it
        // completes the 2 s.
        clock.advance(Millis(schedule[i] * 1000 - 1));
        testing_support::drainEvents();
        EXPECT_EQ(probe.count(QStringLiteral("connecting relay owner=")), connects) << "early retry " << attempt;
        clock.advance(1ms);
        // Read without waiting: the retry logs its line before advance() returns.
        EXPECT_EQ(probe.count(QStringLiteral("connecting relay owner=")), connects + 1) << "retry " << attempt;
    }
    // The start and seven retries have failed by now, eight failures in all, so the eighth delay
    // is running.
    ASSERT_TRUE(probe.waitFor(QStringLiteral("attempt=8")));
    EXPECT_EQ(runtime->reconnectAttempt(), 8);
    // A failed attempt goes through error twice (connect failed, reconnect scheduled): the stream
    // carries repeats.
    EXPECT_EQ(probe.statuses.mid(0, 3), (QList<S>{S::connecting, S::error, S::error}));

    // The relay comes up: the next attempt connects and the sequence starts again at 2 s.
    FakeRelay relay(port);
    // Completes the eighth delay, which is 30 s like the ones before it.
    clock.advance(30s);
    ASSERT_TRUE(waitUntil([&] { return runtime->status() == S::online; }));
    EXPECT_EQ(runtime->reconnectAttempt(), 0);
    relay.closeBridge();
    ASSERT_TRUE(probe.waitFor(QStringLiteral("relay stream closed")));
    // The same line was logged after the very first failure, so a second one is needed to show
    // that the count went back to 1.
    ASSERT_TRUE(probe.waitFor(QStringLiteral("reconnecting relay in 2s reason=relay_close attempt=1"), 2));
    EXPECT_EQ(runtime->status(), S::error);
    clock.advance(2s);
    // The status alone could not tell this connection from the earlier one; the relay's count of 2
    // does.
    ASSERT_TRUE(waitUntil([&] { return runtime->status() == S::online && relay.connections() == 2; }));
}

TEST_F(BridgeRuntimeTest, LosingTheRelayClosesLocalConnectionsWithoutCloseFrames)
{
    FakeRelay relay;
    EchoGateway gateway;
    auto runtime = makeRuntime(gateway.url());
    startOnline(*runtime, relay.url());
    relay.sendOpen(QStringLiteral("a"));
    relay.sendOpen(QStringLiteral("b"));
    // Both local connections must be up first, or there would be nothing for the lost relay to
    // close.
    ASSERT_TRUE(probe.waitFor(QStringLiteral("local gateway ready for"), 2));

    relay.abortBridge();
    ASSERT_TRUE(probe.waitFor(QStringLiteral("reconnecting relay in 2s")));
    // The local side ends without the clock moving, so clients do not linger until the reconnect.
    ASSERT_TRUE(waitUntil([&] { return gateway.disconnects() == 2; }));
    EXPECT_TRUE(runtime->localConnectionIds().isEmpty());
    EXPECT_TRUE(runtime->isReconnecting());

    clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] { return relay.connections() == 2 && runtime->status() == S::online; }));
    testing_support::drainEvents();
    // The old socket is gone, so late closes could only travel over the new one. That is why this
    // is checked after the reconnect and a drain.
    EXPECT_EQ(relay.framesOfType("close").size(), 0);
    // The new connection announces again; clients can reopen.
    EXPECT_EQ(relay.framesOfType("announce").size(), 2);
    // The id was in use before the loss and has to work again as a new client.
    relay.sendOpen(QStringLiteral("a"));
    relay.sendData(QStringLiteral("a"), QStringLiteral("again"));
    ASSERT_TRUE(relay.waitForData(QStringLiteral("a"), 1));
}

TEST_F(BridgeRuntimeTest, ConnectAttemptIsLimitedToTwelveSeconds)
{
    HangingServer hanging;
    auto runtime = makeRuntime(QStringLiteral("ws://127.0.0.1:1"));
    // Started without waiting for its end: start() finishes when the attempt does, and the test
    // has to move the clock in between.
    auto started = startTask(runtime->start(std::nullopt, hanging.url()));
    // The accepted connection shows that the attempt is under way, so the 12 seconds are measured
    // from its start.
    ASSERT_TRUE(waitUntil([&] { return hanging.accepted() == 1; }));
    clock.advance(11999ms);
    testing_support::drainEvents();
    EXPECT_EQ(runtime->status(), S::connecting);
    // The start must still be pending at 11999 ms, not finished with the status left behind.
    EXPECT_FALSE(started->done);
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return started->done; }));
    EXPECT_EQ(runtime->status(), S::error);
    EXPECT_TRUE(probe.has(QStringLiteral("relay connect failed: relay connection not ready within 12 seconds")));
    // A timeout enters the same reconnect schedule as a refused connection, with the same reason
    // text.
    EXPECT_TRUE(probe.has(QStringLiteral("reconnecting relay in 2s reason=relay_close attempt=1")));
    // The attempt that timed out is not left open.
    ASSERT_TRUE(waitUntil([&] { return hanging.closed() == 1; }));
}

TEST_F(BridgeRuntimeTest, StopDuringTheConnectWaitEndsOfflineAndClosesTheAttempt)
{
    HangingServer hanging;
    auto runtime = makeRuntime(QStringLiteral("ws://127.0.0.1:1"));
    auto started = startTask(runtime->start(std::nullopt, hanging.url()));
    ASSERT_TRUE(waitUntil([&] { return hanging.accepted() == 1; }));
    runTask(runtime->stop());
    // The pending start must also finish, or its task would hang after the stop.
    ASSERT_TRUE(waitUntil([&] { return started->done; }));
    EXPECT_EQ(runtime->status(), S::offline);
    ASSERT_TRUE(waitUntil([&] { return hanging.closed() == 1; }));
    // A minute is longer than both the 12 s connect limit and the longest 30 s delay, so a timer
    // that survived the stop would fire here.
    clock.advance(60s);
    testing_support::drainEvents();
    // No error in between: an attempt cut off by stop() does not count as a failed one.
    EXPECT_EQ(probe.statuses, (QList<S>{S::connecting, S::offline}));
    EXPECT_FALSE(probe.has(QStringLiteral("relay connect failed")));
    EXPECT_EQ(probe.count(QStringLiteral("connecting relay owner=")), 1);
}

TEST_F(BridgeRuntimeTest, StartWithTheSameUrlWhileOnlineIsIgnored)
{
    FakeRelay relay;
    auto runtime = makeRuntime(QStringLiteral("ws://127.0.0.1:1"));
    startOnline(*runtime, relay.url());
    const auto instance = runtime->bridgeInstanceId();
    // The label differs on purpose: the same URL is enough for the call to be ignored.
    runTask(runtime->start(QStringLiteral("other"), relay.url()));
    EXPECT_TRUE(probe.has(QStringLiteral("bridge start ignored: existing runtime is online")));
    // A start that went through would have made a new instance id, as the restart test shows.
    EXPECT_EQ(runtime->bridgeInstanceId(), instance);
    // Lets a second connection, if one was made, reach the relay before the count is read.
    testing_support::drainEvents();
    EXPECT_EQ(relay.connections(), 1);
    EXPECT_TRUE(relay.bridgeConnected());
}

TEST_F(BridgeRuntimeTest, StopClosesEverythingQuietlyAndRestartKeepsTheOwner)
{
    FakeRelay relay;
    EchoGateway gateway;
    auto runtime = makeRuntime(gateway.url());
    startOnline(*runtime, relay.url(), QStringLiteral("Desk"));
    relay.sendOpen(QStringLiteral("a"));
    ASSERT_TRUE(probe.waitFor(QStringLiteral("local gateway ready for a")));

    runTask(runtime->stop());
    EXPECT_EQ(runtime->status(), S::offline);
    EXPECT_TRUE(runtime->isStopped());
    ASSERT_TRUE(waitUntil([&] { return !relay.bridgeConnected() && gateway.openSockets() == 0; }));
    // Stopping ends client a without a close frame, since the whole bridge connection goes away.
    EXPECT_EQ(relay.framesOfType("close").size(), 0);
    EXPECT_FALSE(probe.has(QStringLiteral("reconnecting relay")));

    // Both ids can still be read after the stop, which lets the test compare them with those after
    // the restart.
    const auto owner = runtime->bridgeOwnerId();
    const auto instance = runtime->bridgeInstanceId();
    // Takes no arguments, so the URL and the label must come from the earlier start.
    runTask(runtime->restart());
    ASSERT_EQ(runtime->status(), S::online);
    EXPECT_EQ(runtime->bridgeOwnerId(), owner);
    // The owner id stays the same over restarts, while the instance id is new for each run.
    EXPECT_NE(runtime->bridgeInstanceId(), instance);
    ASSERT_TRUE(waitUntil([&] { return relay.framesOfType("announce").size() == 2; }));
    EXPECT_EQ(json::textOr(relay.framesOfType("announce").last()["label"]), QStringLiteral("Desk"));
}

TEST_F(BridgeRuntimeTest, OwnerIdIsKeptInAnOwnerOnlyFile)
{
    FakeRelay relay;
    const QString file = AppPaths::dataDir() + QStringLiteral("/bridge_identity.json");
    EXPECT_EQ(RelayBridgeRuntime::identityFile(), file);
    {
        auto runtime = makeRuntime(QStringLiteral("ws://127.0.0.1:1"));
        startOnline(*runtime, relay.url());
        const Json saved = json::parse(*AppPaths::readFile(file));
        EXPECT_EQ(json::textOr(saved["bridgeOwnerId"]), *runtime->bridgeOwnerId());
        // A mask of all group and other rights. Any bit left after the & means that someone
        // besides the owner has access.
        const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
                            | QFile::ExeOther;
        EXPECT_EQ(QFileInfo(file).permissions() & others, QFile::Permissions());
        // The folder is checked as well as the file.
        EXPECT_EQ(QFileInfo(QFileInfo(file).absolutePath()).permissions() & others, QFile::Permissions());
    }
    // Another runtime (the next app run) reads it back, trimmed.
    QFile f(file);
    // The first runtime is already destroyed here, so the file is changed between two runs and not
    // under a live one.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(R"({"bridgeOwnerId":"  owner-kept  "})");
    f.close();
    auto runtime = makeRuntime(QStringLiteral("ws://127.0.0.1:1"));
    startOnline(*runtime, relay.url());
    EXPECT_EQ(runtime->bridgeOwnerId(), QStringLiteral("owner-kept"));
    // The failed read and the failed save are both logged with this beginning, so its absence
    // rules out either.
    EXPECT_FALSE(probe.has(QStringLiteral("bridge owner id")));
}

TEST_F(BridgeRuntimeTest, UnreadableOrUnwritableIdentityNeverStopsAStart)
{
    FakeRelay relay;
    const QString dir = AppPaths::dataDir();
    {
        // Not JSON: a read failure, then a fresh id that replaces the file.
        QDir().mkpath(dir);
        // Closed at the end of the block, so the broken text is on disk before the runtime reads
        // it.
        QFile f(dir + QStringLiteral("/bridge_identity.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{broken");
    }
    auto runtime = makeRuntime(QStringLiteral("ws://127.0.0.1:1"));
    startOnline(*runtime, relay.url());
    // The failure is logged but not passed on: startOnline() above has already required the online
    // status.
    EXPECT_TRUE(probe.has(QStringLiteral("bridge owner id read failed: ")));
    const Json saved = json::parse(*AppPaths::readFile(dir + QStringLiteral("/bridge_identity.json")));
    // The new id has replaced the broken text, so the next run would find a valid file.
    EXPECT_EQ(json::textOr(saved["bridgeOwnerId"]), *runtime->bridgeOwnerId());
    runTask(runtime->stop());

    // No file and a folder that cannot be made (a plain file stands where it would go).
    ScopedHome other;
#if defined(Q_OS_MACOS)
    QFile blocker(other.path() + QStringLiteral("/Library"));
#else
    // A plain file takes the place of a parent folder of the data folder, so creating that path
    // fails. The name depends on the platform.
    QFile blocker(other.path() + QStringLiteral("/.local"));
#endif
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto second = makeRuntime(QStringLiteral("ws://127.0.0.1:1"));
    startOnline(*second, relay.url());
    EXPECT_TRUE(second->bridgeOwnerId()->startsWith(QStringLiteral("owner-")));
    // The second home has no identity file, so an equal id would mean that the first home's file
    // was used.
    EXPECT_NE(second->bridgeOwnerId(), runtime->bridgeOwnerId());
    // The probe is shared by both runtimes, but the first one saved its id, so this line belongs
    // to the second.
    EXPECT_TRUE(probe.has(QStringLiteral("bridge owner id persist failed: ")));
}

TEST_F(BridgeRuntimeTest, WithoutHomeTheOwnerIdLivesInTheTemporaryFolder)
{
    const QByteArray previous = qgetenv("HOME");
    qputenv("HOME", "");
    // EXPECT goes on after a failure, so the line that restores HOME is still reached.
    EXPECT_EQ(RelayBridgeRuntime::identityFile(), HostInfo::tempDir() + QStringLiteral("/bridge_identity.json"));
    qputenv("HOME", previous);
}

} // namespace

namespace {

TEST(RelayBridgeServiceTest, LogsUnderTheBridgeTagAndPassesStatusesOn)
{
    ScopedHome home;
    ManualClock clock;
    FakeRelay relay;
    testing_support::LogCapture logs;
    RelayBridgeRuntimeOptions o;
    // Keeps limits and delays from running in real time, as in the runtime tests.
    o.clock = &clock;
    // Declared after the clock, the relay and the log capture, so it is destroyed before them.
    RelayBridgeService service(o);
    QList<S> seen;
    // The service is also the context object, so the connection ends with it and cannot write to a
    // list that is gone.
    QObject::connect(&service, &RelayBridgeService::statuses, &service, [&](S s) { seen << s; });
    EXPECT_EQ(service.currentStatus(), S::offline);

    runTask(service.start(QStringLiteral("Desk"), relay.url()));
    EXPECT_EQ(service.currentStatus(), S::online);
    runTask(service.restart());
    runTask(service.stop());
    // The restart adds offline, connecting and online, so it stops fully before it connects again;
    // the last offline is from stop().
    EXPECT_EQ(seen, (QList<S>{S::connecting, S::online, S::offline, S::connecting, S::online, S::offline}));
    EXPECT_TRUE(logs.contains(QStringLiteral("[RelayBridge] relay websocket ready")));
    // One connection from the start and one from the restart.
    EXPECT_EQ(relay.connections(), 2);
}

} // namespace
