// The gateway daemon's core: the listening socket, GET /health, the WebSocket connections and the
// request dispatch with its scope check.
#include "gravlo/gateway_server.h"

#include "gravlo/gateway_chat_run.h"
#include "gravlo/gateway_helpers.h"

#include "core/log.h"

#include <QCoreApplication>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpServer>
#include <QUrl>

namespace standin {

using namespace gateway;

namespace {

// A request without an origin passes, since it is browsers that send one. The host is compared
// exactly, so localhost.example is refused, and so is an origin without a host, such as "null".
bool loopbackOrigin(const QString &origin)
{
    if (origin.isEmpty())
        return true;
    const QString host = QUrl(origin).host().toLower();
    return host == u"localhost" || host == u"127.0.0.1" || host == u"::1";
}

} // namespace

// The tasks and approvals report their changes back through callbacks into this object. The
// scheduler is started last because its runs go through startCronRun, which needs the sessions and
// tasks to be in place.
GatewayServer::GatewayServer(StateDir state, Clock &clock, QObject *parent)
    : QAbstractHttpServer(parent), m_state(std::move(state)), m_clock(clock),
      m_tasks(clock, [this](const Json &task) { taskChanged(task); }),
      m_approvals(m_state, clock, [this](const Json &approval, const QString &change) { approvalChanged(approval, change); })
{
    try {
        m_sessions = m_state.readSessions();
    } catch (const std::exception &e) {
        // Keep the unreadable file aside rather than overwrite it.
        const QString path = m_state.file(QStringLiteral("sessions.json"));
        const QString aside = path + QStringLiteral(".unreadable-") + QString::number(m_clock.nowMs());
        QFile::rename(path, aside);
        vlog::line(kTag, QStringLiteral("sessions.json unreadable (%1); kept as %2").arg(errorText(e), aside));
        m_sessions = Json{{"sessions", Json::array()}};
    }
    // Called for its effect only: the main session is set up even when the stored list was empty
    // or unreadable.
    session(QString::fromLatin1(kMainSessionKey));
    m_scheduler = std::make_unique<CronScheduler>(m_state, m_clock, [this](const CronScheduler::Run &run) { startCronRun(run); });
    registerMethods();
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &GatewayServer::acceptWebSockets);
    m_approvals.load();
    m_scheduler->start();
}

// Timers and signals are cut off first, as their callbacks use this object. Otherwise a socket
// destroyed along with m_connections could still call dropConnection on a half-destroyed server.
GatewayServer::~GatewayServer()
{
    for (auto &[id, run] : m_runs)
        run->timer.cancel();
    for (auto &[id, c] : m_connections) {
        c->handshakeTimer.cancel();
        c->socket->disconnect(this);
    }
}

// Returns the port actually bound, or 0 on failure. Passing port 0 lets the system choose one, so
// callers should use the returned value.
quint16 GatewayServer::listenOn(const QHostAddress &address, quint16 port)
{
    auto *guard = new HttpConnectionGuard(
        m_clock, [](const HttpRequestHead &) { return kMaxHttpBodyBytes; }, m_connectionLimits, this);
    if (!guard->listen(address, port)) {
        delete guard;
        return 0;
    }
    // The guard must already be listening when it is bound; its parent, this server, then keeps it
    // alive.
    bind(guard);
    return guard->serverPort();
}

// connect is added by hand because onText handles it outside m_methods.
QStringList GatewayServer::methodNames() const
{
    QStringList names{QStringLiteral("connect")};
    for (const auto &[name, m] : m_methods)
        names << name;
    return names;
}

QStringList GatewayServer::eventNames(bool streamChat)
{
    QStringList names{QStringLiteral("connect.challenge"), QStringLiteral("session.message"), QStringLiteral("sessions.changed"),
                      QStringLiteral("session.tool"), QStringLiteral("cron"), QStringLiteral("exec.approval.requested"),
                      QStringLiteral("exec.approval.changed"), QStringLiteral("plugin.approval.requested"),
                      QStringLiteral("plugin.approval.changed"), QStringLiteral("approval.changed")};
    // Goes right after connect.challenge, and only when the chat events are switched on.
    if (streamChat)
        names.insert(1, QStringLiteral("chat"));
    return names;
}

