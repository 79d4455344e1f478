// Service control: the persistent bridge service (probe, installer scripts, embedded fallback).
#include "app/mac_control_service.h"

#include "core/errors.h"
#include "core/log.h"
#include "platform/bridge_service_manager.h"

#include <QCoreApplication>
#include <QFileInfo>

#ifndef VELTRIO_PACKAGING_SOURCE_DIR
// Any replacement must be a string literal too, since scriptCandidates passes the macro to
// QStringLiteral.
#define VELTRIO_PACKAGING_SOURCE_DIR ""
#endif

namespace {

// installerEnvironment sets these keys and bridgeEnvMatches looks them up in the bridge
// environment file. Changing a name on one side only would make a fitting bridge look foreign.
const QString kBridgeLabelKey = QStringLiteral("BRIDGE_LABEL");
const QString kTunnelIdKey = QStringLiteral("VELTRIO_TUNNEL_ID");

void autoRecoverLog(const QString &text)
{
    vlog::line(vlog::kBridgeAutoRecover, text);
}

} // namespace

bool MacControlService::bridgeEnvMatches(const envfile::Entries &bridgeEnv, const QString &label, const QString &relayWsUrl,
                                         const QString &tunnelId)
{
    // Label and relay URL are compared exactly, without trimming, so a changed relay URL alone is
    // enough to make the running bridge count as not current.
    if (controller_files::bridgeRelayWsUrl(bridgeEnv) != relayWsUrl || bridgeEnv.value(kBridgeLabelKey) != label)
        return false;
    // A missing tunnel id on either side does not disqualify.
    const QString wanted = tunnelId.trimmed();
    const QString written = bridgeEnv.valueOr(kTunnelIdKey);
    // Wanted "t1" against written "t2" fails, while "t1" against no written id passes. The wanted
    // id is trimmed because installerEnvironment trims it as well.
    return wanted.isEmpty() || written.isEmpty() || written == wanted;
}

// A running service is not enough, since it may still be set up for another account or relay. A
// missing or unreadable environment file counts as no match, so a status pass carries on and a
// start goes on to reinstall.
QCoro::Task<bool> MacControlService::persistentBridgeIsRunningWithConfig(QString label, QString relayWsUrl, QString tunnelId)
{
    if (!co_await m_serviceManager.isRunning())
        co_return false;
    try {
        const std::optional<envfile::Entries> bridgeEnv = controller_files::readBridgeEnv();
        co_return bridgeEnv && bridgeEnvMatches(*bridgeEnv, label, relayWsUrl, tunnelId);
    } catch (const VeltrioError &e) {
        autoRecoverLog(QStringLiteral("bridge environment unreadable: ") + e.text());
        co_return false;
    }
}

// Blank usernames and tunnel ids are left out instead of being passed empty: " ana " is sent as
// "ana", and "  " adds no entry. Label and relay URL go unaltered because bridgeEnvMatches later
// compares them exactly.
QList<QPair<QString, QString>> MacControlService::installerEnvironment(const QString &username, const QString &label,
                                                                       const QString &relayBaseUrl, const QString &relayWsUrl,
                                                                       const QString &tunnelId, const QString &localGatewayUrl)
{
    QList<QPair<QString, QString>> env;
    // The relay WebSocket URL goes as the relay returned it: it may carry the bridge token.
    env.append({QStringLiteral("RELAY_URL"), relayWsUrl});
    env.append({kBridgeLabelKey, label});
    env.append({QStringLiteral("LOCAL_GATEWAY_URL"), localGatewayUrl});
    env.append({QStringLiteral("VELTRIO_BRIDGE_RUNTIME"), QStringLiteral("auto")});
    if (!username.trimmed().isEmpty())
        env.append({QStringLiteral("VELTRIO_ACCOUNT_USERNAME"), username.trimmed()});
    if (!tunnelId.trimmed().isEmpty())
        env.append({kTunnelIdKey, tunnelId.trimmed()});
    env.append({QStringLiteral("GRAVLO_RELAY_BASE_URL"), relayBaseUrl});
    return env;
}

