#pragma once
// The window's services for UI tests, without a gateway or a keychain: a scripted service control,
// a chat controller pointed at a closed port, the titlebar channel and the controller screen,
// published to QML (`Controller`, `Screens.shell`, `Screens.titlebar`) like the app does.
#include "app/mac_controller_screen.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "app/mac_titlebar_channel.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "screens/screen_registry.h"
#include "screens/shell/shell_model.h"
#include "support/fake_local_gateway_access.h"
#include "support/run_task.h"
#include "support/scripted_hub.h"
#include "ui/qml_setup.h"

namespace ui_support {

class AppFixture
{
public:
    explicit AppFixture(MacI18n *i18n)
    {
        MacControllerScreen::Parts parts;
        parts.service = &hub;
        parts.gateway = &gateway;
        parts.titlebar = &titlebar;
        parts.i18n = i18n;
        parts.clock = &clock;
        controller = std::make_unique<MacControllerScreen>(parts);
        shell = std::make_unique<ShellModel>(controller.get(), &gateway, nullptr, i18n, clock);
        ScreenRegistry::instance()->set(QStringLiteral("shell"), shell.get());
        ScreenRegistry::instance()->set(QStringLiteral("titlebar"), &titlebar);
        VeltrioUi::setController(controller.get());
        // Started as the app does (its timers run on the fixture's manual clock).
        controller->start();
        testing_support::waitUntil([this] { return controller->nativeChatPreloaded() && !controller->refreshing(); });
    }
    ~AppFixture()
    {
        ScreenRegistry::instance()->set(QStringLiteral("shell"), nullptr);
        ScreenRegistry::instance()->set(QStringLiteral("titlebar"), nullptr);
        controller->dispose();
        shell.reset();
        controller.reset();
    }

    ManualClock clock;
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    testing_support::FakeLocalGatewayAccess access;
    MacGatewayController gateway{identity, auth, access, prefs, clock, MacGatewayController::Options{QStringLiteral("ws://127.0.0.1:1")}};
    testing_support::ScriptedHub hub;
    MacTitlebarChannel titlebar;
    std::unique_ptr<MacControllerScreen> controller;
    std::unique_ptr<ShellModel> shell;
};

} // namespace ui_support
