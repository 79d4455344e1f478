// What the bridge does with the gateway tool: requests it answers itself (skills, scheduled tasks)
// and automatic approval of scope upgrades, against a scripted tool, an in-process relay and the
// fake gateway.
#include "core/secure_store.h"
#include "integration/relay_bridge/bridge_fixture.h"
#include "support/fake_gateway.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/scoped_home.h"
#include "unit/relay_bridge/fake_gravlo_tool.h"

#include <array>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace bridge_testing;
using testing_support::FakeGateway;
using testing_support::FakeGravloTool;
using testing_support::runTask;
using testing_support::ScopedHome;

namespace {

class BridgeToolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RelayBridgeCredentialStore::resetProcessCache();
        gateway.setChallengeNonces({});
        RelayBridgeRuntimeOptions o;
        o.localGatewayUrl = gateway.url();
        o.clock = &clock;
        o.processRunner = &runner;
        o.credentials = &credentials;
        runtime = std::make_unique<RelayBridgeRuntime>(probe.sink(), o);
        runTask(runtime->start(QStringLiteral("Desk"), relay.url()));
        ASSERT_EQ(runtime->status(), RelayBridgeStatus::online);
    }
    void TearDown() override
    {
        runtime.reset();
        RelayBridgeCredentialStore::resetProcessCache();
    }

    // The gateway frames answered to `client`, waiting for `count` of them.
    QList<Json> answers(const QString &client, int count)
    {
        EXPECT_TRUE(relay.waitForData(client, count, 10000)) << probe.all().toStdString();
        return relay.gatewayFramesFor(client);
    }
    void openClient(const QString &id)
    {
        relay.sendOpen(id);
        ASSERT_TRUE(probe.waitFor(QStringLiteral("local gateway ready for ") + RelayBridgeRuntime::shortId(id)));
    }
    void saveCredentials(const QString &gravloToken)
    {
        RelayBridgeCredentials c{QStringLiteral("http://relay"), QStringLiteral("ada"), QStringLiteral("session"),
                                 QStringLiteral("tunnel"),       QStringLiteral("bridge"), QStringLiteral("ws://relay/b"),
                                 gravloToken,                     QStringLiteral("Desk")};
        runTask(credentials.save(c));
    }

    ScopedHome home;
    FakeGravloTool tool;
    ScopedEnv token{"GRAVLO_TOKEN", QByteArray("tok-123")};
    ManualClock clock;
    ProcessRunner runner{clock};
    MemorySecureStore secure;
    RelayBridgeCredentialStore credentials{secure};
    FakeRelay relay;
    FakeGateway gateway;
    RuntimeProbe probe;
    std::unique_ptr<RelayBridgeRuntime> runtime;
};

// --- Requests the bridge answers itself ---

TEST_F(BridgeToolTest, ListsAreAnsweredByTheBridgeAndNeverReachTheGateway)
{
    tool.on("cron list --json --token tok-123", {{.out = R"([{"id":"j1"}])"}});
    tool.on("skills list --json", {{.out = R"({"skills":[]})"}});
    openClient(QStringLiteral("c1"));
    relay.sendData(QStringLiteral("c1"), request("r1", "cron.list"));
    relay.sendData(QStringLiteral("c1"), request("r2", "skills.list"));
    // A client the bridge has no local connection for is answered all the same.
    relay.sendData(QStringLiteral("gone"), request("r3", "scheduledTasks.list"));

    const auto frames = answers(QStringLiteral("c1"), 2);
    EXPECT_EQ(json::dump(frames[0]), QStringLiteral(R"({"type":"res","id":"r1","ok":true,"payload":{"result":[{"id":"j1"}]}})"));
    EXPECT_EQ(json::dump(frames[1]), QStringLiteral(R"({"type":"res","id":"r2","ok":true,"payload":{"skills":[]}})"));
    EXPECT_EQ(json::dump(answers(QStringLiteral("gone"), 1)[0]),
              QStringLiteral(R"({"type":"res","id":"r3","ok":true,"payload":{"result":[{"id":"j1"}]}})"));
    EXPECT_TRUE(gateway.requests().isEmpty());
    EXPECT_EQ(tool.callLines(), (QStringList{"cron list --json --token tok-123", "skills list --json",
                                            "cron list --json --token tok-123"}));

    // A request without an id is not the bridge's: it goes to the gateway unchanged.
    relay.sendData(QStringLiteral("c1"), QStringLiteral(R"({"type":"req","method":"cron.list"})"));
    ASSERT_TRUE(waitUntil([&] { return gateway.requests().size() == 1; }));
    EXPECT_EQ(gateway.requests().first().method, QStringLiteral("cron.list"));
}

