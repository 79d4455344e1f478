// The relay's tunnels: bridge and remote-client WebSockets, multiplexed with the bridge frames
// (announce, open, data, close, bridge.hello).
#include "relay_server.h"

#include "relay_helpers.h"

#include <QTextStream>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

using namespace relay_util;

namespace {

// Close codes without a name in Qt's CloseCode enum, so refuse() takes a plain int and casts it.
constexpr int kCloseBridgeGone = 1012;
constexpr int kCloseNoBridge = 1013;
// Also sent when a client brings no usable token at all, so a missing sign-in and an ended session
// share one code and differ in the reason text.
constexpr int kCloseSessionEnded = 4001;
// Goes to the old bridge socket when a newer one takes its tunnel; the clients of that tunnel get
// 1012 instead.
constexpr int kCloseBridgeReplaced = 4000;

void relayLog(const QString &line)
{
    QTextStream(stderr) << "veltrio-relay: " << line << Qt::endl;
}

// Splits the header at ';' and each item at its first '=', so a value may itself contain '='. With
// "a=1; veltrio_session=abc" and the name veltrio_session the result is "abc". Names compare
// case-sensitively, and an empty value is passed over, so a later item of the same name can still
// match.
std::optional<QString> cookieFrom(const QByteArray &header, QByteArrayView name)
{
    for (const QByteArray &part : header.split(';')) {
        const QByteArray item = part.trimmed();
        const qsizetype eq = item.indexOf('=');
        if (eq > 0 && QByteArrayView(item).first(eq).trimmed() == name) {
            const QString value = QString::fromLatin1(item.mid(eq + 1).trimmed());
            if (!value.isEmpty())
                return value;
        }
    }
    return std::nullopt;
}

// The part that open, data and close frames share; onClientText adds the text to it. The id tells
// the bridge which of its multiplexed clients is meant.
Json frameOf(const char *type, const QString &id)
{
    Json frame = Json::object();
    frame["type"] = type;
    frame["id"] = id;
    return frame;
}

} // namespace

bool RelayServer::handleWebSocketUpgrade(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const QString path = request.url().path();
    // Both ends are checked once the socket is open (from what its handshake carried); a refused
    // one is closed with a code that says why. Answering the upgrade here would break it.
    if (path == u"/bridge" || path == u"/client")
        return true;
    // Any other path is still plain HTTP at this point, so it can be given an ordinary 404 reply.
    write(request, socket, errorReply(404, QStringLiteral("not_found"), QStringLiteral("No WebSocket endpoint here")));
    return true;
}

void RelayServer::refuse(QWebSocket *socket, int code, const QString &reason)
{
    // Connected before close(), so that the signal cannot be missed. The socket is its own context
    // object, which keeps this connection alive when callers cut the socket's connections to the
    // server.
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
}

void RelayServer::acceptWebSockets()
{
    // Drains the queue, since several sockets may be waiting by the time this runs.
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> owned = nextPendingWebSocketConnection();
        if (!owned)
            continue;
        // Ownership passes from the unique_ptr to the server as QObject parent. The socket is
        // deleted earlier, through deleteLater, once it disconnects.
        QWebSocket *socket = owned.release();
        socket->setParent(this);
        socket->setOutgoingFrameSize(64 * 1024);
        const QString path = socket->requestUrl().path();
        if (path == u"/bridge")
            attachBridge(socket);
        else if (path == u"/client")
            attachClient(socket);
        else
            refuse(socket, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("no such endpoint"));
    }
}

// ---- bridges ----

