#pragma once
// Where the app keeps its files. This is the one place that decides:
//  - macOS: under HOME exactly as the product names them ("Library/Application Support/...");
//  - Linux and other systems: the XDG base directories. Configuration (controller config, bridge
//    environment, preferences, older credential files) in $XDG_CONFIG_HOME/veltrio (default
//    ~/.config/veltrio); data (the bridge owner id) in $XDG_DATA_HOME/veltrio (default
//    ~/.local/share/veltrio).
// Earlier versions wrote the macOS layout on Linux too. The first time a path is asked for under a
// HOME, files found at those old locations are moved to the new ones (never over a newer file).
#include <QByteArray>
#include <QString>
#include <optional>

namespace AppPaths {

// HOME, or the empty string when unset.
QString home();
// HOME + "/Library/Application Support": the macOS support folder. On other systems it is only
// where earlier versions wrote their files.
QString applicationSupport();
// The app's configuration folder: macOS: the support folder; elsewhere $XDG_CONFIG_HOME/veltrio
// ($XDG_CONFIG_HOME when set to an absolute path, else HOME + "/.config").
QString configDir();
// The app's data folder: macOS: the support folder; elsewhere $XDG_DATA_HOME/veltrio
// ($XDG_DATA_HOME when set to an absolute path, else HOME + "/.local/share").
QString dataDir();
// A support folder by its product name ("VeltrioController", "VeltrioBridge", "Veltrio", ...).
// macOS: the support folder + "/" + name. Elsewhere the controller and bridge folders are the
// configuration folder, "Veltrio" (the bridge owner id) is the data folder, and any other name is
// a folder of that name in the data folder.
QString supportDir(const QString &name);
// The controller's folder ("VeltrioController"): controller config and older credential files.
QString controllerDir();
// The controller config file, and its legacy location (read only when the first is missing).
QString controllerConfigFile();
QString legacyControllerConfigFile();
// The bridge environment file written by the bridge installer.
QString bridgeEnvFile();
// The preference store's INI file (macOS: in the support folder "Veltrio"; elsewhere in the
// configuration folder).
QString preferencesFile();

// Moves files left at the pre-XDG locations under HOME to where they live now; a file already at
// its new place is kept and the old one left alone. Runs once per HOME and XDG folders in a
// process (the path functions above call it); does nothing on macOS.
void migrateLegacyLocations();

// Creates the folder (with parents) when missing and makes it owner-only (0700): every support
// folder of the app holds chats, credentials or tokens. Returns whether the folder exists.
bool ensurePrivateDir(const QString &path);
// Makes an existing file owner-only (0600).
void makeOwnerOnly(const QString &file);

// Writes the whole file atomically (temporary file + rename), owner-only, creating its folder
// owner-only. Returns false and sets `error` on failure.
bool writeFileAtomic(const QString &path, const QByteArray &bytes, QString *error = nullptr);
// Reads a whole file; none when it does not exist or cannot be read.
std::optional<QByteArray> readFile(const QString &path);

// Whether the absolute, resolved `path` is `root` itself or lies below it (both as given: resolve
// links first when they matter).
bool isSameOrInside(const QString &root, const QString &path);

} // namespace AppPaths
