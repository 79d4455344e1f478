// The settings page's view model: the Gravlo settings panel over the configuration service and a
// scripted gateway tool (load, picked values that save nothing, save, managed defaults from a
// scripted relay, custom mode, failures), the language card, the account and diagnostics cards,
// and the buttons over a controller screen.
#include "screens/home/settings_page_model.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "unit/relay_bridge/fake_gravlo_tool.h"
#include "unit/screens/home_controller_fixture.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

using namespace home_testing;
using testing_support::FakeGravloTool;
using testing_support::FakeHttpServer;
using testing_support::FakeResponse;
using testing_support::runTask;

namespace {

// Sets just the fields the panel rules are tested on; the rest of the snapshot keeps its defaults.
GravloSettingsSnapshot snapshotWith(QStringList models, QString defaultModel, GravloModelMode mode,
                                    QString imageModel = QString())
{
    GravloSettingsSnapshot s;
    s.models = std::move(models);
    s.defaultModel = std::move(defaultModel);
    s.imageModel = std::move(imageModel);
    s.modelMode = mode;
    return s;
}

// The panel's rules are plain functions of a GravloPanelState, so they are checked here without a
// page, a tool or an event loop. The state joins what is stored (the snapshot) with what the user
// has picked but not saved.
TEST(GravloPanelRules, ModelListSelectionAndButtons)
{
    using namespace gravlo_panel;
    // No models configured: the default model alone; a blank default gives an empty list.
    EXPECT_EQ(modelOptions(snapshotWith({}, "openai/gpt-5", GravloModelMode::custom)), QStringList{"openai/gpt-5"});
    // Two spaces count as no model, just like an empty string, so the list does not offer a blank
    // row.
    EXPECT_TRUE(modelOptions(snapshotWith({}, "  ", GravloModelMode::custom)).isEmpty());

    struct Case
    {
        const char *name;
        GravloSettingsSnapshot snapshot;
        // Without a value nothing was picked and the stored default is shown. A picked blank
        // string is a different case: it selects no row and cannot be saved.
        std::optional<QString> picked;
        std::optional<GravloModelMode> pickedMode;
        bool saving;
        GravloModelMode shown;
        // Position in the option list, or -1 when the model to show is not among the options.
        int index;
        bool save, applyManaged, useCustom;
    };
    const QStringList two{"a/one", "b/two"};
    // Save needs a listed model other than the default: "b/two" over "a/one" can be saved, "a/one"
    // again cannot. Managed defaults can be applied unless managed mode is stored and both managed
    // models are set already. Use custom follows the stored mode, not the picked one, so it stays
    // on in "managed defaults already in place" although custom is shown. While saving, all three
    // are off, but the picked model stays selected at index 1.
    const QList<Case> cases{
        {"stored managed, nothing picked", snapshotWith(two, "a/one", GravloModelMode::managed), {}, {}, false,
         GravloModelMode::managed, 0, false, true, true},
        {"picked another model", snapshotWith(two, "a/one", GravloModelMode::custom), "b/two", GravloModelMode::custom, false,
         GravloModelMode::custom, 1, true, true, false},
        {"picked the current default", snapshotWith(two, "a/one", GravloModelMode::custom), "a/one", {}, false,
         GravloModelMode::custom, 0, false, true, false},
        {"default not in the list", snapshotWith(two, "c/three", GravloModelMode::custom), {}, {}, false,
         GravloModelMode::custom, -1, false, true, false},
        {"picked a blank model", snapshotWith(two, "a/one", GravloModelMode::custom), "  ", {}, false, GravloModelMode::custom, -1,
         false, true, false},
        {"managed defaults already in place",
         snapshotWith({}, kManagedTextModel, GravloModelMode::managed, kManagedVisionModel), {}, GravloModelMode::custom, false,
         GravloModelMode::custom, 0, false, false, true},
        {"managed models but custom mode stored",
         snapshotWith({}, kManagedTextModel, GravloModelMode::custom, kManagedVisionModel), {}, {}, false,
         GravloModelMode::custom, 0, false, true, false},
        {"while saving", snapshotWith(two, "a/one", GravloModelMode::managed), "b/two", {}, true, GravloModelMode::managed, 1,
         false, false, false},
    };
    for (const Case &c : cases) {
        // Names the case in each failure below, since the five checks are the same lines for all
        // of them.
        SCOPED_TRACE(c.name);
        const GravloPanelState state{c.snapshot, c.picked, c.pickedMode, c.saving};
        EXPECT_EQ(shownMode(state), c.shown);
        EXPECT_EQ(shownModelIndex(state), c.index);
        EXPECT_EQ(saveEnabled(state), c.save);
        EXPECT_EQ(applyManagedEnabled(state), c.applyManaged);
        EXPECT_EQ(useCustomEnabled(state), c.useCustom);
    }
}

TEST(SettingsTexts, RemoteAccessLineAndActivityLog)
{
    // The flags are switched on one at a time, from configured over relay online to bridge online,
    // and each step must move the line on. The sentence thus names the first link of the chain
    // that is not up yet.
    MacControlStatus s;
    EXPECT_EQ(remoteAccessText(s, MacLanguage::en, MacPlatform::macos), "Connect this Mac to Veltrio so phones and browsers can reach it.");
    s.bridgeConfigured = true;
    EXPECT_EQ(remoteAccessText(s, MacLanguage::en, MacPlatform::macos), "Veltrio cloud is unreachable. Remote devices cannot connect right now.");
    s.relayOnline = true;
    EXPECT_EQ(remoteAccessText(s, MacLanguage::en, MacPlatform::macos), "Veltrio cloud is online, but this Mac is not visible from remote devices yet.");
    s.bridgeOnline = true;
    EXPECT_EQ(remoteAccessText(s, MacLanguage::zh, MacPlatform::macos), "Connected to Veltrio cloud. Your other devices can access this Mac.");

    // The log is kept newest first but read from top to bottom, so the text reverses the entries
    // and puts a blank line between them.
    EXPECT_EQ(activityLogText({"[10:00:03] OK", "[10:00:02] > Start", "[10:00:01] first"}),
              "[10:00:01] first\n\n[10:00:02] > Start\n\n[10:00:03] OK");
    EXPECT_EQ(activityLogText({}), "");
}

// These are the full command lines the fake tool matches on. A change in the arguments the service
// passes needs the same change here, or the script no longer answers.
const QString kDefaults = QStringLiteral("config get agents.defaults --json");
const QString kModels = QStringLiteral("config get models --json");
const QString kStatus = QStringLiteral("status --json");
const QString kModelStatus = QStringLiteral("models status --json");

// Runs the real page model and configuration service against a scripted tool and stores in memory.
// A test prepares the replies and credentials first, then calls model() or load(), then checks
// three things: what the panel shows, which commands the tool received and what was stored.
class SettingsPanel : public ::testing::Test
{
protected:
    // The credential store has a cache shared by the whole process. Without the reset on both
    // sides, the account saved in ManagedDefaultsComeFromTheRelay could still be found by a test
    // that relies on being signed out.
    void SetUp() override { RelayBridgeCredentialStore::resetProcessCache(); }
    void TearDown() override { RelayBridgeCredentialStore::resetProcessCache(); }

