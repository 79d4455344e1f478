// The home page's view model: the details toggle, the setup rows updated in place, the language
// switch, and — over a real controller screen — following the status and busy flag and handing
// the buttons' actions to the controller.
#include "screens/home/home_page_model.h"
#include "unit/screens/home_controller_fixture.h"

#include <QAbstractItemModelTester>
#include <QQmlPropertyMap>
#include <QSignalSpy>

using namespace home_testing;

namespace {

// Everything the service control reports is up. The situation is still chatPending until a
// connected chat state is set as well.
MacControlStatus readyStatus()
{
    return hubStatus(true, true, true);
}

// With no controllers behind the model, the setters are its only input, so each step changes
// exactly one thing.
TEST(HomePageModel, DetailsStartHiddenOnlyWhenAllIsReady)
{
    HomePageModel model(nullptr, nullptr, nullptr, nullptr);
    model.setStatus(readyStatus());
    model.setChatState({.connected = true});
    EXPECT_EQ(model.situation(), "allReady");
    EXPECT_FALSE(model.detailsShown());
    EXPECT_EQ(model.detailsToggleLabel(), "Show details");
    model.toggleDetails();
    EXPECT_TRUE(model.detailsShown());
    EXPECT_EQ(model.detailsToggleLabel(), "Hide details");
    model.toggleDetails();
    EXPECT_FALSE(model.detailsShown());

    // Elsewhere the details always show and the toggle changes nothing.
    model.setChatState({.reconnectScheduled = true});
    EXPECT_EQ(model.situation(), "chatPending");
    EXPECT_TRUE(model.detailsShown());
    EXPECT_EQ(model.detailsToggleLabel(), "Hide details");
    // Created after the chat state was set, so it counts only what the toggle emits.
    QSignalSpy changed(&model, &HomePageModel::changed);
    model.toggleDetails();
    EXPECT_TRUE(model.detailsShown());
    EXPECT_EQ(changed.count(), 0);

    // At launch too.
    model.setStatus(MacControlStatus{});
    // A default-constructed status counts as still initializing, which is why hubStatus() clears
    // that flag explicitly.
    EXPECT_EQ(model.situation(), "initializing");
    EXPECT_TRUE(model.detailsShown());
    EXPECT_FALSE(model.primaryEnabled());
}

// Rows must be updated through dataChanged and not by a reset or by inserting, so that a view
// keeps its delegates.
TEST(HomePageModel, SetupRowsChangeInPlace)
{
    HomePageModel model(nullptr, nullptr, nullptr, nullptr);
    QAbstractItemModelTester tester(model.steps(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setStatus(hubStatus(true, true, false));
    ASSERT_EQ(model.steps()->rowCount(), 4);
    // Rows 0 to 3 are account, local AI, remote access and chat. This status makes them done,
    // done, current and waiting.
    EXPECT_EQ(model.steps()->value(2, "state").toString(), "current");
    EXPECT_TRUE(model.steps()->value(1, "rowConnectorFlowing").toBool()) << "done step above the current one";
    EXPECT_TRUE(model.steps()->value(3, "last").toBool());

    // The spies start after the first status has filled the rows, so they see only the update.
    QSignalSpy reset(model.steps(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(model.steps(), &QAbstractItemModel::rowsInserted);
    QSignalSpy dataChanged(model.steps(), &QAbstractItemModel::dataChanged);
    // The states go from done, done, current, waiting to done, done, done, current. Row 1 stays
    // done but changes too, because its connector no longer leads into the current step. Row 0 has
    // a done step below it both times, so nothing in it changes.
    model.setStatus(readyStatus()); // remote access becomes done, the chat step current
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(inserted.count(), 0);
    // A set, since one row may signal more than once. Only the top-left index of each signal is
    // read, so the check relies on rows being signalled one by one.
    QSet<int> rows;
    for (const QList<QVariant> &args : dataChanged)
        rows.insert(args.at(0).toModelIndex().row());
    EXPECT_EQ(rows, (QSet<int>{1, 2, 3})) << "the account row is unchanged";
    EXPECT_EQ(model.steps()->value(3, "state").toString(), "current");
    // Three and not four, because no chat state was set and the chat step is still open.
    EXPECT_EQ(model.doneSteps(), 3);

    // Feeding the same status again changes nothing.
    dataChanged.clear();
    QSignalSpy changed(&model, &HomePageModel::changed);
    // An equal status must emit nothing, since the controller can report the same one at every
    // pass.
    model.setStatus(readyStatus());
    EXPECT_EQ(dataChanged.count(), 0);
    EXPECT_EQ(changed.count(), 0);
}

// Sets the status once and then only switches the language, so every text has to be rebuilt from
// the status the model already holds.
TEST(HomePageModel, FollowsTheLanguage)
{
    MemoryPreferenceStore prefs;
    MacI18n i18n(prefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); });
    HomePageModel model(nullptr, nullptr, nullptr, &i18n);
    model.setStatus(hubStatus(false, true, false));
    EXPECT_EQ(model.headline(), MacStrings(MacLanguage::en).consumerHomeSignedOutTitle());
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(model.headline(), MacStrings(MacLanguage::zh).consumerHomeSignedOutTitle());
    EXPECT_EQ(model.steps()->value(0, "value").toString(), QStringLiteral("未登录"));
    // The texts are exposed as a property map, so the cast is needed to look up a key from C++.
    EXPECT_EQ(qobject_cast<QQmlPropertyMap *>(model.texts())->value("showDetails").toString(), QStringLiteral("展开详细状态"));
    EXPECT_EQ(model.workspaceDescription(), QStringLiteral("当前会话未选择工作区"));
}

// setActionsAvailable() takes the place of a controller here, which separates "no one can carry
// out the action" from "a command is running".
TEST(HomePageModel, WithoutAControllerTheButtonsAreDisabled)
{
    HomePageModel model(nullptr, nullptr, nullptr, nullptr);
    model.setStatus(hubStatus(false, true, false));
    EXPECT_FALSE(model.primaryEnabled()) << "no connect action without a controller";
    EXPECT_FALSE(model.navigationEnabled());
    model.setActionsAvailable(true);
    EXPECT_TRUE(model.primaryEnabled());
    EXPECT_TRUE(model.createAccountEnabled());
    EXPECT_TRUE(model.navigationEnabled());
    model.setBusy(true);
    EXPECT_FALSE(model.primaryEnabled());
    EXPECT_FALSE(model.createAccountEnabled());
}

class HomeWithController : public ControllerFixture
{};

// All commands go through one screen and one model, so each case starts from what the case before
// it left. The order matters: the second case shows that a success wipes out the failure of the
// first.
TEST_F(HomeWithController, OnlyTheNewestCommandCounts)
{
    // Signed in with the gateway down, so the primary button starts the local AI and every click
    // runs a command.
    start(hubStatus(true, false, true));
    HomePageModel model(screen.get(), nullptr, nullptr, nullptr);
    EXPECT_EQ(screen->lastCommandFailure(), std::nullopt) << "no command yet";
    // throws is the message the scripted command fails with, result is its exit code and output
    // when it ends by itself, and failure is the text expected from the screen.
    struct Case
    {
        const char *name;
        std::optional<QString> throws;
        CommandResult result;
        std::optional<QString> failure;
    };
    // A thrown message is kept as it is. Exit code 1 with "gravlo: port 18789 in use\n" gives that
    // output without the line break, and exit code 3 without output gives "FAILED (3)". Exit code
    // 0 is no failure, even when the command printed something.
    const Case cases[] = {
        {"failed", QString("GatewayError(UNAVAILABLE): busy"), {}, QString("GatewayError(UNAVAILABLE): busy")},
        {"went well after a failure", std::nullopt, {0, "  done\n"}, std::nullopt},
        {"non-zero exit with its output", std::nullopt, {1, "gravlo: port 18789 in use\n"}, QString("gravlo: port 18789 in use")},
        {"non-zero exit alone", std::nullopt, {3, ""}, QString("FAILED (3)")},
        {"went well", std::nullopt, {0, ""}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both fields are set in every round, so a failure scripted for one case does not leak
        // into the next.
        hub.failWith = c.throws;
        hub.result = c.result;
        model.activatePrimary();
        ASSERT_TRUE(testing_support::waitUntil([&] { return !screen->busy(); }));
        EXPECT_EQ(screen->lastCommandFailure(), c.failure);
        // The screen keeps the raw failure and the model words it, so the two must agree on
        // whether there is one.
        EXPECT_EQ(model.commandError().isEmpty(), !c.failure.has_value());
    }

    // Still running after a failure: the card waits for the new command's end.
    hub.failWith = QStringLiteral("boom");
    model.activatePrimary();
    ASSERT_TRUE(testing_support::waitUntil([&] { return !screen->busy(); }));
    hub.failWith.reset();
    // The gate holds the next command open until it is completed, which makes the running state
    // observable.
    hub.gate = std::make_shared<Completer<bool>>();
    model.activatePrimary();
    // Drains events instead of waiting for idle, because the screen stays busy for as long as the
    // gate is closed.
    testing_support::drainEvents();
    EXPECT_EQ(screen->lastCommandFailure(), std::nullopt);
    EXPECT_EQ(model.commandError(), "");
    // Complete the gate before dropping it, since the held command ends only through it and the
    // wait below needs the screen idle.
    hub.gate->complete(true);
    hub.gate.reset();
    ASSERT_TRUE(testing_support::waitUntil([&] { return !screen->busy(); }));
}

TEST_F(HomeWithController, AFailedCommandShowsItsErrorInWordsUntilTheNextOne)
{
    start(hubStatus(true, false, true));
    HomePageModel model(screen.get(), nullptr, nullptr, nullptr);
    EXPECT_EQ(model.commandError(), "");

    // The code in the brackets selects the sentence for people. The detail keeps only "gateway
    // start failed", without the code prefix and the request id.
    hub.failWith = QStringLiteral("GatewayError(UNAVAILABLE): gateway start failed (requestId: 0f8fad5b-d9cb-469f-a165-70867728950e)");
    model.activatePrimary();
    ASSERT_TRUE(testing_support::waitUntil([&] { return !screen->busy() && !model.commandError().isEmpty(); }));
    EXPECT_EQ(model.commandError(), "The local AI service could not do this right now. Try again in a moment.");
    EXPECT_EQ(model.commandErrorDetail(), "gateway start failed");
    // The model was built without an i18n of its own, so this switch reaches it through the
    // screen, which holds the fixture's i18n.
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(model.commandError(), "本地 AI 服务暂时无法完成此操作，请稍后重试。");

    hub.failWith.reset();
    model.activatePrimary();
    ASSERT_TRUE(testing_support::waitUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(model.commandError(), "") << "the next command that goes well takes the card away";
}

// Checks that a click turns into exactly one command, and that the page then follows the next
// status report.
TEST_F(HomeWithController, FollowsTheStatusAndStartsTheLocalAi)
{
    start(hubStatus(true, false, true));
    HomePageModel model(screen.get(), nullptr, nullptr, nullptr);
    EXPECT_EQ(model.situation(), "localOffline");
    EXPECT_EQ(model.primaryLabel(), "Start local AI");
    ASSERT_TRUE(model.primaryEnabled());

    // The command runs once, and while it runs the button is disabled.
    hub.gate = std::make_shared<Completer<bool>>();
    model.activatePrimary();
    testing_support::drainEvents();
    EXPECT_EQ(hub.commands, QStringList{"start"});
    EXPECT_FALSE(model.primaryEnabled());
    // A second click while the first command is held. The list must still contain a single "start"
    // after the gate opens.
    model.activatePrimary();
    hub.gate->complete(true);
    hub.gate.reset();
    ASSERT_TRUE(testing_support::waitUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(hub.commands, QStringList{"start"});

    // The gateway is now up and the bridge is not, so the page has nothing to offer but waiting,
    // and the primary button is disabled.
    report(hubStatus(true, true, false));
    EXPECT_EQ(model.situation(), "remoteConnecting");
    EXPECT_FALSE(model.primaryEnabled());
    EXPECT_EQ(model.steps()->value(2, "state").toString(), "current");
}

// Both buttons emit the same signal, and its bool argument tells them apart: false for signing in,
// true for creating an account.
TEST_F(HomeWithController, SignedOutOffersSignInAndCreateAccount)
{
    start(hubStatus(false, true, false));
    HomePageModel model(screen.get(), nullptr, nullptr, nullptr);
    QSignalSpy requested(screen.get(), &MacControllerScreen::signInRequested);
    ASSERT_EQ(model.situation(), "signedOut");
    model.activatePrimary();
    model.createAccount();
    ASSERT_EQ(requested.count(), 2);
    EXPECT_FALSE(requested.at(0).at(0).toBool());
    EXPECT_TRUE(requested.at(1).at(0).toBool());

    model.showGuide();
    EXPECT_EQ(screen->section(), MacSection::guide);
    model.openWorkspaceSettings();
    EXPECT_EQ(screen->section(), MacSection::workspace);
}

TEST_F(HomeWithController, ChatPendingGoesToChatAndLeavingHomeFoldsTheDetails)
{
    start(readyStatus());
    // The gateway controller is passed in but never connects, so the chat is pending although the
    // service status is all ready.
    HomePageModel model(screen.get(), &gateway, nullptr, nullptr);
    EXPECT_EQ(model.situation(), "chatPending") << "the chat controller is not connected";
    model.activatePrimary();
    EXPECT_EQ(screen->section(), MacSection::chat);

    // The click above left the home section. The page has to be back on it, because leaving home
    // is what the last part tests.
    screen->navigateToSection(MacSection::home);
    testing_support::drainEvents();
    // Sets the chat state by hand, since only allReady lets the details be folded; in the other
    // situations they would stay shown and hide the effect.
    model.setChatState({.connected = true});
    ASSERT_EQ(model.situation(), "allReady");
    ASSERT_TRUE(model.openWebEnabled());
    model.toggleDetails();
    ASSERT_TRUE(model.detailsShown());
    screen->navigateToSection(MacSection::settings);
    EXPECT_FALSE(model.detailsShown());

    model.openWeb();
    testing_support::drainEvents();
    // "open-web" is the only command, so going to the chat and changing sections ran none. The
    // button also worked with the settings section open.
    EXPECT_EQ(hub.commands, QStringList{"open-web"});
}

} // namespace
