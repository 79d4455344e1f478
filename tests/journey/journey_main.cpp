// Entry of the journey tests: the application object main() makes (widgets for the tray), named as
// the app is, so its settings and paths are the app's own, drawn offscreen by the software renderer.
#include "ui/headless_display.h"

#include <QApplication>
#include <QQmlExtensionPlugin>
#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(VeltrioPlugin)

int main(int argc, char **argv)
{
    ui_support::preferHeadlessDisplay();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Veltrio"));
    QApplication::setApplicationDisplayName(QStringLiteral("Veltrio Desktop"));
    QApplication::setOrganizationName(QStringLiteral("Veltrio"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