TEST_F(BridgeToolTest, ArgumentsStayArgumentsEvenWhenTheyLookLikeOptions)
{
    tool.on("*", {{.out = "{}"}});
    Json create = request("a", "scheduledTasks.create");
    Json add = request("b", "cron.add",
                       json::parse(QByteArray(R"({"name":"--token evil","message":"$(rm -rf ~); `id`","cron":"0 9 * * *","noDeliver":false})")));
    Json remove = request("c", "cron.rm", json::parse(QByteArray(R"({"jobId":"--all"})")));
    Json run = request("d", "cron.run", json::parse(QByteArray(R"({"id":"-x"})")));
    Json numeric = request("e", "cron.rm", json::parse(QByteArray(R"({"jobId":42})")));
    for (const Json &frame : {create, add, remove, run, numeric})
        relay.sendData(QStringLiteral("c"), frame);
    answers(QStringLiteral("c"), 5);
    const QList<QStringList> calls = tool.calls();
    ASSERT_EQ(calls.size(), 5);
    EXPECT_EQ(calls[0], (QStringList{"cron", "add", "--json", "--no-deliver", "--token", "tok-123"}));
    EXPECT_EQ(calls[1], (QStringList{"cron", "add", "--json", "--name=--token evil", "--message", "$(rm -rf ~); `id`",
                                     "--cron", "0 9 * * *", "--token", "tok-123"}));
    EXPECT_EQ(calls[2], (QStringList{"cron", "rm", "--json", "--token", "tok-123", "--", "--all"}));
    EXPECT_EQ(calls[3], (QStringList{"cron", "run", "--token", "tok-123", "--", "-x"}));
    EXPECT_EQ(calls[4], (QStringList{"cron", "rm", "42", "--json", "--token", "tok-123"}));
}

TEST_F(BridgeToolTest, InvalidAndFailedRequestsAreAnsweredWithoutTheToken)
{
    tool.on("cron enable j1 --token tok-123", {{.out = "bad token tok-123\n", .err = "boom", .code = 3}});
    relay.sendData(QStringLiteral("c"), request("1", "cron.enable", json::parse(QByteArray(R"({"id":"  "})"))));
    relay.sendData(QStringLiteral("c"), request("2", "cron.enable", json::parse(QByteArray(R"({"id":"j1"})"))));
    const auto frames = answers(QStringLiteral("c"), 2);
    EXPECT_EQ(json::dump(frames[0]),
              QStringLiteral(R"({"type":"res","id":"1","ok":false,"error":{"code":"INVALID_REQUEST","message":"cron.enable requires id"}})"));
    EXPECT_EQ(json::textOr(frames[1]["error"]["code"]), QStringLiteral("COMPAT_RPC_FAILED"));
    EXPECT_EQ(json::textOr(frames[1]["error"]["message"]),
              QStringLiteral("Bad state: gravlo cron enable j1 --token *** failed: bad token ***\nboom"));
    EXPECT_TRUE(probe.has(QStringLiteral("cron.enable compat RPC failed: Bad state: gravlo cron enable j1 --token ***")));
    EXPECT_FALSE(probe.has(QStringLiteral("tok-123")));
    EXPECT_EQ(tool.callLines().size(), 1);
}

