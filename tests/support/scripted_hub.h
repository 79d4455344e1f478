#pragma once
// A scripted service control for the controller screen: the status each pass yields, the commands
// asked for (optionally held until a gate opens, or failing), and the recovery calls. Header-only,
// for tests that link the app library.
#include "app/hub_control.h"
#include "core/async.h"

#include <QStringList>
#include <memory>
#include <stdexcept>

namespace testing_support {

class ScriptedHub : public HubControl
{
public:
    MacControlStatus next;
    QList<std::pair<bool, bool>> checks;
    QStringList commands;
    int ensureBridgeCalls = 0;
    CommandResult result{0, QStringLiteral("  done\n")};
    std::optional<QString> failWith;
    // While set, status checks fail with it.
    std::optional<QString> checkFailure;
    // While set, commands wait for it.
    std::shared_ptr<Completer<bool>> gate;

    QCoro::Task<MacControlStatus> checkStatus(bool force, bool allow) override
    {
        checks.append({force, allow});
        if (checkFailure)
            throw std::runtime_error(checkFailure->toStdString());
        MacControlStatus copy = next;
        co_return copy;
    }
    QCoro::Task<CommandResult> command(QString name)
    {
        commands << name;
        if (auto g = gate) {
            auto wait = g->wait();
            co_await wait;
        }
        if (failWith)
            throw std::runtime_error(failWith->toStdString());
        CommandResult copy = result;
        co_return copy;
    }
    QCoro::Task<CommandResult> startGravlo() override { return command(QStringLiteral("start")); }
    QCoro::Task<CommandResult> stopGravlo() override { return command(QStringLiteral("stop")); }
    QCoro::Task<CommandResult> restartGravlo() override { return command(QStringLiteral("restart")); }
    QCoro::Task<CommandResult> restartBridgeService() override { return command(QStringLiteral("restart-bridge")); }
    QCoro::Task<CommandResult> uninstallBridgeService() override { return command(QStringLiteral("uninstall")); }
    QCoro::Task<CommandResult> openWebHandoff() override { return command(QStringLiteral("open-web")); }
    QCoro::Task<void> ensureBridgeRunning() override
    {
        ++ensureBridgeCalls;
        co_return;
    }
    QCoro::Task<void> startSavedBridge() override { co_return; }
};

} // namespace testing_support
