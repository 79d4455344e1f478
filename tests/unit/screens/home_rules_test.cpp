// The home page's rules: the situation table (every row), the primary button with the busy flag and
// a missing connect action, the chat/remote/account labels, the setup track and its connectors,
// the activity summary and the workspace line.
#include "screens/home/home_rules.h"
#include "unit/screens/home_controller_fixture.h"

#include <gtest/gtest.h>

using home_testing::statesOf;

namespace {

// A status from the shorthand of the situation table.
MacControlStatus statusOf(bool I, bool R, bool O, bool K, bool B, std::optional<QString> username = QStringLiteral("ada"))
{
    // I, R, O, K and B are copied to the fields in the order of the parameters, so statusOf(false,
    // true, true, false, true) is a signed-in status with everything up.
    MacControlStatus s;
    s.initializing = I;
    s.bridgeConfigured = R;
    s.gravloOnline = O;
    s.gravloChecking = K;
    s.bridgeOnline = B;
    // The relay follows the bridge, so these tables do not cover a status in which the two differ.
    s.relayOnline = B;
    // A signed-out status drops the name, even one passed in. A test that needs a name without a
    // sign-in has to set it afterwards.
    s.username = R ? username : std::nullopt;
    return s;
}

// Texts that have an entry in MacStrings are compared through it, so rewording them does not break
// the tables.
const MacStrings en(MacLanguage::en);

// One row of the situation table: the status and chat state that go in, then what homeViewOf()
// must return. text is compared with the description, icon with the primary button's icon, and
// badge and tone with the badge.
struct SituationCase
{
    const char *name;
    MacControlStatus status;
    HomeChatState chat;
    HomeSituation situation;
    QString headline;
    QString text;
    QString primary;
    HomePrimaryAction action;
    QString icon;
    QString badge;
    QString tone;
};

// Every row runs without a busy command and with a connect action available, so whether the button
// is enabled depends on the situation alone. The cases that vary those two are in
// BusyDisablesEveryPrimaryButtonAndConnectNeedsItsAction.
TEST(HomeRules, EverySituationRowHasItsHeadlineTextButtonAndBadge)
{
    const HomeChatState connected{.connected = true};
    const HomeChatState reconnecting{.reconnectScheduled = true};
    // Several rows pin which condition wins. The launch row has everything online and the chat
    // connected but still reads as initializing. A held gateway reads as checking and not as
    // offline, and a gateway that is down reads as localOffline even with the bridge up.
    const QList<SituationCase> cases{
        {"launch", statusOf(true, true, true, false, true), connected, HomeSituation::initializing, "Connecting local chat",
         "Checking the local AI service status. Please wait.", "Connecting local chat", HomePrimaryAction::none, "sync",
         en.localChatConnecting(), "warning"},
        {"launch signed out", statusOf(true, false, false, false, false), {}, HomeSituation::initializing,
         "Connecting local chat", en.localAiChecking(), "Connecting local chat", HomePrimaryAction::none, "sync",
         en.localChatConnecting(), "warning"},
        {"signed out", statusOf(false, false, true, false, false), {}, HomeSituation::signedOut, en.consumerHomeSignedOutTitle(),
         en.consumerHomeSignedOutDescription(), "Sign in", HomePrimaryAction::connect, "person", en.notSetUp(), "faint"},
        {"gateway held", statusOf(false, true, false, true, false), {}, HomeSituation::checking, "Connecting local chat",
         en.localAiChecking(), "Connecting local chat", HomePrimaryAction::none, "wand", en.needsAttention(), "warning"},
        {"all ready", statusOf(false, true, true, false, true), connected, HomeSituation::allReady, en.consumerHomeReadyTitle(),
         en.consumerHomeReadyDescription(), en.startChatting(), HomePrimaryAction::goToChat, "chat", en.ready(), "success"},
        {"chat reconnecting", statusOf(false, true, true, false, true), reconnecting, HomeSituation::chatPending,
         "Reconnecting local chat", en.nativeChatDescription(), "Connecting local chat", HomePrimaryAction::goToChat, "sync",
         "Reconnecting local chat", "warning"},
        {"chat idle", statusOf(false, true, true, false, true), {}, HomeSituation::chatPending, "Reconnect",
         en.nativeChatDescription(), "Connecting local chat", HomePrimaryAction::goToChat, "sync", "Reconnect", "warning"},
        {"gateway down", statusOf(false, true, false, false, true), {}, HomeSituation::localOffline,
         en.consumerHomeLocalOfflineTitle(), en.consumerHomeLocalOfflineDescription(), "Start local AI",
         HomePrimaryAction::startLocalAi, "wand", en.needsAttention(), "warning"},
        {"bridge not visible", statusOf(false, true, true, false, false), {}, HomeSituation::remoteConnecting,
         en.consumerHomeCloudOfflineTitle(), en.consumerHomeCloudOfflineDescription(), "Connecting", HomePrimaryAction::none,
         "sync", en.remoteAccessConnecting(), "warning"},
    };
    for (const SituationCase &c : cases) {
        SCOPED_TRACE(c.name);
        const HomeView v = homeViewOf({c.status, c.chat, false, true}, MacLanguage::en);
        EXPECT_EQ(v.situation, c.situation);
        EXPECT_EQ(v.headline, c.headline);
        EXPECT_EQ(v.description, c.text);
        EXPECT_EQ(v.primaryLabel, c.primary);
        EXPECT_EQ(v.primaryAction, c.action);
        EXPECT_EQ(v.primaryIcon, c.icon);
        // Checking and connecting situations have no action, so their button only shows a label.
        // Reconnecting the chat still has one, since it leads to the chat page.
        EXPECT_EQ(v.primaryEnabled, c.action != HomePrimaryAction::none);
        EXPECT_EQ(v.badgeText, c.badge);
        EXPECT_EQ(v.badgeTone, c.tone);
        // This column and the next two follow from the row itself, so they are computed here
        // instead of being repeated in the table.
        EXPECT_EQ(v.detailsToggleable, c.situation == HomeSituation::allReady);
        // Depends on the sign-in alone, so the account offer is there during launch too, when the
        // primary button has no action.
        EXPECT_EQ(v.offerCreateAccount, !c.status.bridgeConfigured);
        EXPECT_EQ(v.openWebEnabled, c.situation == HomeSituation::allReady);
    }
}

// These labels have no MacStrings entry to compare with, so their Chinese wording is written out
// here.
TEST(HomeRules, ChineseTextsOfTheUnkeyedLabels)
{
    const HomeView launch = homeViewOf({statusOf(true, false, false, false, false), {}, false, true}, MacLanguage::zh);
    EXPECT_EQ(launch.headline, QStringLiteral("正在连接本地聊天"));
    const HomeView signedOut = homeViewOf({statusOf(false, false, false, false, false), {}, false, true}, MacLanguage::zh);
    EXPECT_EQ(signedOut.primaryLabel, QStringLiteral("登录"));
    const HomeView remote = homeViewOf({statusOf(false, true, true, false, false), {}, false, true}, MacLanguage::zh);
    EXPECT_EQ(remote.primaryLabel, QStringLiteral("正在连接"));
    // Index 3 is the chat step, which takes its value from the chat label.
    EXPECT_EQ(homeSetupSteps(statusOf(false, true, true, false, true), {.connected = true}, MacLanguage::zh).at(3).value,
              QStringLiteral("就绪"));
}

// Separates the two reasons for a disabled button: a running command blocks every primary action,
// while a missing connect action blocks only those that need it.
TEST(HomeRules, BusyDisablesEveryPrimaryButtonAndConnectNeedsItsAction)
{
    struct Case
    {
        const char *name;
        MacControlStatus status;
        bool busy;
        bool canConnect;
        bool primary;
        bool createAccount;
    };
    // Compare the two rows without a connect action. Signed out, the primary button is disabled,
    // since signing in needs that action. With the gateway down it stays enabled, since starting
    // the local AI does not.
    const QList<Case> cases{
        {"signed out, idle", statusOf(false, false, true, false, false), false, true, true, true},
        {"signed out, busy", statusOf(false, false, true, false, false), true, true, false, false},
        {"signed out, no connect action", statusOf(false, false, true, false, false), false, false, false, false},
        {"gateway down, busy", statusOf(false, true, false, false, true), true, true, false, false},
        {"gateway down, no connect action", statusOf(false, true, false, false, true), false, false, true, false},
        {"ready, busy", statusOf(false, true, true, false, true), true, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The chat is connected in every row, so the last case is allReady and shows that a busy
        // command disables the way to the chat too.
        const HomeView v = homeViewOf({c.status, {.connected = true}, c.busy, c.canConnect}, MacLanguage::en);
        EXPECT_EQ(v.primaryEnabled, c.primary);
        EXPECT_EQ(v.createAccountEnabled, c.createAccount);
    }
    // "Open Web chat" needs everything ready and no command running.
    EXPECT_FALSE(homeViewOf({statusOf(false, true, true, false, true), {.connected = true}, true, true}, MacLanguage::en).openWebEnabled);
}

// Tests the three label functions directly, because the setup steps build their values from the
// same wording.
TEST(HomeRules, ChatRemoteAndAccountLabels)
{
    const MacControlStatus ready = statusOf(false, true, true, false, true);
    const MacControlStatus signedOut = statusOf(false, false, true, false, false);
    // Several flags may be set at once, and the order of these checks is the order of precedence:
    // connected beats connecting, connecting beats a scheduled reconnect, and with no flag set the
    // label offers to reconnect.
    EXPECT_EQ(homeChatLabel(ready, {.connected = true, .connecting = true}, MacLanguage::en), "Ready");
    EXPECT_EQ(homeChatLabel(ready, {.connecting = true, .reconnectScheduled = true}, MacLanguage::en), "Connecting local chat");
    EXPECT_EQ(homeChatLabel(ready, {.reconnectScheduled = true}, MacLanguage::en), "Reconnecting local chat");
    EXPECT_EQ(homeChatLabel(ready, {}, MacLanguage::en), "Reconnect");
    // The same idle chat that reads "Reconnect" on a ready status reads "Waiting" here, since
    // there is nothing to reconnect to before the sign-in.
    EXPECT_EQ(homeChatLabel(signedOut, {}, MacLanguage::en), "Waiting");

    EXPECT_EQ(homeRemoteLabel(ready, MacLanguage::en), "Ready");
    // "Connecting" needs start-up to be over and the gateway to be up. The two checks below break
    // one of these conditions each and get the waiting label.
    EXPECT_EQ(homeRemoteLabel(statusOf(false, true, true, false, false), MacLanguage::en), "Connecting");
    EXPECT_EQ(homeRemoteLabel(statusOf(true, true, true, false, false), MacLanguage::en), "Waiting");
    EXPECT_EQ(homeRemoteLabel(statusOf(false, true, false, false, false), MacLanguage::zh), QStringLiteral("等待中"));

    struct Case
    {
        std::optional<QString> username;
        bool configured;
        QString label;
    };
    // Only a real name is shown. "local", a missing name and a blank one all fall back to "Signed
    // in", and without a sign-in the name is ignored altogether.
    const QList<Case> cases{{QStringLiteral("ada@example.test"), true, "ada@example.test"},
                            {QStringLiteral("local"), true, "Signed in"},
                            {std::nullopt, true, "Signed in"},
                            {QStringLiteral("  "), true, "Signed in"},
                            {QStringLiteral("ada"), false, "Not signed in"}};
    for (const Case &c : cases) {
        MacControlStatus s = statusOf(false, c.configured, true, false, true);
        // Set after statusOf(), which would have dropped the name in the signed-out case.
        s.username = c.username;
        // Prints the name on a failure, because this loop has no SCOPED_TRACE.
        EXPECT_EQ(homeAccountLabel(s, MacLanguage::en), c.label) << c.username.value_or("<none>").toStdString();
    }
}

// Checks states and values side by side, since a step's value does not follow from its state.
TEST(HomeRules, SetupStepsFollowTheStepTable)
{
    struct Case
    {
        const char *name;
        MacControlStatus status;
        HomeChatState chat;
        QString states;
        QStringList values;
    };
    // In these rows the first step that is not done is the current one, and a later step can be
    // done before it: signed out with the gateway up gives "CDWW". Launch with the gateway and
    // bridge up gives "DCWW", where remote access already reads "Ready" but its step still waits.
    const QList<Case> cases{
        {"launch", statusOf(true, false, false, false, false), {}, "CWWW",
         {"Not signed in", "Connecting local chat", "Waiting", "Waiting"}},
        {"launch with the gateway up", statusOf(true, true, true, false, true), {}, "DCWW",
         {"ada", "Connecting local chat", "Ready", "Waiting"}},
        {"signed out, gateway down", statusOf(false, false, false, false, false), {}, "CWWW",
         {"Not signed in", "Not running", "Waiting", "Waiting"}},
        {"signed out, gateway up", statusOf(false, false, true, false, false), {}, "CDWW",
         {"Not signed in", "Ready", "Waiting", "Waiting"}},
        {"signed in, gateway held", statusOf(false, true, false, true, false), {}, "DCWW",
         {"ada", "Connecting local chat", "Waiting", "Waiting"}},
        {"signed in, gateway down", statusOf(false, true, false, false, false), {}, "DCWW",
         {"ada", "Not running", "Waiting", "Waiting"}},
        {"bridge not visible", statusOf(false, true, true, false, false), {}, "DDCW",
         {"ada", "Ready", "Connecting", "Waiting"}},
        {"chat pending", statusOf(false, true, true, false, true), {.reconnectScheduled = true}, "DDDC",
         {"ada", "Ready", "Ready", "Reconnecting local chat"}},
        {"all ready", statusOf(false, true, true, false, true), {.connected = true}, "DDDD", {"ada", "Ready", "Ready", "Ready"}},
        {"taken-over credentials", statusOf(false, true, true, false, true, QStringLiteral("local")), {.connected = true}, "DDDD",
         {"Signed in", "Ready", "Ready", "Ready"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<SetupStep> steps = homeSetupSteps(c.status, c.chat, MacLanguage::en);
        // Fixes the number of steps before states and values are compared, so a missing step is
        // reported as such.
        ASSERT_EQ(steps.size(), 4);
        EXPECT_EQ(statesOf(steps), c.states);
        QStringList values;
        for (const SetupStep &s : steps)
            values << s.value;
        EXPECT_EQ(values, c.values);
    }
    // Fixes which step stands at which index, which the state strings alone would not reveal.
    const QList<SetupStep> steps = homeSetupSteps(statusOf(false, true, true, false, true), {}, MacLanguage::en);
    EXPECT_EQ(steps.at(0).title, en.setupStepAccount());
    EXPECT_EQ(steps.at(1).title, en.setupStepLocalAi());
    EXPECT_EQ(steps.at(2).description, en.setupStepRemoteAccessDescription());
    EXPECT_EQ(steps.at(3).title, en.setupStepChatSession());
    // The view counts the done steps itself, so its count is checked against the "DDDD" case
    // above.
    EXPECT_EQ(homeViewOf({statusOf(false, true, true, false, true), {.connected = true}, false, true}, MacLanguage::en).doneSteps, 4);
}

// Connector i joins step i to step i + 1. It is done when step i is done. A track connector flows
// when either of its steps is current. A row connector flows when step i is current, or when step
// i is done and the next one is current.
TEST(HomeRules, ConnectorsAreDoneAfterADoneStepAndFlowAroundTheCurrentOne)
{
    // Fills in only the state, as the connectors depend on nothing else here. Any letter other
    // than D or C makes a waiting step.
    auto steps = [](const QString &states) {
        QList<SetupStep> out;
        for (QChar c : states)
            out.append({.state = c == u'D' ? SetupStepState::done : c == u'C' ? SetupStepState::current : SetupStepState::waiting});
        return out;
    };
    struct Case
    {
        QString states;
        QString trackDone, trackFlowing, rowDone, rowFlowing; // one character per connector 0..2
    };
    // In "DDCW" connector 1 joins a done step to the current one, so it is done and flowing at
    // once. "CWCW" has two current steps, which no row of the step table has; it is there because
    // connector 1 is the place where track and rows differ.
    const QList<Case> cases{
        // Step 3 current: the track flows on both its sides; the rows flow into it from a done step and out of it.
        {"DDCW", "YYN", "NYY", "YYN", "NYY"},
        // Step 1 current, step 2 waiting: the track flows after it; a row flows only below a current step.
        {"CWWW", "NNN", "YNN", "NNN", "YNN"},
        // A waiting step above a current one: the track flows, the row does not.
        {"CWCW", "NNN", "YYY", "NNN", "YNY"},
        {"DDDD", "YYY", "NNN", "YYY", "NNN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.states.toStdString());
        const QList<SetupStep> s = steps(c.states);
        // Four steps have three connectors between them. Index 3 is checked separately below.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(trackConnectorDone(s, i), c.trackDone[i] == u'Y') << "track done " << i;
            EXPECT_EQ(trackConnectorFlowing(s, i), c.trackFlowing[i] == u'Y') << "track flowing " << i;
            EXPECT_EQ(rowConnectorDone(s, i), c.rowDone[i] == u'Y') << "row done " << i;
            EXPECT_EQ(rowConnectorFlowing(s, i), c.rowFlowing[i] == u'Y') << "row flowing " << i;
        }
        // Nothing follows the last step.
        EXPECT_FALSE(trackConnectorFlowing(s, 3));
        EXPECT_FALSE(rowConnectorFlowing(s, 3));
    }
}

// The input holds more entries than the summary shows, so both the limit and the choice of each
// chip's status word are tested.
TEST(HomeRules, ActivitySummaryShowsTheFirstFewOfEachKind)
{
    // With no tasks, runs or child sessions there is nothing to tell, and the card stays hidden.
    EXPECT_FALSE(homeActivitySummary({}, {}, 0, {}, MacLanguage::en).visible);

    QList<MobileScheduledTask> scheduled;
    for (int i = 1; i <= 4; ++i) {
        MobileScheduledTask t;
        t.name = QStringLiteral("job %1").arg(i);
        scheduled << t;
    }
    // Each task takes another way to its word. Job 1 shows its last run's status, and job 2 shows
    // its own status with the spaces trimmed.
    scheduled[0].lastRunStatus = QStringLiteral("ok");
    scheduled[1].status = QStringLiteral(" running ");
    // Job 3 is switched off and its last run status is blank. The blank counts as missing, so the
    // chip falls through to "disabled".
    scheduled[2].enabled = false;
    scheduled[2].lastRunStatus = QStringLiteral("  ");
    // The first session has no status and gets the word "run", while the second shows its own.
    const QList<MacCronSessionSummary> cron{{QStringLiteral("nightly"), std::nullopt, std::nullopt},
                                            {QStringLiteral("hourly"), std::nullopt, QStringLiteral("done")}};
    // One entry more than is shown. The third is left out because of its position and not because
    // it failed.
    const QList<MobileTaskCard> background{{"a", "queued"}, {"b", "running"}, {"c", "failed"}};
    const HomeActivitySummary s = homeActivitySummary(scheduled, cron, 2, background, MacLanguage::en);
    EXPECT_TRUE(s.visible);
    EXPECT_EQ(s.childCount, 2);
    // The kinds follow each other as scheduled, cron and background. Of four scheduled tasks three
    // appear, both cron sessions appear, and two of three background tasks do, so "job 4" and "c"
    // are missing.
    const QList<HomeActivityChip> expected{{"job 1", "ok"},   {"job 2", "running"}, {"job 3", "disabled"}, {"nightly", "run"},
                                           {"hourly", "done"}, {"a", "queued"},     {"b", "running"}};
    EXPECT_EQ(s.chips, expected);

    // Child sessions alone show the card, with the explanatory line instead of chips.
    const HomeActivitySummary children = homeActivitySummary({}, {}, 3, {}, MacLanguage::zh);
    EXPECT_TRUE(children.visible);
    EXPECT_TRUE(children.chips.isEmpty());
    // A default-constructed task is enabled and has no status at all, so only the word for enabled
    // is left to show.
    EXPECT_EQ(scheduledTaskMeta(MobileScheduledTask{}, MacLanguage::zh), QStringLiteral("已启用"));
}

// Goes through the three forms of the line: no workspace, a workspace without agent instructions,
// and one with them.
TEST(HomeRules, WorkspaceLineNamesTheWorkspaceAndItsAgentContext)
{
    EXPECT_EQ(homeWorkspaceDescription(std::nullopt, MacLanguage::en), "No workspace selected for this session");
    WorkspaceProfile plain;
    plain.name = QStringLiteral("notes");
    EXPECT_EQ(homeWorkspaceDescription(plain, MacLanguage::en), QStringLiteral("notes · ") + en.noAgentContext());
    // A copy with the same name, so the instructions are the only difference between the two
    // lines.
    WorkspaceProfile withAgents = plain;
    withAgents.agentInstructions = QStringLiteral("# Agents\nBe brief.");
    // The line says only that instructions exist; their text does not appear in it.
    EXPECT_EQ(homeWorkspaceDescription(withAgents, MacLanguage::zh), QStringLiteral("notes · Agent 上下文"));
}

} // namespace