void RelayServer::attachBridge(QWebSocket *socket)
{
    // Set before any message handler is connected. Frame and message get the same limit, so a
    // message of the largest size may also arrive as one single frame.
    socket->setMaxAllowedIncomingFrameSize(quint64(m_options.maxBridgeMessageBytes));
    socket->setMaxAllowedIncomingMessageSize(quint64(m_options.maxBridgeMessageBytes));
    const QString token = QUrlQuery(socket->requestUrl()).queryItemValue(QStringLiteral("bridgeToken"), QUrl::FullyDecoded);
    const auto tunnel = tunnelForBridgeToken(token);
    if (!tunnel) {
        relayLog(QStringLiteral("bridge refused: unknown bridge token"));
        refuse(socket, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown bridge token"));
        return;
    }
    const QString tunnelId = tunnel->id;

    // A restarted bridge takes the tunnel over: the old socket is closed, and the clients that went
    // through it are gone with it.
    if (auto old = m_bridges.find(tunnelId); old != m_bridges.end()) {
        // The map entry goes first, then the clients, then the old socket. With its connections to
        // the server cut, the old socket's disconnect no longer reaches onBridgeGone, and refuse()
        // takes over deleting it.
        QWebSocket *previous = old->second.socket;
        m_bridges.erase(old);
        dropClientsOfTunnel(tunnelId, kCloseBridgeGone, QStringLiteral("bridge restarted"));
        QObject::disconnect(previous, nullptr, this, nullptr);
        refuse(previous, kCloseBridgeReplaced, QStringLiteral("replaced by a newer bridge"));
        relayLog(QStringLiteral("bridge replaced tunnel=") + tunnelId);
    }

    BridgeLink link;
    link.socket = socket;
    // Counts up per tunnel and is kept when a bridge leaves: the first bridge gets 1, its
    // successor 2. Clients store the number they attached under, so a frame meant for a client of
    // epoch 1 is never mixed up with bridge 2.
    link.epoch = ++m_tunnelEpochs[tunnelId];
    m_bridges[tunnelId] = link;
    // Attached is not yet connected: the tunnel stays unavailable to clients until the announce
    // frame arrives in onBridgeText.
    setTunnelConnected(tunnelId, false);
    // The lambdas carry the socket along with the tunnel id, because the id alone cannot tell this
    // bridge from one that replaces it later.
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, tunnelId, socket](const QString &text) { onBridgeText(tunnelId, socket, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, tunnelId, socket] { onBridgeGone(tunnelId, socket); });
    relayLog(QStringLiteral("bridge attached tunnel=%1 epoch=%2").arg(tunnelId).arg(link.epoch));

    Json hello = Json::object();
    hello["type"] = "bridge.hello";
    hello["bridgeEpoch"] = link.epoch;
    hello["recoveryTimeoutMs"] = m_options.bridgeRecoveryTimeoutMs;
    socket->sendTextMessage(json::dump(hello));
}

void RelayServer::onBridgeText(const QString &tunnelId, QWebSocket *socket, const QString &text)
{
    const auto bridge = m_bridges.find(tunnelId);
    // Text from a socket that no longer holds the tunnel is ignored.
    if (bridge == m_bridges.end() || bridge->second.socket != socket)
        return;
    const auto frame = json::tryParse(text.toUtf8());
    // Malformed text is dropped without closing the bridge, so one bad frame does not cost all its
    // clients their connection.
    if (!frame || !frame->is_object())
        return;
    const QString type = json::textOr(json::at(*frame, "type"));
    // Handled before the id is looked at, since an announce concerns the whole tunnel and needs no
    // client id.
    if (type == u"announce") {
        bridge->second.announced = true;
        bridge->second.label = json::textOr(json::at(*frame, "label"));
        setTunnelConnected(tunnelId, true);
        relayLog(QStringLiteral("bridge announced tunnel=%1 platform=%2 version=%3")
                     .arg(tunnelId, json::textOr(json::at(*frame, "platform")), json::textOr(json::at(*frame, "version"))));
        return;
    }
    const Json &idValue = json::at(*frame, "id");
    if (!idValue.is_string())
        return;
    const QString id = idValue.get<QString>();
    // A miss is normal here: the client may have left while the bridge's frame was on its way.
    const auto client = m_clients.find(id);
    // Only the bridge a client came through speaks for it.
    if (client == m_clients.end() || client->second.tunnelId != tunnelId || client->second.bridgeEpoch != bridge->second.epoch)
        return;
    if (type == u"data") {
        // The payload is an opaque string passed on as it is; data of another JSON type is
        // ignored.
        const Json &data = json::at(*frame, "data");
        if (data.is_string())
            sendToClient(client->second, data.get<QString>());
    } else if (type == u"close") {
        // The bridge asked for this close itself, so it is not sent a close frame in return.
        dropClient(id, QWebSocketProtocol::CloseCodeNormal, QStringLiteral("closed by the gateway"), false);
    }
}

