/*
 * Plays the server end of the gateway protocol over a real local WebSocket, so a client under test
 * goes through its normal connect path. A new connection gets its challenge nonces; each request
 * frame that arrives is then recorded and goes to a scripted handler, the built-in connect check
 * or an error reply. m_client decides where replies and events go: it moves to a socket when that
 * socket connects and again when it sends a request. m_lastNonce belongs to the latest connection
 * alone, so finish one handshake before opening the next.
 */
#include "fake_gateway.h"

#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>
#include <sodium.h>
#include <stdexcept>

namespace testing_support {
namespace {

// Takes strings and integers alike, so a request id of 7 becomes "7" and an integer signedAt
// enters the signed text as plain decimal digits. Null, booleans, fractions, arrays and objects
// give an empty string.
QString text(const Json &v)
{
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    if (v.is_number_integer())
        return QString::number(v.get<qint64>());
    return {};
}

// Folds A to Z only ('A' is 65, plus 32 gives 97, 'a'); other letters stay as they are, which
// QString::toLower would not guarantee.
QString lowerAscii(const QString &s)
{
    QString out = s.trimmed();
    for (QChar &c : out) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + 32);
    }
    return out;
}

QByteArray fromBase64UrlNoPad(const QString &s)
{
    const QByteArray in = s.toLatin1();
    QByteArray out(in.size(), '\0');
    size_t len = 0;
    // With no ignore list and no end pointer, the whole input must decode: padding or a stray
    // character makes the call fail and the result empty. The input's length is room enough, as 4
    // characters give 3 bytes; a 32-byte key arrives as 43 characters.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), static_cast<size_t>(out.size()),
                          in.constData(), static_cast<size_t>(in.size()), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING)
        != 0)
        return {};
    out.resize(static_cast<qsizetype>(len));
    return out;
}

} // namespace

FakeGateway::FakeGateway(QObject *parent) : QObject(parent)
{
    // sodium_init returns 1 when the library is already initialised, so a second FakeGateway in
    // the process is fine; only a negative value is a failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium init failed");
    m_hello = Json{{"protocol", 3},
                   {"server", {{"host", "fake-gateway"}}},
                   {"auth", {{"role", "operator"}, {"scopes", {"operator.read", "operator.write", "operator.admin"}}}},
                   {"features", {{"events", {"chat"}}}},
                   {"snapshot", {{"sessionDefaults", {{"mainSessionKey", "main"}}}}}};
    m_server = new QWebSocketServer(QStringLiteral("fake-gateway"), QWebSocketServer::NonSecureMode, this);
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("FakeGateway cannot listen: " + m_server->errorString().toStdString());
    connect(m_server, &QWebSocketServer::newConnection, this, &FakeGateway::handleNewConnection);
}

FakeGateway::~FakeGateway()
{
    // Only the server needs closing: accepted sockets are children of this object and are deleted
    // with it.
    m_server->close();
}

quint16 FakeGateway::port() const
{
    return m_server->serverPort();
}

QString FakeGateway::url() const
{
    return QStringLiteral("ws://127.0.0.1:%1").arg(port());
}

// Read when a connection comes in, so it has no effect on clients already connected. The optional
// keeps "never set" (a random nonce) apart from "set to an empty list" (no challenge).
void FakeGateway::setChallengeNonces(QStringList nonces) { m_nonces = std::move(nonces); }
void FakeGateway::setHello(Json payload) { m_hello = std::move(payload); }
void FakeGateway::setAcceptedTokens(QStringList tokens) { m_acceptedTokens = std::move(tokens); }
// Handlers are looked up as each request arrives, so a test can add or replace one while a client
// is connected.
void FakeGateway::on(const QString &method, Handler handler) { m_handlers[method] = std::move(handler); }

bool FakeGateway::hasClient() const
{
    // The state is checked too, because a closed socket lives on until its deleteLater runs and
    // only then turns the pointer null.
    return m_client && m_client->state() == QAbstractSocket::ConnectedState;
}

