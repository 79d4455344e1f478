/*
 * Wraps one relay bridge runtime in a QObject: start, stop and restart return the runtime's own
 * tasks, its log lines go to the relay bridge log, and its statuses are emitted again as this
 * object's signal.
 */
#include "relay_bridge/relay_bridge_service.h"

#include "core/log.h"

RelayBridgeService::RelayBridgeService(RelayBridgeRuntimeOptions options)
    : m_runtime(std::make_unique<RelayBridgeRuntime>(
          [](const QString &line) { vlog::line(vlog::kRelayBridge, line); }, std::move(options)))
{
    QObject::connect(m_runtime.get(), &RelayBridgeRuntime::statuses, this, &RelayBridgeService::statuses);
}

RelayBridgeService::~RelayBridgeService() = default;

QCoro::Task<void> RelayBridgeService::start(std::optional<QString> label, QString relayUrl)
{
    return m_runtime->start(std::move(label), std::move(relayUrl));
}

QCoro::Task<void> RelayBridgeService::stop()
{
    return m_runtime->stop();
}

QCoro::Task<void> RelayBridgeService::restart()
{
    return m_runtime->restart();
}
