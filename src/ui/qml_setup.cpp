/*
 * Hands C++ objects to QML engines as singletons of `Veltrio.Core` and finds out which QML modules
 * can be imported by compiling a tiny document for each. The app root and text table are fixed
 * when the types are registered, while the controller is looked up when an engine first uses its
 * singleton, so the services have to be published before the window loads. The controller pointer
 * and the text table are process-wide and shared by the engines. One dialog check serves both the
 * start-up check and the `QmlModules` singleton, which turns its result into a message for the
 * user.
 */
#include "qml_setup.h"

#include "app/app_root.h"
#include "app/app_services.h"
#include "app/mac_controller_screen.h"
#include "app/mac_i18n.h"
#include "core/log.h"
#include "screens/screen_registry.h"
#include "screens/screen_texts.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQmlComponent>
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
    // An engine takes ownership of an object its singleton callback returns unless C++ ownership
    // is set, and would then delete the shared root when it goes away.
    QQmlEngine::setObjectOwnership(root, QQmlEngine::CppOwnership);
    // A callback (not a fixed instance) so several engines (tests, screenshots) can share the one root.
    qmlRegisterSingletonType<AppRoot>("Veltrio.Core", 1, 0, "AppRoot", [root](QQmlEngine *, QJSEngine *) -> QObject * {
        return root;
    });
    // The table may be created by this call, so the application object has to exist by now to
    // become its parent.
    MacStringsMap *map = strings();
    qmlRegisterSingletonType<MacStringsMap>("Veltrio.Core", 1, 0, "Strings", [map](QQmlEngine *, QJSEngine *) -> QObject * {
        return map;
    });
    // An engine runs the callback once and keeps the result: a controller set after that does not
    // reach this engine.
    qmlRegisterSingletonType<MacControllerScreen>("Veltrio.Core", 1, 0, "Controller",
                                                  [](QQmlEngine *, QJSEngine *) -> QObject * { return controller(); });
    qmlRegisterSingletonType<ScreenRegistry>("Veltrio.Core", 1, 0, "Screens", [](QQmlEngine *, QJSEngine *) -> QObject * {
        return ScreenRegistry::instance();
    });
    // One per engine (the engine owns it): the check imports in the engine that asks.
    qmlRegisterSingletonType<QmlModuleCheck>("Veltrio.Core", 1, 0, "QmlModules", [](QQmlEngine *engine, QJSEngine *) -> QObject * {
        return new QmlModuleCheck(engine);
    });
}