std::optional<FakeGateway::Request> FakeGateway::lastRequest(const QString &method) const
{
    // Walks from the newest request back and returns a copy, which stays valid as the list grows.
    for (auto it = m_requests.crbegin(); it != m_requests.crend(); ++it) {
        if (it->method == method)
            return *it;
    }
    return std::nullopt;
}

void FakeGateway::handleNewConnection()
{
    // Drains the queue, since several connections may be waiting by the time this runs.
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        socket->setMaxAllowedIncomingFrameSize(16 * 1024 * 1024);
        socket->setMaxAllowedIncomingMessageSize(16 * 1024 * 1024);
        ++m_connections;
        m_client = socket;
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &t) { handleText(socket, t); });
        // The socket is still emitting this signal, so it must not be deleted on the spot.
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        const QStringList nonces
            = m_nonces.value_or(QStringList{QUuid::createUuid().toString(QUuid::WithoutBraces)});
        // A client takes the first non-blank nonce of its connection.
        m_lastNonce.clear();
        for (const QString &nonce : nonces) {
            // For nonces "  ", "abc", "def" all three are sent, but the blank trims to nothing and
            // "abc" is kept. With no usable nonce this stays empty and checkConnect refuses the
            // connect.
            if (m_lastNonce.isEmpty())
                m_lastNonce = nonce.trimmed();
            sendTo(socket, Json{{"type", "event"},
                                {"event", "connect.challenge"},
                                {"payload", {{"nonce", nonce.toStdString()}}}});
        }
    }
}

void FakeGateway::handleText(QWebSocket *socket, const QString &message)
{
    Json frame;
    // Text that is not JSON is dropped: no reply, no recorded request.
    try {
        frame = Json::parse(message.toStdString());
    } catch (...) {
        return;
    }
    if (!frame.is_object() || frame.value("type", "") != "req")
        return;
    // Replies go to whoever asked last, even if another client connected later.
    m_client = socket;
    Request r;
    r.id = text(frame.value("id", Json()));
    r.method = text(frame.value("method", Json()));
    r.params = frame.contains("params") ? frame["params"] : Json();
    r.frame = frame;
    // Recorded before dispatch, so a handler already finds its own request here, and refused or
    // unknown ones are kept as well.
    m_requests << r;
    if (auto it = m_handlers.find(r.method); it != m_handlers.end()) {
        (*it)(r);
        return;
    }
    if (r.method == u"connect") {
        acceptConnect(r);
        return;
    }
    replyError(r.id, QStringLiteral("UNKNOWN_METHOD"), QStringLiteral("unknown method: ") + r.method);
}