void RelayServer::onBridgeGone(const QString &tunnelId, QWebSocket *socket)
{
    // Comes before the check, so the socket is freed even when it no longer holds the tunnel.
    socket->deleteLater();
    const auto bridge = m_bridges.find(tunnelId);
    if (bridge == m_bridges.end() || bridge->second.socket != socket)
        return;
    // Erased before the clients are dropped, so nothing looks up the dead socket meanwhile.
    m_bridges.erase(bridge);
    setTunnelConnected(tunnelId, false);
    relayLog(QStringLiteral("bridge detached tunnel=") + tunnelId);
    dropClientsOfTunnel(tunnelId, kCloseBridgeGone, QStringLiteral("bridge disconnected"));
}

void RelayServer::sendToBridge(const QString &tunnelId, const Json &frame)
{
    const auto bridge = m_bridges.find(tunnelId);
    // Without a bridge the frame is discarded, not queued; a bridge that attaches later starts
    // with no clients.
    if (bridge != m_bridges.end() && bridge->second.socket)
        bridge->second.socket->sendTextMessage(json::dump(frame));
}

// ---- remote clients ----

bool RelayServer::sameOriginAsRelay(const QString &origin) const
{
    const QUrl a(origin);
    const QUrl b(m_publicUrl);
    return a.isValid() && !a.host().isEmpty() && a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
           && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(-1) == b.port(-1);
}

