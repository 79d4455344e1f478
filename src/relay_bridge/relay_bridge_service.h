#pragma once
// The embedded relay bridge as the service control sees it: one runtime for the app's lifetime,
// its log lines on the debug console under "[RelayBridge] ", its statuses passed on.
#include "relay_bridge/bridge_runtime.h"

#include <QObject>
#include <memory>
#include <optional>

class RelayBridgeService : public QObject
{
    Q_OBJECT

public:
    explicit RelayBridgeService(RelayBridgeRuntimeOptions options = {});
    ~RelayBridgeService() override;

    QCoro::Task<void> start(std::optional<QString> label, QString relayUrl);
    QCoro::Task<void> stop();
    QCoro::Task<void> restart();

    RelayBridgeStatus currentStatus() const { return m_runtime->status(); }
    RelayBridgeRuntime &runtime() { return *m_runtime; }

signals:
    // Every status the runtime assigns, repeats included.
    void statuses(RelayBridgeStatus status);

private:
    std::unique_ptr<RelayBridgeRuntime> m_runtime;
};
