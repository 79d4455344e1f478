// Test entry for UI tests: offscreen platform with the software Qt Quick renderer.
#include "ui/headless_display.h"

#include <QGuiApplication>
#include <QQmlExtensionPlugin>
#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(VeltrioPlugin)

int main(int argc, char **argv)
{
    ui_support::preferHeadlessDisplay();
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
