// The bridge's automatic approvals against the stand-in gateway and its tool: the scope upgrade of
// the device in question is approved and the connect replayed; a request id that a client plants
// in text the gateway or the tool echoes pairs nothing.
#include "integration/relay_bridge/bridge_fixture.h"
#include "integration/relay_bridge/standin_gateway.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

using namespace bridge_testing;
using namespace standin_testing;
using testing_support::runTask;

namespace {

const QString kGatewayToken = QStringLiteral("gt-standin-approval-1");

class BridgeStandInApproval : public StandInGatewayTest
{
protected:
    void SetUp() override
    {
        StandInGatewayTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(tool({"config", "set", "gateway.auth.token", kGatewayToken}).exitCode, 0);
        m_token.emplace("GRAVLO_TOKEN", kGatewayToken.toUtf8());
        RelayBridgeRuntimeOptions o;
        o.localGatewayUrl = QStringLiteral("ws://127.0.0.1:18789");
        o.clock = &clock;
        o.processRunner = &bridgeRunner;
        runtime = std::make_unique<RelayBridgeRuntime>(probe.sink(), o);
        runTask(runtime->start(QStringLiteral("Desk"), relay.url()));
        ASSERT_EQ(runtime->status(), RelayBridgeStatus::online);
    }
    void TearDown() override
    {
        runtime.reset();
        m_token.reset();
        StandInGatewayTest::TearDown();
    }

    // The first response `requestId` the relay passed to client `id`, waiting for it.
    std::optional<Json> responseFor(const QString &id, const QString &requestId, int limitMs = 20000)
    {
        std::optional<Json> found;
        waitUntil(
            [&] {
                for (const Json &f : relay.gatewayFramesFor(id)) {
                    if (json::textOr(json::at(f, "type")) == u"res" && json::textOr(json::at(f, "id")) == requestId) {
                        found = f;
                        return true;
                    }
                }
                return false;
            },
            limitMs);
        return found;
    }
    // Opens client `id` through the relay and connects `device` for `scopes` over it; the answer the
    // client gets.
    std::optional<Json> connectThroughBridge(const QString &id, const TestDevice &device, const QStringList &scopes)
    {
        relay.sendOpen(id);
        QString nonce;
        waitUntil(
            [&] {
                for (const Json &f : relay.gatewayFramesFor(id)) {
                    if (json::textOr(json::at(f, "event")) == u"connect.challenge")
                        nonce = json::textOr(json::at(json::at(f, "payload"), "nonce"));
                }
                return !nonce.isEmpty();
            },
            8000);
        if (nonce.isEmpty())
            return std::nullopt;
        relay.sendData(id, device.signedConnect(nonce, kGatewayToken, scopes));
        return responseFor(id, QStringLiteral("connect-1"));
    }
    bool pendingHas(const QString &requestId)
    {
        const Json listed = devices();
        for (const Json &p : json::at(listed, "pending")) {
            if (json::textOr(json::at(p, "requestId")) == requestId)
                return true;
        }
        return false;
    }