    // The tool's answers; `statusReplies` may be changed before the first call of model().
    QList<testing_support::FakeReply> statusReplies{
        {.out = R"({"gateway":{"reachable":true,"url":"ws://127.0.0.1:18789"},)"
                R"("agents":{"defaultId":"main","agents":[{"workspaceDir":"/home/ada/gravlo"}]}})"}};
    // One reply is enough for several loads: the tests that load twice script a single status
    // reply and get it again. With two replies, the first call takes the first and the next call
    // the second.
    void scriptTool()
    {
        tool.on(kDefaults, {{.out = R"({"model":{"primary":"openai/gpt-5"}})"}});
        tool.on(kModels, {{.out = R"({"providers":{"openai":{"models":[{"id":"gpt-5"},{"id":"gpt-5-mini"}]}}})"}});
        tool.on(kStatus, statusReplies);
        tool.on(kModelStatus, {{.out = R"({"imageModel":"openai/gpt-5"})"}});
        // The star stands for whatever follows, so every set command succeeds. Which ones were
        // really sent is checked afterwards through the tool's call count.
        tool.on("config set *", {{.out = "ok\n"}});
        tool.on("models set-image *", {{.out = "ok\n"}});
    }

    // Builds the model on first use, so that a test can still change `statusReplies`. The script
    // is taken over at that moment; a later change to the list has no effect.
    SettingsPageModel &model()
    {
        if (!m_model) {
            scriptTool();
            SettingsPageModel::Parts parts;
            parts.config = &config;
            parts.credentials = &credentials;
            parts.i18n = &i18n;
            m_model = std::make_unique<SettingsPageModel>(parts);
        }
        return *m_model;
    }
    // Loads directly and waits for the end, without going through panelShown(). An ASSERT that
    // fails here leaves only this helper, and the test goes on after the call.
    void load()
    {
        runTask(model().reloadAsync());
        ASSERT_EQ(model().panelState(), "loaded") << model().loadError().toStdString();
    }
    // A load asks for the status once, so counting that command counts the loads.
    int loads() const { return tool.count(kStatus); }

