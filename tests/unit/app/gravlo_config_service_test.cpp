/*
 * Runs the config service against a scripted gravlo tool and in-memory preferences. A test lists
 * answers per command pattern, calls the service, then compares both the result and the command
 * lines the tool recorded. Answers of one pattern are used up in order, one per call, and the last
 * one repeats, so their order in a script is the order of the loads. Answers with a gate are held
 * back until the test releases them, which fixes how overlapping loads interleave. Parsing and
 * merging are also tested directly on JSON, through settingsFrom and skillsFrom, with no tool
 * involved.
 */
#include "app/gravlo_config_service.h"
#include "core/errors.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "unit/relay_bridge/fake_gravlo_tool.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using testing_support::FakeGravloTool;
using testing_support::runTask;
using testing_support::startTask;
using testing_support::waitUntil;

namespace {

// Keeps the snapshot's order, so comparing names also checks the sorting.
QStringList names(const MacSkillsSnapshot &s)
{
    QStringList out;
    for (const MacSkillInfo &i : s.skills)
        out << i.name;
    return out;
}

// Each test gets a fresh fixture, so it starts with no stored mode and no cached skills.
class GravloConfigServiceTest : public ::testing::Test
{
protected:
    FakeGravloTool fake;
    ProcessRunner runner;
    MemoryPreferenceStore prefs;
    GravloConfigService service{runner, prefs};
};

// Managed is the answer both when nothing is stored and when the stored name is unknown, so a
// damaged preference falls back to it instead of failing.
TEST_F(GravloConfigServiceTest, ModelModeIsStoredByName)
{
    EXPECT_EQ(service.loadModelMode(), GravloModelMode::managed);
    service.setCustomMode();
    EXPECT_EQ(prefs.getString("veltrio.mac.gravlo.modelMode"), "custom");
    EXPECT_EQ(service.loadModelMode(), GravloModelMode::custom);
    prefs.setString("veltrio.mac.gravlo.modelMode", "bogus");
    EXPECT_EQ(service.loadModelMode(), GravloModelMode::managed);
    service.setModelMode(GravloModelMode::managed);
    EXPECT_EQ(prefs.getString("veltrio.mac.gravlo.modelMode"), "managed");
}

TEST_F(GravloConfigServiceTest, LoadSettingsReadsTheFourAnswers)
{
    // "primary" wins over "id" when the model is an object.
    fake.on("config get agents.defaults --json", {{.out = R"({"model": {"primary": "veltrio/deepseek", "id": "x"}})"}});
    // Entries that are not objects, or whose id is empty or absent, are skipped. The repeated
    // acme/deepseek is listed once, and the provider with the empty name yields "bare" without a
    // slash. A provider without models still counts as a provider. Both resulting lists are
    // sorted.
    fake.on("config get models --json", {{.out = R"({"providers": {
        "veltrio": {"apiKey": "k", "models": [{"id": "qwen3.6-plus"}, {"id": "deepseek"}, {"id": ""}, "junk", {"name": "no id"}]},
        "acme": {"models": [{"id": "deepseek"}, {"id": "deepseek"}]},
        "": {"models": [{"id": "bare"}]},
        "empty": {}
    }})"}});
    // The string among the agents is passed over, and the workspace comes from the entry whose id
    // is the default one.
    fake.on("status --json", {{.out = R"({"gateway": {"reachable": true, "url": "ws://127.0.0.1:18789"},
        "agents": {"defaultId": "main", "agents": ["junk", {"id": "main", "workspaceDir": "/Users/ada/gravlo"}]}})"}});
    fake.on("models status --json", {{.out = R"({"image": {"defaultModel": "veltrio/qwen3.6-plus"}})"}});
    service.setCustomMode();

    const GravloSettingsSnapshot s = runTask(service.loadSettings());
    EXPECT_EQ(s.defaultModel, "veltrio/deepseek");
    EXPECT_EQ(s.imageModel, "veltrio/qwen3.6-plus");
    EXPECT_EQ(s.providers, QStringList({"", "acme", "empty", "veltrio"}));
    EXPECT_EQ(s.models, QStringList({"acme/deepseek", "bare", "veltrio/deepseek", "veltrio/qwen3.6-plus"}));
    EXPECT_TRUE(s.gatewayReachable);
    EXPECT_EQ(s.gatewayUrl, "ws://127.0.0.1:18789");
    EXPECT_EQ(s.workspaceDir, "/Users/ada/gravlo");
    EXPECT_EQ(s.defaultAgentId, "main");
    EXPECT_EQ(s.modelMode, GravloModelMode::custom);
    EXPECT_EQ(fake.calls().size(), 4);
}

// Three loads, each taking the next answer of every script. The first tolerates empty output, an
// array where an object belongs and a failing model status; the second fails on output that isn't
// JSON, the third on the exit code of the status command.
TEST_F(GravloConfigServiceTest, OnlyTheModelStatusReadIsSoft)
{
    fake.on("config get agents.defaults --json", {{.out = R"({"model": "veltrio/deepseek"})"}});
    fake.on("config get models --json", {{.out = ""}, {.out = "Error: config locked"}, {.out = "{}"}});
    // The failing answer is third in line, so it reaches the third load only because the second
    // load asks for the status too, even though its models read fails.
    fake.on("status --json", {{.out = R"([1, 2])"}, {.out = "{}"}, {.err = "gateway down\n", .code = 1}});
    fake.on("models status --json", {{.err = "no models\n", .code = 1}});

    const GravloSettingsSnapshot s = runTask(service.loadSettings());
    // Here the model is a plain string instead of an object, and is taken as it is.
    EXPECT_EQ(s.defaultModel, "veltrio/deepseek");
    EXPECT_EQ(s.imageModel, "");
    EXPECT_TRUE(s.models.isEmpty());
    EXPECT_FALSE(s.gatewayReachable);
    EXPECT_EQ(s.modelMode, GravloModelMode::managed);

    try {
        runTask(service.loadSettings());
        FAIL() << "expected a failure";
    } catch (const VeltrioError &e) {
        // The tool exited with code 0, so the printed text is what makes this a failure. The
        // message names the command but doesn't repeat the output.
        EXPECT_EQ(e.text(), "gravlo config get models --json printed no JSON");
    }
    try {
        runTask(service.loadSettings());
        FAIL() << "expected a failure";
    } catch (const VeltrioError &e) {
        EXPECT_EQ(e.text(), "gravlo status --json failed: gateway down\n");
    }
}

// Fixes which key wins when several are present. For the default model that is "model" before
// "id". For the image model, "imageModel" comes before "defaultImageModel", then the keys inside
// "image", then those inside "defaults". A number becomes its text, null counts as absent, and a
// plain string under "image" is passed over: the fourth case gives i6, not "flat".
TEST(GravloConfigSettings, ModelReferencesFromTheirAlternativeKeys)
{
    struct Case
    {
        const char *defaults;
        const char *modelStatus;
        QString defaultModel;
        QString imageModel;
    };
    const Case cases[] = {
        {R"({"model": {"model": "m1", "id": "m2"}})", R"({"imageModel": "i1", "defaultImageModel": "i2"})", "m1", "i1"},
        {R"({"model": {"id": "m2"}})", R"({"defaultImageModel": "i2", "image": {"model": "i3"}})", "m2", "i2"},
        {R"({"model": 42})", R"({"image": {"id": "i4"}, "defaults": {"imageModel": "i5"}})", "42", "i4"},
        {R"({})", R"({"image": "flat", "defaults": {"visionModel": "i6"}})", "", "i6"},
        {R"({"model": null})", R"({"defaults": {"imageModel": null}})", "", ""},
    };
    for (const Case &c : cases) {
        const auto s = GravloConfigService::settingsFrom(json::parse(c.defaults), Json::object(), Json::object(),
                                                         json::parse(c.modelStatus), GravloModelMode::managed);
        EXPECT_EQ(s.defaultModel, c.defaultModel) << c.defaults;
        EXPECT_EQ(s.imageModel, c.imageModel) << c.modelStatus;
    }
}

TEST_F(GravloConfigServiceTest, OwnDefaultModelSwitchesToCustomAndSignInLeavesItAlone)
{
    fake.on("config set *", {{.out = "ok"}});
    fake.on("models set-image *", {{.out = "ok"}});
    // A name of nothing but spaces is ignored completely: no command runs and the mode stays
    // managed.
    runTask(service.setDefaultModel("   "));
    EXPECT_TRUE(fake.calls().isEmpty());
    EXPECT_EQ(service.loadModelMode(), GravloModelMode::managed);

    runTask(service.setDefaultModel("  acme/large "));
    EXPECT_EQ(fake.callLines(), QStringList({"config set agents.defaults.model acme/large"}));
    EXPECT_EQ(service.loadModelMode(), GravloModelMode::custom);

    // The mode is custom since the previous call, so the managed defaults are not applied: the
    // call count stays at 1 and the user's own model is kept.
    runTask(service.applyManagedDefaultsIfAllowed({"", "https://llm.relay.test/v1", "prov-SECRET", "veltrio/deepseek",
                                                   "veltrio/qwen3.6-plus", {}}));
    EXPECT_EQ(fake.calls().size(), 1);
}

TEST_F(GravloConfigServiceTest, ManagedDefaultsInstallTheProviderThenBothModels)
{
    fake.on("config set *", {{.out = "ok"}});
    fake.on("models set-image *", {{.out = "ok"}});
    // Starting from custom makes the managed mode at the end a result of the call and not merely
    // the default.
    service.setCustomMode();
    // The blank provider id becomes "veltrio", and the spaces around URL and token are trimmed.
    // The empty model list is filled with the two built-in definitions seen in the JSON below.
    runTask(service.applyManagedDefaults({"  ", " https://llm.relay.test/v1 ", " prov-SECRET ", "veltrio/deepseek",
                                          "veltrio/qwen3.6-plus", {}}));
    const QList<QStringList> calls = fake.calls();
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0].mid(0, 3), QStringList({"config", "set", "models.providers.veltrio"}));
    EXPECT_EQ(calls[0].value(4), "--strict-json");
    // Compared as text, so the order of the keys is fixed along with the values. The ids stand
    // without the "veltrio/" prefix that the two commands after it use.
    EXPECT_EQ(calls[0].value(3),
              R"({"baseUrl":"https://llm.relay.test/v1","api":"openai-completions","auth":"api-key","apiKey":"prov-SECRET","models":[)"
              R"({"id":"deepseek","name":"Veltrio DeepSeek","api":"openai-completions","reasoning":false,"input":["text"],"contextWindow":64000,"maxTokens":8192,"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0}},)"
              R"({"id":"qwen3.6-plus","name":"Veltrio Qwen 3.6 Plus","api":"openai-completions","reasoning":false,"input":["text","image"],"contextWindow":32000,"maxTokens":4096,"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0}}]})");
    EXPECT_EQ(calls[1].join(' '), "config set agents.defaults.model veltrio/deepseek");
    EXPECT_EQ(calls[2].join(' '), "models set-image veltrio/qwen3.6-plus");
    EXPECT_EQ(service.loadModelMode(), GravloModelMode::managed);
}

