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
#include <cstdio>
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

    // The controller screen and the services it drives exist once the language is known.
    std::unique_ptr<AppServices> services;
    if (i18n) {
        services = std::make_unique<AppServices>(*preferences, i18n.get());
        ScreenContext context;
        context.controller = &services->controller();
        context.gateway = &services->gateway();
        context.workspace = &services->workspace();
        context.config = &services->config();
        context.service = &services->service();
        context.i18n = i18n.get();
        context.clock = &services->clock();
        createScreenModels(context);
        ScreenRegistry::instance()->set(QStringLiteral("titlebar"), &services->titlebar());
        VeltrioUi::setController(&services->controller());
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
        if (qEnvironmentVariableIntValue("VELTRIO_REPORT_STARTUP") == 1)
            std::fprintf(stdout, "first frame after %lld ms\n", static_cast<long long>(millisSinceProcessStart())), std::fflush(stdout);
    }, Qt::QueuedConnection);
    // VELTRIO_START_HIDDEN=1 starts as if the window had been closed to the tray (used to measure
    // the idle cost); the tray's Show entry or a second launch brings it up.
    if (qEnvironmentVariableIntValue("VELTRIO_START_HIDDEN") != 1)
        windows.show();

    QObject::connect(&instance, &SingleInstance::activationRequested, window, [window, &windows] {
        bringMacClientToFront(window, windows);
    });

    // The tray item, where the desktop has a tray and the language is known: its menu follows the
    // language, closing the window keeps the app there, and Quit ends it.
    QMenu trayMenu;
    QSystemTrayIcon tray;
    if (services && QSystemTrayIcon::isSystemTrayAvailable()) {
        TrayMenuModel *trayModel = &services->tray();
        trayModel->setI18n(i18n.get());
        const auto refill = [&trayMenu, trayModel, &tray] {
            fillTrayMenu(&trayMenu, trayModel);
            tray.setToolTip(trayModel->toolTip());
        };
        QObject::connect(trayModel, &QAbstractItemModel::dataChanged, &trayMenu, refill);
        QObject::connect(trayModel, &QAbstractItemModel::rowsInserted, &trayMenu, refill);
        QObject::connect(trayModel, &QAbstractItemModel::rowsRemoved, &trayMenu, refill);
        refill();
        tray.setIcon(trayIcon());
        tray.setContextMenu(&trayMenu);
        tray.show();
        app.setQuitOnLastWindowClosed(false);
    }
    if (services) {
        MacControllerScreen *controller = &services->controller();
        QObject::connect(controller, &MacControllerScreen::showWindowRequested, window,
                         [window, &windows] { bringMacClientToFront(window, windows); });
        // Quit: the screen lets go of its services in order, then the window goes and the app ends.
        QObject::connect(controller, &MacControllerScreen::quitRequested, window, [controller, &windows] {
            controller->dispose();
            windows.destroy();
        });
    }

    QTimer::singleShot(0, &root, [&root, startupError, &services] {
        if (!startupError.isEmpty()) {
            root.failStartup(startupError);
            return;
        }
        root.finishStartup();
        services->controller().start();
    });
    const int code = app.exec();
    if (services)
        services->controller().dispose();
    return code;
}
