#pragma once
// The window's services for UI tests, without a gateway or a keychain: a scripted service control,
// a chat controller pointed at a closed port, a workspace service with a quiet LSP front, a
// configuration service that finds no tool, the titlebar channel, the controller screen and every
// page's view model, published to QML (`Controller`, `Screens.*`) like the app does.
#include "app/mac_controller_screen.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "app/mac_titlebar_channel.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "screens/screen_registry.h"
#include "app/gravlo_config_service.h"
#include "support/quiet_workspace_front.h"
#include "workspace/workspace_service.h"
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
        parts.workspace = &workspace;
        parts.config = &config;
        controller = std::make_unique<MacControllerScreen>(parts);
        // Every page's view model, as the app makes them (children of the controller screen).
        ScreenContext context;
        context.controller = controller.get();
        context.gateway = &gateway;
        context.workspace = &workspace;
        context.config = &config;
        context.i18n = i18n;
        context.clock = &clock;
        createScreenModels(context);
        ScreenRegistry::instance()->set(QStringLiteral("titlebar"), &titlebar);
        VeltrioUi::setController(controller.get());
        // Started as the app does (its timers run on the fixture's manual clock).
        controller->start();
        testing_support::waitUntil([this] { return controller->nativeChatPreloaded() && !controller->refreshing(); });
    }
    ~AppFixture()
    {
        ScreenRegistry::instance()->set(QStringLiteral("titlebar"), nullptr);
        controller->dispose();
        controller.reset();
        testing_support::runTask(workspace.dispose());
    }

    ManualClock clock;
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    testing_support::FakeLocalGatewayAccess access;
    MacGatewayController gateway{identity, auth, access, prefs, clock, MacGatewayController::Options{QStringLiteral("ws://127.0.0.1:1")}};
    testing_support::ScriptedHub hub;
    testing_support::NoProgramsRunner runner;
    WorkspaceService workspace{prefs, std::make_unique<testing_support::QuietWorkspaceFront>(), runner, clock};
    GravloConfigService config{runner, prefs};
    MacTitlebarChannel titlebar;
    std::unique_ptr<MacControllerScreen> controller;
};

} // namespace ui_support