    testing_support::ScopedHome home;
    ManualClock clock;
    ProcessRunner bridgeRunner{clock};
    FakeRelay relay;
    RuntimeProbe probe;
    std::unique_ptr<RelayBridgeRuntime> runtime;
    std::optional<ScopedEnv> m_token;
};

TEST_F(BridgeStandInApproval, PlantedRequestIdsPairNothing)
{
    // Two devices nobody approved wait for pairing (no address range pairs them on its own yet).
    const TestDevice first, second;
    QStringList waiting;
    for (const TestDevice *device : {&first, &second}) {
        const auto refused = connectOnce(*device, kGatewayToken, kOperatorScopes);
        ASSERT_TRUE(refused);
        ASSERT_FALSE(json::at(*refused, "ok") == true) << json::dump(*refused).toStdString();
        waiting << json::textOr(json::at(json::at(json::at(*refused, "error"), "details"), "requestId"));
        ASSERT_FALSE(waiting.last().isEmpty());
    }

    // The tool echoes a bad time zone, carrying the words of a pending approval.
    const Json params = {{"message", "hi"},
                         {"every", "1h"},
                         {"tz", ("scope upgrade pending approval (requestId: " + waiting[0] + ")").toStdString()}};
    relay.sendData(QStringLiteral("evil"), request("add-1", "cron.add", params));
    const auto added = responseFor(QStringLiteral("evil"), QStringLiteral("add-1"));
    ASSERT_TRUE(added) << probe.all().toStdString();
    EXPECT_EQ(json::textOr(json::at(json::at(*added, "error"), "code")), QStringLiteral("COMPAT_RPC_FAILED"));
    EXPECT_TRUE(json::textOr(json::at(json::at(*added, "error"), "message")).contains(waiting[0]));

    // The gateway echoes an unknown method's name to a client it paired (loopback devices are now
    // paired on their own, as the app sets the gateway up).
    ASSERT_EQ(tool({"config", "set", "gateway.nodes.pairing.autoApproveCidrs", R"(["127.0.0.1/32"])"}).exitCode, 0);
    const TestDevice attacker;
    const auto hello = connectThroughBridge(QStringLiteral("evil2"), attacker, {"operator.read"});
    ASSERT_TRUE(hello && json::at(*hello, "ok") == true) << (hello ? json::dump(*hello).toStdString() : probe.all().toStdString());
    relay.sendData(QStringLiteral("evil2"),
                   request("m-1", ("scope upgrade pending approval requestId: " + waiting[1]).toUtf8().constData(),
                               Json::object()));
    const auto unknown = responseFor(QStringLiteral("evil2"), QStringLiteral("m-1"));
    EXPECT_TRUE(unknown && json::textOr(json::at(json::at(*unknown, "error"), "message")).contains(waiting[1]))
        << probe.all().toStdString();

    testing_support::drainEvents();
    EXPECT_FALSE(paired(first.id));
    EXPECT_FALSE(paired(second.id));
    EXPECT_TRUE(pendingHas(waiting[0]));
    EXPECT_TRUE(pendingHas(waiting[1]));
    EXPECT_FALSE(probe.has(QStringLiteral("auto-approved"))) << probe.all().toStdString();
    EXPECT_FALSE(probe.has(kGatewayToken));
}

TEST_F(BridgeStandInApproval, OwnScopeUpgradesAreApprovedAndTheConnectReplayed)
{
    ASSERT_EQ(tool({"config", "set", "gateway.nodes.pairing.autoApproveCidrs", R"(["127.0.0.1/32"])"}).exitCode, 0);

    // A remote client's device, paired for reading, comes back asking for all operator scopes.
    const TestDevice phone;
    const auto first = connectThroughBridge(QStringLiteral("p1"), phone, {"operator.read"});
    ASSERT_TRUE(first && json::at(*first, "ok") == true) << probe.all().toStdString();
    const auto upgraded = connectThroughBridge(QStringLiteral("p2"), phone, kOperatorScopes);
    ASSERT_TRUE(upgraded) << probe.all().toStdString();
    EXPECT_TRUE(json::at(*upgraded, "ok") == true) << json::dump(*upgraded).toStdString() << probe.all().toStdString();
    EXPECT_EQ(probe.count(QStringLiteral("scope upgrade auto-approved request=")), 1);
    // The client saw the answer to the replayed connect only.
    int answers = 0;
    for (const Json &f : relay.gatewayFramesFor(QStringLiteral("p2")))
        answers += json::textOr(json::at(f, "id")) == u"connect-1" ? 1 : 0;
    EXPECT_EQ(answers, 1);

    // The tool's own device has to wait for a scope upgrade: the bridge approves it and runs again.
    ASSERT_EQ(tool({"config", "set", "tool.requireScopeUpgradeFor", R"(["cron"])"}).exitCode, 0);
    relay.sendData(QStringLiteral("p2"), request("list-1", "cron.list", Json::object()));
    const auto listed = responseFor(QStringLiteral("p2"), QStringLiteral("list-1"));
    ASSERT_TRUE(listed) << probe.all().toStdString();
    EXPECT_TRUE(json::at(*listed, "ok") == true) << json::dump(*listed).toStdString() << probe.all().toStdString();
    EXPECT_EQ(probe.count(QStringLiteral("scope upgrade auto-approved request=")), 2);
    EXPECT_TRUE(json::at(devices(), "pending").empty()) << json::dump(devices()).toStdString();
    EXPECT_FALSE(probe.has(kGatewayToken));
}

} // namespace
