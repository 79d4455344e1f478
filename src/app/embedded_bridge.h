#pragma once
// The in-app relay bridge as service control uses it: the fallback that runs inside the app when
// the persistent bridge service cannot be installed. The app adapts RelayBridgeService to it; the
// command-line front, which exits when its command is done, has none (NoEmbeddedBridge).
#include "core/clock.h"
#include "relay_bridge/relay_bridge_service.h"

#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class EmbeddedBridge
{
public:
    virtual ~EmbeddedBridge() = default;
    virtual QCoro::Task<void> start(std::optional<QString> label, QString relayUrl) = 0;
    virtual QCoro::Task<void> stop() = 0;
    virtual QCoro::Task<void> restart() = 0;
    // The bridge is connected to the relay now.
    virtual bool isOnline() const = 0;
};

// Over the app's RelayBridgeService (one runtime, its lines logged under "[RelayBridge] ").
class RelayServiceEmbeddedBridge : public EmbeddedBridge
{
public:
    explicit RelayServiceEmbeddedBridge(RelayBridgeRuntimeOptions options);
    QCoro::Task<void> start(std::optional<QString> label, QString relayUrl) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> restart() override;
    bool isOnline() const override;
    RelayBridgeService &service() { return *m_service; }

private:
    std::unique_ptr<RelayBridgeService> m_service;
};

// No bridge in this process: starts nothing and is never online.
class NoEmbeddedBridge : public EmbeddedBridge
{
public:
    QCoro::Task<void> start(std::optional<QString> label, QString relayUrl) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> restart() override;
    bool isOnline() const override { return false; }
};
