// The entry: makes sure this is the only running copy, prepares the one main window, mounts the app
// root and shows the window once its first frame has been drawn.
#include "app/app_root.h"
#include "app/app_services.h"
#include "app/mac_i18n.h"
#include "app/tray_menu_model.h"
#include "core/log.h"
#include "core/preference_store.h"
#include "platform/process_clock.h"
#include "platform/single_instance.h"
#include "platform/stop_signals.h"
#include "platform/window_manager.h"
#include "screens/screen_registry.h"
#include "ui/qml_setup.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QElapsedTimer>
#include <csignal>
#include <cstdio>
#include <functional>
#include <utility>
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

// The tray's picture: the app's mark drawn in the primary colour, so it needs no file.
QIcon trayIcon()
{
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x00, 0x5F, 0x87));
    painter.drawRoundedRect(QRectF(4, 4, 56, 56), 14, 14);
    painter.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(19, 20), QPointF(32, 45), QPointF(45, 20)}));
    painter.end();
    return QIcon(pixmap);
}

// Lays the tray menu out from the model; run again whenever the model changes.
void fillTrayMenu(QMenu *menu, TrayMenuModel *model)
{
    menu->clear();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row);
        if (model->data(index, TrayMenuModel::SeparatorRole).toBool()) {
            menu->addSeparator();
            continue;
        }
        const QString key = model->data(index, TrayMenuModel::KeyRole).toString();
        QAction *action = menu->addAction(model->data(index, TrayMenuModel::LabelRole).toString());
        QObject::connect(action, &QAction::triggered, model, [model, key] { model->trigger(key); });
    }
}

// The tray item: its menu follows the tray model (and so the language); closing the window keeps
// the app there.
class TrayItem
{
public:
    void setUp(TrayMenuModel *model)
    {
        const auto refill = [this, model] {
            fillTrayMenu(&m_menu, model);
            m_icon.setToolTip(model->toolTip());
        };
        QObject::connect(model, &QAbstractItemModel::dataChanged, &m_menu, refill);
        QObject::connect(model, &QAbstractItemModel::rowsInserted, &m_menu, refill);
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, &m_menu, refill);
        refill();
        m_icon.setIcon(trayIcon());
        m_icon.setContextMenu(&m_menu);
        m_icon.show();
        QApplication::setQuitOnLastWindowClosed(false);
    }

private:
    QMenu m_menu;
    QSystemTrayIcon m_icon;
};

// The window becomes visible transparent, draws its first frame, and only then turns opaque and
// takes focus, so it never flashes empty; `afterFirstFrame` runs then. A hidden start (as if the
// window had been closed to the tray, used to measure the idle cost) shows nothing.
void showAfterFirstFrame(QQuickWindow *window, WindowManager &windows, bool hidden, std::function<void()> afterFirstFrame)
{
    window->setOpacity(0.0);
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, &windows, afterFirstFrame] {
        window->setOpacity(1.0);
        windows.focus();
        if (qEnvironmentVariableIntValue("VELTRIO_REPORT_STARTUP") >= 1) {
            std::fprintf(stdout, "first frame after %lld ms\n", static_cast<long long>(millisSinceProcessStart()));
            std::fflush(stdout);
        }
        afterFirstFrame();
    }, Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    if (!hidden)
        windows.show();
}