// Works out every verdict without stopping at the first failure, so a test can see exactly which
// part of a connect was wrong.
FakeGateway::ConnectCheck FakeGateway::checkConnect(const Json &params) const
{
    ConnectCheck c;
    const Json device = params.value("device", Json::object());
    const Json client = params.value("client", Json::object());
    const QString deviceId = text(device.value("id", Json()));
    const QByteArray publicKey = fromBase64UrlNoPad(text(device.value("publicKey", Json())));
    const QByteArray signature = fromBase64UrlNoPad(text(device.value("signature", Json())));
    const QString nonce = text(device.value("nonce", Json()));

    if (publicKey.size() == crypto_sign_PUBLICKEYBYTES) {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(publicKey.constData()),
                           static_cast<unsigned long long>(publicKey.size()));
        // toHex writes lower case, so a device id in upper-case hex does not match.
        c.deviceIdMatchesKey
            = QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex() == deviceId.toLatin1();
    }
    // Without the empty test, a connect with no nonce would match a connection that was sent no
    // challenge.
    c.nonceMatches = !nonce.isEmpty() && nonce == m_lastNonce;

    QStringList scopes;
    for (const auto &s : params.value("scopes", Json::array()))
        scopes << text(s);
    const QString token = params.contains("auth") ? text(params["auth"].value("token", Json())) : QString();
    // Eleven fields in fixed order, for example
    // "v3|id1|app|ui|operator|a,b|1700|tok|n1|linux|desktop". Scopes keep the request's order, and
    // a missing value leaves an empty field between its bars, so any change here breaks signature
    // checks.
    c.rebuiltPayload = QStringList{QStringLiteral("v3"),
                                   deviceId,
                                   text(client.value("id", Json())),
                                   text(client.value("mode", Json())),
                                   text(params.value("role", Json())),
                                   scopes.join(u','),
                                   text(device.value("signedAt", Json())),
                                   token,
                                   nonce,
                                   lowerAscii(text(client.value("platform", Json()))),
                                   lowerAscii(text(client.value("deviceFamily", Json())))}
                           .join(u'|');
    const QByteArray message = c.rebuiltPayload.toUtf8();
    // The sizes are tested first because the verify call reads a fixed number of bytes from both
    // buffers, whatever they hold.
    c.signatureValid = publicKey.size() == crypto_sign_PUBLICKEYBYTES && signature.size() == crypto_sign_BYTES
        && crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                       reinterpret_cast<const unsigned char *>(message.constData()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char *>(publicKey.constData()))
            == 0;
    c.tokenAccepted = m_acceptedTokens.isEmpty() || (!token.isEmpty() && m_acceptedTokens.contains(token));
    return c;
}

void FakeGateway::acceptConnect(const Request &request)
{
    m_lastCheck = checkConnect(request.params);
    // Device proof comes before the token: a connect with both wrong is answered
    // DEVICE_AUTH_INVALID.
    if (!m_lastCheck.deviceIdMatchesKey || !m_lastCheck.signatureValid || !m_lastCheck.nonceMatches) {
        replyError(request.id, QStringLiteral("DEVICE_AUTH_INVALID"), QStringLiteral("device signature invalid"));
        return;
    }
    if (!m_lastCheck.tokenAccepted) {
        replyError(request.id, QStringLiteral("AUTH_TOKEN_MISMATCH"),
                   QStringLiteral("unauthorized: gateway token mismatch"));
        return;
    }
    reply(request.id, m_hello);
}

void FakeGateway::sendTo(QWebSocket *socket, const Json &frame)
{
    // With no client left the frame is dropped silently, so a handler may answer after its client
    // has gone.
    if (socket)
        socket->sendTextMessage(QString::fromStdString(frame.dump()));
}

void FakeGateway::reply(const QString &id, const Json &payload)
{
    sendTo(m_client, Json{{"type", "res"}, {"id", id.toStdString()}, {"ok", true}, {"payload", payload}});
}

void FakeGateway::replyError(const QString &id, const QString &code, const QString &message, const Json &details)
{
    Json error{{"code", code.toStdString()}, {"message", message.toStdString()}};
    // The default nullptr becomes JSON null, and the key is then left out altogether.
    if (!details.is_null())
        error["details"] = details;
    sendTo(m_client, Json{{"type", "res"}, {"id", id.toStdString()}, {"ok", false}, {"error", error}});
}

void FakeGateway::sendEvent(const QString &event, const Json &payload)
{
    sendTo(m_client, Json{{"type", "event"}, {"event", event.toStdString()}, {"payload", payload}});
}

void FakeGateway::sendFrame(const Json &frame)
{
    sendTo(m_client, frame);
}

void FakeGateway::sendText(const QString &message)
{
    // Sent as it stands, so a test can also deliver text that is not valid JSON.
    if (m_client)
        m_client->sendTextMessage(message);
}

void FakeGateway::closeClient(int code, const QString &reason)
{
    if (m_client)
        m_client->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
}

void FakeGateway::abortClient()
{
    if (m_client)
        m_client->abort();
}

} // namespace testing_support