void RelayServer::attachClient(QWebSocket *socket)
{
    socket->setMaxAllowedIncomingFrameSize(quint64(m_options.maxClientMessageBytes));
    socket->setMaxAllowedIncomingMessageSize(quint64(m_options.maxClientMessageBytes));
    const QString tunnelId = QUrlQuery(socket->requestUrl()).queryItemValue(QStringLiteral("tunnelId"), QUrl::FullyDecoded);

    // The session token comes in a header, never in the URL: as a bearer token, or as the cookie of
    // a page of the relay itself (a page elsewhere cannot use it).
    const QNetworkRequest &handshake = socket->request();
    // The bearer header wins; the cookie is read only when it yields no token.
    std::optional<QString> token = bearerToken(handshake.rawHeader("Authorization"));
    if (!token && sameOriginAsRelay(socket->origin()))
        token = cookieFrom(handshake.rawHeader("Cookie"), kSessionCookie);
    if (!token) {
        refuse(socket, kCloseSessionEnded, QStringLiteral("sign-in required"));
        return;
    }
    bool expired = false;
    QString sessionHash;
    const Account *account = accountForSession(*token, &expired, &sessionHash);
    if (!account) {
        refuse(socket, kCloseSessionEnded, expired ? QStringLiteral("session expired") : QStringLiteral("session revoked"));
        return;
    }
    const auto tunnel = m_tunnels.find(tunnelId);
    // A tunnel of another account gets the same answer as one that does not exist, so the reply
    // does not reveal which ids are in use.
    if (tunnelId.isEmpty() || tunnel == m_tunnels.end() || tunnel->second.accountId != account->id) {
        refuse(socket, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown tunnel"));
        return;
    }
    const auto bridge = m_bridges.find(tunnelId);
    // A bridge that is attached but has not announced itself counts as absent.
    if (bridge == m_bridges.end() || !bridge->second.announced) {
        refuse(socket, kCloseNoBridge, QStringLiteral("no bridge connected"));
        return;
    }

    ClientLink client;
    client.id = QStringLiteral("c_") + randomToken(12);
    client.socket = socket;
    client.tunnelId = tunnelId;
    client.bridgeEpoch = bridge->second.epoch;
    client.sessionHash = sessionHash;
    // Copied because the client is moved into the map on the next line, while the lambdas and
    // calls below still need the id.
    const QString id = client.id;
    // Registered before the open frame is sent, so that the bridge's first data frame finds the
    // client.
    m_clients[id] = std::move(client);

    connect(socket, &QWebSocket::textMessageReceived, this, [this, id](const QString &text) { onClientText(id, text); });
    // Takes off what sendToClient added. The socket also counts framing bytes, which were never
    // added, so the result is held at zero: a backlog of 100 less 104 written gives 0, not -4.
    connect(socket, &QWebSocket::bytesWritten, this, [this, id](qint64 n) {
        if (auto it = m_clients.find(id); it != m_clients.end())
            it->second.backlogBytes = std::max<qint64>(0, it->second.backlogBytes - n);
    });
    connect(socket, &QWebSocket::disconnected, this, [this, id] { onClientGone(id); });
    sendToBridge(tunnelId, frameOf("open", id));
    // Last, because it may drop the client at once; the bridge then sees open before close.
    watchSessionOf(id);
}

void RelayServer::watchSessionOf(const QString &clientId)
{
    const auto client = m_clients.find(clientId);
    if (client == m_clients.end())
        return;
    const auto session = m_sessions.find(client->second.sessionHash);
    // A session that was removed counts as having no time left, the same as an expired one.
    const qint64 left = session == m_sessions.end() ? 0 : session->second.expiresAtMs - m_clock.nowMs();
    if (left <= 0) {
        dropClient(clientId, kCloseSessionEnded, QStringLiteral("session expired"), true);
        return;
    }
    // Looked at again at the expiry, or within the hour (a timer cannot span a month).
    client->second.expiry = m_clock.singleShot(Millis(std::min<qint64>(left, 3600 * 1000)), [this, clientId] {
        watchSessionOf(clientId);
    });
}

void RelayServer::onClientText(const QString &clientId, const QString &text)
{
    const auto client = m_clients.find(clientId);
    if (client == m_clients.end())
        return;
    const auto session = m_sessions.find(client->second.sessionHash);
    // Checked for every message as well as by the timer, so nothing is forwarded once the session
    // has ended. The expiry instant itself already counts as expired, as in watchSessionOf.
    if (session == m_sessions.end() || session->second.expiresAtMs <= m_clock.nowMs()) {
        dropClient(clientId, kCloseSessionEnded, QStringLiteral("session expired"), true);
        return;
    }
    Json frame = frameOf("data", clientId);
    frame["data"] = text;
    sendToBridge(client->second.tunnelId, frame);
}

void RelayServer::onClientGone(const QString &clientId)
{
    const auto client = m_clients.find(clientId);
    if (client == m_clients.end())
        return;
    // Copied out because the erase below destroys the entry.
    const QString tunnelId = client->second.tunnelId;
    const quint64 epoch = client->second.bridgeEpoch;
    client->second.expiry.cancel();
    client->second.socket->deleteLater();
    m_clients.erase(client);
    const auto bridge = m_bridges.find(tunnelId);
    // A bridge with a newer epoch never saw an open frame for this client, so it is not told.
    if (bridge != m_bridges.end() && bridge->second.epoch == epoch)
        sendToBridge(tunnelId, frameOf("close", clientId));
}

void RelayServer::sendToClient(ClientLink &client, const QString &text)
{
    // Measured in UTF-8, the form the text takes on the wire. With the default limit of 8388608
    // bytes, a backlog of 8000000 accepts 388608 more and refuses 388609.
    const qint64 size = text.toUtf8().size();
    if (client.backlogBytes + size > m_options.maxClientBacklogBytes) {
        relayLog(QStringLiteral("client dropped: not reading tunnel=") + client.tunnelId);
        dropClient(client.id, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("client is not reading"), true);
        return;
    }
    client.backlogBytes += size;
    client.socket->sendTextMessage(text);
}

void RelayServer::dropClient(const QString &clientId, int code, const QString &reason, bool tellBridge)
{
    const auto client = m_clients.find(clientId);
    if (client == m_clients.end())
        return;
    QWebSocket *socket = client->second.socket;
    const QString tunnelId = client->second.tunnelId;
    const quint64 epoch = client->second.bridgeEpoch;
    client->second.expiry.cancel();
    m_clients.erase(client);
    // Without this the close would also run onClientGone.
    QObject::disconnect(socket, nullptr, this, nullptr);
    refuse(socket, code, reason);
    const auto bridge = m_bridges.find(tunnelId);
    if (tellBridge && bridge != m_bridges.end() && bridge->second.epoch == epoch)
        sendToBridge(tunnelId, frameOf("close", clientId));
}

void RelayServer::dropClientsOfTunnel(const QString &tunnelId, int code, const QString &reason)
{
    // The ids are collected first because dropClient erases from m_clients, which would invalidate
    // the loop's iterator.
    QStringList ids;
    for (const auto &[id, c] : m_clients)
        if (c.tunnelId == tunnelId)
            ids << id;
    for (const QString &id : ids)
        dropClient(id, code, reason, false);
}

void RelayServer::dropClientsOfSession(const QString &sessionHash, int code, const QString &reason)
{
    QStringList ids;
    for (const auto &[id, c] : m_clients)
        if (c.sessionHash == sessionHash)
            ids << id;
    // Here the bridge lives on, so it is told about each client; dropClientsOfTunnel passes false
    // because its bridge is going away.
    for (const QString &id : ids)
        dropClient(id, code, reason, true);
}
