#pragma once
// The runtime's record of one remote client's connection to the local gateway, shared by the
// runtime's source files (relaying, and the scope-upgrade replay).
#include "core/async.h"
#include "core/clock.h"
#include "relay_bridge/bridge_runtime.h"

#include <QString>
#include <QStringList>
#include <optional>

class QWebSocket;

// One remote client's connection to the local gateway. Texts sent before it is established wait in
// `queue` and go out in order once it is; it must be established within kLocalConnectTimeout.
struct RelayBridgeRuntime::LocalConnection
{
    QString id;
    QWebSocket *socket = nullptr;
    QStringList queue;
    qint64 queuedBytes = 0;
    TimerHandle connectTimer;
    // The client's last connect request on this connection (kept for a scope-upgrade replay), with
    // its request id and the device id it names. Gone with the connection.
    std::optional<QString> connectFrame;
    QString connectRequestId;
    QString connectDeviceId;
    bool established = false;
    bool subscribed = true;
    bool ended = false;
    Completer<Done> endedSignal;
};
