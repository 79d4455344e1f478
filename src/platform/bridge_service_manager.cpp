/*
 * Finds out whether the bridge service runs by starting a short command through the injected
 * ProcessRunner and judging its exit code and text. Each isRunning() builds its request with a
 * probe helper and awaits runProbe, which turns a time-out or a start failure into a non-zero exit
 * code. The answer is therefore yes only for exit code 0 together with the expected state text.
 */
#include "platform/bridge_service_manager.h"

#include "core/errors.h"
#include "core/log.h"

namespace {

ProcessRequest launchdProbe()
{
    ProcessRequest request;
    request.program = QStringLiteral("/bin/zsh");
    // A shell is needed here because it fills in `$(id -u)`: for user id 501 the target becomes
    // gui/501/com.veltrio.bridge.
    request.arguments = QStringList{QStringLiteral("-lc"),
                                    QStringLiteral("launchctl print gui/$(id -u)/") + QLatin1String(LaunchdBridgeServiceManager::kLabel)};
    request.timeout = BridgeServiceManager::kProbeTimeout;
    return request;
}

ProcessRequest systemdProbe()
{
    ProcessRequest request;
    request.program = QStringLiteral("systemctl");
    request.arguments = QStringList{QStringLiteral("--user"), QStringLiteral("show"), QStringLiteral("-p"),
                                    QStringLiteral("ActiveState"), QLatin1String(SystemdUserBridgeServiceManager::kUnit)};
    request.timeout = BridgeServiceManager::kProbeTimeout;
    return request;
}

// The probe's exit code and output; a time-out counts as exit code 124 with no output, a probe
// that cannot be started as 127.
QCoro::Task<ProcessResult> runProbe(ProcessRunner &runner, ProcessRequest request)
{
    ProcessResult result;
    try {
        result = co_await runner.run(std::move(request));
    } catch (const TimeoutError &) {
        result = ProcessResult{};
        result.exitCode = 124;
    } catch (const VeltrioError &e) {
        vlog::line(vlog::kBridgeAutoRecover, QStringLiteral("service probe failed: ") + e.text());
        result = ProcessResult{};
        result.exitCode = 127;
    }
    co_return result;
}

} // namespace

QCoro::Task<bool> LaunchdBridgeServiceManager::isRunning()
{
    const ProcessResult result = co_await runProbe(m_runner, launchdProbe());
    co_return result.exitCode == 0 && (result.stdoutText + result.stderrText).contains(QStringLiteral("state = running"));
}

bool SystemdUserBridgeServiceManager::isActiveAnswer(const QString &output)
{
    // Whole trimmed lines are compared, so "ActiveState=active\r" counts, while
    // "ActiveState=activating" does not.
    const QStringList lines = output.split(u'\n');
    for (const QString &line : lines)
        if (line.trimmed() == u"ActiveState=active")
            return true;
    return false;
}

QCoro::Task<bool> SystemdUserBridgeServiceManager::isRunning()
{
    const ProcessResult result = co_await runProbe(m_runner, systemdProbe());
    // `systemctl show` also exits with 0 for a stopped unit, so the exit code alone would not do.
    co_return result.exitCode == 0 && isActiveAnswer(result.stdoutText);
}

// The manager keeps a reference to `runner`, which must outlive it.
std::unique_ptr<BridgeServiceManager> makePlatformBridgeServiceManager(ProcessRunner &runner)
{
#if defined(Q_OS_MACOS)
    return std::make_unique<LaunchdBridgeServiceManager>(runner);
#else
    return std::make_unique<SystemdUserBridgeServiceManager>(runner);
#endif
}
