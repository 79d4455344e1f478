#pragma once
// The operating system's service manager as service control sees it: is the persistent bridge
// service running right now? On macOS it is the per-user launchd job "com.veltrio.bridge"; on Linux
// the systemd user unit "veltrio-bridge.service". The installer scripts set them up; this seam
// only asks.
#include "core/clock.h"
#include "core/process_runner.h"

#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

class BridgeServiceManager
{
public:
    static constexpr Millis kProbeTimeout{5000};

    virtual ~BridgeServiceManager() = default;
    // Whether the service runs now. A probe that cannot be run, fails, or passes its 5-second
    // limit says no; it never fails.
    virtual QCoro::Task<bool> isRunning() = 0;
    // The job label or unit name, for messages.
    virtual QString serviceName() const = 0;
};

// macOS: `/bin/zsh -lc "launchctl print gui/$(id -u)/com.veltrio.bridge"`; running when it exits 0
// and its output contains "state = running".
class LaunchdBridgeServiceManager : public BridgeServiceManager
{
public:
    static constexpr auto kLabel = "com.veltrio.bridge";
    explicit LaunchdBridgeServiceManager(ProcessRunner &runner) : m_runner(runner) {}
    QCoro::Task<bool> isRunning() override;
    QString serviceName() const override { return QString::fromLatin1(kLabel); }

private:
    ProcessRunner &m_runner;
};

// Linux: `systemctl --user show -p ActiveState veltrio-bridge.service` (no shell); running when it
// exits 0 and one of its lines is exactly "ActiveState=active".
class SystemdUserBridgeServiceManager : public BridgeServiceManager
{
public:
    static constexpr auto kUnit = "veltrio-bridge.service";
    explicit SystemdUserBridgeServiceManager(ProcessRunner &runner) : m_runner(runner) {}
    QCoro::Task<bool> isRunning() override;
    QString serviceName() const override { return QString::fromLatin1(kUnit); }

    // Whether a `systemctl show -p ActiveState` answer says the unit is active.
    static bool isActiveAnswer(const QString &output);

private:
    ProcessRunner &m_runner;
};

// The service manager of the platform the app was built for.
std::unique_ptr<BridgeServiceManager> makePlatformBridgeServiceManager(ProcessRunner &runner);
