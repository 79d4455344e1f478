// The controller screen over a scripted service control and a manual clock: the status loop's
// rhythm and skip rules, redraws only on change, one recovery attempt per 30 seconds, the command
// runner, navigation with the titlebar channel, the tray entries and dispose.
#include "app/mac_controller_screen.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "app/mac_titlebar_channel.h"
#include "core/async.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "workspace/workspace_service.h"
#include "support/fake_local_gateway_access.h"
#include "support/quiet_workspace_front.h"
#include "support/run_task.h"
#include "support/scripted_hub.h"
#include "support/scoped_home.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// Runs a MacControllerScreen over a ScriptedHub that records what it is asked and a ManualClock
// that moves only when a test advances it. The tests call start() first, which settles the
// start-up passes, then change the hub's script, advance the clock or call the screen, and drain
// the event queue before reading hub.checks, hub.commands, the logs or signal spies. Because time
// is scripted, pass counts are exact. The closing test builds its own objects, since it needs a
// workspace service that the fixture leaves out.
class ControllerScreen : public ::testing::Test
{
protected:
    ControllerScreen()
    {
        MacControllerScreen::Parts parts;
        parts.service = &hub;
        parts.gateway = &gateway;
        parts.titlebar = &titlebar;
        parts.clock = &clock;
        // Wall time hangs on the same manual clock: 10:00:00 plus the milliseconds since the
        // fixture was built. Log stamps therefore read [10:00:00] in the tests that never advance
        // the clock, and would read [10:00:05] after a 5 s advance.
        parts.localTime = [this] { return QDateTime(QDate(2026, 12, 15), QTime(10, 0, 0)).addMSecs(clock.nowMs() - startMs); };
        screen = std::make_unique<MacControllerScreen>(parts);
    }
    // The screen was handed plain pointers to the hub, gateway, titlebar and clock, so it has to
    // go while those members still exist.
    ~ControllerScreen() override { screen.reset(); }

    // Starts the screen and lets the chat preload (which fails: nothing listens) finish.
    void start()
    {
        screen->start();
        // Waits for the preload and for a running status pass, so that neither adds a check to a
        // later count. A failed ASSERT here leaves only start(); the test body would carry on.
        ASSERT_TRUE(waitUntil([&] { return screen->nativeChatPreloaded() && !screen->refreshing(); }));
        drainEvents();
    }
    // Returns how many checks ran during this advance, as a difference, so earlier entries in
    // hub.checks do no harm. Without the drain, passes still queued would be missed here and
    // counted in the next call.
    int checksAfter(Millis by)
    {
        const int before = hub.checks.size();
        clock.advance(by);
        drainEvents();
        return hub.checks.size() - before;
    }

    ScopedHome home;
    ManualClock clock;
    // Read from the clock during member initialisation, so it must stay declared after it.
    qint64 startMs = clock.nowMs();
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    FakeLocalGatewayAccess access;
    // Built from the five stores and fakes above, so it must stay declared below them.
    MacGatewayController gateway{identity, auth, access, prefs, clock, MacGatewayController::Options{QStringLiteral("ws://127.0.0.1:1")}};
    ScriptedHub hub;
    MacTitlebarChannel titlebar;
    std::unique_ptr<MacControllerScreen> screen;
};

TEST_F(ControllerScreen, StatusLoopRhythmAndTheChatPageRule)
{
    start();
    // The first pass, the preload's forced pass; the gateway is down and start-up is over.
    EXPECT_GE(hub.checks.size(), 2);
    EXPECT_FALSE(screen->status().initializing);
    EXPECT_TRUE(screen->status().gravloChecking) << "within 12 s of start-up the line is held";
    EXPECT_EQ(screen->status().gravloDetail, GravloStatusHold::kStartingUp);

    // Start-up passes at 2, 5 and 10 s are forced; the 5-second timer's are not.
    hub.checks.clear();
    // From here the clock stands at 2, 5, 10 and 15 s after start. The forced passes fall at 2, 5
    // and 10 and the timer's at 5, 10 and 15, which gives the counts 1, 2, 2 and 1.
    clock.advance(2s);
    drainEvents();
    ASSERT_EQ(hub.checks.size(), 1);
    // The first value of the pair is the forced flag: true for a start-up pass, false for the
    // timer's pass at 15 s below.
    EXPECT_EQ(hub.checks[0], std::make_pair(true, true));
    EXPECT_EQ(checksAfter(3s), 2) << "the timer at 5 s and the start-up pass at 5 s";
    EXPECT_EQ(checksAfter(5s), 2) << "the timer at 10 s and the last start-up pass";
    EXPECT_EQ(checksAfter(5s), 1);
    EXPECT_EQ(hub.checks.last(), std::make_pair(false, true));
    EXPECT_FALSE(screen->status().gravloChecking) << "past 12 s the real state shows";

    // On the chat page the timer checks nothing at all; Home forces a full check at once.
    screen->navigateToSection(MacSection::chat);
    // 20 s would hold four timer passes on any page that lets them run.
    EXPECT_EQ(checksAfter(20s), 0);
    const int before = hub.checks.size();
    screen->navigateToSection(MacSection::home);
    drainEvents();
    ASSERT_EQ(hub.checks.size(), before + 1);
    EXPECT_EQ(hub.checks.last(), std::make_pair(true, true));
}