TEST_F(GravloConfigServiceTest, ManagedDefaultsVariants)
{
    fake.on("*", {{.out = "ok"}});

    // Given models and provider id are used as they are.
    const Json own = json::parse(R"({"id": "own", "name": "Own"})");
    runTask(service.applyManagedDefaults({"corp", "https://llm.test", "prov-SECRET", "corp/own", "corp/own", {own}}));
    EXPECT_EQ(fake.calls()[0][2], "models.providers.corp");
    // A given model goes out with only the fields it came with; none of the built-in fields, such
    // as contextWindow, are added.
    EXPECT_EQ(json::parse(fake.calls()[0][3].toUtf8())["models"], Json::array({own}));

    // A blank base URL installs no provider but still sets both models and the mode.
    FakeGravloTool noProvider;
    noProvider.on("*", {{.out = "ok"}});
    service.setCustomMode();
    // The token is empty as well, but with no provider to install that is no error. The same gap
    // together with a base URL fails in the next test.
    runTask(service.applyManagedDefaults({"", "  ", "", "veltrio/deepseek", "veltrio/qwen3.6-plus", {}}));
    EXPECT_EQ(noProvider.callLines(), QStringList({"config set agents.defaults.model veltrio/deepseek",
                                                   "models set-image veltrio/qwen3.6-plus"}));
    EXPECT_EQ(service.loadModelMode(), GravloModelMode::managed);
}

