/*
 * Runs a WebSocket session with the gateway: it sends JSON requests, matches the replies by id and
 * passes events to a callback. openSocket ties the socket's signals to handleFrame,
 * handleStreamError and handleStreamDone. A request leaves a completer in m_pending, which
 * handleResponse completes, while the nonce of a challenge event goes to m_challenge. Both ways
 * the stream can end meet in endStream, which fails everything still waiting with one error and
 * then tells the owner. After that, or after a local close, m_closed makes new requests fail at
 * once.
 */
#include "protocol/gateway_session.h"

#include "core/log.h"

#include <QRegularExpression>
#include <QUrl>
#include <QWebSocket>
#include <cxxabi.h>
#include <typeinfo>

namespace {
// Useful only inside a catch block, because the ABI call reports the exception being handled and
// gives null when there is none. If demangling fails, the raw type name is returned.
QString currentExceptionType()
{
    auto *type = abi::__cxa_current_exception_type();
    if (!type)
        return QStringLiteral("unknown");
    int status = 0;
    char *name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    QString out = QString::fromLatin1(status == 0 && name ? name : type->name());
    // __cxa_demangle allocates the name with malloc, so it is released with free, which accepts
    // the null of a failed call.
    std::free(name);
    return out;
}

} // namespace

void GatewaySession::sessionLog(const QString &text)
{
    vlog::line(vlog::kGatewaySession, text);
}

GatewaySession::GatewaySession(DeviceAuthStore &authStore, DeviceIdentityStore &identityStore, EventCallback onEvent,
                               ClosedCallback onClosed, Clock &clock)
    : m_authStore(authStore), m_identityStore(identityStore), m_onEvent(std::move(onEvent)),
      m_onClosed(std::move(onClosed)), m_clock(clock)
{
}

GatewaySession::~GatewaySession()
{
    // By the time this returns the handlers are disconnected, either here or by the stream end
    // that had already closed the session, so abort() below cannot call back into this object.
    closeNow();
    if (m_socket) {
        m_socket->abort();
        // Deferred, so that a destructor reached from one of the socket's own signals does not
        // delete the socket while it is still emitting.
        m_socket->deleteLater();
        m_socket = nullptr;
    }
}

QString GatewaySession::redactSensitiveText(const QString &text)
{
    return redact::tokens(text);
}

QString GatewaySession::shortList(const QStringList &items)
{
    if (items.isEmpty())
        return QStringLiteral("[]");
    // Shows at most eight items. Ten items give the first eight followed by ",...", while exactly
    // eight are shown without dots.
    QString out = u'[' + items.mid(0, 8).join(u',');
    if (items.size() > 8)
        out += QStringLiteral(",...");
    return out + u']';
}

// Turns a close code and reason into the error that waiters and the owner receive. With 1013 and
// the reason "restart" the message is "gateway bridge unavailable (1013: restart)".
GatewayError GatewaySession::gatewayErrorFromClose(std::optional<int> code, const QString &rawReason)
{
    const QString reason = rawReason.trimmed();
    const QString suffix = reason.isEmpty() ? QString() : QStringLiteral(": ") + reason;
    Json details = Json::object();
    if (code)
        details["closeCode"] = *code;
    if (!reason.isEmpty())
        details["closeReason"] = reason;
    // A missing code, an abnormal closure and the two bridge codes allow a reconnect; others, such
    // as 1000, 4001 and 4002, do not.
    details["reconnectable"] = !code || *code == 1006 || *code == 1012 || *code == 1013;

    // 1005 is the WebSocket number for a close without a status. It appears only in the message:
    // with no code, closeCode is left out of the details.
    const QString n = QString::number(code.value_or(1005));
    QString errorCode = QStringLiteral("SOCKET_CLOSED");
    QString message = QStringLiteral("gateway closed (") + n + suffix + u')';
    // A missing code becomes 0, which matches no case and keeps the general SOCKET_CLOSED.
    switch (code.value_or(0)) {
    case 1009:
        // Only the error code changes here; the general message already carries 1009 and the
        // reason.
        errorCode = QStringLiteral("FRAME_TOO_LARGE");
        break;
    case 1012:
        errorCode = QStringLiteral("BRIDGE_DISCONNECTED");
        message = QStringLiteral("gateway bridge disconnected (1012") + suffix + u')';
        break;
    case 1013:
        errorCode = QStringLiteral("BRIDGE_UNAVAILABLE");
        message = QStringLiteral("gateway bridge unavailable (1013") + suffix + u')';
        break;
    case 4001:
        errorCode = QStringLiteral("AUTH_EXPIRED");
        message = QStringLiteral("relay session expired (4001") + suffix + u')';
        break;
    case 4002:
        errorCode = QStringLiteral("DEVICE_AUTH_REJECTED");
        message = QStringLiteral("gateway device authorization rejected (4002") + suffix + u')';
        break;
    default:
        break;
    }
    return GatewayError(errorCode, message, details);
}

