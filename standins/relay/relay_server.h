#pragma once
// The stand-in relay server: the account API the desktop app signs in with, bridge registration,
// managed model defaults and provider tokens, the web handoff page, a simulated Google sign-in
// (device flow with an approve/deny page), signed-URL object storage for attachments, and /health
// with the registered tunnels. Plain HTTP on a loopback address; WebSocket upgrades are routed to
// `handleWebSocketUpgrade`, where the bridge and client sockets attach (relay_server_tunnels.cpp).
//
// Tunnels: a bridge attaches at /bridge?bridgeToken=T, gets a `bridge.hello` and counts as
// connected once it has announced itself. A remote client attaches at /client?tunnelId=ID, signed
// in with its session token as "Authorization: Bearer TOKEN" or, from a page of the relay, with the
// session cookie that the handoff link sets; the tunnel must be its account's. Clients are
// multiplexed over the bridge socket with open/data/close frames. Close codes for clients: 1012
// when their bridge goes away (or is replaced by a restarted one), 1013 when the tunnel has no
// bridge, 4001 when the session has expired or was revoked.
//
// Accounts, sessions, tunnels, provider tokens and stored objects live in the state directory
// (state.json written atomically, objects/ and the signing key next to it). Secrets are kept only
// as hashes: passwords with the password hash, tokens as unkeyed BLAKE2b digests. The one secret
// the relay must give back, the gateway token a bridge registers for its tunnel (the owner's web
// chat signs in to the gateway with it), is kept sealed with a key of its own (sealing.key). Handoff
// links and sign-in flows last minutes and live in memory only.
#include "core/clock.h"
#include "core/http_guard.h"
#include "core/json.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QSet>
#include <QString>
#include <map>
#include <optional>
#include <variant>

class QTcpSocket;
class QWebSocket;

struct RelayServerOptions
{
    QString stateDir;
    // Base of every URL the relay hands out; empty: "http://" + the listen address.
    QString publicUrl;
    Millis sessionTtl{Millis(30LL * 24 * 3600 * 1000)};
    Millis handoffTtl{Millis(2 * 60 * 1000)};
    Millis deviceFlowTtl{Millis(10 * 60 * 1000)};
    qint64 devicePollIntervalMs = 1500;
    Millis uploadUrlTtl{Millis(15 * 60 * 1000)};
    Millis readUrlTtl{Millis(7LL * 24 * 3600 * 1000)};
    Millis providerTokenTtl{Millis(30LL * 24 * 3600 * 1000)};
    qint64 maxObjectBytes = 32LL * 1024 * 1024;
    // Largest body of any other request (JSON and form bodies).
    qint64 maxRequestBytes = 1024 * 1024;
    // Idle limit and connection cap of the listening socket.
    HttpGuardLimits connectionLimits;
    // Told to every bridge in its hello: how long the relay keeps a tunnel's clients in mind.
    qint64 bridgeRecoveryTimeoutMs = 30000;
    // Largest message a bridge or a client may send over its WebSocket.
    qint64 maxBridgeMessageBytes = 80LL * 1024 * 1024;
    qint64 maxClientMessageBytes = 32LL * 1024 * 1024;
    // Bytes a client may leave unread before the relay gives up on it (a client that stops reading
    // costs no more memory than this, and never holds up the other clients of its tunnel).
    qint64 maxClientBacklogBytes = 8LL * 1024 * 1024;
};

struct RelayTunnel
{
    QString id;
    QString accountId;
    QString label;
    QString bridgeTokenHash;
    qint64 createdAtMs = 0;
    // The gateway token the bridge registered with the tunnel (empty: none); given only to the web
    // chat of the tunnel's account.
    QString gatewayToken = {};
};

class RelayServer : public QAbstractHttpServer
{
    Q_OBJECT
public:
    explicit RelayServer(RelayServerOptions options, Clock &clock = Clock::system(), QObject *parent = nullptr);

    // Loads the state directory and listens; only loopback addresses are accepted.
    bool start(const QHostAddress &address, quint16 port, QString *error);
    quint16 port() const { return m_port; }
    QString publicUrl() const { return m_publicUrl; }

    // The tunnel whose bridge token this is, if any.
    std::optional<RelayTunnel> tunnelForBridgeToken(const QString &bridgeToken) const;
    // Marks a tunnel's bridge as attached or gone; /health reports it as `connected`.
    void setTunnelConnected(const QString &tunnelId, bool connected);

    // True for 127.0.0.0/8, ::1 and "localhost".
    static bool isLoopbackHost(const QString &host);

