// The settings page at 900 and 1,200 wide in both languages (one column, then two), with the Gravlo
// panel loaded from a scripted gateway tool, the custom editor, a failed load, the signed-out
// state with an empty log, and the language card switching the language live.
#include "app/gravlo_config_service.h"
#include "page_harness.h"
#include "screens/home/settings_page_model.h"
#include "screens/screen_registry.h"
#include "unit/relay_bridge/fake_gravlo_tool.h"

#include <QQuickItem>
#include <gtest/gtest.h>

using testing_support::FakeGravloTool;
using ui_support::PageHarness;

namespace {

// Shows SettingsPage.qml with a model fed from two sides: tests set the status and the log
// directly, while the Gravlo panel loads through a GravloConfigService from scripted tool answers.
// open() ties this together by scripting the tool once, loading the page, expanding both sections
// and waiting for the panel to finish. Changes to the scripted answers must therefore come before
// the first open(). Later status changes go straight to the model, and the loaded page has to
// follow. This helper gives the signed-in state, with everything up except the bridge.
MacControlStatus signedInStatus()
{
    MacControlStatus s;
    s.initializing = false;
    s.bridgeConfigured = true;
    s.gravloOnline = true;
    s.gravloDetail = QStringLiteral("Gateway responds on 127.0.0.1:18789.");
    s.relayOnline = true;
    s.bridgeOnline = false;
    s.username = QStringLiteral("ada.lovelace@example.com");
    return s;
}

// Newest first, as the falling times show, from 10:02:11 down to 10:00:01. Commands, successes and
// failures are mixed, with one long error line among them.
QStringList sampleLogs()
{
    QStringList newestFirst;
    newestFirst << "[10:02:11] Opened Veltrio Web in your browser as ada.lovelace@example.com."
                << "[10:02:10] OK" << "[10:02:09] > Open Veltrio Web"
                << "[10:01:40] ERROR: install_bridge.sh failed (1): launchctl bootstrap failed: 5: Input/output error"
                << "[10:01:38] FAILED (1)" << "[10:01:30] > Restart cloud link"
                << "[10:00:05] Gravlo daemon started (pid 4242)." << "[10:00:05] OK" << "[10:00:01] > Start local AI service";
    return newestFirst;
}

class SettingsPage : public ::testing::Test
{
protected:
    // The tool's answers, written at the first open() (so a test can change `statusReplies` first).
    void scriptTool()
    {
        // A test may call open() several times; the first one here does so six times. The tool
        // keeps the script of the first call, and later changes to statusReplies have no effect.
        if (m_scripted)
            return;
        m_scripted = true;
        tool.on("config get agents.defaults --json", {{.out = R"({"model":{"primary":"openai/gpt-5"}})"}});
        // The two raw strings join into one JSON text. It lists two models for openai and one for
        // anthropic, which gives the count of 3 expected of the picker.
        tool.on("config get models --json",
                {{.out = R"({"providers":{"openai":{"models":[{"id":"gpt-5"},{"id":"gpt-5-mini"}]},)"
                         R"("anthropic":{"models":[{"id":"claude-sonnet"}]}}})"}});
        tool.on("status --json", statusReplies);
        tool.on("models status --json", {{.out = R"({"imageModel":"openai/gpt-5"})"}});
    }
    void SetUp() override
    {
        // Only the config service and the i18n object are supplied; the other parts keep their
        // defaults.
        SettingsPageModel::Parts parts;
        parts.config = &config;
        parts.i18n = h.i18n.get();
        model = std::make_unique<SettingsPageModel>(parts);
        model->setActionsAvailable(true);
        model->setStatus(signedInStatus());
        model->setLogs(sampleLogs());
        ScreenRegistry::instance()->set("settings", model.get());
    }
    void TearDown() override
    {
        // The page goes before the registry entry is cleared, so none of its bindings is left to
        // run against a null model.
        h.page.reset();
        ScreenRegistry::instance()->set("settings", nullptr);
    }

