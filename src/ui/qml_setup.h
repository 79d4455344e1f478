#pragma once
// Registers the C++ objects QML binds to, names the main QML file, and checks that the QML modules
// the window loads at run time can be imported.
#include <QObject>
#include <QStringList>
#include <QUrl>

class AppRoot;
class AppServices;
class MacControllerScreen;
class MacI18n;
class MacStringsMap;
class QQmlEngine;

namespace VeltrioUi {
// The module's main window component.
QUrl mainUrl();
// Adds the module's import path to an engine; call before loading.
void prepareEngine(QQmlEngine &engine);
// Publishes the app root to QML as the singleton `AppRoot` of `Veltrio.Core`, and the text table as
// the singleton `Strings` (English until a language controller is set).
void registerTypes(AppRoot *root);
// Publishes the controller screen as the singleton `Controller` of `Veltrio.Core` (the shell binds
// to it); none until set. The pages' view models are the `Screens` singleton (ScreenRegistry).
void setController(MacControllerScreen *controller);
MacControllerScreen *controller();
// The one text table every engine binds to.
MacStringsMap *strings();
// Makes `Strings` follow the language controller (none: English).
void setI18n(MacI18n *i18n);
// Gives every page its view model and QML the controller screen and the titlebar channel.
void publishServices(AppServices &services, MacI18n *i18n);

// The QML modules the window imports, base modules first.
QStringList windowModules();
// The modules Qt's own (non-native) file and folder dialogs import when they open. Qt packages
// them apart from the dialogs: without Qt.labs.folderlistmodel, opening Qt's file dialog crashes
// and its folder dialog stays shut without a word.
QStringList dialogModules();
// The start-up check: every module of the window and of the dialogs; logs one line naming each
// missing module with the package that brings it. Returns the missing ones.
QStringList checkRuntimeModules(QQmlEngine &engine);
} // namespace VeltrioUi

// The `QmlModules` singleton of `Veltrio.Core`: whether the file and folder dialogs can be made in
// the engine QML runs in (the choosers ask before they open a dialog), with the message for the
// user, in the window's language, when they cannot.
class QmlModuleCheck : public QObject
{
    Q_OBJECT
public:
    explicit QmlModuleCheck(QQmlEngine *engine, QObject *parent = nullptr);
    // Empty when the dialogs' modules import; else the message naming the missing ones (each is
    // logged with its package).
    Q_INVOKABLE QString dialogProblem() const;
    // A chooser's dialog did not load from `source` although its modules import: logs why, and
    // returns the message for the user.
    Q_INVOKABLE QString dialogFailed(const QUrl &source) const;

private:
    QQmlEngine *m_engine;
};