namespace {
// Turns null when the screen is destroyed, so controller() never returns a dangling pointer.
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

void publishServices(AppServices &services, MacI18n *i18n)
{
    ScreenContext context;
    context.controller = &services.controller();
    context.gateway = &services.gateway();
    context.workspace = &services.workspace();
    context.config = &services.config();
    context.service = &services.service();
    context.i18n = i18n;
    context.clock = &services.clock();
    context.settingsReload = &services.settingsReload();
    createScreenModels(context);
    // The titlebar channel is added by hand under its own key, next to the models
    // createScreenModels makes.
    ScreenRegistry::instance()->set(QStringLiteral("titlebar"), &services.titlebar());
    setController(&services.controller());
}

QStringList windowModules()
{
    // QtQuick imports the two QtQml modules itself; Controls builds on Templates. Each is a
    // package of its own, so each is named here.
    return {QStringLiteral("QtQml.Models"),    QStringLiteral("QtQml.WorkerScript"), QStringLiteral("QtQuick"),
            QStringLiteral("QtQuick.Window"),  QStringLiteral("QtQuick.Layouts"),    QStringLiteral("QtQuick.Templates"),
            QStringLiteral("QtQuick.Controls")};
}

QStringList dialogModules()
{
    return {QStringLiteral("QtQuick.Dialogs"), QStringLiteral("Qt.labs.folderlistmodel")};
}

namespace {

constexpr auto kTag = "[Ui] ";

// Why `uri` cannot be imported in `engine`, or nothing when it can.
QString importError(QQmlEngine &engine, const QString &uri)
{
    // The document is compiled, never instantiated. `QtObject` comes from the QtQml import, and
    // the URL is just a name for the inline text; nothing is loaded from it.
    QQmlComponent component(&engine);
    component.setData(QStringLiteral("import QtQml\nimport %1\nQtObject {}\n").arg(uri).toUtf8(),
                      QUrl(QStringLiteral("qrc:/veltrio-module-check.qml")));
    if (component.isReady())
        return {};
    QStringList reasons;
    for (const QQmlError &error : component.errors())
        reasons << error.description();
    // The result must not be empty here, since empty means importable; a component can be neither
    // ready nor in error.
    return reasons.isEmpty() ? QStringLiteral("not ready") : reasons.join(QStringLiteral("; "));
}

// The Debian package that installs a QML module (sub-modules ship with their parent).
QString packageOf(const QString &uri)
{
    // "QtQuick.Controls.impl" loses "impl" and gives "qml6-module-qtquick-controls";
    // "Qt.labs.folderlistmodel" gives "qml6-module-qt-labs-folderlistmodel".
    QStringList parts = uri.split(u'.');
    while (parts.size() > 1 && (parts.last() == u"impl" || parts.last() == u"quickimpl"))
        parts.removeLast();
    return QStringLiteral("qml6-module-") + parts.join(u'-').toLower();
}

// Checks `modules` and logs one line per missing module, saying what it breaks.
QStringList checkAndLog(QQmlEngine &engine, const QStringList &modules, const QString &consequence)
{
    QStringList missing;
    for (const QString &uri : modules) {
        const QString error = importError(engine, uri);
        if (error.isEmpty())
            continue;
        missing << uri;
        // One arg() call with all four values fills the places in a single pass, so a "%" sequence
        // inside the error text is not taken for a place.
        vlog::line(kTag, QStringLiteral("QML module %1 is missing (%2): %3. Install it (on Debian: %4).")
                             .arg(uri, error, consequence, packageOf(uri)));
    }
    return missing;
}

QStringList checkDialogModules(QQmlEngine &engine)
{
    return checkAndLog(engine, dialogModules(), QStringLiteral("the file and folder choosers cannot open without it"));
}

} // namespace

QStringList checkRuntimeModules(QQmlEngine &engine)
{
    return checkAndLog(engine, windowModules(), QStringLiteral("the window cannot open without it")) + checkDialogModules(engine);
}

} // namespace VeltrioUi

// The engine is not owned and must not be null: dialogProblem() dereferences it.
QmlModuleCheck::QmlModuleCheck(QQmlEngine *engine, QObject *parent) : QObject(parent), m_engine(engine) {}

namespace {

const QList<ScreenText> kChooserTexts = {
    {"moduleMissing", "Can't open the file chooser: the Qt module %1 is not installed. Install it, then restart Veltrio.",
     "无法打开文件选择器：未安装 Qt 模块 %1。请安装后重新启动 Veltrio。"},
    {"failed", "Can't open the file chooser.", "无法打开文件选择器。"},
};

QString chooserText(const char *key)
{
    // Without a language controller the message is in English, as the text table is.
    const MacI18n *i18n = VeltrioUi::strings()->controller();
    return ScreenTexts::text(kChooserTexts, QString::fromLatin1(key), i18n ? i18n->language() : MacLanguage::en);
}

} // namespace

QString QmlModuleCheck::dialogProblem() const
{
    // Checks afresh on every call, so a missing module is logged again each time a chooser asks.
    const QStringList missing = VeltrioUi::checkDialogModules(*m_engine);
    return missing.isEmpty() ? QString() : chooserText("moduleMissing").arg(missing.join(QStringLiteral(", ")));
}

QString QmlModuleCheck::dialogFailed(const QUrl &source) const
{
    // Loads the source a second time just to get at the error text; no dialog is created.
    QQmlComponent component(m_engine, source);
    // Trimming comes first so that a final line break does not become a trailing "; "; the rest is
    // joined to keep the log entry on one line.
    const QString reason = component.isError() ? component.errorString().trimmed().replace(u'\n', QStringLiteral("; "))
                                               : QStringLiteral("not ready");
    vlog::line(VeltrioUi::kTag, QStringLiteral("A file chooser could not make its dialog from %1: %2").arg(source.toString(), reason));
    return chooserText("failed");
}