TEST_F(BridgeToolTest, ToolRunsAreLimitedToThirtySecondsOnTheClock)
{
    tool.on("cron run j --token tok-123", {{.out = "late", .gate = "never"}});
    relay.sendData(QStringLiteral("c"), request("1", "cron.run", json::parse(QByteArray(R"({"id":"j"})"))));
    ASSERT_TRUE(waitUntil([&] { return tool.callLines().size() == 1; }));
    clock.advance(29999ms);
    testing_support::drainEvents();
    EXPECT_TRUE(relay.dataFor(QStringLiteral("c")).isEmpty());
    clock.advance(1ms);
    const auto frames = answers(QStringLiteral("c"), 1);
    EXPECT_EQ(json::textOr(frames[0]["error"]["code"]), QStringLiteral("COMPAT_RPC_FAILED"));
    EXPECT_TRUE(json::textOr(frames[0]["error"]["message"]).contains(QStringLiteral("timed out"))) << json::dump(frames[0]).toStdString();
    tool.release(QStringLiteral("never"));
}

// `devices list --json` of a gateway whose tool connects as device "tool-dev", with `pending` entries
// of the form {requestId, deviceId, reason}.
QString deviceListing(std::initializer_list<std::array<const char *, 3>> pending)
{
    Json list = Json::object();
    list["pending"] = Json::array();
    for (const auto &[requestId, deviceId, reason] : pending)
        list["pending"].push_back(Json{{"requestId", requestId}, {"deviceId", deviceId}, {"reason", reason}});
    list["paired"] = Json::array();
    list["self"] = Json{{"deviceId", "tool-dev"}};
    return json::dump(list);
}

TEST_F(BridgeToolTest, TheToolsOwnScopeUpgradeIsApprovedAndTheCommandRunAgain)
{
    // The id in the tool's text is not the one approved: the gateway's list says which is the tool's.
    tool.on("cron list --json --token tok-123",
            {{.err = "Error: scope upgrade pending approval (requestId: text-id)\n", .code = 1}, {.out = R"({"jobs":[]})"}});
    tool.on("devices list --json",
            {{.out = deviceListing({{"other-req", "phone-dev", "scope-upgrade"}, {"tool-req", "tool-dev", "scope-upgrade"}})}});
    tool.on("devices approve --json tool-req --token tok-123", {{.out = "{}"}});
    relay.sendData(QStringLiteral("c"), request("1", "cron.list"));
    const auto frames = answers(QStringLiteral("c"), 1);
    EXPECT_EQ(json::dump(frames[0]), QStringLiteral(R"({"type":"res","id":"1","ok":true,"payload":{"jobs":[]}})"));
    EXPECT_EQ(tool.callLines(), (QStringList{"cron list --json --token tok-123", "devices list --json",
                                            "devices approve --json tool-req --token tok-123", "cron list --json --token tok-123"}));
}

// A client can make the tool print any text (a time zone it refuses, a name): the approval words
// with a request id in them approve nothing that is not the tool's own scope upgrade.
TEST_F(BridgeToolTest, ApprovalTextPlantedInToolOutputApprovesNothing)
{
    tool.on("cron add *", {{.err = "tz: unknown time zone \"scope upgrade pending approval (requestId: victim-req)\"\n", .code = 1}});
    tool.on("devices list --json",
            {{.out = deviceListing({{"victim-req", "fresh-dev", "not-paired"}, {"other-req", "phone-dev", "scope-upgrade"}})},
             {.out = R"({"pending":[{"requestId":"victim-req","deviceId":"tool-dev","reason":"scope-upgrade"}]})"}});
    tool.on("devices approve *", {{.out = "{}"}});
    const Json params = {{"message", "hi"}, {"every", "1h"}, {"tz", "scope upgrade pending approval (requestId: victim-req)"}};
    relay.sendData(QStringLiteral("c"), request("1", "cron.add", params));
    // A listing that does not name the tool's own device gives nothing to approve either.
    relay.sendData(QStringLiteral("c"), request("2", "cron.add", params));
    const auto frames = answers(QStringLiteral("c"), 2);
    for (const Json &frame : frames)
        EXPECT_EQ(json::textOr(frame["error"]["code"]), QStringLiteral("COMPAT_RPC_FAILED")) << json::dump(frame).toStdString();
    EXPECT_EQ(tool.count("devices list --json"), 2);
    EXPECT_EQ(tool.count("devices approve --json victim-req --token tok-123"), 0);
    EXPECT_EQ(tool.callLines().size(), 4) << tool.callLines().join(u'\n').toStdString();
    EXPECT_EQ(probe.count(QStringLiteral("scope upgrade auto-approve skipped: no pending scope upgrade of the tool's own device")), 2);
}

