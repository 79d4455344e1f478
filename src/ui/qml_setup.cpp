#include "qml_setup.h"

#include "app/app_root.h"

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
}

} // namespace VeltrioUi
