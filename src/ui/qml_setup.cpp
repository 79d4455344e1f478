#include "qml_setup.h"

#include "app/app_root.h"
#include "app/mac_controller_screen.h"
#include "app/mac_i18n.h"
#include "screens/screen_registry.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQmlEngine>

namespace VeltrioUi {

QUrl mainUrl()
{
    return QUrl(QStringLiteral("qrc:/Veltrio/Main.qml"));
}

void prepareEngine(QQmlEngine &engine)
{
    engine.addImportPath(QStringLiteral("qrc:/"));
}

void registerTypes(AppRoot *root)
{
    QQmlEngine::setObjectOwnership(root, QQmlEngine::CppOwnership);
    // A callback (not a fixed instance) so several engines (tests, screenshots) can share the one root.
    qmlRegisterSingletonType<AppRoot>("Veltrio.Core", 1, 0, "AppRoot", [root](QQmlEngine *, QJSEngine *) -> QObject * {
        return root;
    });
    MacStringsMap *map = strings();
    qmlRegisterSingletonType<MacStringsMap>("Veltrio.Core", 1, 0, "Strings", [map](QQmlEngine *, QJSEngine *) -> QObject * {
        return map;
    });
    qmlRegisterSingletonType<MacControllerScreen>("Veltrio.Core", 1, 0, "Controller",
                                                  [](QQmlEngine *, QJSEngine *) -> QObject * { return controller(); });
    qmlRegisterSingletonType<ScreenRegistry>("Veltrio.Core", 1, 0, "Screens", [](QQmlEngine *, QJSEngine *) -> QObject * {
        return ScreenRegistry::instance();
    });
}

namespace {
QPointer<MacControllerScreen> g_controller;
}

void setController(MacControllerScreen *screen)
{
    if (screen)
        QQmlEngine::setObjectOwnership(screen, QQmlEngine::CppOwnership);
    g_controller = screen;
}

MacControllerScreen *controller()
{
    return g_controller;
}

MacStringsMap *strings()
{
    // Owned by the application object, so it goes away with it; C++ ownership keeps every engine
    // from deleting it.
    static MacStringsMap *map = [] {
        auto *m = new MacStringsMap(QCoreApplication::instance());
        QQmlEngine::setObjectOwnership(m, QQmlEngine::CppOwnership);
        return m;
    }();
    return map;
}

void setI18n(MacI18n *i18n)
{
    strings()->setController(i18n);
}

} // namespace VeltrioUi