QCoro::Task<Json> GatewaySession::rpc(QString method)
{
    return rpc(std::move(method), std::nullopt, kDefaultRpcTimeout);
}

QCoro::Task<Json> GatewaySession::rpc(QString method, std::optional<Json> params)
{
    return rpc(std::move(method), std::move(params), kDefaultRpcTimeout);
}

// Turns a reply that is not ok into an exception: the gateway's own error when the reply had one,
// otherwise UNAVAILABLE. Time-outs and closures are thrown by request and pass through unchanged.
QCoro::Task<Json> GatewaySession::rpc(QString method, std::optional<Json> params, Millis timeout)
{
    const RpcResponse response = co_await request(method, std::move(params), timeout);
    if (response.ok)
        co_return response.payload;
    if (response.error)
        throw *response.error;
    throw GatewayError(QStringLiteral("UNAVAILABLE"), method + QStringLiteral(" failed"));
}

// The work is in closeNow because the destructor needs it too and cannot await.
QCoro::Task<void> GatewaySession::close()
{
    closeNow();
    co_return;
}

void GatewaySession::closeNow()
{
    if (m_closed)
        return;
    // Set before the waiters are failed, so one that reacts with another request gets CLOSED
    // instead of using the closing socket.
    m_closed = true;
    // Disconnected before the socket is closed, so its disconnected signal does not reach
    // handleStreamDone and a local close does not call m_onClosed.
    cancelListener();
    if (m_socket)
        m_socket->close();
    const GatewayError error(QStringLiteral("CLOSED"), QStringLiteral("gateway session closed before response"));
    failPending(error);
    // A connect still waiting for its challenge ends now rather than at its time-out.
    m_challenge.failWith(error);
}

void GatewaySession::openSocket(const QString &url)
{
    m_socket = new QWebSocket();
    m_socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(kMaxIncomingFrameBytes));
    m_socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kMaxIncomingMessageBytes));
    // Handlers are in place before the socket opens, so nothing sent right after the upgrade is lost.
    QObject::connect(m_socket, &QWebSocket::textMessageReceived, m_socket,
                     [this](const QString &text) { handleFrame(text); });
    QObject::connect(m_socket, &QWebSocket::connected, m_socket, [this] {
        // Marks a completed upgrade. The handlers below use it to tell the loss of an open
        // connection from a connection that never came up.
        m_socketReady = true;
        sessionLog(QStringLiteral("websocket ready"));
    });
    QObject::connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), m_socket,
                     [this](QAbstractSocket::SocketError error) {
                         // The peer dropping an open connection without a close frame is an abnormal
                         // closure (1006), not a socket failure.
                         if (error == QAbstractSocket::RemoteHostClosedError && m_socketReady)
                             handleStreamDone(1006);
                         else
                             handleStreamError();
                     });
    QObject::connect(m_socket, &QWebSocket::disconnected, m_socket, [this] {
        if (m_socketReady) {
            handleStreamDone(std::nullopt);
            return;
        }
        // A refused upgrade disconnects before it reports its error; let the error come first.
        QMetaObject::invokeMethod(
            m_socket, [this] { handleStreamDone(std::nullopt); }, Qt::QueuedConnection);
    });
    // Set before open(), since both stream-end handlers ignore calls while it is false.
    m_listening = true;
    m_socket->open(QUrl(url));
}

// The flag is needed besides the disconnect: a handleStreamDone call already queued by openSocket
// is not cancelled by disconnecting signals, and the flag turns it into a no-op.
void GatewaySession::cancelListener()
{
    if (!m_listening)
        return;
    m_listening = false;
    if (m_socket)
        QObject::disconnect(m_socket, nullptr, m_socket, nullptr);
}

QString GatewaySession::makeId()
{
    const qint64 ms = m_clock.nowMs();
    const qint64 mix = ms ^ static_cast<qint64>(reinterpret_cast<quintptr>(this) & 0x7fffffff);
    for (;;) {
        // Scales the time to microseconds and fills the last three digits from the counter: ms
        // 1000 with counter 5 gives 1000005. The counter part repeats after 1000 ids, so the
        // candidate is checked against the requests still waiting.
        const qint64 micros = ms * 1000 + static_cast<qint64>(m_idSeq++ % 1000);
        QString id = QString::number(micros, 36) + QString::number(mix, 36);
        const bool taken = std::any_of(m_pending.begin(), m_pending.end(), [&](const Pending &p) { return p.id == id; });
        if (!taken)
            return id;
    }
}

