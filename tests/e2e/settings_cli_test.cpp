// veltrio-cli settings against the stand-in gateway tool: the settings as the page shows them, the
// default model (one of the configured models; the mode becomes custom), the model mode, the
// language, and the managed defaults once signed in at the stand-in relay.
#include "integration/relay/relay_process.h"
#include "support/fake_programs.h"
#include "support/program_run.h"
#include "support/scoped_home.h"

#include "core/json.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Changes settings through the CLI and then reads them back in two ways: through the CLI's own
// JSON and by asking the gateway tool directly, so a setting that was reported but not written
// would be noticed. The fixture gives each test a fresh home and gateway folder and one
// environment that the helpers share. Within a test the steps build on each other, and changes to
// that environment last until the fixture is torn down.
const QString &kGravlo = testing_support::kGravloBinary;
const QString &kCli = testing_support::kCliBinary;
using Outcome = testing_support::ProgramOutcome;

// The input goes to the program's standard input; it is empty except for the sign-in, which reads
// a password there.
Outcome run(const QString &program, const QStringList &args, const QProcessEnvironment &env, const QByteArray &input = {})
{
    return testing_support::runProgram(program, args, env, {input, {}, 90000});
}

class SettingsCli : public ::testing::Test
{
protected:
    SettingsCli()
    {
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        // The XDG folders take precedence over HOME, so values inherited from the user's session
        // would lead the CLI out of the temporary home.
        env.remove("XDG_CONFIG_HOME");
        env.remove("XDG_DATA_HOME");
        env.remove("GRAVLO_TOKEN");
        env.insert("GRAVLO_HOME", gravloHome.path());
        env.insert("GRAVLO_BIN", kGravlo);
    }
    // A gateway daemon that a sign-in started never outlives the test, even one that failed midway.
    ~SettingsCli() override
    {
        // A test may have pointed this at a path that does not exist, so the real tool is put
        // back. The stop runs in the destructor's body, before the members and with them the
        // gateway folder are removed.
        env.insert("GRAVLO_BIN", kGravlo);
        run(kGravlo, {"daemon", "stop"}, env);
    }
    // A failed run is recorded as an expectation and output that cannot be parsed becomes an empty
    // object, so the caller's comparisons fail instead of throwing.
    Json settingsJson()
    {
        const Outcome r = run(kCli, {"settings", "--json"}, env);
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        return json::tryParse(r.out.toUtf8()).value_or(Json::object());
    }
    // Bypasses the CLI under test; trimming removes the line end the tool prints.
    QString gatewayDefaultModel() { return run(kGravlo, {"config", "get", "agents.defaults.model"}, env).out.trimmed(); }

    testing_support::ScopedHome home;
    QTemporaryDir gravloHome;
    QProcessEnvironment env;
};

