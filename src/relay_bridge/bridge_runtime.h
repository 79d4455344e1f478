#pragma once
// The in-app relay bridge. It holds one WebSocket to the relay, announces this machine, and for
// every remote client the relay opens keeps a separate WebSocket to the local gateway, copying
// messages both ways (frames: frame_protocol.h). It reconnects to the relay on its own after any
// failure, 2, 5, 10, 20 and then every 30 seconds, until stopped.
//
// Two further concerns share its message paths and state:
//  - requests for skills and scheduled tasks that the bridge answers itself through the gateway
//    tool (bridge_compat_rpc.cpp);
//  - automatic approval of the gateway's scope-upgrade requests for remote clients, with a replay
//    of the client's connect request (bridge_scope_upgrade.cpp). Only a request the gateway lists
//    as the scope upgrade of the device in question (the client's, or the tool's own) is approved.
// Identity (owner id file, instance ids, short ids) lives in bridge_identity.cpp.
//
// Socket rules: every handler is connected before open(); incoming messages go to a synchronous
// dispatcher; waits are one-shot Completers with a time limit on the injected clock; coroutines
// check the lifetime guard after every wait.
#include "core/async.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/process_runner.h"
#include "core/serial_queue.h"
#include "relay_bridge/credential_store.h"
#include "relay_bridge/gravlo_local_admin.h"
#include "relay_bridge/gravlo_tool.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

enum class RelayBridgeStatus
{
    offline,
    connecting,
    online,
    error,
};
QString relayBridgeStatusName(RelayBridgeStatus status);

struct RelayBridgeRuntimeOptions
{
    // The local gateway every remote client is connected to.
    QString localGatewayUrl = QStringLiteral("ws://127.0.0.1:18789");
    Clock *clock = nullptr;
    // Runs the gateway tool; a runner on `clock` when none is given.
    ProcessRunner *processRunner = nullptr;
    // The saved relay credentials (their gateway token); none: only GRAVLO_TOKEN counts.
    RelayBridgeCredentialStore *credentials = nullptr;
    // The label announced when a start gives none; the host name when not set.
    std::function<QString()> hostName;
};

class RelayBridgeRuntime : public QObject
{
    Q_OBJECT

public:
    using LogSink = std::function<void(const QString &line)>;

    static constexpr Millis kConnectTimeout{12000};
    static constexpr Millis kToolTimeout{30000};
    // How long a closing socket may take for its closing handshake before it is dropped.
    static constexpr Millis kCloseGrace{5000};
    // Incoming size limits (the socket library's defaults are about 2 GiB). A relay frame carries a
    // gateway frame as escaped JSON text, so it may be larger than the gateway frame.
    static constexpr qint64 kMaxRelayMessageBytes = 80 * 1024 * 1024;
    static constexpr qint64 kMaxLocalMessageBytes = 32 * 1024 * 1024;
    // A local gateway connection that is not established within this time ends the client.
    static constexpr Millis kLocalConnectTimeout{12000};
    // Data for clients whose local connection is not established yet waits in memory, up to these
    // (bytes as held, two per character). A client whose data would go past either ends.
    static constexpr qint64 kMaxQueuedBytesPerClient = 4 * 1024 * 1024;
    static constexpr qint64 kMaxQueuedBytesTotal = 32 * 1024 * 1024;

    explicit RelayBridgeRuntime(LogSink logSink, RelayBridgeRuntimeOptions options = {});
    ~RelayBridgeRuntime() override;
    RelayBridgeRuntime(const RelayBridgeRuntime &) = delete;
    RelayBridgeRuntime &operator=(const RelayBridgeRuntime &) = delete;

    RelayBridgeStatus status() const { return m_status; }

    // Starts the bridge: a new instance id, the persistent owner id, and the first connect attempt
    // (awaited; a failure schedules a reconnect and is not raised). `label` none or blank: the host
    // name is announced. A start with the same URL while connecting or online changes nothing.
    QCoro::Task<void> start(std::optional<QString> label, QString relayUrl);
    // Closes the relay connection and every local connection; status offline.
    QCoro::Task<void> stop();
    // Stop, then start again with the last label and URL (new instance id, same owner id).
    QCoro::Task<void> restart();

    // --- Read-only state ---
    std::optional<QString> relayUrl() const { return m_relayUrl; }
    std::optional<QString> bridgeOwnerId() const { return m_bridgeOwnerId; }
    std::optional<QString> bridgeInstanceId() const { return m_bridgeInstanceId; }
    int reconnectAttempt() const { return m_reconnectAttempt; }
    bool isReconnecting() const { return m_reconnecting; }
    bool isStopped() const { return m_stopped; }
    QStringList localConnectionIds() const;
    // The clients whose connect request is remembered (for a scope-upgrade replay); open ones only.
    QStringList rememberedConnectIds() const;
    // Bytes of data waiting for local connections to come up, over all clients.
    qint64 queuedBytes() const { return m_queuedBytes; }

