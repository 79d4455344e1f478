#pragma once
// Registers the C++ objects QML binds to and names the main QML file.
#include <QUrl>

class AppRoot;
class QQmlEngine;

namespace VeltrioUi {
// The module's main window component.
QUrl mainUrl();
// Adds the module's import path to an engine; call before loading.
void prepareEngine(QQmlEngine &engine);
// Publishes the app root to QML as the singleton `AppRoot` of `Veltrio.Core`.
void registerTypes(AppRoot *root);
} // namespace VeltrioUi