void GatewaySession::removePending(const QString &id)
{
    std::erase_if(m_pending, [&](const Pending &p) { return p.id == id; });
}

void GatewaySession::failPending(const GatewayError &error)
{
    // The list is moved out first, so a waiter that adds or removes requests while being failed
    // does not disturb the loop.
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto &p : pending)
        p.completer->failWith(error);
}

// Sends a request frame and waits for its reply. A reply with ok false is returned, not thrown;
// exceptions mean that no reply came, because of a closure or a time-out.
QCoro::Task<GatewaySession::RpcResponse> GatewaySession::request(QString method, std::optional<Json> params,
                                                                  Millis timeout)
{
    if (m_closed || !m_socket)
        throw GatewayError(QStringLiteral("CLOSED"), QStringLiteral("session not open"));
    const QString id = makeId();
    auto completer = std::make_shared<Completer<RpcResponse>>();
    // Registered before sending, so the reply always finds its completer.
    m_pending.push_back({id, completer});

    Json frame = Json::object();
    frame["type"] = "req";
    frame["id"] = id;
    frame["method"] = method;
    // Without params the key is left out altogether rather than sent as null.
    if (params)
        frame["params"] = *params;
    m_socket->sendTextMessage(json::dump(frame));

    const auto alive = m_guard.token();
    bool timedOut = false;
    RpcResponse response;
    try {
        response = co_await completer->wait(m_clock, timeout, method + QStringLiteral(" timed out"));
    } catch (const TimeoutError &) {
        timedOut = true;
    }
    if (timedOut) {
        // Removed so that a late reply finds no match and is dropped by handleResponse. The check
        // comes first because the session may have been destroyed during the wait.
        if (LifetimeGuard::alive(alive))
            removePending(id);
        throw GatewayError(QStringLiteral("TIMEOUT"), method + QStringLiteral(" timed out"));
    }
    co_return response;
}

// Entry point for incoming text. Anything that is not a JSON object with a known string type is
// dropped without ending the session.
void GatewaySession::handleFrame(const QString &text)
{
    const auto decoded = json::tryParse(text.toUtf8());
    if (!decoded || !decoded->is_object())
        return;
    const Json &type = json::at(*decoded, "type");
    if (!type.is_string())
        return;
    const std::string &t = type.get_ref<const std::string &>();
    if (t == "res")
        handleResponse(*decoded);
    else if (t == "event")
        handleEvent(*decoded);
    else if (t == "relay.event")
        handleRelayEvent(*decoded);
}

void GatewaySession::handleResponse(const Json &frame)
{
    const Json &idValue = json::at(frame, "id");
    if (!idValue.is_string())
        return;
    const QString id = idValue.get<QString>();
    auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending &p) { return p.id == id; });
    if (it == m_pending.end())
        return;
    // The completer is copied and the entry erased before completion: erasing invalidates the
    // iterator, and a resumed waiter may change m_pending itself.
    auto completer = it->completer;
    m_pending.erase(it);

    RpcResponse response;
    const Json &ok = json::at(frame, "ok");
    // Only a boolean true counts as success; a missing value, 1 or "true" is a failure.
    response.ok = ok.is_boolean() && ok.get<bool>();
    response.payload = json::at(frame, "payload");
    const Json &error = json::at(frame, "error");
    // A failure without an error object leaves response.error empty, and rpc then supplies its own
    // message. Blank or missing parts of an error object get the defaults below.
    if (!response.ok && error.is_object()) {
        const QString code = json::nonEmptyText(json::at(error, "code")).value_or(QStringLiteral("UNAVAILABLE"));
        const QString message = json::nonEmptyText(json::at(error, "message")).value_or(QStringLiteral("request failed"));
        std::optional<Json> details;
        if (json::at(error, "details").is_object())
            details = json::at(error, "details");
        sessionLog(QStringLiteral("response error ") + code + QStringLiteral(": ") + message);
        response.error = GatewayError(code, message, details);
    }
    completer->complete(std::move(response));
}

