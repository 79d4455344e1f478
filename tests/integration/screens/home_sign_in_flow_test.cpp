// The home page through a first sign-in, against the stand-in relay and gateway: the controller
// screen over the real service control (with its in-app bridge, since no service manager is here)
// and the real chat controller, the sign-in dialog creating an account by e-mail, the setup track
// walking to "ready" on the status loop's 5-second rhythm (manual clock), and "Open Web chat"
// handing the relay's one-time link to the opener.
#include "app/local_gateway_access.h"
#include "app/mac_controller_screen.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "integration/app/mac_control_fixture.h"
#include "integration/relay/relay_process.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "relay_bridge/gravlo_local_admin.h"
#include "screens/home/home_page_model.h"
#include "screens/home/sign_in_dialog_model.h"
#include "support/recording_opener.h"

#include <QSignalSpy>

using namespace mac_control_testing;
using namespace std::chrono_literals;
using testing_support::drainEvents;
using testing_support::waitUntil;

namespace home_flow {

constexpr int kStandInLimitMs = 60000;

class HomeThroughSignIn : public MacControlTest
{
protected:
    void SetUp() override
    {
        MacControlTest::SetUp();
        ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
        // The persistent bridge cannot be installed here: the in-app bridge takes over.
        scripts.setExitCode(QStringLiteral("install_bridge.sh"), 3);
        clock.setNow(QDateTime::currentDateTimeUtc());

        MacControlServiceOptions o = serviceOptions(gateway.healthUrl(), &links);
        o.embeddedBridge = nullptr; // the service's own, over the real bridge runtime
        o.localGatewayUrl = gateway.wsUrl();
        o.hostName = [] { return QStringLiteral("studio-host"); };
        m_service = std::make_unique<MacControlService>(std::move(o));

        chat = std::make_unique<MacGatewayController>(identity, auth, access, prefs, clock,
                                                      MacGatewayController::Options{gateway.wsUrl()});
        MacControllerScreen::Parts parts;
        parts.service = m_service.get();
        parts.gateway = chat.get();
        parts.i18n = &i18n;
        parts.clock = &clock;
        screen = std::make_unique<MacControllerScreen>(parts);
        home = std::make_unique<HomePageModel>(screen.get(), chat.get(), nullptr, &i18n);

        SignInDialogModel::Parts signIn;
        signIn.controller = screen.get();
        signIn.backend = std::make_shared<ServiceSignInBackend>(*m_service, clock);
        signIn.opener = &links;
        signIn.clock = &clock;
        signIn.i18n = &i18n;
        signIn.defaultRelayBaseUrl = relay.url();
        dialog = std::make_unique<SignInDialogModel>(signIn);
    }
    void TearDown() override
    {
        dialog.reset();
        home.reset();
        if (screen)
            screen->dispose();
        screen.reset();
        if (chat)
            chat->dispose();
        chat.reset();
        m_service.reset();
        MacControlTest::TearDown();
    }

    // One turn of the status loop: five seconds on the clock, then the pass it starts.
    void tick()
    {
        clock.advance(5s);
        drainEvents();
        waitUntil([&] { return !screen->refreshing(); }, 10000);
    }
    QStringList stepStates() const
    {
        QStringList states;
        for (const QVariantMap &row : home->steps()->rows())
            states << row.value(QStringLiteral("state")).toString();
        return states;
    }

    relay_testing::RelayProcess relay;
    StandInGateway gateway;
    testing_support::RecordingOpener links;
    MacI18n i18n{prefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    GravloLocalAdmin admin{runner, clock};
    RelayBridgeCredentialStore credentials{secure};
    ToolLocalGatewayAccess access{admin, credentials};
    std::unique_ptr<MacGatewayController> chat;
    std::unique_ptr<MacControllerScreen> screen;
    std::unique_ptr<HomePageModel> home;
    std::unique_ptr<SignInDialogModel> dialog;
};

TEST_F(HomeThroughSignIn, CreatingAnAccountWalksTheSetupTrackToReadyAndOpensWebChat)
{
    ASSERT_EQ(gateway.tool({"daemon", "start"}).exitCode, 0);
    screen->start();
    ASSERT_TRUE(waitUntil([&] { return screen->nativeChatPreloaded() && !screen->refreshing(); }, kStandInLimitMs));
    // Past the start-up hold: the page shows what is, a signed-out machine with its local AI up.
    for (int i = 0; i < 4; ++i)
        tick();
    EXPECT_EQ(home->situation(), "signedOut");
    EXPECT_EQ(home->primaryAction(), "connect");
    // Remote access could start too, but one step is in progress at a time: it waits for the account.
    EXPECT_EQ(stepStates(), (QStringList{"current", "done", "waiting", "done"}));
    EXPECT_FALSE(home->openWebEnabled());

    // The primary button asks the shell for the sign-in dialog; the user creates an account.
    QSignalSpy asked(screen.get(), &MacControllerScreen::signInRequested);
    home->createAccount();
    ASSERT_EQ(asked.count(), 1);
    EXPECT_TRUE(asked.at(0).at(0).toBool());
    dialog->open(true);
    dialog->setEmail("lin@example.test");
    dialog->setPassword("correct horse 42");
    testing_support::runTask(dialog->submitAsync(), kStandInLimitMs);
    ASSERT_TRUE(dialog->error().isEmpty()) << dialog->error().toStdString();
    EXPECT_FALSE(dialog->shown());

    // The status loop brings the track to its end within a few turns: account, local AI, remote
    // access through the in-app bridge, and the chat session on the gateway's new token.
    QList<QStringList> seen{stepStates()};
    for (int i = 0; i < 8 && home->situation() != "allReady"; ++i) {
        tick();
        if (seen.last() != stepStates())
            seen << stepStates();
    }
    ASSERT_EQ(home->situation(), "allReady") << "steps seen: " << seen.size() << " last " << stepStates().join(',').toStdString()
                                             << "\n" << logs.all().toStdString();
    EXPECT_EQ(stepStates(), (QStringList{"done", "done", "done", "done"}));
    EXPECT_EQ(home->doneSteps(), 4);
    EXPECT_EQ(screen->status().username, "lin@example.test");
    EXPECT_TRUE(screen->status().bridgeOnline);
    EXPECT_TRUE(logs.contains("embedded fallback is running"));

    // "Open Web chat" hands the relay's one-time link to the opener.
    ASSERT_TRUE(home->openWebEnabled());
    home->openWeb();
    ASSERT_TRUE(waitUntil([&] { return !links.opened.isEmpty(); }, kStandInLimitMs));
    EXPECT_TRUE(links.opened.first().startsWith(relay.url() + "/handoff/")) << links.opened.first().toStdString();
    // The command ends (nothing of it left in flight).
    EXPECT_TRUE(waitUntil([&] { return !screen->busy() && !screen->refreshing(); }, kStandInLimitMs));
}

} // namespace home_flow
