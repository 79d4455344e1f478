// What the home, guide and settings pages offer agrees with the state they show: one setup step in
// progress at a time, no "Sign in" on the guide and no "Sign out" in settings for the wrong account
// state, and "Start" offered only while the local AI service is down.
#include "screens/home/guide_page_model.h"
#include "screens/home/home_rules.h"
#include "screens/home/settings_page_model.h"
#include "unit/screens/home_controller_fixture.h"

#include <gtest/gtest.h>

using namespace home_testing;

namespace {

TEST(StatesAgree, AtMostOneSetupStepIsInProgressInEveryStatus)
{
    // Every combination of the status flags and the chat connection.
    for (int bits = 0; bits < (1 << 7); ++bits) {
        MacControlStatus s;
        s.initializing = bits & 1;
        s.bridgeConfigured = bits & 2;
        s.gravloOnline = bits & 4;
        s.gravloChecking = bits & 8;
        s.bridgeOnline = bits & 16;
        HomeChatState chat{.connected = bool(bits & 32), .connecting = bool(bits & 64)};
        const QString states = statesOf(homeSetupSteps(s, chat, MacLanguage::en));
        SCOPED_TRACE("flags " + std::to_string(bits) + " " + states.toStdString());
        EXPECT_LE(states.count(u'C'), 1);
        // The step in progress is the first one not done: nothing before it still waits.
        const qsizetype current = states.indexOf(u'C');
        if (current > 0)
            EXPECT_FALSE(states.left(current).contains(u'W'));
    }
}

TEST(StatesAgree, TheFirstStepThatCanRunIsTheOneInProgress)
{
    struct Case
    {
        const char *name;
        MacControlStatus status;
        QString states;
    };
    MacControlStatus launch;
    launch.initializing = true;
    const QList<Case> cases{
        // Before the first status: the account step leads, the gateway check waits behind it.
        {"launch", launch, "CWWW"},
        // Signed out with the gateway up: remote access waits for the account.
        {"signed out, gateway up", hubStatus(false, true, false), "CDWW"},
        // Signed in, gateway down, bridge up: only the gateway step runs.
        {"signed in, gateway down, bridge up", hubStatus(true, false, true), "DCDW"},
        {"signed in, bridge connecting", hubStatus(true, true, false), "DDCW"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statesOf(homeSetupSteps(c.status, {}, MacLanguage::en)), c.states);
        // The track's connectors follow the corrected states: no flow into a step that waits.
        const QList<SetupStep> steps = homeSetupSteps(c.status, {}, MacLanguage::en);
        for (int i = 0; i + 1 < steps.size(); ++i)
            if (trackConnectorFlowing(steps, i))
                EXPECT_TRUE(steps[i].state == SetupStepState::current || steps[i + 1].state == SetupStepState::current);
    }
}

TEST(StatesAgree, GuideOffersSignInOnlyWhileSignedOut)
{
    struct Case
    {
        const char *name;
        MacControlStatus status;
        bool busy;
        QString style;
        bool enabled;
    };
    const QList<Case> cases{
        {"signed out", hubStatus(false, true, false), false, "outlined", true},
        {"signed out, busy", hubStatus(false, true, false), true, "outlined", false},
        {"signed in, bridge connecting", hubStatus(true, true, false), false, "none", false},
        {"signed in, all up", hubStatus(true, true, true), false, "none", false},
        {"signed in, busy", hubStatus(true, false, false), true, "none", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (MacLanguage language : {MacLanguage::en, MacLanguage::zh}) {
            const GuideCard card = guideCards(c.status, c.busy, true, language).at(2);
            EXPECT_EQ(card.buttonStyle, c.style);
            EXPECT_EQ(card.buttonEnabled, c.enabled);
            EXPECT_EQ(card.buttonLabel.isEmpty(), c.style == "none");
            EXPECT_EQ(card.action.isEmpty(), c.style == "none");
        }
    }
}

TEST(StatesAgree, SettingsOffersSignOutAndStartOnlyWhenTheyApply)
{
    struct Case
    {
        const char *name;
        MacControlStatus status;
        bool busy;
        bool signOutOffered, signOutEnabled;
        bool startEnabled;
        const char *startStyle;
    };
    const QList<Case> cases{
        {"signed out, gateway down", hubStatus(false, false, false), false, false, false, true, "tonal"},
        {"signed out, gateway up", hubStatus(false, true, false), false, false, false, false, "outlined"},
        {"signed in, gateway up", hubStatus(true, true, true), false, true, true, false, "outlined"},
        {"signed in, gateway down", hubStatus(true, false, true), false, true, true, true, "tonal"},
        {"signed in, gateway down, busy", hubStatus(true, false, true), true, true, false, false, "tonal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SettingsPageModel model(SettingsPageModel::Parts{});
        model.setActionsAvailable(true);
        model.setStatus(c.status);
        model.setBusy(c.busy);
        EXPECT_EQ(model.signOutOffered(), c.signOutOffered);
        EXPECT_EQ(model.signOutEnabled(), c.signOutEnabled);
        EXPECT_EQ(model.startEnabled(), c.startEnabled);
        EXPECT_EQ(model.startStyle(), c.startStyle);
        // Stop and restart stay with the other commands.
        EXPECT_EQ(model.commandsEnabled(), !c.busy);
    }
}

class StatesAgreeWithController : public ControllerFixture
{};

TEST_F(StatesAgreeWithController, StartDoesNothingWhileTheGatewayRuns)
{
    start(hubStatus(true, true, true));
    SettingsPageModel::Parts parts;
    parts.controller = screen.get();
    SettingsPageModel model(parts);
    model.startLocalAi();
    testing_support::drainEvents();
    EXPECT_TRUE(hub.commands.isEmpty()) << hub.commands.join(u',').toStdString();
    model.restartLocalAi();
    ASSERT_TRUE(testing_support::waitUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(hub.commands, QStringList{"restart"});
}

} // namespace
