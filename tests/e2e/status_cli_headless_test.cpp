// veltrio-cli status outside a desktop session: without a session bus, or with one that points
// nowhere, the check still reports the gateway and the relay, says the keyring is unavailable and
// exits 0. With the test run's keyring the same check reads it.
#include "support/program_run.h"
#include "support/scoped_home.h"

#include "app/controller_files.h"
#include "core/json.h"

#include <gtest/gtest.h>

namespace {

using Outcome = testing_support::ProgramOutcome;

struct HeadlessCase
{
    const char *name;
    // The session bus address; none removes the variable.
    std::optional<QString> bus;
    bool keyringAvailable;
};

class StatusWithoutDesktop : public ::testing::TestWithParam<HeadlessCase>
{
protected:
    StatusWithoutDesktop()
    {
        // A relay named by an earlier sign-in: the status reports it without the keyring.
        controller_files::saveControllerConfig({{QString::fromLatin1(controller_files::kRelayBaseUrlKey),
                                                 QStringLiteral("http://127.0.0.1:9")}});
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.remove("XDG_CONFIG_HOME");
        env.remove("XDG_DATA_HOME");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        const HeadlessCase &c = GetParam();
        if (!c.bus)
            env.remove("DBUS_SESSION_BUS_ADDRESS");
        else if (!c.bus->isEmpty())
            env.insert("DBUS_SESSION_BUS_ADDRESS", *c.bus);
    }
    Outcome status(const QStringList &extra)
    {
        return testing_support::runProgram(testing_support::kCliBinary, QStringList{"status"} + extra, env, {{}, {}, 60000});
    }

    testing_support::ScopedHome home;
    QProcessEnvironment env;
};

TEST_P(StatusWithoutDesktop, ReportsWhatItCanAndTheKeyring)
{
    if (GetParam().keyringAvailable && !qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs the test run's keyring (scripts/with-keyring)";

    const Outcome text = status({});
    ASSERT_EQ(text.code, 0) << text.err.toStdString();
    EXPECT_TRUE(text.out.startsWith("Gateway: ")) << text.out.toStdString();
    EXPECT_TRUE(text.out.contains("Relay:   offline (http://127.0.0.1:9)\n")) << text.out.toStdString();
    EXPECT_EQ(text.out.contains("Keyring: unavailable ("), !GetParam().keyringAvailable) << text.out.toStdString();
    EXPECT_EQ(text.out.contains("Bridge:  not signed in\n"), GetParam().keyringAvailable) << text.out.toStdString();

    const Outcome json = status({"--json"});
    ASSERT_EQ(json.code, 0) << json.err.toStdString();
    const Json parsed = json::tryParse(json.out.toUtf8()).value_or(Json::object());
    EXPECT_EQ(parsed.value("keyringAvailable", Json()), Json(GetParam().keyringAvailable)) << json.out.toStdString();
    EXPECT_EQ(parsed.value("keyringError", Json()).is_string(), !GetParam().keyringAvailable);
    EXPECT_EQ(parsed.value("relayBaseUrl", Json()), Json("http://127.0.0.1:9"));
    EXPECT_EQ(parsed.value("bridgeConfigured", Json()), Json(false));
}

INSTANTIATE_TEST_SUITE_P(Sessions, StatusWithoutDesktop,
                         ::testing::Values(HeadlessCase{"NoSessionBus", std::nullopt, false},
                                           HeadlessCase{"BusPointsNowhere", QStringLiteral("unix:path=/nonexistent/veltrio-bus"), false},
                                           HeadlessCase{"RunKeyring", QString(), true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
