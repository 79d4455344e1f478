#include "gravlo/gateway_server.h"

#include "gravlo/cron_schedule.h"
#include "gravlo/device_auth_check.h"
#include "gravlo/gateway_chat_run.h"
#include "gravlo/scripted_assistant.h"

#include "core/log.h"

#include <QCoreApplication>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QSysInfo>
#include <QTcpServer>
#include <QUrl>
#include <QUuid>

namespace gravlo {

namespace {

constexpr auto kTag = "[gravlo] ";
constexpr int kMaxFailedConnects = 10;
constexpr int kDeviceTokensKept = 5;

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

GatewayError invalid(const QString &message) { return GatewayError(QStringLiteral("INVALID_REQUEST"), message); }

bool loopbackOrigin(const QString &origin)
{
    if (origin.isEmpty())
        return true;
    const QString host = QUrl(origin).host().toLower();
    return host == u"localhost" || host == u"127.0.0.1" || host == u"::1";
}

QStringList unite(QStringList a, const QStringList &b)
{
    for (const QString &s : b) {
        if (!a.contains(s))
            a << s;
    }
    return a;
}

Json toJsonList(const QStringList &list)
{
    Json out = Json::array();
    for (const QString &s : list)
        out.push_back(json::ss(s));
    return out;
}

Json *findByField(Json &list, const char *key, const QString &value)
{
    for (auto &item : list) {
        if (item.is_object() && json::textOr(json::at(item, key)) == value)
            return &item;
    }
    return nullptr;
}

// What a client says about itself, as a short text (null when it said nothing).
Json clientText(const Json &value)
{
    const auto text = json::textOf(value);
    if (!text)
        return nullptr;
    return json::ss(text->left(GatewayServer::kMaxClientTextChars));
}

// A workspace named in a request, kept as texts only.
Json workspaceRecord(const QString &path, const Json &name)
{
    return Json{{"path", json::ss(path)}, {"name", clientText(name)}};
}

QString contentText(const Json &content)
{
    QStringList parts;
    if (content.is_string())
        return json::qs(content.get<std::string>());
    if (content.is_array()) {
        for (const auto &block : content) {
            if (json::textOr(json::at(block, "type")) == u"text")
                parts << json::textOr(json::at(block, "text"));
        }
    }
    return parts.join(u'\n');
}

} // namespace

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
    session(QString::fromLatin1(kMainSessionKey));
    m_scheduler = std::make_unique<CronScheduler>(m_state, m_clock, [this](const CronScheduler::Run &run) { startCronRun(run); });
    registerMethods();
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &GatewayServer::acceptWebSockets);
    m_approvals.load();
    m_scheduler->start();
}

GatewayServer::~GatewayServer()
{
    for (auto &[id, run] : m_runs)
        run->timer.cancel();
    for (auto &[id, c] : m_connections) {
        c->handshakeTimer.cancel();
        c->socket->disconnect(this);
    }
}

quint16 GatewayServer::listenOn(const QHostAddress &address, quint16 port)
{
    auto *guard = new HttpConnectionGuard(
        m_clock, [](const HttpRequestHead &) { return kMaxHttpBodyBytes; }, m_connectionLimits, this);
    if (!guard->listen(address, port)) {
        delete guard;
        return 0;
    }
    bind(guard);
    return guard->serverPort();
}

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
    if (streamChat)
        names.insert(1, QStringLiteral("chat"));
    return names;
}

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

void GatewayServer::acceptWebSockets()
{
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
        if (!socket)
            continue;
        socket->setMaxAllowedIncomingFrameSize(quint64(kMaxFrameBytes));
        socket->setMaxAllowedIncomingMessageSize(quint64(kMaxMessageBytes));
        socket->setOutgoingFrameSize(64 * 1024);
        if (!loopbackOrigin(socket->origin())) {
            // Web pages from elsewhere must not drive the local gateway.
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("origin not allowed"));
            socket.release()->deleteLater();
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->id = m_nextConnection++;
        c->peer = socket->peerAddress();
        c->nonce = randomToken(QString(), 24);
        c->socket = std::move(socket);
        const quint64 id = c->id;
        connect(c->socket.get(), &QWebSocket::textMessageReceived, this, [this, id](const QString &text) { onText(id, text); });
        connect(c->socket.get(), &QWebSocket::disconnected, this, [this, id] { dropConnection(id); });
        connect(c->socket.get(), &QWebSocket::aboutToClose, this, [this, id] {
            if (auto it = m_connections.find(id); it != m_connections.end())
                it->second->closing = true;
        });
        c->handshakeTimer = m_clock.singleShot(kHandshakeTimeout, [this, id] {
            auto it = m_connections.find(id);
            if (it != m_connections.end() && !it->second->connected)
                it->second->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("connect timeout"));
        });
        Connection &ref = *c;
        m_connections.emplace(id, std::move(c));
        send(ref, Json{{"type", "event"},
                       {"event", "connect.challenge"},
                       {"payload", Json{{"nonce", json::ss(ref.nonce)}, {"ts", m_clock.nowMs()}}}});
    }
}

