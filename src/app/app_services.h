#pragma once
// The long-lived services of the app window, built in dependency order over this user's stores:
// the gateway session's stores, the chat controller, service control, the workspace service with
// its loopback LSP front, the configuration service, the titlebar channel, the tray menu and the
// controller screen that drives them all. Destroyed in reverse order after the screen's dispose().
#include "app/gravlo_config_service.h"
#include "app/local_gateway_access.h"
#include "app/mac_control_service.h"
#include "app/mac_controller_screen.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_titlebar_channel.h"
#include "app/settings_reload.h"
#include "app/tray_menu_model.h"
#include "core/preference_store.h"
#include "core/process_runner.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "relay_bridge/credential_store.h"
#include "relay_bridge/gravlo_local_admin.h"
#include "workspace/workspace_service.h"

#include <memory>

class AppServices
{
public:
    // `preferences` and `i18n` come from start-up (the language is loaded first).
    AppServices(PreferenceStore &preferences, MacI18n *i18n, Clock &clock = Clock::system());
    ~AppServices();

    MacControllerScreen &controller() { return *m_controller; }
    MacGatewayController &gateway() { return *m_gateway; }
    MacControlService &service() { return *m_service; }
    WorkspaceService &workspace() { return *m_workspace; }
    GravloConfigService &config() { return *m_config; }
    MacTitlebarChannel &titlebar() { return m_titlebar; }
    TrayMenuModel &tray() { return m_tray; }
    // Settings another front stored (the command line) reach the running app through it.
    SettingsReload &settingsReload() { return *m_settingsReload; }
    Clock &clock() { return m_clock; }

private:
    PreferenceStore &m_preferences;
    Clock &m_clock;
    KeychainSecureStore m_secure;
    ProcessRunner m_runner{m_clock};
    DeviceIdentityStore m_identities{m_secure};
    DeviceAuthStore m_auths{m_secure};
    GravloLocalAdmin m_admin{m_runner, m_clock};
    RelayBridgeCredentialStore m_credentials{m_secure};
    ToolLocalGatewayAccess m_access{m_admin, m_credentials};
    MacTitlebarChannel m_titlebar;
    TrayMenuModel m_tray;
    std::unique_ptr<MacGatewayController> m_gateway;
    std::unique_ptr<MacControlService> m_service;
    std::unique_ptr<WorkspaceService> m_workspace;
    std::unique_ptr<GravloConfigService> m_config;
    std::unique_ptr<MacControllerScreen> m_controller;
    std::unique_ptr<SettingsReload> m_settingsReload;
};