TEST_F(GravloConfigServiceTest, ManagedDefaultsStopAtTheFirstFailure)
{
    // Capturing starts before the first call, so the check at the end covers the log output of
    // both attempts.
    testing_support::LogCapture logs;
    service.setCustomMode();
    try {
        runTask(service.applyManagedDefaults({"", "https://llm.test", "   ", "a", "b", {}}));
        FAIL() << "expected a failure";
    } catch (const VeltrioError &e) {
        EXPECT_EQ(e.text(), "Veltrio managed provider token is missing");
    }
    // The missing token is noticed before anything runs, so the tool's configuration is not left
    // half changed.
    EXPECT_TRUE(fake.calls().isEmpty());

    // Both patterns match the provider command, and this narrower one answers it. The model
    // commands would succeed if they were reached.
    fake.on("config set models.providers.*", {{.err = "invalid provider prov-SECRET\n", .code = 1}});
    fake.on("*", {{.out = "ok"}});
    try {
        runTask(service.applyManagedDefaults({"", "https://llm.test", "prov-SECRET", "a", "b", {}}));
        FAIL() << "expected a failure";
    } catch (const VeltrioError &e) {
        // The JSON argument holds the token, so the message shows *** in place of the whole
        // argument. The token is also replaced where the tool repeated it in its error output.
        EXPECT_EQ(e.text(), "gravlo config set models.providers.veltrio *** --strict-json failed: invalid provider ***\n");
    }
    // One call means that neither model was set after the provider failed. The mode is stored only
    // once the commands have succeeded, so it is still custom.
    EXPECT_EQ(fake.calls().size(), 1);
    EXPECT_EQ(service.loadModelMode(), GravloModelMode::custom);
    EXPECT_FALSE(logs.contains("prov-SECRET"));
}

