// The home group's view models: home, guide, settings and the sign-in dialog.
#include "app/mac_control_service.h"
#include "app/mac_controller_screen.h"
#include "app/settings_reload.h"
#include "core/preference_store.h"
#include "core/process_runner.h"
#include "platform/url_opener.h"
#include "screens/home/guide_page_model.h"
#include "screens/home/home_page_model.h"
#include "screens/home/relay_endpoint.h"
#include "screens/home/settings_page_model.h"
#include "screens/home/sign_in_dialog_model.h"
#include "screens/screen_registry.h"

#include <QCoreApplication>

namespace {

// What the sign-in dialog needs besides the services: the browser opener and the default relay
// setting.
class HomeScreenResources : public QObject
{
public:
    HomeScreenResources(Clock &clock, QObject *parent)
        : QObject(parent), runner(clock), opener(makePlatformUrlOpener(runner))
    {
    }
    ProcessRunner runner;
    std::unique_ptr<UrlOpener> opener;
    SettingsPreferenceStore preferences;
};

// Settings stored behind the app's back (the command line): the sign-in dialog names the relay
// server now stored, and a loaded model panel reads the gateway's settings again unless the user
// has picked something not yet saved (or a save runs).
void followStoredSettings(SettingsReload &reload, SettingsPageModel *settings, SignInDialogModel *dialog)
{
    QObject::connect(&reload, &SettingsReload::reloaded, dialog, [&reload, dialog] {
        dialog->setDefaultRelayBaseUrl(relay_endpoint::defaultRelayBaseUrl(&reload.preferences()));
    });
    QObject::connect(&reload, &SettingsReload::reloaded, settings, [settings] {
        const GravloPanelState &panel = settings->panel();
        if (settings->panelState() == QLatin1String("loaded") && !panel.saving && !panel.selectedModel && !panel.selectedMode)
            settings->reload();
    });
}

} // namespace

void createHomeScreenModels(const ScreenContext &context)
{
    QObject *parent = context.controller ? static_cast<QObject *>(context.controller) : QCoreApplication::instance();
    Clock &clock = context.clock ? *context.clock : Clock::system();
    auto *resources = new HomeScreenResources(clock, parent);

    auto *home = new HomePageModel(context.controller, context.gateway, context.workspace, context.i18n, parent);
    ScreenRegistry::instance()->set(QStringLiteral("home"), home);

    auto *guide = new GuidePageModel(context.controller, context.i18n, parent);
    ScreenRegistry::instance()->set(QStringLiteral("guide"), guide);

    SettingsPageModel::Parts settings;
    settings.controller = context.controller;
    settings.config = context.config;
    settings.credentials = context.service ? &context.service->credentialStore() : nullptr;
    settings.i18n = context.i18n;
    settings.clock = &clock;
    auto *settingsPage = new SettingsPageModel(settings, parent);
    ScreenRegistry::instance()->set(QStringLiteral("settings"), settingsPage);

    SignInDialogModel::Parts signIn;
    signIn.controller = context.controller;
    if (context.service)
        signIn.backend = std::make_shared<ServiceSignInBackend>(*context.service, clock);
    signIn.opener = resources->opener.get();
    signIn.clock = &clock;
    signIn.i18n = context.i18n;
    signIn.defaultRelayBaseUrl = relay_endpoint::defaultRelayBaseUrl(&resources->preferences);
    signIn.preferences = &resources->preferences;
    auto *dialog = new SignInDialogModel(signIn, parent);
    // The opener goes with the dialog that uses it.
    resources->setParent(dialog);
    ScreenRegistry::instance()->set(QStringLiteral("signIn"), dialog);

    if (SettingsReload *reload = context.settingsReload)
        followStoredSettings(*reload, settingsPage, dialog);
}
