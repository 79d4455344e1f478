#pragma once
// Files the system reads and writes, all relative to HOME exactly as named, on every platform.
#include <QByteArray>
#include <QString>
#include <optional>

namespace AppPaths {

// HOME, or the empty string when unset.
QString home();
// HOME + "/Library/Application Support".
QString applicationSupport();
// HOME + "/Library/Application Support/" + name.
QString supportDir(const QString &name);
// The controller's folder: "VeltrioController".
QString controllerDir();
// The preference store's INI file (under the application support folder "Veltrio").
QString preferencesFile();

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

} // namespace AppPaths