TEST_F(ControllerScreen, RedrawsOnlyWhenTheStatusChanges)
{
    start();
    clock.advance(16s); // past the start-up hold, which the pass at 15 s ends
    drainEvents();
    const int redraws = screen->statusRedraws();
    // The clock goes from 16 to 31 s, so the timer fires at 20, 25 and 30 s.
    EXPECT_EQ(checksAfter(15s), 3);
    EXPECT_EQ(screen->statusRedraws(), redraws) << "equal signatures, no redraw";

    QSignalSpy changed(screen.get(), &MacControllerScreen::statusChanged);
    // Changes what the hub reports from the next check on; the screen learns of it only with the
    // timer pass at 35 s.
    hub.next.relayOnline = true;
    checksAfter(5s);
    EXPECT_EQ(screen->statusRedraws(), redraws + 1);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(screen->status().relayOnline);
}

TEST_F(ControllerScreen, OneRecoveryAttemptPerThirtySeconds)
{
    // A bridge that is configured but offline is what calls for recovery. It is scripted before
    // start() because the very first passes already make the attempt.
    hub.next.bridgeConfigured = true;
    hub.next.bridgeOnline = false;
    start();
    EXPECT_EQ(hub.ensureBridgeCalls, 1) << "several passes at start-up, one attempt";
    clock.advance(25s);
    drainEvents();
    EXPECT_EQ(hub.ensureBridgeCalls, 1);
    // This takes the clock from 25 to 35 s, with passes at 30 and 35 s. The 30 seconds since the
    // first attempt are over, yet the two passes together add just one more.
    clock.advance(10s);
    drainEvents();
    EXPECT_EQ(hub.ensureBridgeCalls, 2);
    EXPECT_EQ(screen->hubState(), HubState::needsAttention);
}

TEST_F(ControllerScreen, AFailedCheckLeavesTheStatusAndTheNextPassRuns)
{
    start();
    clock.advance(16s);
    drainEvents();
    // The signature stands for the whole status here: if it is equal after the failed check, the
    // failure overwrote nothing that is shown.
    const QString signature = screen->status().signature();
    hub.checkFailure = QStringLiteral("keyring locked");
    EXPECT_EQ(checksAfter(5s), 1);
    // The failed pass must also end, leaving refreshing() false, and the timer pass at 25 s then
    // picks up the new relay state.
    EXPECT_FALSE(screen->refreshing());
    EXPECT_EQ(screen->status().signature(), signature);

    hub.checkFailure.reset();
    hub.next.relayOnline = true;
    EXPECT_EQ(checksAfter(5s), 1) << "the next pass runs";
    EXPECT_TRUE(screen->status().relayOnline);
}

TEST_F(ControllerScreen, CommandsRunOneAtATimeIntoTheLog)
{
    start();
    // The gate keeps the first command unfinished until complete() is called, which holds the
    // screen busy while the next two calls arrive.
    hub.gate = std::make_shared<Completer<bool>>();
    QSignalSpy busy(screen.get(), &MacControllerScreen::busyChanged);
    screen->startLocalAi();
    screen->startLocalAi();
    screen->openWeb();
    EXPECT_TRUE(screen->busy());
    EXPECT_EQ(hub.commands, QStringList{QStringLiteral("start")}) << "a second command while busy is dropped";
    hub.gate->complete(true);
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
    // One signal for turning busy and one for turning idle; the two dropped commands emit none.
    EXPECT_EQ(busy.count(), 2);
    // The log is newest first: the command's title was written first, then its result, then its
    // output. That is why logs().first() below is the latest line.
    EXPECT_EQ(screen->logs(), (QStringList{QStringLiteral("[10:00:00] done"), QStringLiteral("[10:00:00] OK"),
                                           QStringLiteral("[10:00:00] > Start local AI service")}));

    hub.gate.reset();
    // Code 3 with no output: nothing is logged after the result line, so FAILED (3) is at index 0
    // and the title at index 1.
    hub.result = CommandResult{3, QString()};
    screen->handleTrayItem(QStringLiteral("stop-gravlo"));
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(screen->logs().first(), QStringLiteral("[10:00:00] FAILED (3)"));
    EXPECT_EQ(screen->logs()[1], QStringLiteral("[10:00:00] > Stop Gravlo"));

    // Now the service call itself fails instead of returning a code, and the log shows ERROR with
    // the message rather than FAILED with a number.
    hub.failWith = QStringLiteral("launchctl missing");
    const int checksBefore = hub.checks.size();
    screen->restartCloudLink();
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(screen->logs().first(), QStringLiteral("[10:00:00] ERROR: launchctl missing"));
    EXPECT_EQ(hub.checks.size(), checksBefore + 1) << "a failed command still refreshes";
}