TEST_F(BridgeToolTest, ToolRunsTakeTurns)
{
    tool.on("cron run first --token tok-123", {{.out = "1", .gate = "go"}});
    tool.on("cron run second --token tok-123", {{.out = "2"}});
    relay.sendData(QStringLiteral("c"), request("1", "cron.run", json::parse(QByteArray(R"({"id":"first"})"))));
    relay.sendData(QStringLiteral("c"), request("2", "cron.run", json::parse(QByteArray(R"({"id":"second"})"))));
    ASSERT_TRUE(waitUntil([&] { return tool.callLines().size() == 1; }));
    // The second run waits for the first however long it takes.
    EXPECT_FALSE(waitUntil([&] { return tool.callLines().size() > 1; }, 300));
    tool.release(QStringLiteral("go"));
    const auto frames = answers(QStringLiteral("c"), 2);
    EXPECT_EQ(json::textOr(frames[0]["id"]), QStringLiteral("1"));
    EXPECT_EQ(json::textOr(frames[1]["id"]), QStringLiteral("2"));
    EXPECT_EQ(json::dump(frames[1]["payload"]), QStringLiteral(R"({"result":2})"));
}

// --- Scope-upgrade approval ---

// The gateway refuses connects with a scope upgrade whose request id is `requestId` on the calls
// listed in `refuse` (1-based) and accepts the others.
void scriptConnects(FakeGateway &gateway, int &calls, QList<int> refuse, const char *requestId)
{
    gateway.on(QStringLiteral("connect"), [&gateway, &calls, refuse, requestId](const FakeGateway::Request &r) {
        ++calls;
        if (refuse.contains(calls))
            gateway.replyError(r.id, QStringLiteral("NOT_PAIRED"), QStringLiteral("scope upgrade pending approval"),
                               Json{{"reason", "scope-upgrade"}, {"requestId", requestId}});
        else
            gateway.reply(r.id, Json{{"protocol", 3}, {"call", calls}});
    });
}

// A connect request of the device `deviceId`.
Json connectRequest(const char *id, const char *deviceId)
{
    return request(id, "connect", Json{{"role", "operator"}, {"device", {{"id", deviceId}}}});
}

TEST_F(BridgeToolTest, ScopeUpgradeIsApprovedAndTheConnectReplayedOnce)
{
    int calls = 0;
    scriptConnects(gateway, calls, {1, 3}, "req-0001-scope");
    tool.on("devices list --json", {{.out = deviceListing({{"req-0001-scope", "phone-dev", "scope-upgrade"}})}});
    tool.on("devices approve --json req-0001-scope --token tok-123", {{.out = "{}"}});
    openClient(QStringLiteral("phone"));
    const Json connect = connectRequest("connect-1", "phone-dev");
    relay.sendData(QStringLiteral("phone"), connect);

    // The refusal is held back; after the approval the same connect goes again and its answer is
    // what the client sees.
    const auto frames = answers(QStringLiteral("phone"), 1);
    EXPECT_EQ(json::dump(frames[0]), QStringLiteral(R"({"type":"res","id":"connect-1","ok":true,"payload":{"protocol":3,"call":2}})"));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(gateway.requests()[1].frame, connect);
    EXPECT_TRUE(probe.has(QStringLiteral("scope upgrade auto-approved request=req-0001")));
    EXPECT_EQ(tool.callLines(), (QStringList{"devices list --json", "devices approve --json req-0001-scope --token tok-123"}));

    // The same request id again is handled once only: this refusal reaches the client.
    relay.sendData(QStringLiteral("phone"), connect);
    const auto more = answers(QStringLiteral("phone"), 2);
    EXPECT_EQ(json::at(more[1], "ok"), false);
    EXPECT_EQ(json::textOr(more[1]["error"]["details"]["requestId"]), QStringLiteral("req-0001-scope"));
    EXPECT_EQ(tool.count("devices approve --json req-0001-scope --token tok-123"), 1);
}

