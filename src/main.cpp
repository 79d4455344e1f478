// The entry: makes sure this is the only running copy, prepares the one main window, mounts the app
// root and shows the window once its first frame has been drawn.
#include "app/app_root.h"
#include "app/mac_i18n.h"
#include "core/log.h"
#include "core/preference_store.h"
#include "platform/single_instance.h"
#include "platform/window_manager.h"
#include "ui/qml_setup.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QTimer>

Q_IMPORT_QML_PLUGIN(VeltrioPlugin)

namespace {

constexpr auto kTag = "[App] ";

// Shows the window (restoring it when minimised) and gives it focus; on Linux raising and
// activating the window is all it takes to come in front of another app.
void bringMacClientToFront(QWindow *window, WindowManager &windows)
{
    window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    windows.show();
    windows.focus();
    vlog::line(kTag, QStringLiteral("Brought the window to the front"));
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Veltrio"));
    QApplication::setApplicationDisplayName(QStringLiteral("Veltrio Desktop"));
    QApplication::setOrganizationName(QStringLiteral("Veltrio"));

    // One running copy per user: a later launch asks the running copy to come forward and ends
    // before any window appears.
    SingleInstance instance;
    if (instance.claim() == SingleInstance::Role::Secondary)
        return 0;

    AppRoot root;
    VeltrioUi::registerTypes(&root);

    // The language comes first: every text of the window, its title and the tray read through it.
    // A store that cannot be read leaves the window on its start-up screen with the error.
    std::unique_ptr<PreferenceStore> preferences;
    std::unique_ptr<MacI18n> i18n;
    QString startupError;
    try {
        preferences = std::make_unique<SettingsPreferenceStore>();
        i18n = MacI18n::load(*preferences);
        VeltrioUi::setI18n(i18n.get());
    } catch (const std::exception &e) {
        startupError = QString::fromUtf8(e.what());
    }

    QQmlApplicationEngine engine;
    VeltrioUi::prepareEngine(engine);
    engine.load(VeltrioUi::mainUrl());
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 1;

    QtWindowManager windows(window);
    WindowOptions options;
    if (i18n)
        options.title = i18n->strings().appTitle();
    windows.initWindow(options);

    // The window becomes visible transparent, draws its first frame, and only then turns opaque
    // and takes focus, so it never flashes empty.
    window->setOpacity(0.0);
    auto conn = std::make_shared<QMetaObject::Connection>();
    *conn = QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, &windows, conn] {
        QObject::disconnect(*conn);
        window->setOpacity(1.0);
        windows.focus();
    }, Qt::QueuedConnection);
    windows.show();

    QObject::connect(&instance, &SingleInstance::activationRequested, window, [window, &windows] {
        bringMacClientToFront(window, windows);
    });

    QTimer::singleShot(0, &root, [&root, startupError] {
        if (startupError.isEmpty())
            root.finishStartup();
        else
            root.failStartup(startupError);
    });
    return app.exec();
}
