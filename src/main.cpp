// The entry: prepares the one main window, mounts the app root and shows the window once its first
// frame has been drawn.
#include "app/app_root.h"
#include "platform/window_manager.h"
#include "ui/qml_setup.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QTimer>

Q_IMPORT_QML_PLUGIN(VeltrioPlugin)

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Veltrio"));
    QApplication::setApplicationDisplayName(QStringLiteral("Veltrio Desktop"));
    QApplication::setOrganizationName(QStringLiteral("Veltrio"));

    AppRoot root;
    VeltrioUi::registerTypes(&root);

    QQmlApplicationEngine engine;
    VeltrioUi::prepareEngine(engine);
    engine.load(VeltrioUi::mainUrl());
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 1;

    QtWindowManager windows(window);
    windows.initWindow(WindowOptions{});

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

    QTimer::singleShot(0, &root, [&root] { root.finishStartup(); });
    return app.exec();
}