    // Loads the page and opens both collapsed sections; waits for the panel's load to end.
    void open(int width, int height = 1300)
    {
        scriptTool();
        ASSERT_TRUE(h.load("SettingsPage.qml", width, height)) << h.errors.toStdString();
        // Rendering a frame completes the layout, so the click below lands on the header's final
        // position.
        h.window->grabWindow();
        h.click(h.find("gravloSectionHeader"));
        h.click(h.find("diagnosticsSectionHeader"));
        // Success and failure both end the wait, so callers check which one they got. A fatal
        // assertion leaves open() only, not the test that called it.
        ASSERT_TRUE(testing_support::waitUntil([&] { return model->panelState() != "loading"; }, 10000));
        testing_support::drainEvents();
        h.window->grabWindow();
    }
    // Positions are relative to the item's parent, so comparing two of them is meaningful only for
    // cards placed in the same parent.
    double y(const char *name) const { return h.find(name)->y(); }
    double x(const char *name) const { return h.find(name)->x(); }

    QList<testing_support::FakeReply> statusReplies{
        {.out = R"({"gateway":{"reachable":true,"url":"ws://127.0.0.1:18789"},)"
                R"("agents":{"defaultId":"main","agents":[{"workspaceDir":"/Users/ada/.gravlo/workspace"}]}})"}};
    PageHarness h;
    FakeGravloTool tool;
    ProcessRunner runner;
    MemoryPreferenceStore prefs;
    // Built from runner and prefs, so it must stay declared after them; the model, which points to
    // this service, comes later still and is destroyed first.
    GravloConfigService config{runner, prefs};
    std::unique_ptr<SettingsPageModel> model;
    bool m_scripted = false;
};

TEST_F(SettingsPage, OneColumnAt900TwoAt1200InBothLanguages)
{
    for (const QString lang : {"en", "zh"}) {
        h.setLanguage(lang);
        open(900);
        ASSERT_EQ(model->panelState(), "loaded");
        // One column: account, Gravlo settings, language, diagnostics.
        EXPECT_EQ(x("accountCard"), x("languageCard"));
        EXPECT_LT(y("accountCard"), y("gravloSection"));
        EXPECT_LT(y("gravloSection"), y("languageCard"));
        EXPECT_LT(y("languageCard"), y("diagnosticsSection"));
        EXPECT_TRUE(h.find("managedSummary")->isVisible());
        EXPECT_FALSE(h.find("activityEmpty")->isVisible());
        h.shoot(QStringLiteral("settings-signed-in-%1-narrow").arg(lang));

        open(1200);
        // Two columns: account and Gravlo settings on the left, language and diagnostics on the right.
        EXPECT_EQ(y("accountCard"), y("languageCard"));
        // Side by side means that the language card starts beyond the right edge of the account
        // card, not merely further right than its left edge.
        EXPECT_GT(x("languageCard"), x("accountCard") + h.find("accountCard")->width());
        EXPECT_EQ(x("diagnosticsSection"), x("languageCard"));
        EXPECT_GT(h.find("accountCard")->width(), h.find("languageCard")->width()) << "6 : 5";
        h.shoot(QStringLiteral("settings-signed-in-%1-wide").arg(lang));

        // The narrowest page the shell gives keeps every card inside it.
        open(480, 2000);
        QQuickItem *diagnostics = h.find("diagnosticsSection");
        // Measured in scene coordinates, which match the page's because it fills the window from
        // the origin.
        EXPECT_LE(diagnostics->mapToScene(QPointF(diagnostics->width(), 0)).x(), 480);
        h.shoot(QStringLiteral("settings-signed-in-%1-480").arg(lang));
    }
}

TEST_F(SettingsPage, TheCustomEditorOffersTheModels)
{
    open(1200);
    h.click(h.find("modelModeSegments_custom"));
    // Waits for the editor's fade to end before its controls are checked and shot.
    ASSERT_TRUE(testing_support::waitUntil([&] { return h.find("customEditor")->opacity() == 1.0; }, 2000));
    EXPECT_FALSE(h.find("saveModelButton")->isEnabled()) << "nothing picked yet";
    EXPECT_TRUE(h.find("useCustomButton")->isEnabled());
    QQuickItem *picker = h.find("defaultModelPicker");
    EXPECT_EQ(picker->property("count").toInt(), 3);
    // Starts on the primary model from the scripted agents.defaults answer, written as
    // provider/id.
    EXPECT_EQ(picker->property("displayText").toString(), "openai/gpt-5");
    // Chosen through the model rather than the popup, so this tests that the picker follows the
    // model and that a choice enables Save.
    model->chooseModel("anthropic/claude-sonnet");
    testing_support::drainEvents();
    EXPECT_EQ(picker->property("displayText").toString(), "anthropic/claude-sonnet");
    EXPECT_TRUE(h.find("saveModelButton")->isEnabled());
    h.shoot("settings-custom-en");
}

TEST_F(SettingsPage, AFailedLoadShowsItsErrorWithoutRefresh)
{
    // Set before open(), which passes the replies on to the tool. Only the status command fails;
    // the other three still answer, and that one failure must be enough to fail the whole load.
    statusReplies = {{.err = "Error: gateway config is not valid JSON (line 3)", .code = 2}};
    h.setLanguage("zh");
    open(900, 900);
    ASSERT_EQ(model->panelState(), "failed");
    EXPECT_TRUE(h.find("gravloLoadError")->isVisible());
    EXPECT_FALSE(h.find("gravloRefreshButton")->isVisible());
    h.shoot("settings-load-failed-zh");
}

TEST_F(SettingsPage, SignedOutWithAnEmptyLogAndTheLanguageCard)
{
    // Fields not set here keep their defaults, and the page must read the result as signed out
    // with the gateway down.
    MacControlStatus signedOut;
    signedOut.initializing = false;
    signedOut.gravloDetail = QStringLiteral("Connection refused");
    // Replaces the signed-in status that SetUp() gave the model; the log is emptied in the same
    // way.
    model->setStatus(signedOut);
    model->setLogs({});
    open(900, 1500);
    EXPECT_EQ(h.find("currentAccountRowValue")->property("text").toString(), "Not signed in");
    EXPECT_EQ(h.find("accountSignInButton")->property("text").toString(), "Connect this computer");
    EXPECT_TRUE(h.find("activityEmpty")->isVisible());
    EXPECT_FALSE(h.find("accountSignOutButton")->isVisible()) << "no account to sign out of";
    EXPECT_TRUE(h.find("startLocalAiButton")->isEnabled());
    EXPECT_EQ(h.find("startLocalAiButton")->property("style").toString(), "tonal");
    h.shoot("settings-signed-out-en");

    // Choosing a language segment switches the language at once.
    h.click(h.find("languageSegments_zh"));
    // Shows that the click reached the shared i18n object; the button text below then shows that
    // the page followed it.
    EXPECT_EQ(h.i18n->language(), MacLanguage::zh);
    EXPECT_EQ(h.find("accountSignInButton")->property("text").toString(), QStringLiteral("连接这台电脑"));
    h.shoot("settings-signed-out-zh");
}

TEST_F(SettingsPage, SignOutAndStartFollowTheAccountAndTheGateway)
{
    open(900);
    // Signed in with the gateway up: Sign out is there, Start is neither available nor styled so.
    QQuickItem *signOut = h.find("accountSignOutButton");
    // Both pointers are used again after the status change, so the buttons must be updated in
    // place.
    QQuickItem *start = h.find("startLocalAiButton");
    ASSERT_TRUE(signOut && start);
    EXPECT_TRUE(signOut->isVisible());
    EXPECT_TRUE(signOut->isEnabled());
    EXPECT_FALSE(start->isEnabled());
    EXPECT_EQ(start->property("style").toString(), "outlined");
    EXPECT_TRUE(h.find("stopLocalAiButton")->isEnabled());
    EXPECT_TRUE(h.find("restartLocalAiButton")->isEnabled());
    h.shoot("settings-gateway-online-en");

    MacControlStatus down = signedInStatus();
    // Only this field differs from the first status, so the change in Start's availability and
    // style comes from the gateway alone.
    down.gravloOnline = false;
    model->setStatus(down);
    testing_support::drainEvents();
    EXPECT_TRUE(start->isEnabled());
    EXPECT_EQ(start->property("style").toString(), "tonal");
}

} // namespace
