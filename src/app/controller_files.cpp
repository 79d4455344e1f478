/*
 * Resolves the paths of the controller config and the bridge environment file, reads both into
 * envfile entries, and rewrites the controller config. A save loads, merges and writes back, so
 * entries found only at the legacy path reach the current one with the first save. Nothing is
 * cached: each load reads the disk.
 */
#include "app/controller_files.h"

#include "core/app_paths.h"
#include "core/errors.h"

#include <QFileInfo>

namespace controller_files {

QString controllerConfigPath()
{
    return AppPaths::controllerConfigFile();
}

QString legacyControllerConfigPath()
{
    return AppPaths::legacyControllerConfigFile();
}

QString bridgeEnvPath()
{
    return AppPaths::bridgeEnvFile();
}

envfile::Entries loadControllerConfig()
{
    const QString current = controllerConfigPath();
    // The two files are not merged: once the current one exists, the legacy file is ignored.
    const QString path = QFileInfo::exists(current) ? current : legacyControllerConfigPath();
    return envfile::readFile(path, envfile::unquote).value_or(envfile::Entries{});
}

void saveControllerConfig(const QList<QPair<QString, QString>> &entries)
{
    const auto hasLineBreak = [](const QString &text) { return text.contains(u'\n') || text.contains(u'\r'); };
    // Checked before the load and the write, so a refused entry leaves the file as it was.
    for (const auto &[key, value] : entries) {
        if (hasLineBreak(key) || hasLineBreak(value))
            throw ArgumentError(QStringLiteral("controller config entry ") + key.simplified()
                                + QStringLiteral(" must be a single line"));
    }
    envfile::Entries merged = loadControllerConfig();
    for (const auto &[key, value] : entries)
        merged.set(key, value);
    QByteArray text = QByteArray(kConfigHeader) + '\n';
    for (const auto &[key, value] : merged.items())
        text += (key + u'=' + value).toUtf8() + '\n';
    QString error;
    if (!AppPaths::writeFileAtomic(controllerConfigPath(), text, &error))
        throw VeltrioError(QStringLiteral("Cannot write the controller config: ") + error);
}

std::optional<envfile::Entries> readBridgeEnv()
{
    return envfile::readFile(bridgeEnvPath(), envfile::unescapeBridgeEnvValue);
}

std::optional<QString> bridgeRelayWsUrl(const envfile::Entries &bridgeEnv)
{
    if (auto ws = bridgeEnv.value(QStringLiteral("RELAY_WS_URL")))
        return ws;
    return bridgeEnv.value(QStringLiteral("RELAY_URL"));
}

QString shellQuote(const QString &text)
{
    QString quoted = text;
    // For example, it's becomes 'it'"'"'s': close the quote, add a double-quoted ', open it again.
    quoted.replace(u'\'', QStringLiteral("'\"'\"'"));
    return u'\'' + quoted + u'\'';
}

} // namespace controller_files
