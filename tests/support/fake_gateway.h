#pragma once
// An in-process stand-in for the gateway's WebSocket end, for tests.
//
// It listens on 127.0.0.1 at a free port as soon as it is constructed. Every new connection gets
// a "connect.challenge" event (one per nonce of setChallengeNonces; none keeps it silent). A
// "connect" request is checked on its own terms, without the client's code: the device id must be
// the SHA-256 of the public key, the nonce the one sent, and the Ed25519 signature must verify over
// the v3 payload rebuilt from the request's own fields. A good connect is answered with the hello
// payload (setHello); a bad one with an error. Every other method goes to the handler registered
// with on(); without one the answer is an error "UNKNOWN_METHOD".
//
// Actions (reply, replyError, sendEvent, sendFrame, closeClient, abortClient) go to the most
// recently connected client. Handlers may answer later, answer twice, or never.
//
//   FakeGateway gw;
//   gw.on("chat.history", [&](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"messages", Json::array()}}); });
//   gw.on("slow", [](const FakeGateway::Request &) {});   // stays silent
//   ... connect a session to gw.url() ...
//   gw.sendEvent("chat", Json{{"state", "delta"}});
//   gw.closeClient(4002, "revoked");
#include "core/json.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QWebSocket;
class QWebSocketServer;

namespace testing_support {

class FakeGateway : public QObject
{
public:
    struct Request
    {
        QString id;
        QString method;
        // Null when the frame had none.
        Json params;
        // The whole frame as received.
        Json frame;
    };
    // What the gateway found in the last connect request.
    struct ConnectCheck
    {
        bool deviceIdMatchesKey = false;
        bool nonceMatches = false;
        bool signatureValid = false;
        bool tokenAccepted = false;
        // The payload rebuilt from the request (the text the signature was checked against).
        QString rebuiltPayload;
        bool ok() const { return deviceIdMatchesKey && nonceMatches && signatureValid && tokenAccepted; }
    };
    using Handler = std::function<void(const Request &)>;

    explicit FakeGateway(QObject *parent = nullptr);
    ~FakeGateway() override;

    quint16 port() const;
    // "ws://127.0.0.1:<port>".
    QString url() const;

    // --- Script ---
    // Nonces sent as connect.challenge events on each new connection, in order. Default: one random
    // nonce. An empty list sends no challenge; a blank nonce is sent as given.
    void setChallengeNonces(QStringList nonces);
    // The payload of a successful connect response.
    void setHello(Json payload);
    // When non-empty, a connect must carry auth.token from this list (else "AUTH_TOKEN_MISMATCH").
    void setAcceptedTokens(QStringList tokens);
    // Handles `method` (also "connect", replacing the built-in check; call acceptConnect() from it
    // to run the check and answer as usual).
    void on(const QString &method, Handler handler);
    // Runs the built-in connect check and answers it.
    void acceptConnect(const Request &request);

    // --- Actions on the latest client ---
    void reply(const QString &id, const Json &payload);
    void replyError(const QString &id, const QString &code, const QString &message, const Json &details = nullptr);
    void sendEvent(const QString &event, const Json &payload);
    void sendFrame(const Json &frame);
    void sendText(const QString &text);
    // Closes with a close frame carrying `code` and `reason`.
    void closeClient(int code, const QString &reason = {});
    // Drops the TCP connection without a close frame.
    void abortClient();

    // --- Observations ---
    const QList<Request> &requests() const { return m_requests; }
    std::optional<Request> lastRequest(const QString &method) const;
    int connectionCount() const { return m_connections; }
    bool hasClient() const;
    const ConnectCheck &lastConnectCheck() const { return m_lastCheck; }
    // The first non-blank nonce sent on the latest connection (what a client must sign).
    QString lastNonce() const { return m_lastNonce; }

private:
    void handleNewConnection();
    void handleText(QWebSocket *socket, const QString &text);
    ConnectCheck checkConnect(const Json &params) const;
    void sendTo(QWebSocket *socket, const Json &frame);

    QWebSocketServer *m_server = nullptr;
    QPointer<QWebSocket> m_client;
    std::optional<QStringList> m_nonces;
    Json m_hello;
    QStringList m_acceptedTokens;
    QMap<QString, Handler> m_handlers;
    QList<Request> m_requests;
    ConnectCheck m_lastCheck;
    QString m_lastNonce;
    int m_connections = 0;
};

} // namespace testing_support