// Returning false passes the request on to missingHandler, which answers 404. A request for
// /health with another method than GET ends there too.
bool GatewayServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    // A WebSocket upgrade is completed by the server itself; answering it would break it.
    if (request.value("Upgrade").trimmed().toLower() == "websocket")
        return true;
    const QString path = request.url().path();
    if (path == u"/health" && request.method() == QHttpServerRequest::Method::Get) {
        Json body = {{"ok", true},
                     {"status", "live"},
                     {"version", kVersion},
                     {"pid", QCoreApplication::applicationPid()},
                     {"connections", m_connections.size()}};
        makeResponder(request, socket).write(json::dumpBytes(body), "application/json");
        return true;
    }
    return false;
}

void GatewayServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    makeResponder(request, socket)
        .write(json::dumpBytes(Json{{"ok", false}, {"error", "not found"}}), "application/json",
               QHttpServerResponder::StatusCode::NotFound);
}

// Takes every waiting socket, since one signal may stand for several. Each gets its limits, an
// origin check, a nonce and a timeout, and is then sent the challenge that its connect has to
// sign.
void GatewayServer::acceptWebSockets()
{
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
        if (!socket)
            continue;
        // Set before any signal is connected, so no message is delivered to onText under other
        // limits.
        socket->setMaxAllowedIncomingFrameSize(quint64(kMaxFrameBytes));
        socket->setMaxAllowedIncomingMessageSize(quint64(kMaxMessageBytes));
        socket->setOutgoingFrameSize(64 * 1024);
        if (!loopbackOrigin(socket->origin())) {
            // Web pages from elsewhere must not drive the local gateway.
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("origin not allowed"));
            // Ownership passes to the event loop, which deletes the socket later rather than in
            // the middle of its closing.
            socket.release()->deleteLater();
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->id = m_nextConnection++;
        c->peer = socket->peerAddress();
        c->nonce = randomToken(QString(), 24);
        c->socket = std::move(socket);
        const quint64 id = c->id;
        // The callbacks carry the id rather than a pointer, so one that arrives after the
        // connection is gone finds nothing and does no harm.
        connect(c->socket.get(), &QWebSocket::textMessageReceived, this, [this, id](const QString &text) { onText(id, text); });
        connect(c->socket.get(), &QWebSocket::disconnected, this, [this, id] { dropConnection(id); });
        connect(c->socket.get(), &QWebSocket::aboutToClose, this, [this, id] {
            if (auto it = m_connections.find(id); it != m_connections.end())
                it->second->closing = true;
        });
        // Closes a connection that has not completed its connect in time; handleConnect cancels
        // the timer on success.
        c->handshakeTimer = m_clock.singleShot(kHandshakeTimeout, [this, id] {
            auto it = m_connections.find(id);
            if (it != m_connections.end() && !it->second->connected)
                it->second->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("connect timeout"));
        });
        // Stays valid after the move, because the map takes over the pointer and the Connection
        // itself does not move.
        Connection &ref = *c;
        m_connections.emplace(id, std::move(c));
        send(ref, Json{{"type", "event"},
                       {"event", "connect.challenge"},
                       {"payload", Json{{"nonce", ref.nonce}, {"ts", m_clock.nowMs()}}}});
    }
}

// Does nothing for an id that is already gone, so a second call is harmless.
void GatewayServer::dropConnection(quint64 connectionId)
{
    auto it = m_connections.find(connectionId);
    if (it == m_connections.end())
        return;
    it->second->handshakeTimer.cancel();
    // Disconnected first so that the socket sends no further signals here. It is deleted later
    // because this method runs from the socket's own disconnected signal.
    it->second->socket->disconnect(this);
    it->second->socket.release()->deleteLater();
    m_connections.erase(it);
    // Nobody waits for the replies this connection asked for: they stop, and everything they hold
    // goes with them.
    QStringList orphaned;
    // The ids are collected first so that finishRun can change m_runs without upsetting this loop.
    for (const auto &[runId, run] : m_runs) {
        if (run->origin == connectionId)
            orphaned << runId;
    }
    for (const QString &runId : orphaned)
        finishRun(runId, QStringLiteral("aborted"), QString());
}

// Frames for a closed or closing connection are dropped silently; callers get no sign of it.
void GatewayServer::send(Connection &c, const Json &frame)
{
    if (c.socket && c.socket->isValid() && !c.closing)
        c.socket->sendTextMessage(json::dump(frame));
}