    // --- Pure helpers ---
    // The delay before reconnect attempt `attempt` (1-based): 2, 5, 10, 20, then 30 s.
    static Millis reconnectDelayFor(int attempt);
    // The first 8 characters of a longer id, else the id.
    static QString shortId(const QString &id);
    // "none" for no id; the id when shorter than 15 characters; else first 8 + "..." + last 4.
    static QString shortLogId(const std::optional<QString> &id);
    // "<prefix>-<micros>-<pid>-<16 base64url characters>".
    static QString newRandomId(const QString &prefix, qint64 nowMs);
    // The owner id file: in the app's support folder, or the temporary folder when HOME is unset.
    static QString identityFile();
    // Whether a gateway response answers the connect request `connectRequestId` with a refusal
    // that asks for a pairing approval (error code NOT_PAIRED, or a scope-related details.reason).
    // Only the gateway's own fields count: a message text may echo what a client sent.
    static bool isPairingRefusalOf(const Json &response, const QString &connectRequestId);
    // Non-empty and not one of the tool's placeholders for a hidden value.
    static bool isUsableGravloToken(const QString &token);

signals:
    // Every status assignment, repeats included.
    void statuses(RelayBridgeStatus status);

private:
    struct RelayLink;
    struct LocalConnection;

    void log(const QString &line) const;
    void setStatus(RelayBridgeStatus status);

    // Relay connection.
    // (_connect; named so it does not hide QObject::connect.)
    QCoro::Task<void> connectRelay();
    std::shared_ptr<RelayLink> openRelayLink(const QString &url);
    void scheduleReconnect();
    Millis nextReconnectDelay();
    QString relayUrlWithIdentity() const;
    void dropRelay();
    QCoro::Task<void> closeRelayLink(std::shared_ptr<RelayLink> link);
    void handleRelayFrame(const QString &text);
    bool handleRelayControlFrame(const QString &text);
    void sendRelayFrame(const QString &text);

    // Local connections.
    void openLocal(const QString &id);
    void closeLocal(const QString &id);
    void closeLocalSocket(const std::shared_ptr<LocalConnection> &connection);
    // Ends a connection; when it still speaks for its client, the relay is told, with `reason` when
    // the bridge itself gives the client up.
    void endLocal(const std::shared_ptr<LocalConnection> &connection, const QString &reason = {});
    void clearQueue(LocalConnection &connection);
    void sendLocal(const std::shared_ptr<LocalConnection> &connection, const QString &text);
    void takeAndCloseAllLocal();

    // Identity.
    QString loadOrCreateBridgeOwnerId();
    QString newBridgeInstanceId() const;

    // Requests answered by the bridge itself.
    bool handleCompatRpc(const QString &clientId, const std::optional<Json> &frame);
    QCoro::Task<void> replyGravloJson(QString clientId, QString requestId, QString method, QStringList args);
    QCoro::Task<Json> runGravloJson(QStringList args);

    // Scope-upgrade approval and the gateway tool.
    void rememberConnectFrame(const QString &clientId, const QString &text, const std::optional<Json> &frame);
    bool handleScopeUpgradeResponse(const QString &clientId, const QString &text);
    QCoro::Task<void> approveAndReplayConnect(std::weak_ptr<LocalConnection> connection, QString clientId,
                                              QString deviceId, QString connectFrame, QString refusal);
    // `devices list --json` through the serial runner; fails when the tool does.
    QCoro::Task<GravloDeviceList> listGatewayDevices(QString executable);
    QCoro::Task<GravloRun> runGravloProcess(QString executable, QStringList args);
    QString gravloExecutable() const;
    QCoro::Task<std::optional<QString>> savedGravloToken();
    QCoro::Task<void> approveGatewayRequest(QString executable, QString requestId, QString token);

    LogSink m_logSink;
    QString m_localGatewayUrl;
    Clock &m_clock;
    std::unique_ptr<ProcessRunner> m_ownRunner;
    ProcessRunner &m_runner;
    RelayBridgeCredentialStore *m_credentials;
    std::function<QString()> m_hostName;

    RelayBridgeStatus m_status = RelayBridgeStatus::offline;
    QHash<QString, std::shared_ptr<LocalConnection>> m_locals;
    std::shared_ptr<RelayLink> m_relay;
    TimerHandle m_reconnectTimer;
    std::optional<QString> m_relayUrl;
    std::optional<QString> m_label;
    std::optional<QString> m_bridgeOwnerId;
    std::optional<QString> m_bridgeInstanceId;
    bool m_stopped = true;
    bool m_reconnecting = false;
    int m_reconnectAttempt = 0;

    qint64 m_queuedBytes = 0;
    QSet<QString> m_approvedRequestIds;
    SerialQueue m_commandQueue;

    LifetimeGuard m_guard;
};
