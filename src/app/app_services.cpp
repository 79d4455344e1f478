/*
 * Builds the window's services so that what each one is handed already exists: gateway, service
 * control, workspace and configuration first, then the controller screen, which gets plain
 * pointers to them, then the settings reload, started at once. The destructor shuts the last two
 * down in the opposite order.
 */
#include "app/app_services.h"

#include "lsp/lsp_http_server.h"

AppServices::AppServices(PreferenceStore &preferences, MacI18n *i18n, Clock &clock)
    : m_preferences(preferences), m_clock(clock)
{
    m_gateway = std::make_unique<MacGatewayController>(m_identities, m_auths, m_access, m_preferences, m_clock,
                                                       MacGatewayController::Options{});
    MacControlServiceOptions options;
    options.secureStore = &m_secure;
    options.preferences = &m_preferences;
    options.clock = &m_clock;
    options.processRunner = &m_runner;
    m_service = std::make_unique<MacControlService>(options);
    m_workspace = std::make_unique<WorkspaceService>(m_preferences, std::make_unique<LspHttpServer>(m_runner, m_clock),
                                                     m_runner, m_clock);
    m_config = std::make_unique<GravloConfigService>(m_runner, m_preferences);

    MacControllerScreen::Parts parts;
    parts.service = m_service.get();
    parts.gateway = m_gateway.get();
    parts.workspace = m_workspace.get();
    parts.config = m_config.get();
    parts.i18n = i18n;
    parts.titlebar = &m_titlebar;
    parts.tray = &m_tray;
    parts.clock = &m_clock;
    m_controller = std::make_unique<MacControllerScreen>(parts);

    SettingsReload::Parts reload;
    reload.preferences = &m_preferences;
    reload.i18n = i18n;
    reload.workspace = m_workspace.get();
    reload.clock = &m_clock;
    m_settingsReload = std::make_unique<SettingsReload>(reload);
    m_settingsReload->start();
}

AppServices::~AppServices()
{
    m_settingsReload->stop();
    m_controller->dispose();
    // Member order alone would destroy the settings reload before the screen; this reset makes the
    // screen go first, while the services it was given pointers to still exist.
    m_controller.reset();
}