// What brings the window forward or ends the app: the tray's Show and Quit, a later launch, and the
// end of a browser sign-in. Quit lets the screen go of its services in order first.
void wireWindowRequests(QQuickWindow *window, WindowManager &windows, SingleInstance &instance, AppServices *services)
{
    const auto bringToFront = [window, &windows] { bringMacClientToFront(window, windows); };
    QObject::connect(&instance, &SingleInstance::activationRequested, window, bringToFront);
    // A session's logout or a service manager's stop (SIGTERM), or Ctrl-C in a terminal, ends the
    // app as the tray's Quit does.
    stop_signals::watch(window, [services, &windows] {
        if (services)
            emit services->controller().quitRequested();
        else
            windows.destroy();
    });
    if (!services)
        return;
    // The command line's notice after it changed a stored setting: the app reads them again.
    services->settingsReload().follow(instance);
    MacControllerScreen *controller = &services->controller();
    QObject::connect(controller, &MacControllerScreen::showWindowRequested, window, bringToFront);
    QObject::connect(controller, &MacControllerScreen::quitRequested, window, [controller, &windows] {
        controller->dispose();
        windows.destroy();
    });
    // The sign-in dialog's model (the home pages' group) asks for the front after a browser sign-in.
    if (QObject *signIn = ScreenRegistry::instance()->model(QStringLiteral("signIn")))
        QObject::connect(signIn, SIGNAL(bringToFrontRequested()), controller, SIGNAL(showWindowRequested()));
}

// VELTRIO_REPORT_STARTUP=2 also prints how far start-up had got at each step (to standard error).
void startupStep(const char *step)
{
    static const bool report = qEnvironmentVariableIntValue("VELTRIO_REPORT_STARTUP") == 2;
    if (report)
        std::fprintf(stderr, "startup %s at %lld ms\n", step, static_cast<long long>(millisSinceProcessStart()));
}

} // namespace

int main(int argc, char *argv[])
{
#ifdef SIGXFSZ
    // A write past the file-size limit fails with EFBIG, which the writer reports, instead of ending the app.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    QApplication app(argc, argv);
    startupStep("application");
    QApplication::setApplicationName(QStringLiteral("Veltrio"));
    QApplication::setApplicationDisplayName(QStringLiteral("Veltrio Desktop"));
    QApplication::setOrganizationName(QStringLiteral("Veltrio"));

    // One running copy per user: a later launch asks the running copy to come forward and ends
    // before any window appears.
    SingleInstance instance;
    if (instance.claim() == SingleInstance::Role::Secondary)
        return 0;
    startupStep("single instance");

    AppRoot root;
    VeltrioUi::registerTypes(&root);
    startupStep("types");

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

    // The controller screen and the services it drives exist once the language is known.
    std::unique_ptr<AppServices> services;
    if (i18n) {
        services = std::make_unique<AppServices>(*preferences, i18n.get());
        VeltrioUi::publishServices(*services, i18n.get());
    }
    startupStep("services");

    QQmlApplicationEngine engine;
    VeltrioUi::prepareEngine(engine);
    // A QML module missing at run time is named in the log, rather than found by a crash later.
    VeltrioUi::checkRuntimeModules(engine);
    engine.load(VeltrioUi::mainUrl());
    startupStep("qml loaded");
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 1;
    QtWindowManager windows(window);
    WindowOptions options;
    if (i18n)
        options.title = i18n->strings().appTitle();
    windows.initWindow(options);
    // The controller screen starts (status loop, first checks, the chat connection) once the first
    // frame is on screen, so none of that work delays it; a hidden start, or a frame that never
    // comes, starts it anyway.
    const bool startHidden = qEnvironmentVariableIntValue("VELTRIO_START_HIDDEN") == 1;
    auto started = std::make_shared<bool>(false);
    const auto begin = [&root, startupError, &services, started] {
        if (std::exchange(*started, true))
            return;
        if (!startupError.isEmpty()) {
            root.failStartup(startupError);
            return;
        }
        root.finishStartup();
        services->controller().start();
    };
    showAfterFirstFrame(window, windows, startHidden, begin);
    QTimer::singleShot(startHidden ? 0 : 1000, &root, begin);
    wireWindowRequests(window, windows, instance, services.get());

    // The tray item, where the desktop has a tray and the language is known.
    TrayItem tray;
    if (services && QSystemTrayIcon::isSystemTrayAvailable())
        tray.setUp(&services->tray());
    startupStep("tray");

    const int code = app.exec();
    if (services)
        services->controller().dispose();
    return code;
}