TEST_F(SettingsCli, ShowsAndChangesTheModelSettingsAndTheLanguage)
{
    const Outcome shown = run(kCli, {"settings"}, env);
    ASSERT_EQ(shown.code, 0) << shown.err.toStdString();
    // These are the starting values of an untouched home, which the changes below are measured
    // against.
    EXPECT_TRUE(shown.out.startsWith("Model mode:    managed\nDefault model: gravlo/scripted-1\n")) << shown.out.toStdString();
    EXPECT_TRUE(shown.out.contains("Gateway:       offline ws://127.0.0.1:18789\n"));
    EXPECT_TRUE(shown.out.contains("Language:      system\n"));

    // Another provider's model becomes the default; the mode turns custom.
    ASSERT_EQ(run(kGravlo, {"config", "set", "models.providers.openai",
                            R"({"baseUrl":"https://api.example.test/v1","models":[{"id":"gpt-5"},{"id":"gpt-5-mini"}]})",
                            "--strict-json"},
                  env).code, 0);
    // Read again after the tool's change: the new provider's two models follow the built-in one,
    // each with its provider's name in front.
    Json s = settingsJson();
    EXPECT_EQ(s["models"], Json::parse(R"(["gravlo/scripted-1","openai/gpt-5","openai/gpt-5-mini"])"));
    EXPECT_EQ(s["providers"], Json::parse(R"(["gravlo","openai"])"));

    const Outcome picked = run(kCli, {"settings", "default-model", "openai/gpt-5-mini"}, env);
    EXPECT_EQ(picked.code, 0) << picked.err.toStdString();
    EXPECT_EQ(picked.out, "Default model: openai/gpt-5-mini; model mode: custom.\n");
    EXPECT_EQ(gatewayDefaultModel(), "openai/gpt-5-mini");
    s = settingsJson();
    EXPECT_EQ(s["modelMode"], "custom");
    EXPECT_EQ(s["defaultModel"], "openai/gpt-5-mini");

    struct Case
    {
        QStringList args;
        int code;
        QString out;
        QString err;
    };
    // The rows run in order on the state left above: the first is unchanged because that model was
    // just picked, and the second "zh" is unchanged because the row before it set it. A model that
    // is not configured exits with 1, while a missing or unknown word exits with 2.
    const QList<Case> cases{
        {{"settings", "default-model", "openai/gpt-5-mini"}, 0, "Default model: openai/gpt-5-mini (unchanged).\n", ""},
        {{"settings", "default-model", "anthropic/claude"}, 1, "",
         "settings default-model: anthropic/claude is not a configured model (configured: gravlo/scripted-1, openai/gpt-5, "
         "openai/gpt-5-mini)\n"},
        {{"settings", "default-model"}, 2, "", "settings default-model: expected NAME\n"},
        {{"settings", "model-mode", "custom"}, 0, "Model mode: custom (unchanged).\n", ""},
        {{"settings", "model-mode", "byok"}, 2, "", "settings model-mode: expected managed|custom\n"},
        {{"settings", "language", "zh"}, 0, "Language: zh.\n", ""},
        {{"settings", "language", "zh"}, 0, "Language: zh (unchanged).\n", ""},
        {{"settings", "language", "fr"}, 2, "", "settings language: expected system|en|zh\n"},
        {{"settings", "colour"}, 2, "", "settings: unknown command colour (model-mode, default-model, language or relay-url)\n"},
    };
    for (const Case &c : cases) {
        const Outcome r = run(kCli, c.args, env);
        EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out, c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.err) << c.args.join(' ').toStdString();
    }
    EXPECT_EQ(settingsJson()["language"], "zh");
    // The refused model and the unchanged ones must leave the value from the earlier pick in
    // place.
    EXPECT_EQ(gatewayDefaultModel(), "openai/gpt-5-mini") << "nothing above changed the gateway again";

    // A broken gateway configuration is reported, not shown as settings.
    env.insert("GRAVLO_BIN", "/nonexistent/gravlo");
    // With no tool to run, the settings cannot be read, so the command exits with 1 instead of
    // showing defaults.
    const Outcome broken = run(kCli, {"settings"}, env);
    EXPECT_EQ(broken.code, 1);
    EXPECT_TRUE(broken.err.startsWith("Failed to load Gravlo settings: ")) << broken.err.toStdString();
}

TEST_F(SettingsCli, ManagedModelsNeedTheAccountAndComeFromTheRelay)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
    if (testing_support::loopbackPortTaken(18789))
        GTEST_SKIP() << "127.0.0.1:18789 is in use by another gateway";

    // Not signed in: the account is required, and nothing changes.
    run(kCli, {"settings", "model-mode", "custom"}, env);
    // The mode was set to custom just before, because a new home starts as managed and the request
    // would otherwise change nothing.
    const Outcome refused = run(kCli, {"settings", "model-mode", "managed"}, env);
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.contains("Relay account is required for Veltrio managed models")) << refused.err.toStdString();
    // The refusal comes before any write, so the gateway still has its first model.
    EXPECT_EQ(gatewayDefaultModel(), "gravlo/scripted-1");

    relay_testing::RelayProcess relay;
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    testing_support::FakePrograms fakes;
    // Put first in PATH, this takes the place of the machine's own systemctl and fails the same
    // way everywhere, with the message on standard error and exit code 1.
    fakes.add("systemctl", "echo 'Failed to connect to bus: No medium found' >&2; exit 1");
    env.insert("PATH", fakes.dir() + ":" + env.value("PATH"));
    // The password goes in as a line on standard input, so it is not part of the arguments.
    const Outcome signIn = run(kCli, {"account", "sign-in", "--relay", relay.url(), "--email", "m@b.test", "--create"}, env,
                               "pw-12345678\n");
    ASSERT_EQ(signIn.code, 0) << signIn.err.toStdString();
    EXPECT_EQ(gatewayDefaultModel(), "gravlo/scripted-1") << "custom mode: sign-in leaves the models alone";

    const Outcome managed = run(kCli, {"settings", "model-mode", "managed"}, env);
    EXPECT_EQ(managed.code, 0) << managed.err.toStdString();
    EXPECT_EQ(managed.out, "Model mode: managed; default model veltrio/deepseek, image model veltrio/qwen3.6-plus.\n");
    // Checked at the gateway too: the switch must write the model there, not just store the mode.
    EXPECT_EQ(gatewayDefaultModel(), "veltrio/deepseek");
    EXPECT_EQ(settingsJson()["modelMode"], "managed");
    // Asking a second time must recognise the defaults as already in place and say so.
    const Outcome again = run(kCli, {"settings", "model-mode", "managed"}, env);
    EXPECT_EQ(again.out, "Model mode: managed; the managed defaults are already applied.\n");
    // No provider token in anything printed.
    EXPECT_FALSE((managed.out + managed.err + again.out).contains("vpt_"));

    // Signs out while the relay is still running, as it stops when this test's scope ends.
    run(kCli, {"account", "sign-out"}, env);
}

} // namespace