    // The order of the members is the order of construction: the service needs the runner and the
    // preferences, the credential store needs the secure store, and the language object needs the
    // preferences.
    testing_support::ScopedHome home;
    FakeGravloTool tool;
    ProcessRunner runner;
    MemoryPreferenceStore prefs;
    GravloConfigService config{runner, prefs};
    MemorySecureStore secure;
    RelayBridgeCredentialStore credentials{secure};
    // Shares `prefs` with the configuration service, so prefs.writeCount() covers language changes
    // and settings alike.
    MacI18n i18n{prefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    testing_support::LogCapture logs;
    // Last, and so destroyed first: the model holds pointers to the service, the credentials and
    // the language object above.
    std::unique_ptr<SettingsPageModel> m_model;
};

TEST_F(SettingsPanel, LoadsOnceWhenShownAndShowsTheSnapshot)
{
    QAbstractItemModelTester tester(model().modelOptions(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(model().panelState(), "idle");
    model().panelShown();
    // Checked without letting events run, so the change to "loading" has to happen inside
    // panelShown(). The card would otherwise stay idle for a moment.
    EXPECT_EQ(model().panelState(), "loading");
    ASSERT_TRUE(testing_support::waitUntil([&] { return model().panelState() == "loaded"; }));
    EXPECT_EQ(model().gatewayLine(), "Online ws://127.0.0.1:18789");
    EXPECT_EQ(model().providersLine(), "openai");
    EXPECT_EQ(model().workspaceLine(), "/home/ada/gravlo");
    EXPECT_EQ(model().defaultAgentLine(), "main");
    EXPECT_EQ(model().shownMode(), GravloModelMode::managed) << "nothing stored yet";
    ASSERT_EQ(model().modelOptions()->rowCount(), 2);
    // An option is the provider's key and the model id joined by a slash: "openai" and
    // "gpt-5-mini" give "openai/gpt-5-mini".
    EXPECT_EQ(model().modelOptions()->value(1, "name").toString(), "openai/gpt-5-mini");
    EXPECT_EQ(model().shownModelIndex(), 0);

    // Shown again (collapsed and expanded): no second load. A new page loads afresh.
    model().panelShown();
    // Lets a wrongly started second load reach the tool before the count is read.
    testing_support::drainEvents();
    EXPECT_EQ(loads(), 1);
    // Closing the page takes the state back to idle, and it is this state that makes the next
    // panelShown() load again.
    model().pageClosed();
    EXPECT_EQ(model().panelState(), "idle");
    model().panelShown();
    ASSERT_TRUE(testing_support::waitUntil([&] { return model().panelState() == "loaded"; }));
    EXPECT_EQ(loads(), 2);

    // No load follows the switch. The line is put together from the loaded status in the new
    // language, and the address stays as it is.
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(model().gatewayLine(), QStringLiteral("在线 ws://127.0.0.1:18789"));
}

TEST_F(SettingsPanel, PickingASegmentOrAModelSavesNothing)
{
    load();
    // Taken after the load, so that writes made while building or loading the model are not
    // counted against the picks.
    const int writes = prefs.writeCount();
    model().chooseMode("custom");
    model().chooseModel("openai/gpt-5-mini");
    EXPECT_EQ(model().shownModeName(), "custom");
    EXPECT_EQ(model().shownModelIndex(), 1);
    EXPECT_TRUE(model().saveEnabled());
    EXPECT_EQ(prefs.writeCount(), writes);
    EXPECT_EQ(tool.count("config set agents.defaults.model openai/gpt-5-mini"), 0);

    // A reload drops what was picked and shows the stored mode again.
    runTask(model().reloadAsync());
    EXPECT_EQ(model().shownModeName(), "managed");
    EXPECT_EQ(model().shownModelIndex(), 0);
    EXPECT_FALSE(model().saveEnabled());
}

TEST_F(SettingsPanel, SaveSetsTheDefaultModelStoresCustomAndReloads)
{
    load();
    // The spaces are deliberate. The count below matches the exact command, so the name has to be
    // trimmed before it is sent.
    model().chooseModel(" openai/gpt-5-mini ");
    // Starts after the pick, so only the signals of the save itself are counted.
    QSignalSpy panel(&model(), &SettingsPageModel::panelChanged);
    runTask(model().saveModelAsync());
    EXPECT_EQ(tool.count("config set agents.defaults.model openai/gpt-5-mini"), 1);
    // Nothing was stored before, which reads as managed. Saving a hand-picked model has to store
    // custom as well, or the page would go on showing the managed segment.
    EXPECT_EQ(config.loadModelMode(), GravloModelMode::custom);
    EXPECT_EQ(loads(), 2) << "reloaded after saving";
    EXPECT_FALSE(model().saving());
    // The scripted tool still answers with the old default after the reload, so the test looks at
    // the command sent and the stored mode and not at the selected row.
    EXPECT_EQ(model().shownModeName(), "custom");
    EXPECT_TRUE(model().actionError().isEmpty());
    EXPECT_GE(panel.count(), 2) << "saving shown, then cleared";
}

TEST_F(SettingsPanel, ALoadFailureShowsItsErrorAndIsRetriedWhenShownAgain)
{
    // Set before the first model() call, as the script is copied then. The first load gets exit
    // code 3, the retry a valid status with no address.
    statusReplies = {{.err = "gateway config unreadable", .code = 3}, {.out = R"({"gateway":{"reachable":false}})"}};
    model().panelShown();
    // Waits for the end of loading and not for "failed", so a wrong result is reported by the next
    // check with the actual state instead of as a timeout.
    ASSERT_TRUE(testing_support::waitUntil([&] { return model().panelState() != "loading"; }));
    EXPECT_EQ(model().panelState(), "failed");
    // The card says what went wrong in words; the tool's own output is the detail.
    EXPECT_EQ(model().loadError(), "The Gravlo program reported an error.");
    EXPECT_TRUE(model().loadErrorDetail().contains("gateway config unreadable")) << model().loadErrorDetail().toStdString();
    // Without a snapshot there is nothing to save or switch, so the buttons stay off.
    EXPECT_FALSE(model().saveEnabled());
    EXPECT_FALSE(model().useCustomEnabled());

    // A loaded panel ignores being shown again, a failed one does not: this call is the user's way
    // to retry.
    model().panelShown();
    ASSERT_TRUE(testing_support::waitUntil([&] { return model().panelState() == "loaded"; }));
    EXPECT_EQ(model().gatewayLine(), "Offline");
}

TEST_F(SettingsPanel, ManagedDefaultsNeedTheRelayAccount)
{
    load();
    // The secure store is empty, so the call fails for want of an account before it reaches the
    // tool; the absent set-image command below confirms that no half-applied setting is left.
    runTask(model().applyManagedDefaultsAsync());
    EXPECT_FALSE(model().saving());
    // One failure appears in three forms: the log keeps the full error with its "Bad state: "
    // prefix, the card says in words what to do, and the detail is the error without the prefix.
    EXPECT_TRUE(logs.contains("[MacConfig] Applying the managed defaults failed: Bad state: Relay account is required for Veltrio managed models"))
        << logs.all().toStdString();
    EXPECT_EQ(model().actionError(), "Could not change the Gravlo settings: This needs your Veltrio account. Sign in first, then try again.");
    EXPECT_EQ(model().actionErrorDetail(), "Relay account is required for Veltrio managed models");
    EXPECT_EQ(tool.count("models set-image veltrio/qwen3.6-plus"), 0);
    EXPECT_EQ(loads(), 1) << "no reload after a failure";
}

TEST_F(SettingsPanel, ManagedDefaultsComeFromTheRelay)
{
    FakeHttpServer relay;
    // The reply names only the provider. The models set further down, veltrio/deepseek and
    // veltrio/qwen3.6-plus, are in neither relay reply, so they come from the application.
    relay.on("GET", "/api/models/defaults", FakeResponse::json(200, Json{{"providerId", "veltrio"}}));
    relay.on("POST", "/api/models/provider-token", FakeResponse::json(200, Json{{"token", "vpt_provider_1"}, {"tokenId", "p1"}}));
    // The session token, the tunnel id and the label are found again in the relay requests below.
    // The account has to be saved before the defaults are applied, because that is when it is
    // needed.
    RelayBridgeCredentials saved;
    saved.relayBaseUrl = relay.baseUrl();
    saved.username = "ada@example.test";
    saved.sessionToken = "vst_session_1";
    saved.tunnelId = "tun_1";
    saved.bridgeToken = "vbt_1";
    saved.relayWsUrl = "ws://127.0.0.1:9/bridge";
    saved.gravloToken = "ot_1";
    saved.label = "Ada's Mac";
    runTask(credentials.save(saved));

    load();
    model().chooseMode("managed");
    runTask(model().applyManagedDefaultsAsync());
    EXPECT_TRUE(model().actionError().isEmpty()) << model().actionError().toStdString();

    // Exactly two requests in this order: the defaults first, then the provider token, whose body
    // identifies this computer by tunnel id and label.
    ASSERT_EQ(relay.requests().size(), 2);
    EXPECT_EQ(relay.requests().at(0).header("authorization").value_or(""), "Bearer vst_session_1");
    const Json tokenRequest = relay.requests().at(1).json();
    EXPECT_EQ(tokenRequest["tunnelId"], "tun_1");
    EXPECT_EQ(tokenRequest["label"], "Ada's Mac");

    const QStringList calls = tool.callLines();
    // The provider command ends in a long JSON argument, so it is found by its beginning and
    // checked in parts instead of being compared as a whole. An empty result means the command was
    // not sent.
    const QString provider = [&] {
        for (const QString &line : calls)
            if (line.startsWith("config set models.providers.veltrio "))
                return line;
        return QString();
    }();
    ASSERT_FALSE(provider.isEmpty()) << calls.join('\n').toStdString();
    EXPECT_TRUE(provider.contains("\"apiKey\":\"vpt_provider_1\""));
    // The fake server's own address is expected, which shows that the provider entry points to the
    // relay of the saved account and not to a fixed one.
    EXPECT_TRUE(provider.contains(relay.baseUrl() + "/api/models/openai-compatible/v1"));
    EXPECT_EQ(tool.count("config set agents.defaults.model veltrio/deepseek"), 1);
    EXPECT_EQ(tool.count("models set-image veltrio/qwen3.6-plus"), 1);
    EXPECT_EQ(config.loadModelMode(), GravloModelMode::managed);
    EXPECT_EQ(loads(), 2);
    // The token has to be in the command, as checked above, so the log must not simply repeat the
    // command line.
    EXPECT_FALSE(logs.all().contains("vpt_provider_1")) << "the provider token never reaches a log line";
}

TEST_F(SettingsPanel, UseCustomModelsStoresTheModeOnly)
{
    load();
    // Managed is the mode when nothing is stored, so the button starts enabled without any
    // preparation.
    ASSERT_TRUE(model().useCustomEnabled());
    runTask(model().useCustomModelsAsync());
    EXPECT_EQ(config.loadModelMode(), GravloModelMode::custom);
    // Not even the current default is written again: switching to custom keeps the models as they
    // are.
    EXPECT_EQ(tool.count("config set agents.defaults.model openai/gpt-5"), 0);
    EXPECT_EQ(model().shownModeName(), "custom");
    EXPECT_FALSE(model().useCustomEnabled()) << "already custom";
}

// The language object starts in the mode "en", so the first click picks what is already set. It
// must neither touch the store nor emit a signal; "zh" then does both the change and the write.
TEST_F(SettingsPanel, TheCurrentLanguageSegmentWritesNothing)
{
    const int writes = prefs.writeCount();
    QSignalSpy languageChanged(&i18n, &MacI18n::changed);
    model().chooseLanguage("en");
    EXPECT_EQ(prefs.writeCount(), writes);
    EXPECT_EQ(languageChanged.count(), 0);
    model().chooseLanguage("zh");
    EXPECT_EQ(i18n.language(), MacLanguage::zh);
    EXPECT_EQ(prefs.getString(MacI18n::kModeKey), "zh");
    EXPECT_EQ(model().languageMode(), "zh");
    // The card shows the choice itself, so "system" is reported as "system" and not as the
    // language it leads to.
    model().chooseLanguage("system");
    EXPECT_EQ(model().languageMode(), "system");
}

TEST(SettingsAccount, AccountAndDiagnosticLines)
{
    // All parts are null. The account and diagnostics cards must work without a controller, from
    // what setStatus() and setLogs() hand in.
    SettingsPageModel model(SettingsPageModel::Parts{});
    EXPECT_EQ(model.accountText(), MacStrings().connectToEnableAccess());
    EXPECT_EQ(model.currentAccount(), "Not signed in");
    EXPECT_EQ(model.signInLabel(), MacStrings().connectThisMac());
    EXPECT_FALSE(model.signInEnabled()) << "no connect action without a controller";
    model.setStatus(hubStatus(true, true, true));
    EXPECT_EQ(model.accountText(), MacStrings().linkedToAccount());
    EXPECT_EQ(model.currentAccount(), "ada@example.test");
    EXPECT_EQ(model.signInLabel(), "Sign in again");
    // Passed newest first, as the log is kept; logText() turns it round.
    model.setLogs({"[10:00:02] OK", "[10:00:01] > Start local AI service"});
    EXPECT_TRUE(model.hasLogs());
    EXPECT_EQ(model.logText(), "[10:00:01] > Start local AI service\n\n[10:00:02] OK");
}

TEST(SettingsErrors, TheGatewayLineAndTheActivityLogSayFailuresInTheShownLanguage)
{
    MemoryPreferenceStore prefs;
    MacI18n i18n{prefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    SettingsPageModel::Parts parts;
    parts.i18n = &i18n;
    // Only the language object is given; status and log are pushed in by hand, so the wording is
    // tested apart from any gateway.
    SettingsPageModel model(parts);
    struct Case
    {
        const char *name;
        bool online;
        bool checking;
        QString detail;
        QString en;
        QString zh;
        // The raw text behind the friendly sentence. It is empty when the line is shown as it
        // came, as there is nothing more to tell.
        QString more;
    };
    const QString down = QStringLiteral("HTTP GET http://127.0.0.1:18789/health failed: Connection refused");
    // Failures are reworded by their kind: a refused connection and a timeout get different
    // sentences. The reconnecting line and the online line pass through unchanged in both
    // languages.
    const Case cases[] = {
        {"gateway down", false, false, down, "The local AI service is not running or does not answer.",
         "本地 AI 服务没有运行或没有响应。", down},
        {"health check too slow", false, false, "HTTP GET http://127.0.0.1:18789/health timed out after 5 s",
         "The local AI service did not answer in time.", "本地 AI 服务没有及时响应。",
         "HTTP GET http://127.0.0.1:18789/health timed out after 5 s"},
        {"a status line stays", false, true, GravloStatusHold::kReconnecting, GravloStatusHold::kReconnecting,
         GravloStatusHold::kReconnecting, ""},
        {"online", true, false, "Gateway responds on 127.0.0.1:18789.", "Gateway responds on 127.0.0.1:18789.",
         "Gateway responds on 127.0.0.1:18789.", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MacControlStatus status = hubStatus(true, c.online, false);
        status.gravloChecking = c.checking;
        status.gravloDetail = c.detail;
        // The status is set once and read in two languages, so the wording has to follow the
        // language at reading time. The same model serves all cases, which also shows that a
        // detail from an earlier case does not linger.
        model.setStatus(status);
        i18n.setModeName("en");
        EXPECT_EQ(model.gravloDetail(), c.en);
        EXPECT_EQ(model.gravloDetailMore(), c.more);
        i18n.setModeName("zh");
        EXPECT_EQ(model.gravloDetail(), c.zh);
    }

    // Newest first, with the output of a command above its FAILED line. The nine entries cover a
    // gateway error, an application error, a missing program and an ordinary non-zero exit.
    const QStringList log = {"[10:00:07] exit status 3",
                             "[10:00:07] FAILED (3)",
                             "[10:00:06] zsh:1: command not found: gravlo",
                             "[10:00:06] FAILED (127)",
                             "[10:00:05] > Start local AI service",
                             "[10:00:04] ERROR: Bad state: Connect this computer first, then open the web app.",
                             "[10:00:03] > Open web",
                             "[10:00:02] ERROR: GatewayError(UNAVAILABLE): gateway restart failed (requestId: "
                             "0f8fad5b-d9cb-469f-a165-70867728950e)",
                             "[10:00:01] > Restart local AI service"};
    model.setLogs(log);
    i18n.setModeName("en");
    // Nine entries become eight. The "command not found" output and FAILED (127) merge into one
    // sentence about the program, while exit code 3 has no known meaning and stays as its two raw
    // lines. The error class, the "Bad state: " prefix and the request id are gone, and the time
    // stamps stay in front.
    EXPECT_EQ(model.logText(), "[10:00:01] > Restart local AI service\n\n"
                               "[10:00:02] Error: The local AI service could not do this right now. Try again in a moment.\n\n"
                               "[10:00:03] > Open web\n\n"
                               "[10:00:04] Error: Connect this computer first, then open the web app.\n\n"
                               "[10:00:05] > Start local AI service\n\n"
                               "[10:00:06] Error: The Gravlo program could not be started. Check that it is installed.\n\n"
                               "[10:00:07] FAILED (3)\n\n"
                               "[10:00:07] exit status 3");
    i18n.setModeName("zh");
    // setLogs() is not called again, so the sentences are made anew from the raw entries for the
    // new language.
    EXPECT_TRUE(model.logText().contains("[10:00:02] 错误：本地 AI 服务暂时无法完成此操作，请稍后重试。")) << model.logText().toStdString();
    EXPECT_FALSE(model.logText().contains("GatewayError"));
    EXPECT_EQ(model.rawLogText(), activityLogText(log)) << "the log as written is the detail";
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class SettingsWithController : public ControllerFixture
{};

TEST_F(SettingsWithController, ServiceButtonsAndSignOutGoToTheController)
{
    start(hubStatus(true, false, false));
    SettingsPageModel::Parts parts;
    // With a controller, status and log reach the model through the screen, and the buttons act on
    // it; no setStatus() or setLogs() is needed here.
    parts.controller = screen.get();
    SettingsPageModel model(parts);
    EXPECT_FALSE(model.gravloOnline());
    EXPECT_EQ(model.gravloDetail(), "HTTP 503");
    EXPECT_TRUE(model.commandsEnabled());

    model.startLocalAi();
    // Each command has to finish before the next button is used, because commands are disabled
    // while one is running, as the end of this test shows.
    ASSERT_TRUE(testing_support::waitUntil([&] { return !screen->busy(); }));
    model.stopLocalAi();
    ASSERT_TRUE(testing_support::waitUntil([&] { return !screen->busy(); }));
    model.restartLocalAi();
    ASSERT_TRUE(testing_support::waitUntil([&] { return !screen->busy(); }));
    model.reconnectAccess();
    ASSERT_TRUE(testing_support::waitUntil([&] { return !screen->busy(); }));
    // Checks the whole list, so a command sent twice or out of order fails too. Reconnecting the
    // access restarts the bridge, not the local service.
    EXPECT_EQ(hub.commands, (QStringList{"start", "stop", "restart", "restart-bridge"}));
    EXPECT_TRUE(model.logText().endsWith("OK\n\n[10:00:00] done")) << model.logText().toStdString();

    // The model signs nobody in or out itself. It passes the request to the screen, which emits
    // these signals.
    QSignalSpy signOut(screen.get(), &MacControllerScreen::signOutRequested);
    QSignalSpy signIn(screen.get(), &MacControllerScreen::signInRequested);
    model.signOut();
    model.signIn();
    EXPECT_EQ(signOut.count(), 1);
    EXPECT_EQ(signIn.count(), 1);

    // While a command runs every button is disabled.
    hub.gate = std::make_shared<Completer<bool>>();
    model.startLocalAi();
    testing_support::drainEvents();
    EXPECT_FALSE(model.commandsEnabled());
    EXPECT_FALSE(model.signOutEnabled());
    // Calls the method although its button is disabled: the model has to refuse it as well, so the
    // count stays at the 1 from above.
    model.signOut();
    EXPECT_EQ(signOut.count(), 1);
    // Finishes the held command and takes the gate away. Waiting for the screen to be idle makes
    // sure no command is still running when the model goes out of scope.
    hub.gate->complete(true);
    hub.gate.reset();
    ASSERT_TRUE(testing_support::waitUntil([&] { return !screen->busy(); }));
}

} // namespace
