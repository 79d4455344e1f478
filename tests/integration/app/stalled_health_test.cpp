// A health endpoint that sends its head and then stops in the middle of the body: the fetch ends
// at its time limit on either path (plain on the injected clock, https on a worker), and the
// controller screen's status loop goes on with its next passes instead of waiting for good.
#include "app/health_fetch.h"
#include "app/mac_controller_screen.h"
#include "app/mac_gateway_controller.h"
#include "integration/app/mac_control_fixture.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "support/fake_http_server.h"
#include "support/fake_local_gateway_access.h"

using namespace mac_control_testing;
using testing_support::FakeHttpServer;
using testing_support::FakeResponse;
using testing_support::waitUntil;

namespace stalled_health_testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(StalledHealth, TheWorkerFetchEndsAtItsLimitWhenTheBodyStalls)
{
    FakeHttpServer server;
    server.on("GET", "/health", FakeResponse::stalledBody(200, R"({"ok":)"));
    // The worker's fetch; it serves any URL (the https one only needs a TLS peer to reach it).
    const HttpResult result = health_fetch::blockingGet(server.baseUrl() + "/health", milliseconds(300));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.body.isEmpty());
    EXPECT_TRUE(result.detail.contains("timed out after 300 ms")) << result.detail.toStdString();
    EXPECT_TRUE(waitUntil([&] { return server.openHeldConnections() == 0; })) << "the stalled request is aborted";
}

class StalledHealthLoop : public MacControlTest
{
protected:
    void startScreen(const QString &healthUrl)
    {
        MacControllerScreen::Parts parts;
        parts.service = &service(healthUrl);
        parts.gateway = &gateway;
        parts.clock = &clock;
        screen = std::make_unique<MacControllerScreen>(parts);
        screen->start();
    }
    void TearDown() override
    {
        screen.reset();
        MacControlTest::TearDown();
    }

    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    testing_support::FakeLocalGatewayAccess access;
    MacGatewayController gateway{identity, auth, access, prefs, clock,
                                 MacGatewayController::Options{QStringLiteral("ws://127.0.0.1:1")}};
    std::unique_ptr<MacControllerScreen> screen;
};

TEST_F(StalledHealthLoop, AStalledBodyEndsThePassAndTheNextPassesRun)
{
    // The first check stalls in its body; the later ones answer.
    FakeHttpServer server;
    int answered = 0;
    server.on("GET", "/health", [&](const testing_support::RecordedRequest &) {
        return answered++ == 0 ? FakeResponse::stalledBody(200, R"({"ok":)") : FakeResponse::json(200, Json{{"ok", true}});
    });
    startScreen(server.baseUrl() + "/health");
    ASSERT_TRUE(waitUntil([&] { return server.openHeldConnections() == 1 && screen->nativeChatPreloaded(); }));
    // The head reaches the client over loopback (through the network thread) in well under this.
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(screen->refreshing());

    // The health fetch's limit (5 s) ends the pass; the passes after it reach the gateway again.
    clock.advance(seconds(5));
    EXPECT_TRUE(waitUntil([&] { return !screen->refreshing(); }, 2000)) << "the status loop is stuck";
    EXPECT_TRUE(waitUntil([&] { return server.openHeldConnections() == 0; }));
    clock.advance(seconds(5));
    EXPECT_TRUE(waitUntil([&] { return server.requests().size() >= 2; }, 2000));
    // Past the start-up hold the answering gateway shows as online.
    clock.advance(seconds(5));
    EXPECT_TRUE(waitUntil([&] { return screen->status().gravloOnline && !screen->status().gravloChecking; }, 2000))
        << screen->status().gravloDetail.toStdString();

    // A pass still in flight ends against this server, not after it and the service are gone.
    screen->dispose();
    EXPECT_TRUE(waitUntil([&] { return !screen->refreshing(); }));
}

} // namespace stalled_health_testing
