#pragma once
// The pages' view models, by name, for QML: the `Screens` singleton of `Veltrio.Core` is this
// registry, so a page reads `Screens.tasks` (null until one is set). The app sets each page's view
// model once at start-up; a test may set its own instance in place of another at any time.
#include <QQmlPropertyMap>

class GravloConfigService;
class MacControlService;
class MacControllerScreen;
class MacGatewayController;
class MacI18n;
class WorkspaceService;
class Clock;
class SettingsReload;

class ScreenRegistry : public QQmlPropertyMap
{
    Q_OBJECT
public:
    // The one registry (owned by the application object).
    static ScreenRegistry *instance();
    // Publishes `model` under `name` (replacing what was there); the registry does not own it.
    void set(const QString &name, QObject *model);
    QObject *model(const QString &name) const;

private:
    explicit ScreenRegistry(QObject *parent);
};

// What the app hands the pages' view models at start-up.
struct ScreenContext
{
    MacControllerScreen *controller = nullptr;
    MacGatewayController *gateway = nullptr;
    WorkspaceService *workspace = nullptr;
    GravloConfigService *config = nullptr;
    MacControlService *service = nullptr;
    MacI18n *i18n = nullptr;
    Clock *clock = nullptr;
    // Tells the pages when stored settings changed behind the app (the command line).
    SettingsReload *settingsReload = nullptr;
};

// Creates every page's view model (children of the controller screen) and publishes it.
void createScreenModels(const ScreenContext &context);

// Each page group creates and publishes its own view models (in its own folder).
void createShellScreenModels(const ScreenContext &context);    // shell/
void createHomeScreenModels(const ScreenContext &context);     // home/: home, guide, settings, sign-in
void createChatScreenModels(const ScreenContext &context);     // chat/
void createActivityScreenModels(const ScreenContext &context); // activity/: tasks, messages, workspace, skills