void GatewayServer::respond(Connection &c, const Json &id, const Json &payload)
{
    send(c, Json{{"type", "res"}, {"id", id}, {"ok", true}, {"payload", payload}});
}

void GatewayServer::respondError(Connection &c, const Json &id, const GatewayError &error)
{
    Json err = {{"code", error.code()}, {"message", error.message()}};
    if (error.details())
        err["details"] = *error.details();
    send(c, Json{{"type", "res"}, {"id", id}, {"ok", false}, {"error", err}});
}

// The frame is turned into text once and shared by all receivers. Connections that have not
// completed their connect are left out, whatever the filter says.
void GatewayServer::emitEvent(const QString &event, const Json &payload, const std::function<bool(const Connection &)> &to)
{
    const Json frame = {{"type", "event"}, {"event", event}, {"payload", payload}};
    const QString text = json::dump(frame);
    for (auto &[id, c] : m_connections) {
        if (c->connected && !c->closing && to(*c) && c->socket->isValid())
            c->socket->sendTextMessage(text);
    }
}

void GatewayServer::broadcast(const QString &event, const Json &payload)
{
    emitEvent(event, payload, [](const Connection &) { return true; });
}

// Takes a request through its checks in order: form, connect, connected state, method, scope,
// handler. Each failed check answers with an error and ends there.
void GatewayServer::onText(quint64 connectionId, const QString &text)
{
    auto it = m_connections.find(connectionId);
    if (it == m_connections.end())
        return;
    Connection &c = *it->second;
    auto frame = json::tryParse(text.toUtf8());
    // Text that is not a JSON object of type req is dropped without an answer.
    if (!frame || !frame->is_object() || json::textOr(json::at(*frame, "type")) != u"req")
        return;
    const Json id = json::at(*frame, "id");
    const QString method = json::textOr(json::at(*frame, "method"));
    // Missing or malformed params become an empty object, so handlers can count on getting an
    // object.
    const Json params = json::at(*frame, "params").is_object() ? json::at(*frame, "params") : Json::object();
    if (!id.is_string() || json::textOr(id).isEmpty() || method.isEmpty()) {
        respondError(c, id, invalid(QStringLiteral("a request needs a string id and a method")));
        return;
    }
    // Comes before the connected check, since connect is the one request allowed until then.
    if (method == u"connect") {
        try {
            handleConnect(c, id, params);
        } catch (const std::exception &e) {
            // An unreadable state file fails the request, never the daemon.
            respondError(c, id, GatewayError(QStringLiteral("UNAVAILABLE"), QStringLiteral("connect failed: ") + errorText(e)));
        }
        return;
    }
    if (!c.connected) {
        respondError(c, id, invalid(QStringLiteral("connect required: the first request must be connect")));
        return;
    }
    auto m = m_methods.find(method);
    if (m == m_methods.end()) {
        respondError(c, id, invalid(QStringLiteral("unknown method: ") + method));
        return;
    }
    // An empty scope admits every connected client. Otherwise operator.admin stands in for a
    // missing scope, so an admin may call cron.list without operator.read, unless the method is
    // marked exactScope.
    const QString &scope = m->second.scope;
    if (!scope.isEmpty() && !c.scopes.contains(scope)
        && (m->second.exactScope || !c.scopes.contains(QStringLiteral("operator.admin")))) {
        respondError(c, id, GatewayError(QStringLiteral("FORBIDDEN"),
                                         QStringLiteral("missing scope: %1 (method %2)").arg(scope, method)));
        return;
    }
    try {
        const Json payload = m->second.handler(c, params);
        // The handler may have led to this connection being dropped, and c would then refer to a
        // deleted object, so the id is looked up again before answering.
        if (m_connections.count(connectionId))
            respond(c, id, payload);
    } catch (const GatewayError &e) {
        // Keeps the code and details that the handler chose, while other exceptions below are
        // mapped to a general code.
        respondError(c, id, e);
    } catch (const ScheduleError &e) {
        // Bad input: the message names the field.
        respondError(c, id, invalid(method + QStringLiteral(": ") + e.text()));
    } catch (const std::exception &e) {
        respondError(c, id, GatewayError(QStringLiteral("UNAVAILABLE"), method + QStringLiteral(" failed: ") + errorText(e)));
    }
}


} // namespace standin