// Gateway errors echo what a client sent (an unknown method's name). Only a pairing refusal of the
// client's own connect starts an approval, and only the scope upgrade the gateway lists for the
// client's own device is approved.
TEST_F(BridgeToolTest, PlantedRequestIdsInGatewayErrorsApproveNothing)
{
    const char *victim = "0f6e2c1a-5b7d-4c3e-9a8b-1d2e3f4a5b6c";
    tool.on("devices list --json",
            {{.out = deviceListing({{victim, "fresh-dev", "not-paired"}, {"other-req", "other-dev", "scope-upgrade"},
                                    {"own-fresh", "dev-a", "not-paired"}})}});
    tool.on("devices approve *", {{.out = "{}"}});
    int calls = 0;
    gateway.on(QStringLiteral("connect"), [&](const FakeGateway::Request &r) {
        if (++calls == 1)
            gateway.reply(r.id, Json{{"protocol", 3}});
        else
            gateway.replyError(r.id, QStringLiteral("NOT_PAIRED"), QStringLiteral("pairing required"),
                               Json{{"reason", "not-paired"}, {"requestId", victim}});
    });
    openClient(QStringLiteral("a"));
    relay.sendData(QStringLiteral("a"), connectRequest("c1", "dev-a"));
    const QString method = QStringLiteral("scope upgrade pending approval requestId: ") + QString::fromLatin1(victim);
    relay.sendData(QStringLiteral("a"), request("m1", method.toUtf8().constData()));
    // Even under the connect's own request id.
    relay.sendData(QStringLiteral("a"), request("c1", method.toUtf8().constData()));
    const auto echoed = answers(QStringLiteral("a"), 3);
    EXPECT_TRUE(json::textOr(echoed[1]["error"]["message"]).contains(QString::fromLatin1(victim))) << json::dump(echoed[1]).toStdString();
    EXPECT_EQ(json::textOr(echoed[2]["error"]["code"]), QStringLiteral("UNKNOWN_METHOD"));
    EXPECT_TRUE(tool.callLines().isEmpty());

    // A real pairing refusal of the client's connect: the gateway lists no scope upgrade of its
    // device, so the refusal goes on and nothing is approved.
    relay.sendData(QStringLiteral("a"), connectRequest("c2", "dev-a"));
    const auto refused = answers(QStringLiteral("a"), 4);
    EXPECT_EQ(json::textOr(refused[3]["id"]), QStringLiteral("c2"));
    EXPECT_EQ(json::textOr(refused[3]["error"]["code"]), QStringLiteral("NOT_PAIRED"));
    EXPECT_EQ(tool.callLines(), QStringList{"devices list --json"});
    EXPECT_TRUE(probe.has(QStringLiteral("scope upgrade auto-approve skipped: no pending scope upgrade of the client's device")));
}

