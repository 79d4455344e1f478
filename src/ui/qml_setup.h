#pragma once
// Registers the C++ objects QML binds to and names the main QML file.
#include <QUrl>

class AppRoot;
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
} // namespace VeltrioUi
