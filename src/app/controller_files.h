#pragma once
// The two small files of service control:
//  - the controller config file (controller.env): KEY=VALUE lines the app writes itself, read from
//    its current path or, when that does not exist, from the legacy path;
//  - the bridge environment file (bridge.env), written by the bridge installer and only read here.
// Both use the shared line rules of core/env_file.h; they differ in how a value is decoded.
#include "core/env_file.h"

#include <QList>
#include <QPair>
#include <QString>
#include <optional>

namespace controller_files {

inline constexpr auto kConfigHeader = "# Veltrio Desktop config (managed by app)";
inline constexpr auto kRelayBaseUrlKey = "RELAY_BASE_URL";

// Where the files live.
QString controllerConfigPath();
QString legacyControllerConfigPath();
QString bridgeEnvPath();

// The controller config entries: from the current path, else the legacy path, else none. Values
// are unquoted and otherwise kept as written. Fails with VeltrioError when the file exists but
// cannot be read.
envfile::Entries loadControllerConfig();

// Loads the current entries (from either path), puts `entries` over them and rewrites the whole
// file at the current path: the header line, then one KEY=VALUE line per entry in order of first
// appearance, values raw. Written atomically and owner-only. A key or value holding a line break
// (which would forge another line) fails with ArgumentError; a failed write with VeltrioError.
void saveControllerConfig(const QList<QPair<QString, QString>> &entries);

// The bridge environment entries, each value unquoted, then unescaped; none when the file does
// not exist. Fails with VeltrioError when it exists but cannot be read.
std::optional<envfile::Entries> readBridgeEnv();

// RELAY_WS_URL, or RELAY_URL when the former is absent.
std::optional<QString> bridgeRelayWsUrl(const envfile::Entries &bridgeEnv);

// POSIX shell quoting: the text in single quotes, each embedded ' written as '"'"'.
QString shellQuote(const QString &text);

} // namespace controller_files