TEST_F(BridgeToolTest, RefusalsPassOnWhenNothingCanBeApproved)
{
    int calls = 0;
    scriptConnects(gateway, calls, {1, 2, 3}, "req-x");

    // A client that never sent a connect through the bridge: its refusal is forwarded as it is.
    openClient(QStringLiteral("a"));
    gateway.replyError(QStringLiteral("n1"), QStringLiteral("NOT_PAIRED"), QStringLiteral("scope upgrade"),
                       Json{{"requestId", "req-y"}});
    EXPECT_EQ(json::textOr(answers(QStringLiteral("a"), 1)[0]["id"]), QStringLiteral("n1"));

    // The approval fails: logged without the token, the refusal forwarded.
    tool.on("devices list --json",
            {{.out = deviceListing({{"req-x", "dev-a", "scope-upgrade"}})}, {.err = "gateway offline", .code = 1}});
    tool.on("devices approve --json req-x --token tok-123", {{.out = "denied for tok-123", .err = "!", .code = 1}});
    relay.sendData(QStringLiteral("a"), connectRequest("c1", "dev-a"));
    const auto frames = answers(QStringLiteral("a"), 2);
    EXPECT_EQ(json::textOr(frames[1]["id"]), QStringLiteral("c1"));
    EXPECT_EQ(json::at(frames[1], "ok"), false);
    EXPECT_TRUE(probe.has(QStringLiteral("scope upgrade auto-approve failed: Bad state: gravlo devices approve failed: denied for ***!")))
        << probe.all().toStdString();
    EXPECT_FALSE(probe.has(QStringLiteral("tok-123")));

    // The gateway's list cannot be read: the refusal is forwarded too.
    relay.sendData(QStringLiteral("a"), connectRequest("c2", "dev-a"));
    EXPECT_EQ(json::textOr(answers(QStringLiteral("a"), 3)[2]["id"]), QStringLiteral("c2"));
    EXPECT_TRUE(probe.has(QStringLiteral("scope upgrade auto-approve failed: Bad state: gravlo devices list --json failed: gateway offline")))
        << probe.all().toStdString();
}

TEST_F(BridgeToolTest, WithoutAUsableGatewayTokenTheRefusalIsForwarded)
{
    ScopedEnv noEnvToken("GRAVLO_TOKEN", std::nullopt);
    saveCredentials(QStringLiteral("__GRAVLO_REDACTED__"));
    int calls = 0;
    scriptConnects(gateway, calls, {1, 2}, "req-a");
    tool.on("devices list --json", {{.out = deviceListing({{"req-b", "dev-a", "scope-upgrade"}})}});
    openClient(QStringLiteral("a"));
    relay.sendData(QStringLiteral("a"), connectRequest("c1", "dev-a"));
    EXPECT_EQ(json::at(answers(QStringLiteral("a"), 1)[0], "ok"), false);
    EXPECT_TRUE(probe.has(QStringLiteral("scope upgrade auto-approve skipped: missing gateway token")));
    EXPECT_TRUE(tool.callLines().isEmpty());

    // The saved credentials' token is used when it is a real one.
    saveCredentials(QStringLiteral("saved-tok"));
    tool.on("devices approve --json req-b --token saved-tok", {{.out = "{}"}});
    scriptConnects(gateway, calls, {2}, "req-b");
    relay.sendData(QStringLiteral("a"), connectRequest("c2", "dev-a"));
    const auto frames = answers(QStringLiteral("a"), 2);
    EXPECT_EQ(json::at(frames[1], "ok"), true);
    EXPECT_EQ(tool.callLines(), (QStringList{"devices list --json", "devices approve --json req-b --token saved-tok"}));
}

TEST_F(BridgeToolTest, AClientGoneBeforeTheApprovalEndsGetsTheRefusal)
{
    int calls = 0;
    scriptConnects(gateway, calls, {1}, "req-gone");
    tool.on("devices list --json", {{.out = deviceListing({{"req-gone", "dev-a", "scope-upgrade"}})}});
    tool.on("devices approve --json req-gone --token tok-123", {{.out = "{}", .gate = "approve"}});
    openClient(QStringLiteral("a"));
    relay.sendData(QStringLiteral("a"), connectRequest("c1", "dev-a"));
    ASSERT_TRUE(waitUntil([&] { return tool.callLines().size() == 2; }));
    // The local gateway ends the connection while the approval runs.
    gateway.closeClient(1000);
    ASSERT_TRUE(waitUntil([&] { return relay.closesFor(QStringLiteral("a")) == 1; }));
    tool.release(QStringLiteral("approve"));
    const auto frames = answers(QStringLiteral("a"), 1);
    EXPECT_EQ(json::at(frames[0], "ok"), false);
    EXPECT_EQ(calls, 1);
}

} // namespace