    // The cookie a handoff link sets for the browser (HttpOnly, SameSite=Strict).
    static constexpr auto kSessionCookie = "veltrio_session";

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;
    // Upgrade requests; the default refuses them with 404.
    virtual bool handleWebSocketUpgrade(const QHttpServerRequest &request, QTcpSocket *socket);

private:
    struct Reply
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        // A stored object: served as data, never as a page of the relay.
        bool storedObject = false;
        // Further headers (Set-Cookie).
        QList<std::pair<QByteArray, QByteArray>> headers = {};
        // A page's own content security policy, instead of the relay's script-free one.
        QByteArray contentSecurityPolicy = {};
    };
    struct Account
    {
        QString id;
        // Lower-cased identifier; "google:" + the lower-cased e-mail for a Google identity, which
        // never shares an account with a password sign-in.
        QString key;
        QString username;
        QString email;
        QString passwordHash; // empty for Google-only accounts
        qint64 createdAtMs = 0;
    };
    struct Session
    {
        QString accountId;
        qint64 expiresAtMs = 0;
    };
    struct ProviderToken
    {
        QString id;
        QString accountId;
        QString tunnelId;
        qint64 expiresAtMs = 0;
    };
    struct StoredObject
    {
        QString accountId;
        QString mimeType;
        qint64 size = 0;
        QString file;
    };
    struct Handoff
    {
        QString accountId;
        qint64 expiresAtMs = 0;
        bool used = false;
    };
    struct DeviceFlow
    {
        QString id;
        QString code;
        qint64 expiresAtMs = 0;
        QString status = QStringLiteral("pending"); // pending, complete, denied, delivered
        QString sessionToken;
        QString accountId;
    };

    Reply route(const QHttpServerRequest &request, const QByteArray &method, const QString &path);

    Reply health() const;
    Reply authenticate(const QHttpServerRequest &request, bool create);
    Reply createHandoff(const Account &account);
    Reply handoffPage(const QString &id);
    Reply startDeviceFlow();
    Reply deviceFlowStatus(const QString &id);
    Reply approvalPage(const QString &code);
    Reply approvalDecision(const QString &code, const QByteArray &formBody);
    Reply selfRegister(const Account &account, const Json &body);
    Reply modelDefaults() const;
    Reply providerToken(const Account &account, const Json &body);
    Reply uploadTicket(const Account &account, const Json &body);
    Reply objectRequest(const QHttpServerRequest &request, const QByteArray &method, const QString &key);

    // The signed-in account of the request, or the 401 reply.
    std::variant<const Account *, Reply> requireAccount(const QHttpServerRequest &request);
    const Account *accountById(const QString &id) const;
    QString newSession(const QString &accountId, qint64 *expiresAtMs);
    Json userJson(const Account &account) const;

    // --- Tunnels (relay_server_tunnels.cpp) ---
    struct BridgeLink
    {
        QWebSocket *socket = nullptr;
        quint64 epoch = 0;
        bool announced = false;
        QString label;
    };
    struct ClientLink
    {
        QString id;
        QWebSocket *socket = nullptr;
        QString tunnelId;
        quint64 bridgeEpoch = 0;
        QString sessionHash;
        qint64 backlogBytes = 0;
        TimerHandle expiry;
    };
    void acceptWebSockets();
    void attachBridge(QWebSocket *socket);
    void attachClient(QWebSocket *socket);
    void onBridgeText(const QString &tunnelId, QWebSocket *socket, const QString &text);
    void onBridgeGone(const QString &tunnelId, QWebSocket *socket);
    void onClientText(const QString &clientId, const QString &text);
    void onClientGone(const QString &clientId);
    // Closes the client with 4001 once its session has expired or is gone.
    void watchSessionOf(const QString &clientId);
    void sendToClient(ClientLink &client, const QString &text);
    // Closes the client and forgets it; the bridge is told when `tellBridge`.
    void dropClient(const QString &clientId, int code, const QString &reason, bool tellBridge);
    void dropClientsOfTunnel(const QString &tunnelId, int code, const QString &reason);
    void dropClientsOfSession(const QString &sessionHash, int code, const QString &reason);
    void sendToBridge(const QString &tunnelId, const Json &frame);
    // The session's account when the token names a live session (an expired one is forgotten and
    // `expired` set); `sessionHash` receives the session's key.
    const Account *accountForSession(const QString &token, bool *expired, QString *sessionHash);
    bool sameOriginAsRelay(const QString &origin) const;
    Reply logout(const QHttpServerRequest &request);
    // The account's tunnels for the web chat, signed in by the session cookie, each with the gateway
    // token its bridge registered.
    Reply webTunnels(const QHttpServerRequest &request);
    static void refuse(QWebSocket *socket, int code, const QString &reason);

    QByteArray sign(const QByteArray &method, const QString &key, qint64 expires, const QByteArray &contentType) const;
    QString signedObjectUrl(const QByteArray &method, const QString &key, qint64 expires, const QByteArray &contentType) const;
    QString wsBaseUrl() const;

    bool loadState(QString *error);
    // The key in that file of the state directory, made (owner-only) when missing or of another size.
    static std::optional<QByteArray> loadOrCreateKey(const QString &path, qsizetype size, QString *error);
    // Removes temporary files that writes cut short (by a kill, say) left behind.
    void removeLeftoverTemporaries();
    void saveState();
    void prune();

    static Reply jsonReply(int status, const Json &body);
    static Reply errorReply(int status, const QString &code, const QString &message);
    static Reply page(int status, const QString &title, const QString &bodyHtml);
    void write(const QHttpServerRequest &request, QTcpSocket *socket, const Reply &reply);

    RelayServerOptions m_options;
    Clock &m_clock;
    quint16 m_port = 0;
    QString m_publicUrl;
    QByteArray m_signingKey;
    // Seals the registered gateway tokens in the state file.
    QByteArray m_sealingKey;

    std::map<QString, Account> m_accounts;        // by id
    std::map<QString, Session> m_sessions;        // by token hash
    std::map<QString, RelayTunnel> m_tunnels;     // by id
    std::map<QString, ProviderToken> m_providerTokens; // by token hash
    std::map<QString, StoredObject> m_objects;    // by object key
    std::map<QString, Handoff> m_handoffs;        // by id
    std::map<QString, DeviceFlow> m_flows;        // by flow id
    std::map<QString, QString> m_flowByCode;      // approval code -> flow id
    QSet<QString> m_connectedTunnels;
    std::map<QString, BridgeLink> m_bridges;      // by tunnel id
    std::map<QString, ClientLink> m_clients;      // by client id
    std::map<QString, quint64> m_tunnelEpochs;    // by tunnel id
};
