// veltrio-cli settings relay-url: the relay server a first sign-in uses, shown, set, refused and
// reset, and the environment variable that wins over it.
#include "support/program_run.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

namespace {

// Walks through a table of steps, each a new CLI process on the same temporary home, so a value
// printed by a later step must have been saved by an earlier one. The order of the rows matters:
// the address set in the second row is still shown after three refused inputs and after the
// environment override, until "default" removes it. XDG_CONFIG_HOME is cleared because it would
// take the place of the folder under HOME.
TEST(RelaySettingCli, ShowsSetsRefusesAndResetsTheRelayServer)
{
    testing_support::ScopedHome home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.remove("XDG_CONFIG_HOME");
    env.remove("VELTRIO_RELAY_BASE_URL");

    struct Step
    {
        QStringList args;
        std::optional<QString> environment;
        int code;
        QString out;
        QString err;
    };
    const QList<Step> steps{
        {{}, std::nullopt, 0, "Relay server: https://relay.veltrio.app (built-in).\n", ""},
        {{" http://127.0.0.1:8787/ "}, std::nullopt, 0, "Relay server: http://127.0.0.1:8787 (setting).\n", ""},
        {{}, std::nullopt, 0, "Relay server: http://127.0.0.1:8787 (setting).\n", ""},
        {{"relay.example.com"}, std::nullopt, 2, "", "settings relay-url: not an http:// or https:// address: relay.example.com\n"},
        {{"https://ada:pw@relay.example.com"}, std::nullopt, 2, "", "settings relay-url: not an http:// or https:// address: https://ada:pw@relay.example.com\n"},
        {{"https://a.test", "https://b.test"}, std::nullopt, 2, "", "settings relay-url: expected at most one URL (or default)\n"},
        {{}, QString("https://relay.env.test"), 0,
         "Relay server: https://relay.env.test (environment VELTRIO_RELAY_BASE_URL, which wins over the setting).\n", ""},
        {{}, std::nullopt, 0, "Relay server: http://127.0.0.1:8787 (setting).\n", ""},
        {{"default"}, std::nullopt, 0, "Relay server: https://relay.veltrio.app (built-in).\n", ""},
    };
    for (const Step &step : steps) {
        // A copy for each step keeps the override out of the rows after it.
        QProcessEnvironment e = env;
        if (step.environment)
            e.insert("VELTRIO_RELAY_BASE_URL", *step.environment);
        const auto r = testing_support::runProgram(testing_support::kCliBinary, QStringList{"settings", "relay-url"} + step.args, e);
        SCOPED_TRACE(step.args.join(' ').toStdString());
        EXPECT_EQ(r.code, step.code);
        EXPECT_EQ(r.out, step.out);
        EXPECT_EQ(r.err, step.err);
    }
}

} // namespace