// Entries are matched by name regardless of case, and the list's spelling is kept. The check's
// eligibility replaces the list's: Weather turns eligible. Missing items are joined without
// repeats, so curl, jq and jq, wget give curl, jq, wget, each prefixed with its group name.
TEST(GravloConfigSkills, ListAndCheckAnswersAreMerged)
{
    const Json list = json::parse(R"({"skills": [
        {"name": "zeta", "description": "Z", "source": "bundled", "eligible": true, "userInvocable": true},
        {"name": "Weather", "description": "Forecasts", "source": "workspace", "eligible": false,
         "missing": {"bins": ["curl", "jq"], "env": [], "config": "x"}},
        {"name": "alpha", "eligible": false, "missing": ["node", " ", null]},
        "junk",
        {"name": "Beta", "userInvocable": "yes"}
    ]})");
    const Json check = json::parse(R"({"skills": [
        {"name": "weather", "eligible": true, "missing": {"bins": ["jq", "wget"]}},
        {"name": "", "eligible": true},
        {"name": "ALPHA", "eligible": false, "missing": ["node", "python"]}
    ]})");
    const MacSkillsSnapshot s = GravloConfigService::skillsFrom(list, check);
    const QList<MacSkillInfo> expected = {
        {"Weather", "Forecasts", true, false, "workspace", {"bins: curl", "bins: jq", "bins: wget"}},
        {"zeta", "Z", true, true, "bundled", {}},
        {"Beta", "", false, false, "", {}},
        {"alpha", "", false, false, "", {"node", "python"}},
    };
    // Eligible skills come first, and within each group names sort by character code. Capitals
    // precede small letters, which puts Beta before alpha.
    ASSERT_EQ(names(s), QStringList({"Weather", "zeta", "Beta", "alpha"}));
    for (qsizetype i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(s.skills[i], expected[i]) << s.skills[i].name.toStdString() << " missing "
                                            << s.skills[i].missing.join(',').toStdString();
    }

    // `checks` is read when `skills` is absent.
    const Json checksOnly = json::parse(R"({"checks": [{"name": "Beta", "eligible": true}]})");
    EXPECT_EQ(names(GravloConfigService::skillsFrom(list, checksOnly)), QStringList({"Beta", "zeta", "Weather", "alpha"}));
}