TEST_F(ControllerScreen, SignOutRunsOnlyOnYes)
{
    start();
    QSignalSpy asked(screen.get(), &MacControllerScreen::signOutRequested);
    // This only asks, through the signal; the command starts from answerSignOut(true).
    screen->disconnectBridge();
    EXPECT_EQ(asked.count(), 1);
    screen->answerSignOut(false);
    drainEvents();
    EXPECT_TRUE(hub.commands.isEmpty());
    // No second request comes in between: a yes runs the command even after an earlier no. The hub
    // records it as "uninstall" while the log calls it "Sign out".
    screen->answerSignOut(true);
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(hub.commands, QStringList{QStringLiteral("uninstall")});
    EXPECT_TRUE(screen->logs().contains(QStringLiteral("[10:00:00] > Sign out")));
}

TEST_F(ControllerScreen, SignInCompletionLogsRefreshesAndOpensTheWeb)
{
    start();
    const int before = hub.checks.size();
    screen->completeSignIn(QStringLiteral("studio-mac"));
    // Opening the web is waited for by its hub command; the drain then lets the refresh finish, so
    // that exactly one extra check can be counted.
    ASSERT_TRUE(waitUntil([&] { return hub.commands.contains(QStringLiteral("open-web")); }));
    drainEvents();
    EXPECT_EQ(hub.checks.size(), before + 1);
    EXPECT_TRUE(screen->logs().contains(QStringLiteral("[10:00:00] > Connected %1 (studio-mac)").arg(thisMachineName())));

    hub.failWith = QStringLiteral("no browser");
    screen->completeSignIn(QStringLiteral("studio-mac"));
    // Compares only the end of the line, because the time stamp comes before it. The browser
    // failure ends up in the log and does not escape to the caller.
    ASSERT_TRUE(waitUntil([&] { return screen->logs().first().endsWith(QStringLiteral("Open browser failed: no browser")); }));
}

TEST_F(ControllerScreen, NavigationDrivesTheTitlebarAndTheSidebarButton)
{
    start();
    EXPECT_FALSE(titlebar.canNavigateBack());
    // Forward with nothing ahead has to be harmless: the back step below still lands on Home with
    // no history left.
    titlebar.invokeApp(QStringLiteral("navigateForward"));
    screen->navigateToSection(MacSection::skills);
    EXPECT_TRUE(titlebar.canNavigateBack());
    titlebar.invokeApp(QStringLiteral("navigateBack"));
    EXPECT_EQ(screen->section(), MacSection::home);
    EXPECT_FALSE(titlebar.canNavigateBack());

    titlebar.invokeApp(QStringLiteral("toggleSidebar"));
    EXPECT_FALSE(screen->sidebarVisible());
    titlebar.invokeApp(QStringLiteral("toggleSidebar"));
    EXPECT_TRUE(screen->sidebarVisible());
    try {
        screen->handleTitlebarCall(QStringLiteral("zoom"), {});
        // Reached only if the call did not throw; FAIL() then ends the test.
        FAIL() << "an unknown method must fail";
    } catch (const MissingPluginError &e) {
        EXPECT_STREQ(e.what(), "Unknown mac titlebar method zoom");
    }

    // While a command runs, New chat does nothing.
    hub.gate = std::make_shared<Completer<bool>>();
    // The gated restart keeps the screen busy, so newChat() must leave the section at Home.
    screen->restartLocalAi();
    screen->newChat();
    EXPECT_EQ(screen->section(), MacSection::home);
    hub.gate->complete(true);
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
}

