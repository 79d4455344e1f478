#pragma once
// A started controller screen over a scripted service control, a chat controller that reaches
// nothing and a manual clock, for the home group's view models.
#include "app/mac_controller_screen.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "screens/home/home_rules.h"
#include "support/fake_local_gateway_access.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/scoped_home.h"
#include "support/scripted_hub.h"

#include <gtest/gtest.h>

namespace home_testing {

using namespace std::chrono_literals;

class ControllerFixture : public ::testing::Test
{
protected:
    ControllerFixture()
    {
        MacControllerScreen::Parts parts;
        parts.service = &hub;
        parts.gateway = &gateway;
        parts.i18n = &i18n;
        parts.clock = &clock;
        parts.localTime = [] { return QDateTime(QDate(2026, 12, 15), QTime(10, 0, 0)); };
        screen = std::make_unique<MacControllerScreen>(parts);
    }
    ~ControllerFixture() override { screen.reset(); }

    // Starts the screen with the status the service control reports and lets start-up settle
    // (the first pass after the 12-second hold, so the status shows as it is).
    void start(const MacControlStatus &status)
    {
        hub.next = status;
        screen->start();
        ASSERT_TRUE(testing_support::waitUntil([&] { return screen->nativeChatPreloaded() && !screen->refreshing(); }));
        clock.advance(16s);
        testing_support::drainEvents();
    }
    // The next status pass reports `status`.
    void report(const MacControlStatus &status)
    {
        hub.next = status;
        clock.advance(5s);
        testing_support::drainEvents();
    }

    testing_support::ScopedHome home;
    ManualClock clock;
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    MacI18n i18n{prefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    testing_support::FakeLocalGatewayAccess access;
    MacGatewayController gateway{identity, auth, access, prefs, clock, MacGatewayController::Options{QStringLiteral("ws://127.0.0.1:1")}};
    testing_support::ScriptedHub hub;
    std::unique_ptr<MacControllerScreen> screen;
};

inline MacControlStatus hubStatus(bool configured, bool gravloOnline, bool bridgeOnline)
{
    MacControlStatus s;
    s.initializing = false;
    s.bridgeConfigured = configured;
    s.gravloOnline = gravloOnline;
    s.bridgeOnline = bridgeOnline;
    s.relayOnline = bridgeOnline;
    s.username = configured ? std::optional<QString>(QStringLiteral("ada@example.test")) : std::nullopt;
    s.gravloDetail = gravloOnline ? QStringLiteral("Gateway responds on 127.0.0.1:18789.") : QStringLiteral("HTTP 503");
    return s;
}

// "D", "C" or "W" per setup step (done, current, waiting), for compact expectations.
inline QString statesOf(const QList<SetupStep> &steps)
{
    QString out;
    for (const SetupStep &s : steps)
        out += s.state == SetupStepState::done ? u'D' : s.state == SetupStepState::current ? u'C' : u'W';
    return out;
}

} // namespace home_testing