TEST_F(GravloConfigServiceTest, SkillsAreCachedAndQuickCallsShareOneRun)
{
    // The gate holds the first answer back until both loads have started, so the second has a run
    // in flight to join.
    fake.on("skills list --json", {{.out = R"({"skills": [{"name": "one", "eligible": true}]})", .gate = "g1"},
                                   {.out = R"({"skills": [{"name": "two"}]})"}});
    // A failing check doesn't fail the load; the list's own answer is used alone.
    fake.on("skills check --json", {{.err = "check unsupported", .code = 1}});
    auto a = startTask(service.loadSkills());
    auto b = startTask(service.loadSkills());
    ASSERT_TRUE(waitUntil([&] { return fake.calls().size() == 1; }));
    fake.release("g1");
    ASSERT_TRUE(waitUntil([&] { return a->done && b->done; }));
    ASSERT_FALSE(a->error);
    ASSERT_FALSE(b->error);
    EXPECT_EQ(names(*a->value), QStringList({"one"}));
    EXPECT_EQ(names(*b->value), QStringList({"one"}));
    EXPECT_EQ(fake.count("skills list --json"), 1);

    EXPECT_EQ(names(runTask(service.loadSkills())), QStringList({"one"}));
    EXPECT_EQ(fake.count("skills list --json"), 1);
    EXPECT_EQ(names(runTask(service.loadSkills({.forceRefresh = true}))), QStringList({"two"}));
    EXPECT_EQ(fake.count("skills list --json"), 2);
    EXPECT_EQ(names(*service.skillsSnapshot()), QStringList({"two"}));
}

// The two gates let the test release the newer answer before the older one, the order in which a
// late result could overwrite a fresh snapshot.
TEST_F(GravloConfigServiceTest, ForcedLoadReplacesTheOneInFlight)
{
    fake.on("skills list --json", {{.out = R"({"skills": [{"name": "old"}]})", .gate = "old"},
                                   {.out = R"({"skills": [{"name": "new"}]})", .gate = "new"}});
    fake.on("skills check --json", {{.out = "{}"}});
    auto older = startTask(service.loadSkills());
    ASSERT_TRUE(waitUntil([&] { return fake.calls().size() == 1; }));
    auto forced = startTask(service.loadSkills({.forceRefresh = true}));
    ASSERT_TRUE(waitUntil([&] { return fake.calls().size() == 2; }));
    // A plain call now joins the forced load, not the older one.
    auto joined = startTask(service.loadSkills());
    fake.release("new");
    ASSERT_TRUE(waitUntil([&] { return forced->done && joined->done; }));
    EXPECT_FALSE(older->done);
    EXPECT_EQ(names(*joined->value), QStringList({"new"}));

    // The older answer arrives last; the newer snapshot is kept.
    fake.release("old");
    ASSERT_TRUE(waitUntil([&] { return older->done; }));
    // The older caller still receives the answer to its own run; only the shared snapshot ignores
    // it.
    EXPECT_EQ(names(*older->value), QStringList({"old"}));
    EXPECT_EQ(names(*service.skillsSnapshot()), QStringList({"new"}));
    EXPECT_EQ(names(runTask(service.loadSkills())), QStringList({"new"}));
    // Two runs served four callers: the first load and the forced one each ran the tool, while the
    // joined and the last call added none.
    EXPECT_EQ(fake.count("skills list --json"), 2);
}

TEST_F(GravloConfigServiceTest, PrewarmNeverFailsAndAFailedLoadKeepsTheSnapshot)
{
    // One answer for each of the three loads below: a failure, a success, then a failure again.
    fake.on("skills list --json", {{.err = "gateway down", .code = 1},
                                   {.out = R"({"skills": [{"name": "one"}]})"},
                                   {.err = "gateway down", .code = 1}});
    fake.on("skills check --json", {{.out = "{}"}});
    runTask(service.prewarmSkills());
    EXPECT_FALSE(service.skillsSnapshot());
    // The failed attempt left nothing cached, so this call runs the tool again instead of
    // returning the earlier failure.
    runTask(service.prewarmSkills());
    EXPECT_EQ(names(*service.skillsSnapshot()), QStringList({"one"}));
    // Unlike prewarming, a forced load passes the failure on to its caller. The earlier snapshot
    // is replaced only by a successful load, so it still holds "one".
    EXPECT_THROW(runTask(service.loadSkills({.forceRefresh = true})), VeltrioError);
    EXPECT_EQ(names(*service.skillsSnapshot()), QStringList({"one"}));
}

} // namespace
