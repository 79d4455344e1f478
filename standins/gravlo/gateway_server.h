#pragma once
// The stand-in gateway daemon: GET /health and the gateway WebSocket protocol on one loopback port.
// Every WebSocket gets connect.challenge at once and must answer with a signed `connect` request
// before anything else; after the hello it can call the methods in methodNames().
#include "gravlo/approval_book.h"
#include "gravlo/cron_scheduler.h"
#include "gravlo/gravlo_state.h"
#include "gravlo/task_board.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/http_guard.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QSet>
#include <QWebSocket>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace standin {

class GatewayServer : public QAbstractHttpServer
{
    Q_OBJECT
public:
    // Largest WebSocket frame and message the gateway accepts (images travel inline).
    static constexpr qint64 kMaxFrameBytes = 4 * 1024 * 1024;
    static constexpr qint64 kMaxMessageBytes = 32 * 1024 * 1024;
    // A socket that has not completed the handshake by then is closed.
    static constexpr Millis kHandshakeTimeout{30'000};
    // Plain HTTP requests (GET /health) carry no body worth the name.
    static constexpr qint64 kMaxHttpBodyBytes = 64 * 1024;
    // Pairing requests waiting for approval; a new one beyond this drops the oldest.
    static constexpr int kMaxPendingRequests = 32;
    // Texts a client says about itself (display name, platform, ...) are kept this short.
    static constexpr int kMaxClientTextChars = 256;
    // A connect asks for at most this many scopes of at most this length.
    static constexpr int kMaxScopes = 64;
    static constexpr int kMaxScopeChars = 128;

    GatewayServer(StateDir state, Clock &clock, QObject *parent = nullptr);
    ~GatewayServer() override;

    // Connection limits of the listening socket (idle limit, connection cap), set before listenOn().
    void setConnectionLimits(const HttpGuardLimits &limits) { m_connectionLimits = limits; }
    // Listens on the address; the port (0 when listening failed).
    quint16 listenOn(const QHostAddress &address, quint16 port);
    QStringList methodNames() const;
    static QStringList eventNames(bool streamChat);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Connection
    {
        quint64 id = 0;
        std::unique_ptr<QWebSocket> socket;
        QHostAddress peer;
        QString nonce;
        bool connected = false;
        QString deviceId;
        QString role;
        QStringList scopes;
        QSet<QString> subscriptions;
        TimerHandle handshakeTimer;
        int failedConnects = 0;
        // The close frame went out: nothing more is sent.
        bool closing = false;
    };
    struct ChatRun;
    using Handler = std::function<Json(Connection &, const Json &params)>;
    struct Method
    {
        QString scope;
        Handler handler;
        // Only the scope itself lets a caller in (operator.admin does not stand in for it).
        bool exactScope = false;
    };
    // What a chat run starts from: a user's chat.send or a scheduled job's run.
    struct RunStart
    {
        QString runId;           // a new one when empty
        QString sessionKey;
        QString message;
        QString idempotencyKey;
        quint64 origin = 0;      // the connection that asked (0: the gateway itself)
        QStringList images;
        Json attachmentNames = Json::array();
        // How the run ended: state "final", "error" or "aborted", the error text, the reply's content.
        std::function<void(const QString &state, const QString &detail, const Json &content)> onFinish;
    };

    void acceptWebSockets();
    void onText(quint64 connectionId, const QString &text);
    void dropConnection(quint64 connectionId);
    void send(Connection &c, const Json &frame);
    void respond(Connection &c, const Json &id, const Json &payload);
    void respondError(Connection &c, const Json &id, const GatewayError &error);
    void emitEvent(const QString &event, const Json &payload, const std::function<bool(const Connection &)> &to);
    void broadcast(const QString &event, const Json &payload);

    // What a connect request asks for.
    struct ConnectAsk
    {
        QString role;
        QStringList scopes;
        QString deviceId;
        Json device;
        Json client;
        std::optional<QString> token;
    };
    void handleConnect(Connection &c, const Json &id, const Json &params);
    static ConnectAsk readConnectAsk(const Json &params);
    // The protocol, the role and scopes, the device's signature and the token; a refusal or none.
    std::optional<GatewayError> checkConnect(const Connection &c, const Json &params, const ConnectAsk &ask,
                                             const GatewaySettings &settings) const;
    // A paired device with its scopes passes; loopback devices within the auto-approve ranges are
    // paired at once; anyone else gets a (kept or new) pairing request and a NOT_PAIRED refusal.
    std::optional<GatewayError> pairDevice(const Connection &c, const ConnectAsk &ask, const GatewaySettings &settings);
    static Json deviceRecord(const ConnectAsk &ask, const QStringList &scopes);
    QString keepPairingRequest(Json &devices, const Connection &c, const ConnectAsk &ask, const QStringList &wanted,
                               const QString &reason);
    Json helloFor(Connection &c, const QString &deviceToken, bool streamChat);
    QString issueDeviceToken(const QString &deviceId, const QString &role, const QStringList &scopes);
    bool deviceTokenValid(const QString &deviceId, const QString &role, const QString &token) const;

    void registerMethods();
    // Sessions.
    // The stored session, or nullptr.
    Json *findSession(const QString &key);
    // The stored session, created when missing.
    Json &session(const QString &key);
    Json sessionRow(const Json &session) const;
    void persistSessions();
    void sessionsChanged(const QString &key, const QString &reason);
    void checkLabelFree(const QString &label, const QString &exceptKey);
    // Chat.
    Json chatSend(Connection &c, const Json &params);
    // Stores the user's turn and starts the scripted reply; the user's message as stored.
    Json beginRun(RunStart start);
    Json chatAbort(const Json &params);
    void appendMessage(const QString &sessionKey, const Json &message);
    void sessionMessageEvent(const QString &sessionKey, const Json &message, const QString &status, quint64 origin);
    void stepRun(const QString &runId);
    void finishRun(const QString &runId, const QString &state, const QString &detail);
    // Scheduled jobs (gateway_cron.cpp).
    void registerCronMethods();
    void startCronRun(const CronScheduler::Run &run);
    void cronEvent(const QString &jobId, const QString &action, const Json &extra);
    // Background tasks (gateway_tasks.cpp).
    void registerTaskMethods();
    void taskChanged(const Json &task);
    // Approvals (gateway_approvals.cpp).
    void registerApprovalMethods();
    void approvalChanged(const Json &approval, const QString &change);
    // Asks for the approval a run's tool call needs; false when it may go on at once.
    bool askApproval(ChatRun &run);
    // A run that waited for this approval goes on, or ends with a tool error.
    void continueAfterApproval(const Json &approval);

    StateDir m_state;
    Clock &m_clock;
    TaskBoard m_tasks;
    ApprovalBook m_approvals;
    HttpGuardLimits m_connectionLimits;
    std::map<quint64, std::unique_ptr<Connection>> m_connections;
    quint64 m_nextConnection = 1;
    std::map<QString, Method> m_methods;
    Json m_sessions;
    std::map<QString, std::unique_ptr<ChatRun>> m_runs;
    std::unique_ptr<CronScheduler> m_scheduler;
};

} // namespace standin
