#pragma once
// The client end of one WebSocket connection to the gateway: the signed connect handshake,
// requests matched to responses by id, server events handed to the owner, and every way the
// connection can end turned into one GatewayError. A session is used once; after it has closed the
// owner makes a new one.
#include "core/async.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "protocol/device_auth_payload.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "protocol/setup_code.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

struct GatewayClientInfo
{
    QString id = QString::fromLatin1(DeviceAuthPayload::kClientId);
    QString displayName = QStringLiteral("Veltrio Desktop");
    QString version = QStringLiteral("0.1.0");
    QString platform = QString::fromLatin1(DeviceAuthPayload::kPlatform);
    QString mode = QString::fromLatin1(DeviceAuthPayload::kClientMode);
    QString deviceFamily = QString::fromLatin1(DeviceAuthPayload::kDeviceFamily);
};

struct GatewayConnectOptions
{
    QString role = QString::fromLatin1(DeviceAuthPayload::kRole);
    int minProtocol = 3;
    int maxProtocol = 3;
    QStringList scopes = DeviceAuthPayload::defaultScopes();
    // Only logged.
    QStringList caps;
    // Sent only when non-empty.
    Json permissions = Json::object();
    GatewayClientInfo client;
    QString userAgent = QStringLiteral("veltrio-desktop/0.1.0 qt");
};

struct GatewayHelloOk
{
    int protocol = 3;
    QString role;
    QStringList scopes;
    std::optional<QString> mainSessionKey;
    // The whole hello payload.
    Json raw;
    // Lower case: caps, capabilities, "event:" + each features.events item (+ "chat.delta" for chat).
    QSet<QString> capabilities;

    bool supportsMessageDelta() const
    {
        return capabilities.contains(QStringLiteral("event:chat")) || capabilities.contains(QStringLiteral("chat.delta"));
    }
};

// The token a connect offers and how it was chosen ("gatewayToken", "storedDeviceToken", "none").
struct GatewayConnectAuth
{
    QString kind = QStringLiteral("none");
    std::optional<QString> token;
};

// What signs a connect: the device's signature over the challenge nonce at `signedAtMs`.
struct GatewayConnectProof
{
    QString deviceId;
    QString publicKey;
    QString signature;
    qint64 signedAtMs = 0;
    QString nonce;
};

class GatewaySession
{
public:
    using EventCallback = std::function<void(const QString &event, const std::optional<Json> &payload)>;
    using ClosedCallback = std::function<void(const GatewayError &error)>;

    static constexpr Millis kChallengeTimeout{8000};
    static constexpr Millis kConnectTimeout{12000};
    static constexpr Millis kDefaultRpcTimeout{15000};
    // Incoming size limits (the socket library's defaults are about 2 GiB).
    static constexpr qint64 kMaxIncomingFrameBytes = 32 * 1024 * 1024;
    static constexpr qint64 kMaxIncomingMessageBytes = 32 * 1024 * 1024;

    GatewaySession(DeviceAuthStore &authStore, DeviceIdentityStore &identityStore, EventCallback onEvent,
                   ClosedCallback onClosed, Clock &clock = Clock::system());
    ~GatewaySession();
    GatewaySession(const GatewaySession &) = delete;
    GatewaySession &operator=(const GatewaySession &) = delete;

    // The handshake; once per session (a second call fails with StateError).
    // (No default arguments on coroutines: g++ 12 destroys such argument temporaries twice when
    // the call sits in a co_await expression. The short forms are plain forwarding functions.)
    QCoro::Task<GatewayHelloOk> connect(GatewayEndpoint endpoint, QString gatewayToken, GatewayConnectOptions options);
    QCoro::Task<GatewayHelloOk> connect(GatewayEndpoint endpoint, QString gatewayToken);
    // The response payload (null when absent); throws GatewayError. The time limit defaults to
    // kDefaultRpcTimeout.
    QCoro::Task<Json> rpc(QString method, std::optional<Json> params, Millis timeout);
    QCoro::Task<Json> rpc(QString method, std::optional<Json> params);
    QCoro::Task<Json> rpc(QString method);
    // Ends the session without calling onClosed; idempotent.
    QCoro::Task<void> close();

    bool closed() const { return m_closed; }
    bool connected() const { return m_connected; }

    // The error for a socket that ended with `code` (none when the peer sent none) and `reason`.
    static GatewayError gatewayErrorFromClose(std::optional<int> code, const QString &reason);
    // Every case-insensitive "token=" value becomes "***".
    static QString redactSensitiveText(const QString &text);
    // "[a,b,c]", the first eight items, ",..." inside the brackets when there were more.
    static QString shortList(const QStringList &items);

    // A non-blank gateway token wins; otherwise the stored device token, offered only to the gateway
    // that issued it; otherwise none. Tokens are trimmed.
    static GatewayConnectAuth chooseConnectAuth(const QString &gatewayToken, const std::optional<DeviceAuthEntry> &stored,
                                                const GatewayEndpoint &endpoint);
    // The `connect` request's params.
    static Json connectParams(const GatewayConnectOptions &options, const GatewayConnectAuth &auth,
                              const GatewayConnectProof &proof);

private:
    struct RpcResponse
    {
        bool ok = false;
        Json payload;
        std::optional<GatewayError> error;
    };
    struct Pending
    {
        QString id;
        std::shared_ptr<Completer<RpcResponse>> completer;
    };

    static void sessionLog(const QString &text);
    QCoro::Task<RpcResponse> request(QString method, std::optional<Json> params, Millis timeout);
    QCoro::Task<GatewayHelloOk> handleConnectSuccess(Json payload, QString deviceId, GatewayEndpoint issuer);
    // The challenge's nonce; a gateway that sends none in time ends the session.
    QCoro::Task<QString> waitForChallenge();
    // Sends `connect` and takes the hello; anything that fails ends the session.
    QCoro::Task<GatewayHelloOk> sendConnect(Json params, QString deviceId, GatewayEndpoint endpoint);
    void openSocket(const QString &url);
    QString makeId();
    void removePending(const QString &id);
    void failPending(const GatewayError &error);

    void handleFrame(const QString &text);
    void handleResponse(const Json &frame);
    void handleEvent(const Json &frame);
    void handleRelayEvent(const Json &frame);
    void handleStreamError();
    // `abnormalCode`: the close code to use when the connection ended without a close frame.
    void handleStreamDone(std::optional<int> abnormalCode);
    void endStream(const GatewayError &error);
    void cancelListener();
    void closeNow();

    DeviceAuthStore &m_authStore;
    DeviceIdentityStore &m_identityStore;
    EventCallback m_onEvent;
    ClosedCallback m_onClosed;
    Clock &m_clock;

    QWebSocket *m_socket = nullptr;
    bool m_listening = false;
    bool m_socketReady = false;
    std::vector<Pending> m_pending;
    Completer<QString> m_challenge;
    std::optional<GatewayError> m_endError;
    bool m_connectCalled = false;
    bool m_closed = false;
    bool m_connected = false;
    bool m_closedNotified = false;
    quint64 m_idSeq = 0;
    LifetimeGuard m_guard;
};