void GatewayServer::dropConnection(quint64 connectionId)
{
    auto it = m_connections.find(connectionId);
    if (it == m_connections.end())
        return;
    it->second->handshakeTimer.cancel();
    it->second->socket->disconnect(this);
    it->second->socket.release()->deleteLater();
    m_connections.erase(it);
    // Nobody waits for the replies this connection asked for: they stop, and everything they hold
    // goes with them.
    QStringList orphaned;
    for (const auto &[runId, run] : m_runs) {
        if (run->origin == connectionId)
            orphaned << runId;
    }
    for (const QString &runId : orphaned)
        finishRun(runId, QStringLiteral("aborted"), QString());
}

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
    Json err = {{"code", json::ss(error.code())}, {"message", json::ss(error.message())}};
    if (error.details())
        err["details"] = *error.details();
    send(c, Json{{"type", "res"}, {"id", id}, {"ok", false}, {"error", err}});
}

void GatewayServer::emitEvent(const QString &event, const Json &payload, const std::function<bool(const Connection &)> &to)
{
    const Json frame = {{"type", "event"}, {"event", json::ss(event)}, {"payload", payload}};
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

void GatewayServer::onText(quint64 connectionId, const QString &text)
{
    auto it = m_connections.find(connectionId);
    if (it == m_connections.end())
        return;
    Connection &c = *it->second;
    auto frame = json::tryParse(text.toUtf8());
    if (!frame || !frame->is_object() || json::textOr(json::at(*frame, "type")) != u"req")
        return;
    const Json id = json::at(*frame, "id");
    const QString method = json::textOr(json::at(*frame, "method"));
    const Json params = json::at(*frame, "params").is_object() ? json::at(*frame, "params") : Json::object();
    if (!id.is_string() || json::textOr(id).isEmpty() || method.isEmpty()) {
        respondError(c, id, invalid(QStringLiteral("a request needs a string id and a method")));
        return;
    }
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
    const QString &scope = m->second.scope;
    if (!scope.isEmpty() && !c.scopes.contains(scope)
        && (m->second.exactScope || !c.scopes.contains(QStringLiteral("operator.admin")))) {
        respondError(c, id, GatewayError(QStringLiteral("FORBIDDEN"),
                                         QStringLiteral("missing scope: %1 (method %2)").arg(scope, method)));
        return;
    }
    try {
        const Json payload = m->second.handler(c, params);
        if (m_connections.count(connectionId))
            respond(c, id, payload);
    } catch (const GatewayError &e) {
        respondError(c, id, e);
    } catch (const ScheduleError &e) {
        // Bad input: the message names the field.
        respondError(c, id, invalid(method + QStringLiteral(": ") + e.text()));
    } catch (const std::exception &e) {
        respondError(c, id, GatewayError(QStringLiteral("UNAVAILABLE"), method + QStringLiteral(" failed: ") + errorText(e)));
    }
}

// ---- Handshake -------------------------------------------------------------------------------

void GatewayServer::handleConnect(Connection &c, const Json &id, const Json &params)
{
    auto refuse = [&](const GatewayError &error) {
        vlog::line(kTag, QStringLiteral("connect rejected %1: %2").arg(error.code(), error.message()));
        respondError(c, id, error);
        // The same connection may try again (after an approval, say), but not forever.
        if (++c.failedConnects >= kMaxFailedConnects)
            c.socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many failed connects"));
    };
    if (c.connected) {
        respondError(c, id, invalid(QStringLiteral("already connected")));
        return;
    }
    const qint64 minProtocol = json::readInt(json::at(params, "minProtocol")).value_or(3);
    const qint64 maxProtocol = json::readInt(json::at(params, "maxProtocol")).value_or(3);
    if (minProtocol > 3 || maxProtocol < 3) {
        refuse(GatewayError(QStringLiteral("PROTOCOL_MISMATCH"),
                            QStringLiteral("protocol mismatch: gateway speaks 3, client offers %1-%2").arg(minProtocol).arg(maxProtocol)));
        return;
    }
    const QString role = json::textOr(json::at(params, "role"), QStringLiteral("operator")).trimmed();
    if (role != u"operator" && role != u"node") {
        refuse(invalid(QStringLiteral("unknown role: ") + role));
        return;
    }
    const QStringList scopes = json::stringList(json::at(params, "scopes"));
    if (scopes.size() > kMaxScopes
        || std::any_of(scopes.begin(), scopes.end(), [](const QString &s) { return s.size() > kMaxScopeChars; })) {
        refuse(invalid(QStringLiteral("too many or too long scopes")));
        return;
    }
    const GatewaySettings settings = m_state.settings();
    if (auto rejection = checkDeviceSignature(params, c.nonce, m_clock.nowMs(), settings.maxSignatureAgeMs)) {
        refuse(GatewayError(rejection->code, rejection->message));
        return;
    }
    const Json &device = json::at(params, "device");
    const QString deviceId = json::textOr(json::at(device, "id")).trimmed();
    const auto token = json::nonEmptyText(json::at(json::at(params, "auth"), "token"));
    if (settings.tokenConfigured) {
        if (!settings.token) {
            refuse(GatewayError(QStringLiteral("UNAUTHORIZED"),
                                QStringLiteral("unauthorized: the configured gateway token is unavailable (its environment variable is unset)")));
            return;
        }
        if (!token) {
            refuse(GatewayError(QStringLiteral("UNAUTHORIZED"),
                                QStringLiteral("unauthorized: gateway token missing (provide gateway auth token)")));
            return;
        }
        if (!secretEquals(*token, *settings.token) && !deviceTokenValid(deviceId, role, *token)) {
            refuse(GatewayError(QStringLiteral("UNAUTHORIZED"), QStringLiteral("unauthorized: gateway token mismatch")));
            return;
        }
    }

    // Pairing: a known device with the scopes it was granted goes on; anything else waits for approval.
    const Json &client = json::at(params, "client");
    std::optional<GatewayError> pairing;
    QStringList granted;
    m_state.withLock([&] {
        Json devices = m_state.readDevices();
        Json *paired = findByField(devices["paired"], "deviceId", deviceId);
        QString reason;
        QStringList wanted = scopes;
        if (paired) {
            granted = json::stringList(json::at(*paired, "scopes"));
            QStringList missing;
            for (const QString &s : scopes) {
                if (!granted.contains(s))
                    missing << s;
            }
            if (json::textOr(json::at(*paired, "role")) != role)
                reason = QStringLiteral("role-upgrade");
            else if (!missing.isEmpty())
                reason = QStringLiteral("scope-upgrade");
            wanted = unite(granted, scopes);
            if (reason.isEmpty()) {
                (*paired)["lastSeenAtMs"] = m_clock.nowMs();
                m_state.writeDevices(devices);
                return;
            }
        } else if (c.peer.isLoopback() && addressInRanges(c.peer, settings.autoApproveCidrs)) {
            devices["paired"].push_back(Json{{"deviceId", json::ss(deviceId)},
                                             {"publicKey", json::at(device, "publicKey")},
                                             {"displayName", clientText(json::at(client, "displayName"))},
                                             {"clientId", clientText(json::at(client, "id"))},
                                             {"platform", clientText(json::at(client, "platform"))},
                                             {"deviceFamily", clientText(json::at(client, "deviceFamily"))},
                                             {"role", json::ss(role)},
                                             {"scopes", toJsonList(scopes)},
                                             {"approvedBy", "autoApproveCidrs"},
                                             {"pairedAtMs", m_clock.nowMs()},
                                             {"lastSeenAtMs", m_clock.nowMs()},
                                             {"tokens", Json::array()}});
            m_state.writeDevices(devices);
            granted = scopes;
            return;
        } else {
            reason = QStringLiteral("not-paired");
        }

        // Reuse a pending request that already covers what is asked.
        QString requestId;
        Json kept = Json::array();
        for (const auto &p : devices["pending"]) {
            const bool mine = json::textOr(json::at(p, "deviceId")) == deviceId;
            if (mine && requestId.isEmpty() && json::textOr(json::at(p, "role")) == role) {
                const QStringList have = json::stringList(json::at(p, "scopes"));
                if (std::all_of(wanted.begin(), wanted.end(), [&](const QString &s) { return have.contains(s); })) {
                    requestId = json::textOr(json::at(p, "requestId"));
                    kept.push_back(p);
                    continue;
                }
            }
            if (!mine)
                kept.push_back(p);
        }
        if (requestId.isEmpty()) {
            requestId = newUuid();
            kept.push_back(Json{{"requestId", json::ss(requestId)},
                                {"deviceId", json::ss(deviceId)},
                                {"publicKey", json::at(device, "publicKey")},
                                {"displayName", clientText(json::at(client, "displayName"))},
                                {"clientId", clientText(json::at(client, "id"))},
                                {"platform", clientText(json::at(client, "platform"))},
                                {"deviceFamily", clientText(json::at(client, "deviceFamily"))},
                                {"role", json::ss(role)},
                                {"scopes", toJsonList(wanted)},
                                {"reason", json::ss(reason)},
                                {"remoteAddress", json::ss(c.peer.toString())},
                                {"createdAtMs", m_clock.nowMs()}});
        }
        // The oldest other requests give way when there are too many.
        for (auto it = kept.begin(); qsizetype(kept.size()) > kMaxPendingRequests && it != kept.end();) {
            if (json::textOr(json::at(*it, "requestId")) != requestId)
                it = kept.erase(it);
            else
                ++it;
        }
        devices["pending"] = kept;
        m_state.writeDevices(devices);
        QStringList missing;
        for (const QString &s : wanted) {
            if (!granted.contains(s))
                missing << s;
        }
        const QString message = reason == u"not-paired"
                                    ? QStringLiteral("pairing required: device is not paired yet (requestId: %1)").arg(requestId)
                                    : QStringLiteral("pairing required: scope upgrade to %1 needs approval (requestId: %2)")
                                          .arg(missing.isEmpty() ? role : missing.join(u','), requestId);
        pairing = GatewayError(QStringLiteral("NOT_PAIRED"), message,
                               Json{{"reason", json::ss(reason)},
                                    {"requestId", json::ss(requestId)},
                                    {"deviceId", json::ss(deviceId)},
                                    {"requestedScopes", toJsonList(wanted)},
                                    {"missingScopes", toJsonList(missing)}});
    });
    if (pairing) {
        refuse(*pairing);
        return;
    }

    QStringList sessionScopes = scopes;
    if (settings.grantApprovalsScope && role == u"operator" && !sessionScopes.contains(QStringLiteral("operator.approvals")))
        sessionScopes << QStringLiteral("operator.approvals");
    const QString deviceToken = issueDeviceToken(deviceId, role, scopes);
    c.connected = true;
    c.deviceId = deviceId;
    c.role = role;
    c.scopes = sessionScopes;
    c.handshakeTimer.cancel();
    vlog::line(kTag, QStringLiteral("connect ok device=%1 role=%2 scopes=%3")
                         .arg(redact::deviceId(deviceId), role, sessionScopes.join(u',')));
    respond(c, id, helloFor(c, deviceToken, settings.streamChatEvents));
}

Json GatewayServer::helloFor(Connection &c, const QString &deviceToken, bool streamChat)
{
    const Json methods = toJsonList(methodNames());
    return Json{{"type", "hello-ok"},
                {"protocol", 3},
                {"server", Json{{"version", kVersion}, {"host", json::ss(QSysInfo::machineHostName())}, {"connId", c.id}}},
                {"features", Json{{"methods", methods}, {"events", toJsonList(eventNames(streamChat))}}},
                {"methods", methods},
                {"snapshot", Json{{"sessionDefaults", Json{{"mainSessionKey", kMainSessionKey}, {"defaultAgentId", "main"}}}}},
                {"auth", Json{{"role", json::ss(c.role)},
                              {"scopes", toJsonList(c.scopes)},
                              {"deviceToken", json::ss(deviceToken)},
                              {"deviceTokens", Json::array({Json{{"deviceToken", json::ss(deviceToken)},
                                                                  {"role", json::ss(c.role)},
                                                                  {"scopes", toJsonList(c.scopes)}}})}}},
                {"policy", Json{{"maxPayload", kMaxMessageBytes}}}};
}

QString GatewayServer::issueDeviceToken(const QString &deviceId, const QString &role, const QStringList &scopes)
{
    const QString token = randomToken(QStringLiteral("dt_"));
    // Only a hash of the token is kept.
    m_state.withLock([&] {
        Json devices = m_state.readDevices();
        Json *paired = findByField(devices["paired"], "deviceId", deviceId);
        if (!paired)
            return;
        Json tokens = Json::array();
        int sameRole = 0;
        const Json old = json::at(*paired, "tokens").is_array() ? (*paired)["tokens"] : Json::array();
        for (auto it = old.rbegin(); it != old.rend(); ++it) {
            if (json::textOr(json::at(*it, "role")) == role && ++sameRole >= kDeviceTokensKept)
                continue;
            tokens.insert(tokens.begin(), *it);
        }
        tokens.push_back(Json{{"role", json::ss(role)},
                              {"scopes", toJsonList(scopes)},
                              {"sha256", json::ss(sha256Hex(token.toUtf8()))},
                              {"issuedAtMs", m_clock.nowMs()}});
        (*paired)["tokens"] = tokens;
        m_state.writeDevices(devices);
    });
    return token;
}

bool GatewayServer::deviceTokenValid(const QString &deviceId, const QString &role, const QString &token) const
{
    const Json devices = m_state.readDevices();
    const QString hash = sha256Hex(token.toUtf8());
    for (const auto &p : devices["paired"]) {
        if (json::textOr(json::at(p, "deviceId")) != deviceId)
            continue;
        const Json &tokens = json::at(p, "tokens");
        if (!tokens.is_array())
            return false;
        for (const auto &t : tokens) {
            if (json::textOr(json::at(t, "role")) == role && secretEquals(json::textOr(json::at(t, "sha256")), hash))
                return true;
        }
    }
    return false;
}

// ---- Sessions --------------------------------------------------------------------------------

Json *GatewayServer::findSession(const QString &key)
{
    return findByField(m_sessions["sessions"], "key", key);
}

Json &GatewayServer::session(const QString &key)
{
    if (Json *s = findSession(key))
        return *s;
    const qint64 now = m_clock.nowMs();
    Json &list = m_sessions["sessions"];
    list.push_back(Json{{"key", json::ss(key)},
                        {"label", ""},
                        {"kind", "direct"},
                        {"createdAtMs", now},
                        {"updatedAtMs", now},
                        {"archived", false},
                        {"messages", Json::array()}});
    return list.back();
}

Json GatewayServer::sessionRow(const Json &s) const
{
    const QString key = json::textOr(json::at(s, "key"));
    const QString label = json::textOr(json::at(s, "label"));
    bool running = false;
    for (const auto &[id, run] : m_runs)
        running = running || run->sessionKey == key;
    Json row = {{"key", json::ss(key)}};
    if (!label.isEmpty())
        row["label"] = json::ss(label);
    if (key == QLatin1String(kMainSessionKey) && label.isEmpty())
        row["displayName"] = "Main chat";
    else if (label.isEmpty() && json::at(s, "displayName").is_string())
        row["displayName"] = json::at(s, "displayName");
    row["kind"] = json::at(s, "kind");
    row["updatedAt"] = json::at(s, "updatedAtMs");
    row["messageCount"] = json::at(s, "messages").size();
    row["archived"] = json::readFlag(json::at(s, "archived"));
    row["status"] = running ? "running" : "idle";
    if (json::at(s, "workspace").is_object())
        row["workspace"] = json::at(s, "workspace");
    return row;
}

void GatewayServer::persistSessions()
{
    try {
        m_state.writeSessions(m_sessions);
    } catch (const std::exception &e) {
        vlog::line(kTag, QStringLiteral("sessions not saved: ") + errorText(e));
    }
}

void GatewayServer::sessionsChanged(const QString &key, const QString &reason)
{
    persistSessions();
    broadcast(QStringLiteral("sessions.changed"),
              Json{{"sessionKey", json::ss(key)}, {"reason", json::ss(reason)}, {"ts", m_clock.nowMs()}});
}

void GatewayServer::checkLabelFree(const QString &label, const QString &exceptKey)
{
    for (const auto &s : m_sessions["sessions"]) {
        if (json::textOr(json::at(s, "key")) != exceptKey && !json::readFlag(json::at(s, "archived"))
            && json::textOr(json::at(s, "label")).trimmed().compare(label, Qt::CaseInsensitive) == 0)
            throw invalid(QStringLiteral("label already in use: ") + label);
    }
}

void GatewayServer::registerMethods()
{
    const QString read = QStringLiteral("operator.read");
    const QString write = QStringLiteral("operator.write");
    auto keyOf = [](const Json &params, const char *name) {
        const QString key = json::textOr(json::at(params, name)).trimmed();
        return key.isEmpty() || key == u"main" ? QString::fromLatin1(kMainSessionKey) : key;
    };

    m_methods[QStringLiteral("health")] = {QString(), [](Connection &, const Json &) {
                                               return Json{{"ok", true}, {"status", "live"}};
                                           }};
    m_methods[QStringLiteral("sessions.messages.subscribe")] = {read, [keyOf](Connection &c, const Json &p) {
        const QString key = keyOf(p, "key");
        c.subscriptions.insert(key);
        return Json{{"ok", true}, {"key", json::ss(key)}};
    }};
    m_methods[QStringLiteral("sessions.list")] = {read, [this](Connection &, const Json &) {
        Json rows = Json::array();
        for (const auto &s : m_sessions["sessions"])
            rows.push_back(sessionRow(s));
        return Json{{"sessions", rows}, {"count", rows.size()}, {"defaults", Json{{"mainSessionKey", kMainSessionKey}}}};
    }};
    m_methods[QStringLiteral("sessions.create")] = {write, [this](Connection &, const Json &p) {
        const QString label = json::textOr(json::at(p, "label")).trimmed();
        if (!label.isEmpty())
            checkLabelFree(label, QString());
        const QString key = QStringLiteral("agent:main:chat-") + newUuid().left(8);
        Json &s = session(key);
        s["label"] = json::ss(label);
        const Json row = sessionRow(s);
        sessionsChanged(key, QStringLiteral("created"));
        return Json{{"ok", true}, {"key", json::ss(key)}, {"session", row}};
    }};
    m_methods[QStringLiteral("sessions.patch")] = {write, [this, keyOf](Connection &, const Json &p) {
        const QString key = keyOf(p, "key");
        Json *found = findSession(key);
        if (!found)
            throw invalid(QStringLiteral("unknown session: ") + key);
        Json &s = *found;
        if (const Json *label = json::field(p, "label"); label && !label->is_null()) {
            const QString text = json::textOr(*label).trimmed();
            if (!text.isEmpty())
                checkLabelFree(text, key);
            s["label"] = json::ss(text);
        }
        if (const Json *archived = json::field(p, "archived"); archived && !archived->is_null())
            s["archived"] = json::readFlag(*archived);
        s["updatedAtMs"] = m_clock.nowMs();
        const Json row = sessionRow(s);
        sessionsChanged(key, QStringLiteral("patched"));
        return Json{{"ok", true}, {"key", json::ss(key)}, {"session", row}};
    }};
    m_methods[QStringLiteral("workspace.set")] = {write, [this, keyOf](Connection &, const Json &p) {
        const QString key = keyOf(p, "sessionKey");
        const Json &ws = json::at(p, "workspace");
        if (!ws.is_object() || !json::nonEmptyText(json::at(ws, "path")))
            throw invalid(QStringLiteral("workspace.set requires workspace.path"));
        Json &s = session(key);
        s["workspace"] = workspaceRecord(json::textOr(json::at(ws, "path")).trimmed(), json::at(ws, "name"));
        const Json stored = s["workspace"];
        persistSessions();
        return Json{{"ok", true}, {"sessionKey", json::ss(key)}, {"workspace", stored}};
    }};
    m_methods[QStringLiteral("chat.history")] = {read, [this, keyOf](Connection &, const Json &p) {
        const QString key = keyOf(p, "sessionKey");
        const Json *s = findSession(key);
        Json messages = s ? json::at(*s, "messages") : Json::array();
        if (auto limit = json::readInt(json::at(p, "limit")); limit && *limit > 0 && qint64(messages.size()) > *limit)
            messages = Json(messages.end() - *limit, messages.end());
        return Json{{"sessionKey", json::ss(key)}, {"messages", messages}};
    }};
    m_methods[QStringLiteral("chat.send")] = {write, [this](Connection &c, const Json &p) { return chatSend(c, p); }};
    m_methods[QStringLiteral("chat.abort")] = {write, [this](Connection &, const Json &p) { return chatAbort(p); }};
    m_methods[QStringLiteral("chat.cancel")] = {write, [this](Connection &, const Json &p) { return chatAbort(p); }};
    registerCronMethods();
    registerTaskMethods();
    registerApprovalMethods();
}

// ---- Chat ------------------------------------------------------------------------------------

void GatewayServer::appendMessage(const QString &sessionKey, const Json &message)
{
    Json &s = session(sessionKey);
    s["messages"].push_back(message);
    s["updatedAtMs"] = m_clock.nowMs();
}

void GatewayServer::sessionMessageEvent(const QString &sessionKey, const Json &message, const QString &status, quint64 origin)
{
    Json payload = {{"sessionKey", json::ss(sessionKey)},
                    {"messageId", json::at(message, "id")},
                    {"status", json::ss(status)}};
    if (status == u"running")
        payload["startedAt"] = m_clock.nowMs();
    else
        payload["endedAt"] = m_clock.nowMs();
    payload["message"] = message;
    emitEvent(QStringLiteral("session.message"), payload, [&](const Connection &c) {
        return c.id == origin || c.subscriptions.contains(sessionKey);
    });
}

Json GatewayServer::chatSend(Connection &c, const Json &p)
{
    QString key = json::textOr(json::at(p, "sessionKey")).trimmed();
    if (key.isEmpty() || key == u"main")
        key = QString::fromLatin1(kMainSessionKey);
    const QString message = json::textOr(json::at(p, "message"));
    const QString idem = json::textOr(json::at(p, "idempotencyKey")).trimmed();
    if (idem.isEmpty())
        throw invalid(QStringLiteral("chat.send requires idempotencyKey"));
    const Json attachments = json::at(p, "attachments").is_array() ? json::at(p, "attachments") : Json::array();
    if (message.trimmed().isEmpty() && attachments.empty())
        throw invalid(QStringLiteral("chat.send requires a message or attachments"));

    // The same idempotency key names the same run.
    for (const auto &[id, run] : m_runs) {
        if (run->sessionKey == key && run->idempotencyKey == idem)
            return Json{{"runId", json::ss(id)}, {"status", "in_flight"}, {"duplicate", true}};
    }
    if (const Json *existing = findSession(key)) {
        for (const auto &m : json::at(*existing, "messages")) {
            if (json::textOr(json::at(m, "idempotencyKey")) == idem)
                return Json{{"runId", json::at(m, "runId")}, {"status", "ok"}, {"duplicate", true}};
        }
    }

    QStringList images;
    Json names = Json::array();
    for (const auto &a : attachments) {
        const QString name = json::textOr(json::at(a, "name"), QStringLiteral("attachment"));
        names.push_back(json::ss(name));
        if (json::textOr(json::at(a, "type")) == u"image" || json::textOr(json::at(a, "mimeType")).startsWith(u"image/"))
            images << name;
    }
    if (!images.isEmpty() && m_state.settings().imageModel.isEmpty())
        throw invalid(QStringLiteral("no image-capable model configured: set one with `gravlo models set-image MODEL`"));

    if (const Json &ws = json::at(p, "workspace"); ws.is_object() && json::nonEmptyText(json::at(ws, "path")))
        session(key)["workspace"] = workspaceRecord(json::textOr(json::at(ws, "path")), json::at(ws, "name"));
    RunStart start;
    start.sessionKey = key;
    start.message = message;
    start.idempotencyKey = idem;
    start.origin = c.id;
    start.images = images;
    start.attachmentNames = names;
    const Json user = beginRun(std::move(start));
    return Json{{"runId", user["runId"]}, {"status", "started"}, {"messageId", user["id"]}, {"sessionKey", json::ss(key)}};
}

Json GatewayServer::beginRun(RunStart start)
{
    const GatewaySettings settings = m_state.settings();
    const QString runId = start.runId.isEmpty() ? newUuid() : start.runId;
    const QString key = start.sessionKey;
    const qint64 now = m_clock.nowMs();
    Json user = {{"id", json::ss(QStringLiteral("msg-") + newUuid())},
                 {"role", "user"},
                 {"content", Json::array({Json{{"type", "text"}, {"text", json::ss(start.message)}}})},
                 {"createdAtMs", now},
                 {"idempotencyKey", json::ss(start.idempotencyKey)},
                 {"runId", json::ss(runId)}};
    if (!start.attachmentNames.empty())
        user["attachments"] = start.attachmentNames;
    appendMessage(key, user);
    sessionMessageEvent(key, user, QStringLiteral("completed"), start.origin);

    const ScriptedReply reply = planScriptedReply(start.message, start.images, settings.imageModel);
    auto run = std::make_unique<ChatRun>();
    run->runId = runId;
    run->sessionKey = key;
    run->idempotencyKey = start.idempotencyKey;
    run->origin = start.origin;
    run->onFinish = std::move(start.onFinish);
    run->steps = ScriptedContentSteps(reply, settings.chunkChars);
    run->reply = reply;
    run->chunkChars = settings.chunkChars;
    run->approval = reply.approval;
    run->failure = reply.failure;
    run->failAt = std::max<size_t>(1, run->steps.size() / 2);
    run->tool = reply.tool;
    run->delay = Millis(qint64(settings.chunkDelayMs) * (reply.slow ? settings.slowFactor : 1));
    run->streamChat = settings.streamChatEvents;
    run->startedAtMs = now;
    if (reply.tool) {
        const Json &args = reply.tool->arguments;
        const QString detail = args.is_object() && !args.empty() ? json::textOr(args.begin().value()) : QString();
        run->taskId = m_tasks.add(detail.isEmpty() ? reply.tool->name : reply.tool->name + u' ' + detail.left(80), QStringLiteral("tool"),
                                  Json{{"sessionKey", json::ss(key)},
                                       {"runId", json::ss(runId)},
                                       {"toolCallId", json::ss(reply.tool->id)},
                                       {"name", json::ss(reply.tool->name)}});
    }
    // The first piece goes out at once; the chunk delay paces the rest.
    run->timer = m_clock.singleShot(Millis(0), [this, runId] { stepRun(runId); });
    m_runs.emplace(runId, std::move(run));
    sessionsChanged(key, QStringLiteral("message"));
    return user;
}

void GatewayServer::stepRun(const QString &runId)
{
    auto it = m_runs.find(runId);
    if (it == m_runs.end())
        return;
    ChatRun &run = *it->second;
    if (run.failure && run.next >= run.failAt) {
        finishRun(runId, QStringLiteral("error"), *run.failure);
        return;
    }
    if (run.next >= run.steps.size()) {
        finishRun(runId, QStringLiteral("final"), QString());
        return;
    }
    // The tool call's result waits for its approval.
    if (run.approval && !run.asked && run.next == run.steps.toolResultStep() && askApproval(run))
        return;
    const size_t index = run.next++;
    const Json content = run.steps.at(index);
    ++run.seq;
    if (index == run.steps.toolCallStep())
        m_tasks.setStatus(run.taskId, QStringLiteral("running"));
    else if (index == run.steps.toolResultStep() && run.tool && run.tool->isError)
        m_tasks.setStatus(run.taskId, QStringLiteral("failed"), run.tool->result);
    else if (index == run.steps.toolResultStep())
        m_tasks.setStatus(run.taskId, QStringLiteral("succeeded"));
    const Json message = {{"id", json::ss(runId)}, {"role", "assistant"}, {"content", content}, {"createdAtMs", run.startedAtMs}};
    if (run.streamChat) {
        broadcast(QStringLiteral("chat"), Json{{"runId", json::ss(runId)},
                                               {"sessionKey", json::ss(run.sessionKey)},
                                               {"seq", run.seq},
                                               {"state", "delta"},
                                               {"message", message}});
    }
    sessionMessageEvent(run.sessionKey, message, QStringLiteral("running"), run.origin);
    run.timer = m_clock.singleShot(run.delay, [this, runId] { stepRun(runId); });
}

void GatewayServer::finishRun(const QString &runId, const QString &state, const QString &detail)
{
    auto it = m_runs.find(runId);
    if (it == m_runs.end())
        return;
    std::unique_ptr<ChatRun> run = std::move(it->second);
    m_runs.erase(it);
    run->timer.cancel();
    if (run->waiting)
        m_approvals.cancel(run->approvalId);
    const QString key = run->sessionKey;
    const qint64 now = m_clock.nowMs();
    // A tool call the reply did not get through.
    if (!run->taskId.isEmpty()) {
        if (state == u"aborted")
            m_tasks.setStatus(run->taskId, QStringLiteral("cancelled"));
        else if (state == u"error")
            m_tasks.setStatus(run->taskId, QStringLiteral("failed"), detail);
        else
            m_tasks.setStatus(run->taskId, QStringLiteral("succeeded"));
    }
    const Json content = state == u"final" ? run->steps.last() : run->partial();
    const bool hasContent = !content.empty();
    const QString stopReason = state == u"final" ? QStringLiteral("stop") : state;

    // The tool's result, once the reply showed it.
    if (run->tool && run->steps.toolResultStep() && run->next > *run->steps.toolResultStep()) {
        Json tool = {{"id", json::ss(runId + QStringLiteral("-tool"))},
                     {"role", "tool"},
                     {"name", json::ss(run->tool->name)},
                     {"toolCallId", json::ss(run->tool->id)},
                     {"content", json::ss(run->tool->result)},
                     {"createdAtMs", now}};
        if (run->tool->isError)
            tool["isError"] = true;
        appendMessage(key, tool);
        sessionMessageEvent(key, tool, QStringLiteral("completed"), run->origin);
    }
    Json message = {{"id", json::ss(runId)},
                    {"role", "assistant"},
                    {"content", content},
                    {"createdAtMs", now},
                    {"runId", json::ss(runId)},
                    {"stopReason", json::ss(stopReason)}};
    if (state == u"error")
        message["errorMessage"] = json::ss(detail);
    // A reply is kept once it says something or called its tool.
    const bool calledTool = run->steps.toolCallStep() && run->next > *run->steps.toolCallStep();
    if (hasContent && (!contentText(content).isEmpty() || calledTool))
        appendMessage(key, message);

    Json event = {{"runId", json::ss(runId)}, {"sessionKey", json::ss(key)}, {"seq", ++run->seq}, {"state", json::ss(state)}};
    if (state == u"final") {
        event["stopReason"] = "stop";
        event["message"] = message;
    } else if (state == u"error") {
        event["errorKind"] = json::ss(run->errorKind);
        event["errorMessage"] = json::ss(detail);
    } else {
        event["stopReason"] = json::ss(state);
    }
    if (run->streamChat)
        broadcast(QStringLiteral("chat"), event);

    const QString status = state == u"final" ? QStringLiteral("completed") : state == u"error" ? QStringLiteral("failed") : state;
    if (hasContent) {
        sessionMessageEvent(key, message, status, run->origin);
    } else {
        emitEvent(QStringLiteral("session.message"),
                  Json{{"sessionKey", json::ss(key)}, {"messageId", json::ss(runId)}, {"status", json::ss(status)}, {"endedAt", now}},
                  [&](const Connection &c) { return c.id == run->origin || c.subscriptions.contains(key); });
    }
    sessionsChanged(key, QStringLiteral("message"));
    if (run->onFinish)
        run->onFinish(state, detail, content);
}

Json GatewayServer::chatAbort(const Json &p)
{
    QString key = json::textOr(json::at(p, "sessionKey")).trimmed();
    if (key.isEmpty() || key == u"main")
        key = QString::fromLatin1(kMainSessionKey);
    const QString runId = json::textOr(json::at(p, "runId")).trimmed();
    QStringList matched;
    for (const auto &[id, run] : m_runs) {
        if (run->sessionKey == key && (runId.isEmpty() || runId == id))
            matched << id;
    }
    for (const QString &id : matched)
        finishRun(id, QStringLiteral("aborted"), QString());
    return Json{{"ok", true}, {"aborted", !matched.isEmpty()}, {"runIds", toJsonList(matched)}};
}

} // namespace gravlo
