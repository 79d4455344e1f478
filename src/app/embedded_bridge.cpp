/*
 * Forwards service control's bridge calls to one RelayBridgeService owned by the adapter, or,
 * where no bridge runs in the process, answers them with tasks that finish at once.
 */
#include "app/embedded_bridge.h"

RelayServiceEmbeddedBridge::RelayServiceEmbeddedBridge(RelayBridgeRuntimeOptions options)
    : m_service(std::make_unique<RelayBridgeService>(std::move(options)))
{
}

QCoro::Task<void> RelayServiceEmbeddedBridge::start(std::optional<QString> label, QString relayUrl)
{
    return m_service->start(std::move(label), std::move(relayUrl));
}

QCoro::Task<void> RelayServiceEmbeddedBridge::stop()
{
    return m_service->stop();
}

QCoro::Task<void> RelayServiceEmbeddedBridge::restart()
{
    return m_service->restart();
}

bool RelayServiceEmbeddedBridge::isOnline() const
{
    return m_service->currentStatus() == RelayBridgeStatus::online;
}

QCoro::Task<void> NoEmbeddedBridge::start(std::optional<QString>, QString)
{
    // The co_return makes this a coroutine, so callers still get a task to await.
    co_return;
}

QCoro::Task<void> NoEmbeddedBridge::stop()
{
    co_return;
}

QCoro::Task<void> NoEmbeddedBridge::restart()
{
    co_return;
}