QStringList MacControlService::scriptCandidates(const QString &name) const
{
    QStringList dirs = m_scriptDirs;
    // Configured folders replace the platform's defaults; they are not added to them.
    if (dirs.isEmpty()) {
        if (QCoreApplication::instance()) {
#if defined(Q_OS_MACOS)
            // Inside the app bundle.
            const QString executable = QCoreApplication::applicationFilePath();
            // An executable at "/Apps/V.app/Contents/MacOS/V" is cut to "/Apps/V.app", and the
            // resource folder is appended to that. Outside a bundle the marker is not found and no
            // folder is added.
            const qsizetype cut = executable.indexOf(QStringLiteral("/Contents/MacOS/"));
            if (cut >= 0)
                dirs << executable.left(cut) + QStringLiteral("/Contents/Resources/remote/mac");
#else
            // Installed beside the app (prefix/bin/Veltrio, prefix/libexec/veltrio/...), or right
            // next to it.
            const QString appDir = QCoreApplication::applicationDirPath();
            // The order is a priority, as resolveScript takes the first hit: a script under
            // libexec wins over one beside the app.
            dirs << QFileInfo(appDir + QStringLiteral("/../libexec/veltrio")).absoluteFilePath() << appDir;
#endif
        }
        // A build from the source tree.
        const QString sourceDir = QStringLiteral(VELTRIO_PACKAGING_SOURCE_DIR);
        if (!sourceDir.isEmpty())
            dirs << sourceDir;
    }
    QStringList candidates;
    for (const QString &dir : dirs)
        candidates << dir + u'/' + name;
    return candidates;
}

QString MacControlService::resolveScript(const QString &name) const
{
    const QStringList candidates = scriptCandidates(name);
    // If only the second of three folders holds the script, the second path is returned; if none
    // does, the third. A directory with the script's name is passed over.
    for (const QString &candidate : candidates)
        if (QFileInfo(candidate).isFile())
            return candidate;
    // Running it then fails, with the path in the shell's message.
    return candidates.isEmpty() ? name : candidates.last();
}

ProcessRequest MacControlService::scriptRequest(const QString &scriptName, Millis timeout) const
{
    ProcessRequest request;
    request.program = loginShell();
    // The path is itself the shell's command text. Quoting keeps a folder name with spaces in one
    // piece, and the script must be executable because the shell runs it directly.
    request.arguments = QStringList{QStringLiteral("-lc"), controller_files::shellQuote(resolveScript(scriptName))};
    request.path = commandPath();
    // Where the scripts write and remove the bridge environment (the app decides the path).
    request.env.insert(QStringLiteral("VELTRIO_BRIDGE_ENV_FILE"), controller_files::bridgeEnvPath());
    request.timeout = timeout;
    return request;
}

// Throws on a nonzero exit code, with stderr before stdout in the message, so a normal return
// means the script reported success.
QCoro::Task<void> MacControlService::installBridgeService(QString username, QString label, QString relayBaseUrl,
                                                          QString relayWsUrl, QString tunnelId)
{
    ProcessRequest request = scriptRequest(QString::fromLatin1(kInstallScript), kInstallTimeout);
    // Every value goes to the script in its environment, never into the command text.
    for (const auto &[key, value] : installerEnvironment(username, label, relayBaseUrl, relayWsUrl, tunnelId, m_localGatewayUrl))
        request.env.insert(key, value);
    if (!m_cliProgram.isEmpty())
        request.env.insert(QStringLiteral("VELTRIO_CLI"), m_cliProgram);
    const ProcessResult result = co_await m_runner.run(std::move(request));
    if (result.exitCode != 0)
        throw VeltrioError(QStringLiteral("install_bridge.sh failed (%1): ").arg(result.exitCode) + result.stderrText + u'\n'
                           + result.stdoutText);
    // Written only after a successful install. checkStatus builds the relay health URL from this
    // value, so a failed install leaves status pointing at the previous relay.
    controller_files::saveControllerConfig({{QString::fromLatin1(controller_files::kRelayBaseUrlKey), relayBaseUrl}});
}