void GatewaySession::handleEvent(const Json &frame)
{
    const Json &eventValue = json::at(frame, "event");
    if (!eventValue.is_string())
        return;
    const QString name = eventValue.get<QString>();
    const Json &payload = json::at(frame, "payload");

    // The challenge is consumed here and does not reach m_onEvent. A missing or blank nonce is
    // ignored, leaving the waiter to go on waiting for a usable one.
    if (name == u"connect.challenge") {
        const Json &nonce = json::at(payload, "nonce");
        if (nonce.is_string()) {
            const QString trimmed = nonce.get<QString>().trimmed();
            if (!trimmed.isEmpty())
                m_challenge.complete(trimmed);
        }
        return;
    }

    std::optional<Json> eventPayload;
    // An object in payload wins over the text in payloadJSON. When neither yields an object, the
    // callback still runs, with no payload.
    if (payload.is_object()) {
        eventPayload = payload;
    } else if (const Json &text = json::at(frame, "payloadJSON"); text.is_string()) {
        auto decoded = json::tryParse(QByteArray::fromStdString(text.get<std::string>()));
        if (decoded && decoded->is_object())
            eventPayload = std::move(*decoded);
    }
    if (!m_onEvent)
        return;
    // Qt does not support exceptions leaving a slot, so whatever the callback throws is logged
    // here and the session carries on with the next frame.
    try {
        m_onEvent(name, eventPayload);
    } catch (...) {
        sessionLog(QStringLiteral("onEvent ") + name + QStringLiteral(" failed: ") + errorText(std::current_exception()));
        sessionLog(QStringLiteral("onEvent ") + name + QStringLiteral(" stack: thrown ") + currentExceptionType()
                   + QStringLiteral(" from the event callback"));
    }
}

// Relay events are only logged; they do not reach m_onEvent or change the session's state.
void GatewaySession::handleRelayEvent(const Json &frame)
{
    const Json &eventValue = json::at(frame, "event");
    if (!eventValue.is_string())
        return;
    const QString name = eventValue.get<QString>();
    if (name.trimmed().isEmpty())
        return;
    sessionLog(QStringLiteral("relay.event=") + name + QStringLiteral(" bridgeEpoch=")
               + json::textOf(json::at(frame, "bridgeEpoch")).value_or(QStringLiteral("n/a")));
}

void GatewaySession::handleStreamError()
{
    if (!m_listening || !m_socket)
        return;
    // The listener stops at the first error.
    cancelListener();
    // Masked once, because the same text goes to the log and into the error handed to the waiters
    // and the owner.
    const QString text = redactSensitiveText(m_socket->errorString());
    if (!m_socketReady)
        sessionLog(QStringLiteral("websocket ready failed: ") + text);
    m_closed = true;
    sessionLog(QStringLiteral("stream error: ") + text);
    Json details = Json::object();
    details["reconnectable"] = true;
    endStream(GatewayError(QStringLiteral("SOCKET_ERROR"), text, details));
}

void GatewaySession::handleStreamDone(std::optional<int> abnormalCode)
{
    // Also stops the call queued by openSocket when a refused upgrade has already been ended by
    // handleStreamError.
    if (!m_listening || !m_socket)
        return;
    cancelListener();
    m_closed = true;
    std::optional<int> code = abnormalCode;
    QString reason;
    // A code passed in, such as 1006, takes precedence and leaves the reason empty. Before the
    // upgrade there is no close frame to read, so the code stays unset and the error is
    // reconnectable.
    if (m_socketReady && !code) {
        // A close frame without a status code means 1005 (reconnectable), but the socket library
        // reports such a frame as 1000 with no reason, exactly like a deliberate normal close: the
        // two cannot be told apart here, and 1000 is taken at its word (not reconnectable).
        code = static_cast<int>(m_socket->closeCode());
        reason = m_socket->closeReason().trimmed();
        // The socket library refuses close codes it does not know (1012 and 1013 among them): it
        // answers 1002 and loses the peer's code and reason. The code is then unknown, which
        // counts as none (reconnectable).
        static const QRegularExpression refused(QStringLiteral("^Invalid close code \\d+ detected\\.?$"));
        if (*code == 1002 && refused.match(reason).hasMatch()) {
            code.reset();
            reason.clear();
        }
    }
    sessionLog(QStringLiteral("stream closed code=") + (code ? QString::number(*code) : QStringLiteral("n/a"))
               + QStringLiteral(" reason=") + (reason.isEmpty() ? QStringLiteral("n/a") : reason));
    endStream(gatewayErrorFromClose(code, reason));
}

// Common end of both stream handlers, which have already disconnected the signals and set
// m_closed. The error is stored first, then the waiters are failed, and the owner hears of it
// last.
void GatewaySession::endStream(const GatewayError &error)
{
    m_endError = error;
    m_challenge.failWith(error);
    failPending(error);
    // A session that never got connected reports its failure only through the waiters. The flag is
    // set before the callback, so coming back here from inside it does not notify twice.
    if (m_connected && !m_closedNotified) {
        m_closedNotified = true;
        if (m_onClosed)
            m_onClosed(error);
    }
}
