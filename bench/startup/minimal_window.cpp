// The smallest window that looks like the app's: an ApplicationWindow with a sidebar rectangle and
// one text. With VELTRIO_REPORT_STARTUP=1 it prints the time from process start to its first frame,
// as the app does.
#include "platform/process_clock.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 880; height: 660; visible: true
    Rectangle { width: 238; height: parent.height; color: "#F7F7F4" }
    Text { x: 260; y: 24; text: "Veltrio Desktop"; font.pixelSize: 16 }
}
)");
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    auto conn = std::make_shared<QMetaObject::Connection>();
    *conn = QObject::connect(window, &QQuickWindow::frameSwapped, window, [conn] {
        QObject::disconnect(*conn);
        if (qEnvironmentVariableIntValue("VELTRIO_REPORT_STARTUP") == 1)
            std::fprintf(stdout, "first frame after %lld ms\n", static_cast<long long>(millisSinceProcessStart())), std::fflush(stdout);
    }, Qt::QueuedConnection);
    return app.exec();
}