// Ends in one of three ways: a fitting bridge is reused, a new one is installed, or the embedded
// bridge is started and an exception reports the failed install.
QCoro::Task<void> MacControlService::startBridgeWithPersistentHost(QString username, QString label, QString relayBaseUrl,
                                                                   QString relayWsUrl, bool reuseRunningIfCurrent,
                                                                   QString tunnelId)
{
    // With reuseRunningIfCurrent false the probe is skipped altogether and the installer always
    // runs.
    if (reuseRunningIfCurrent && co_await persistentBridgeIsRunningWithConfig(label, relayWsUrl, tunnelId)) {
        autoRecoverLog(QStringLiteral("persistent bridge already running; skip reinstall."));
        co_return;
    }
    // Stopped before the install so that the embedded and the persistent bridge do not serve the
    // same machine side by side.
    co_await m_bridge->stop();
    // C++ does not allow co_await inside a catch handler, so the error text is kept here and the
    // fallback is started after the try block.
    std::optional<QString> installError;
    try {
        co_await installBridgeService(username, label, relayBaseUrl, relayWsUrl, tunnelId);
    } catch (const std::exception &e) {
        installError = errorText(e);
    }
    if (installError) {
        co_await m_bridge->start(label, relayWsUrl);
        // Thrown although the fallback has started, so callers must read it as "no persistent
        // bridge" and not as "no bridge at all".
        throw VeltrioError(QStringLiteral("Persistent bridge install failed; embedded fallback is running. ") + *installError);
    }
}

// Turns the exceptions of startBridgeWithPersistentHost into a bool plus a stored reason. The last
// two parameters are in the opposite order to that method's.
QCoro::Task<bool> MacControlService::tryStartBridgeWithPersistentHost(QString username, QString label, QString relayBaseUrl,
                                                                      QString relayWsUrl, QString tunnelId,
                                                                      bool reuseRunningIfCurrent)
{
    std::optional<QString> failure;
    try {
        co_await startBridgeWithPersistentHost(username, label, relayBaseUrl, relayWsUrl, reuseRunningIfCurrent, tunnelId);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    // Set on both outcomes, so a success clears the reason left by an earlier failure.
    m_lastBridgeStartError = failure;
    if (failure) {
        autoRecoverLog(*failure);
        co_return false;
    }
    co_return true;
}

QCoro::Task<void> MacControlService::ensureBridgeRunning()
{
#if defined(Q_OS_MACOS)
    const QString manager = QStringLiteral("launchd");
#else
    const QString manager = QStringLiteral("systemd");
#endif
    // Without saved credentials nothing is logged either. No bridge is started in either case.
    if (co_await m_credentials.load())
        autoRecoverLog(QStringLiteral("persistent bridge is ") + manager + QStringLiteral("-managed; skip automatic restart."));
}

QCoro::Task<CommandResult> MacControlService::restartBridgeService()
{
    const std::optional<RelayBridgeCredentials> credentials = co_await m_credentials.load();
    // Without an account there is no label or relay URL to install with, so only the embedded
    // bridge can be restarted.
    if (!credentials) {
        co_await m_bridge->restart();
        co_return CommandResult{0, QStringLiteral("No saved account. Embedded bridge restart attempted.")};
    }
    // The final false rules out reuse: a running bridge that already fits is reinstalled too,
    // which is what makes this a restart.
    const bool started = co_await tryStartBridgeWithPersistentHost(credentials->username, credentials->label,
                                                                   credentials->relayBaseUrl, credentials->relayWsUrl,
                                                                   credentials->tunnelId, false);
    if (started)
        co_return CommandResult{0, QStringLiteral("Persistent bridge restarted.")};
    // The result carries only a general message; the actual cause is kept in lastBridgeStartError.
    co_return CommandResult{1, QStringLiteral("Persistent bridge restart failed; embedded fallback is running.")};
}

QCoro::Task<CommandResult> MacControlService::uninstallBridgeService()
{
    co_await m_bridge->stop();
    const ProcessResult result = co_await m_runner.run(scriptRequest(QString::fromLatin1(kUninstallScript), kUninstallTimeout));
    // The credentials go whatever the uninstaller's exit code.
    co_await m_credentials.clear();
    // The uninstaller's exit code is passed on as it is, so a code of 3 reaches the caller as 3
    // even though the credentials are already gone. The relay base URL in the controller config is
    // not touched here, so a later status pass can still show the relay online with no bridge
    // configured.
    co_return CommandResult{result.exitCode, QStringLiteral("Signed out, stopped remote access, and cleared saved credentials.\n")
                                                 + result.stdoutText + result.stderrText};
}
