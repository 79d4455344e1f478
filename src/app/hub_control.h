#pragma once
// What the controller screen asks of local service control: one status pass and the user
// commands. MacControlService is the real one; tests hand the screen a scripted one.
#include "app/mac_control_status.h"

#include <qcoro/qcorotask.h>

class HubControl
{
public:
    virtual ~HubControl() = default;
    virtual QCoro::Task<MacControlStatus> checkStatus(bool forceRelayNetwork, bool allowRelayNetwork) = 0;
    virtual QCoro::Task<CommandResult> startGravlo() = 0;
    virtual QCoro::Task<CommandResult> stopGravlo() = 0;
    virtual QCoro::Task<CommandResult> restartGravlo() = 0;
    virtual QCoro::Task<CommandResult> restartBridgeService() = 0;
    virtual QCoro::Task<CommandResult> uninstallBridgeService() = 0;
    virtual QCoro::Task<CommandResult> openWebHandoff() = 0;
    virtual QCoro::Task<void> ensureBridgeRunning() = 0;
    virtual QCoro::Task<void> startSavedBridge() = 0;
};