TEST_F(ControllerScreen, TrayEntriesAndDispose)
{
    start();
    QSignalSpy show(screen.get(), &MacControllerScreen::showWindowRequested);
    QSignalSpy quit(screen.get(), &MacControllerScreen::quitRequested);
    QSignalSpy signIn(screen.get(), &MacControllerScreen::signInRequested);
    screen->handleTrayItem(QStringLiteral("show"));
    screen->handleTrayItem(QStringLiteral("connect-relay"));
    // An unknown id is ignored: it raises no signal counted here and runs no command, and the quit
    // entry after it still works.
    screen->handleTrayItem(QStringLiteral("no-such-entry"));
    screen->handleTrayItem(QStringLiteral("quit"));
    EXPECT_EQ(show.count(), 2) << "Show, and sign-in brings the window forward too";
    EXPECT_EQ(signIn.count(), 1);
    EXPECT_EQ(quit.count(), 1);
    EXPECT_TRUE(hub.commands.isEmpty());

    screen->dispose();
    EXPECT_FALSE(titlebar.hasAppHandler());
    // A minute would hold the start-up passes at 2, 5 and 10 s and twelve timer passes if either
    // were still armed.
    EXPECT_EQ(checksAfter(60s), 0) << "no timer runs after dispose";
    screen->handleTrayItem(QStringLiteral("connect-relay"));
    EXPECT_EQ(signIn.count(), 1) << "no dialog once the screen is gone";
}

// The tray's sign-in entry brings a window closed to the tray forward before the dialog opens in
// it, and opens the dialog even while a command runs (the page buttons wait for the command).
TEST_F(ControllerScreen, TraySignInShowsTheWindowFirstEvenWhileBusy)
{
    start();
    // Both signals write into one list because their order matters; two separate spies would give
    // only counts.
    QStringList seen;
    QObject::connect(screen.get(), &MacControllerScreen::showWindowRequested, [&] { seen << QStringLiteral("show"); });
    QObject::connect(screen.get(), &MacControllerScreen::signInRequested,
                     [&](bool create) { seen << (create ? QStringLiteral("create") : QStringLiteral("sign-in")); });

    screen->handleTrayItem(QStringLiteral("connect-relay"));
    EXPECT_EQ(seen, QStringList({QStringLiteral("show"), QStringLiteral("sign-in")}));

    seen.clear();
    hub.gate = std::make_shared<Completer<bool>>();
    screen->restartLocalAi();
    ASSERT_TRUE(screen->busy());
    screen->openRelaySetup(false);
    EXPECT_TRUE(seen.isEmpty()) << "the page buttons still wait for the command";
    screen->handleTrayItem(QStringLiteral("connect-relay"));
    EXPECT_EQ(seen, QStringList({QStringLiteral("show"), QStringLiteral("sign-in")}));
    hub.gate->complete(true);
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
}

// The active session's workspace follows the chat controller's selected session.
TEST(ControllerScreenWorkspace, FollowsTheSelectedChat)
{
    ScopedHome home;
    ManualClock clock;
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    FakeLocalGatewayAccess access;
    MacGatewayController gateway{identity, auth, access, prefs, clock, MacGatewayController::Options{QStringLiteral("ws://127.0.0.1:1")}};
    NoProgramsRunner runner;
    WorkspaceService workspace(prefs, std::make_unique<QuietWorkspaceFront>(), runner, clock);
    ScriptedHub hub;
    // The titlebar and localTime stay unset, so this also runs the screen without them.
    MacControllerScreen::Parts parts;
    parts.service = &hub;
    parts.gateway = &gateway;
    parts.workspace = &workspace;
    parts.clock = &clock;
    MacControllerScreen screen(parts);
    screen.start();
    ASSERT_TRUE(waitUntil([&] { return screen.nativeChatPreloaded() && !workspace.loading(); }));
    EXPECT_EQ(workspace.sessionKey(), gateway.selectedSessionKey());

    runTask(gateway.selectSession(QStringLiteral("agent:main:second")));
    // The key alone is not enough: generation() is read below, and a load still running could
    // change it afterwards.
    ASSERT_TRUE(waitUntil([&] { return workspace.sessionKey() == QStringLiteral("agent:main:second") && !workspace.loading(); }));
    EXPECT_EQ(screen.sessionKey(), QStringLiteral("agent:main:second"));
    const quint64 generation = workspace.generation();

    // The same session again, or any other change of the controller, loads nothing.
    runTask(gateway.selectSession(QStringLiteral("agent:main:second")));
    drainEvents();
    EXPECT_EQ(workspace.generation(), generation);
    // The screen goes first so that it no longer follows the gateway when the workspace service is
    // disposed; that disposal is a task and must be run to its end.
    screen.dispose();
    runTask(workspace.dispose());
}

} // namespace
