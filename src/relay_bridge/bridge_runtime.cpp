/*
 * Carries text frames between one relay connection and a local gateway connection per remote
 * client. start opens the relay link and announces the bridge; after that, relay frames open, feed
 * or close local connections, and gateway texts travel back wrapped in data frames. Losing the
 * relay, or failing to reach it, drops the local connections and schedules another attempt after a
 * growing delay, until stop sets m_stopped. m_relay and m_locals name the current connections.
 * Callbacks and resumed coroutines compare against them, and check the lifetime guard, because
 * either may have changed while they waited.
 */
#include "relay_bridge/bridge_runtime.h"
#include "relay_bridge/bridge_local_connection.h"

#include "core/errors.h"
#include "core/host_info.h"
#include "core/log.h"
#include "relay_bridge/cron_compat_args.h"
#include "relay_bridge/frame_protocol.h"

#include <QUrl>
#include <QWebSocket>

// One connection to the relay. `ready` settles once: with the open connection, or with the failure
// that ended the attempt. `closed` completes when the socket is gone.
struct RelayBridgeRuntime::RelayLink
{
    // Not freed with the link: code that is done with it takes it out with std::exchange and hands
    // it to releaseSocket, so it is released once.
    QWebSocket *socket = nullptr;
    Completer<Done> ready;
    Completer<Done> closed;
    // Set when the upgrade succeeds and not cleared when the socket goes away, which is why
    // sending also asks the socket whether it is valid.
    bool established = false;
    // The listener; cancelled on the first error, on the end, and when the bridge drops the link.
    bool subscribed = true;
};

namespace {

QString socketErrorText(QWebSocket *socket)
{
    const QString text = socket ? socket->errorString() : QString();
    return redact::tokens(text.isEmpty() ? QStringLiteral("unknown socket error") : text);
}

// Signals are disconnected first, so abort can't run the handlers again. Deletion is deferred
// because this is also reached from the socket's own signal handlers.
void releaseSocket(QWebSocket *socket)
{
    if (!socket)
        return;
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
}

} // namespace

// The switch has no default, so a compiler can warn about a new enumerator; the last return covers
// values outside the enum.
QString relayBridgeStatusName(RelayBridgeStatus status)
{
    switch (status) {
    case RelayBridgeStatus::offline:
        return QStringLiteral("offline");
    case RelayBridgeStatus::connecting:
        return QStringLiteral("connecting");
    case RelayBridgeStatus::online:
        return QStringLiteral("online");
    case RelayBridgeStatus::error:
        return QStringLiteral("error");
    }
    return QStringLiteral("offline");
}

// An own process runner is made only when the options bring none. m_ownRunner uses m_clock and
// m_runner uses m_ownRunner, so the class must declare the three in that order.
RelayBridgeRuntime::RelayBridgeRuntime(LogSink logSink, RelayBridgeRuntimeOptions options)
    : m_logSink(std::move(logSink)), m_localGatewayUrl(std::move(options.localGatewayUrl)),
      m_clock(options.clock ? *options.clock : Clock::system()),
      m_ownRunner(options.processRunner ? nullptr : std::make_unique<ProcessRunner>(m_clock)),
      m_runner(options.processRunner ? *options.processRunner : *m_ownRunner), m_credentials(options.credentials),
      m_hostName(options.hostName ? std::move(options.hostName) : std::function<QString()>(HostInfo::hostName))
{
}

// Ends everything at once, without closing handshakes. The sockets are released before the signals
// are completed, and completing them keeps waiting coroutines from hanging on a runtime that is
// gone.
RelayBridgeRuntime::~RelayBridgeRuntime()
{
    m_stopped = true;
    m_reconnectTimer.cancel();
    if (auto link = std::exchange(m_relay, nullptr)) {
        releaseSocket(std::exchange(link->socket, nullptr));
        link->ready.failWith(StateError(QStringLiteral("relay bridge runtime disposed")));
        link->closed.complete(Done{});
    }
    // The map is emptied before the loop, so nothing reached from here finds a connection that is
    // being torn down.
    const auto locals = std::exchange(m_locals, {});
    for (const auto &connection : locals) {
        connection->ended = true;
        releaseSocket(std::exchange(connection->socket, nullptr));
        connection->endedSignal.complete(Done{});
    }
}

void RelayBridgeRuntime::log(const QString &line) const
{
    if (!m_logSink)
        return;
    // Two lines a frame go through here: the masking pattern runs only when it can match.
    m_logSink(line.contains(u"token=", Qt::CaseInsensitive) ? redact::tokens(line) : line);
}

// The field is set before the signal, so a slot that reads the status sees the new value. The
// signal is also emitted when the status stays the same, as when a failed connect reports error
// and scheduleReconnect reports it again.
void RelayBridgeRuntime::setStatus(RelayBridgeStatus status)
{
    m_status = status;
    emit statuses(status);
}

// Sorted, so the result doesn't depend on the order of the map.
QStringList RelayBridgeRuntime::localConnectionIds() const
{
    QStringList ids = m_locals.keys();
    ids.sort();
    return ids;
}

QStringList RelayBridgeRuntime::rememberedConnectIds() const
{
    QStringList ids;
    for (auto it = m_locals.cbegin(); it != m_locals.cend(); ++it) {
        if (it.value()->connectFrame)
            ids << it.key();
    }
    ids.sort();
    return ids;
}

// Attempts count from 1, and anything lower is treated as the first. Attempts 1 to 5 wait 2, 5,
// 10, 20 and 30 seconds, and later ones stay at 30.
Millis RelayBridgeRuntime::reconnectDelayFor(int attempt)
{
    using namespace std::chrono_literals;
    if (attempt <= 1)
        return 2s;
    if (attempt == 2)
        return 5s;
    if (attempt == 3)
        return 10s;
    if (attempt == 4)
        return 20s;
    return 30s;
}

// --- Start, stop, restart ---

QCoro::Task<void> RelayBridgeRuntime::start(std::optional<QString> label, QString relayUrl)
{
    // A repeated start with the same address does nothing while connecting or online, even if the
    // label differs. In the error state it goes on, so a start can cut short the wait for a
    // reconnect.
    if (!m_stopped && m_relayUrl == relayUrl
        && (m_status == RelayBridgeStatus::connecting || m_status == RelayBridgeStatus::online)) {
        log(QStringLiteral("bridge start ignored: existing runtime is ") + relayBridgeStatusName(m_status));
        co_return;
    }
    m_relayUrl = relayUrl;
    m_label = label;
    m_bridgeOwnerId = loadOrCreateBridgeOwnerId();
    // Made per start; automatic reconnects go through connectRelay alone and so keep the same
    // instance id.
    m_bridgeInstanceId = newBridgeInstanceId();
    // Must be cleared before connectRelay, which returns at once while the runtime is stopped. The
    // ids come first because making one can throw, and then the flag stays as it was.
    m_stopped = false;
    m_reconnectAttempt = 0;
    // A timer left from an earlier failure would otherwise open a second connection beside this
    // one.
    m_reconnectTimer.cancel();
    co_await connectRelay();
}

QCoro::Task<void> RelayBridgeRuntime::stop()
{
    const auto alive = m_guard.token();
    // Set before the first wait: from here on scheduleReconnect and sendRelayFrame do nothing, so
    // the closing below can't start a reconnect or send close frames.
    m_stopped = true;
    m_reconnectAttempt = 0;
    m_reconnectTimer.cancel();

    if (auto link = m_relay) {
        // Makes the handlers treat the coming disconnect as wanted instead of as a lost relay.
        link->subscribed = false;
        co_await closeRelayLink(link);
        if (!LifetimeGuard::alive(alive))
            co_return;
    }

    // Taking the connections out of the map keeps their ends from being reported, and the local
    // copy keeps them alive through the waits.
    const auto locals = std::exchange(m_locals, {});
    for (const auto &connection : locals) {
        log(QStringLiteral("closing local gateway for ") + shortId(connection->id));
        closeLocalSocket(connection);
        co_await connection->endedSignal.wait();
        if (!LifetimeGuard::alive(alive))
            co_return;
    }

    // A start that came while this stop was waiting owns the runtime now.
    if (!m_stopped)
        co_return;
    // closeRelayLink leaves the link in m_relay and, after a handshake, leaves its socket
    // unreleased; both are cleared here.
    dropRelay();
    setStatus(RelayBridgeStatus::offline);
}

// The address and label are copied before the wait, because another start during the stop may
// change the fields. Without an earlier start there is no address, and the runtime just stays
// stopped.
QCoro::Task<void> RelayBridgeRuntime::restart()
{
    const auto alive = m_guard.token();
    const auto relayUrl = m_relayUrl;
    const auto label = m_label;
    co_await stop();
    if (!LifetimeGuard::alive(alive) || !relayUrl)
        co_return;
    co_await start(label, *relayUrl);
}

// --- Relay connection ---

QString RelayBridgeRuntime::relayUrlWithIdentity() const
{
    // The leading :: selects the free function, which this member of the same name would otherwise
    // hide.
    return ::relayUrlWithIdentity(m_relayUrl.value_or(QString()), m_bridgeOwnerId, m_bridgeInstanceId);
}

// Returns while the connection is still being opened; the caller waits on ready. The caller must
// also store the link in m_relay, since the message handler ignores a link that isn't there.
std::shared_ptr<RelayBridgeRuntime::RelayLink> RelayBridgeRuntime::openRelayLink(const QString &url)
{
    auto link = std::make_shared<RelayLink>();
    auto *socket = new QWebSocket();
    link->socket = socket;
    socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(kMaxRelayMessageBytes));
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kMaxRelayMessageBytes));
    // The handlers hold the link weakly, so they don't keep it alive after the runtime has let go
    // of it.
    std::weak_ptr<RelayLink> weak = link;
    // Gives the link only while it is the runtime's own, so a late signal from a replaced link is
    // ignored.
    const auto current = [this, weak]() -> std::shared_ptr<RelayLink> {
        auto l = weak.lock();
        return l && l == m_relay ? l : nullptr;
    };

    // Everything is in place before open(): nothing the relay sends right after the upgrade is lost.
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, current](const QString &text) {
        auto l = current();
        if (l && l->subscribed)
            handleRelayFrame(text);
    });
    QObject::connect(socket, &QWebSocket::connected, socket, [weak] {
        if (auto l = weak.lock()) {
            // Set before ready completes, because the waiting connectRelay sends the announce next
            // and sendRelayFrame refuses a link that isn't established.
            l->established = true;
            l->ready.complete(Done{});
        }
    });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                     [this, weak, current](QAbstractSocket::SocketError) {
                         auto l = weak.lock();
                         if (!l)
                             return;
                         const QString text = socketErrorText(l->socket);
                         // Before the upgrade only ready is failed: connectRelay is waiting on it
                         // and does the logging and the reconnect itself.
                         if (!l->established) {
                             l->ready.failWith(VeltrioError(text));
                             return;
                         }
                         if (!current() || !l->subscribed)
                             return;
                         // Cleared first, so the disconnect that follows an error can't schedule a
                         // second reconnect.
                         l->subscribed = false;
                         log(QStringLiteral("relay stream error: ") + text);
                         scheduleReconnect();
                     });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, weak, current] {
        auto l = weak.lock();
        if (!l)
            return;
        // Completed before the checks below, because closeRelayLink waits for it on a link that is
        // already unsubscribed.
        l->closed.complete(Done{});
        if (!l->established) {
            // A refused upgrade disconnects before it reports its error; let the error speak first.
            QMetaObject::invokeMethod(
                l->socket,
                [weak] {
                    if (auto l2 = weak.lock())
                        l2->ready.failWith(VeltrioError(QStringLiteral("relay connection closed before it was ready")));
                },
                Qt::QueuedConnection);
            return;
        }
        if (!current() || !l->subscribed)
            return;
        l->subscribed = false;
        log(QStringLiteral("relay stream closed"));
        scheduleReconnect();
    });
    socket->open(QUrl(url));
    return link;
}

// Makes one attempt, which ends online, in an error with a retry scheduled, or abandoned because
// of a stop or a newer attempt. Failures are carried out of the catch blocks in one variable, so a
// bad address, a timeout and a failed announce share the path at the end.
QCoro::Task<void> RelayBridgeRuntime::connectRelay()
{
    if (!m_relayUrl || m_stopped)
        co_return;
    const auto alive = m_guard.token();
    // sendRelayFrame drops everything while this is set, so it must be cleared before the
    // announce.
    m_reconnecting = false;
    setStatus(RelayBridgeStatus::connecting);

    std::exception_ptr failure;
    std::shared_ptr<RelayLink> link;
    try {
        const QString url = relayUrlWithIdentity();
        log(QStringLiteral("connecting relay owner=") + shortLogId(m_bridgeOwnerId) + QStringLiteral(" instance=")
            + shortLogId(m_bridgeInstanceId));
        // A connection left from before (a start without a stop) is not left open behind the new one.
        dropRelay();
        link = openRelayLink(url);
        m_relay = link;
    } catch (...) {
        failure = std::current_exception();
    }

    if (link) {
        try {
            co_await link->ready.wait(m_clock, kConnectTimeout,
                                      QStringLiteral("relay connection not ready within 12 seconds"));
        } catch (...) {
            failure = std::current_exception();
        }
        // Checked before any member is touched, as the runtime may have been destroyed during the
        // wait.
        if (!LifetimeGuard::alive(alive))
            co_return;
        // Stopped or overtaken while waiting: this attempt is over, whatever its outcome.
        if (m_stopped || m_relay != link) {
            // Only this attempt's own link is cleaned up; m_relay may already name a newer one.
            // The status is left to whoever stopped or overtook the attempt.
            link->subscribed = false;
            if (m_relay == link)
                m_relay.reset();
            releaseSocket(std::exchange(link->socket, nullptr));
            link->closed.complete(Done{});
            co_return;
        }
    }

    if (!failure) {
        try {
            log(QStringLiteral("relay websocket ready"));
            QString label = m_label.value_or(QString()).trimmed();
            if (label.isEmpty())
                label = m_hostName();
            // The announce is handed over before the online status goes out, so frames sent in
            // reaction to that status come after it.
            sendRelayFrame(bridgeAnnounceFrame(m_bridgeInstanceId, m_bridgeOwnerId, label));
            setStatus(RelayBridgeStatus::online);
            // Reset only once an attempt has come this far, so a run of failures keeps lengthening
            // the delay.
            m_reconnectAttempt = 0;
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    log(QStringLiteral("relay connect failed: ") + redact::tokens(errorText(failure)));
    setStatus(RelayBridgeStatus::error);
    scheduleReconnect();
}

// m_relay is cleared first. A connectRelay still waiting on this link then wakes, finds that it is
// no longer the current one and ends without scheduling a retry. On an open link ready has settled
// already.
void RelayBridgeRuntime::dropRelay()
{
    auto link = std::exchange(m_relay, nullptr);
    if (!link)
        return;
    link->subscribed = false;
    releaseSocket(std::exchange(link->socket, nullptr));
    link->ready.failWith(VeltrioError(QStringLiteral("relay connection dropped")));
    link->closed.complete(Done{});
}

// Closes with a handshake, waiting at most kCloseGrace for the other side. The link is taken by
// value to stay alive through the wait, and afterwards only locals are used, so the runtime may be
// gone by then.
QCoro::Task<void> RelayBridgeRuntime::closeRelayLink(std::shared_ptr<RelayLink> link)
{
    // Without an established connection there is no handshake to wait for, so both signals are
    // settled at once.
    if (!link->socket || !link->established) {
        releaseSocket(std::exchange(link->socket, nullptr));
        link->ready.failWith(VeltrioError(QStringLiteral("relay connection closed")));
        link->closed.complete(Done{});
        co_return;
    }
    link->socket->close();
    std::weak_ptr<RelayLink> weak = link;
    TimerHandle grace = m_clock.singleShot(kCloseGrace, [weak] {
        if (auto l = weak.lock())
            l->closed.complete(Done{});
    });
    co_await link->closed.wait();
    grace.cancel();
}

// Counts first and looks up afterwards, so the first retry after a success or a start uses attempt
// 1 and waits 2 seconds.
Millis RelayBridgeRuntime::nextReconnectDelay()
{
    ++m_reconnectAttempt;
    return reconnectDelayFor(m_reconnectAttempt);
}

// The one path for a lost relay and for a failed attempt. The local connections go too, since
// their clients were reached through the lost link.
void RelayBridgeRuntime::scheduleReconnect()
{
    if (m_stopped)
        return;
    // Set before the local connections are closed, so their ends send no close frames.
    m_reconnecting = true;
    setStatus(RelayBridgeStatus::error);
    dropRelay();
    takeAndCloseAllLocal();
    // Keeps a single timer pending, however often this is called.
    m_reconnectTimer.cancel();
    const Millis delay = nextReconnectDelay();
    log(QStringLiteral("reconnecting relay in ") + QString::number(delay.count() / 1000)
        + QStringLiteral("s reason=relay_close attempt=") + QString::number(m_reconnectAttempt));
    const auto alive = m_guard.token();
    m_reconnectTimer = m_clock.singleShot(delay, [this, alive] {
        // A stop or the end of the runtime may come between setting the timer and its firing.
        if (!LifetimeGuard::alive(alive) || m_stopped)
            return;
        startDetached(connectRelay(), vlog::kRelayBridge);
    });
}

// A hello is only logged. True tells the caller that the text is used up and must not be parsed as
// a client frame.
bool RelayBridgeRuntime::handleRelayControlFrame(const QString &text)
{
    const auto hello = BridgeHello::parse(text);
    if (!hello)
        return false;
    log(hello->logLine());
    return true;
}

void RelayBridgeRuntime::handleRelayFrame(const QString &text)
{
    if (handleRelayControlFrame(text))
        return;
    const auto frame = BridgeFrame::parse(text);
    if (!frame)
        return;
    if (const auto *open = std::get_if<BridgeOpenFrame>(&*frame)) {
        log(QStringLiteral("client ") + shortId(open->id()) + QStringLiteral(" opened"));
        openLocal(open->id());
    } else if (const auto *data = std::get_if<BridgeDataFrame>(&*frame)) {
        const QString &id = data->id();
        log(QStringLiteral("relay -> local ") + shortId(id) + u' ' + QString::number(data->data().size())
            + QStringLiteral(" chars"));
        // The gateway frame is decoded once, and only when it may be a request at all.
        std::optional<Json> gatewayFrame;
        if (mayBeRequest(data->data()))
            gatewayFrame = json::tryParse(data->data().toUtf8());
        // Done before the request is passed on, so the connect request is on record when the
        // gateway's answer reaches handleScopeUpgradeResponse.
        rememberConnectFrame(id, data->data(), gatewayFrame);
        // A request the bridge answers itself ends here and doesn't reach the gateway. This comes
        // before the lookup below, so it needs no local connection.
        if (handleCompatRpc(id, gatewayFrame))
            return;
        // The text goes on exactly as received, not re-encoded from the decoded JSON. Data for an
        // id without a connection is dropped.
        if (const auto connection = m_locals.value(id))
            sendLocal(connection, data->data());
    } else if (const auto *close = std::get_if<BridgeCloseFrame>(&*frame)) {
        log(QStringLiteral("client ") + shortId(close->id()) + QStringLiteral(" closed by relay"));
        closeLocal(close->id());
    }
}

// Nothing is queued here: a frame that comes while the relay is stopped, reconnecting or not open
// is lost.
void RelayBridgeRuntime::sendRelayFrame(const QString &text)
{
    const auto link = m_relay;
    if (!link || m_stopped || m_reconnecting)
        return;
    if (!link->socket || !link->established || !link->socket->isValid()) {
        log(QStringLiteral("relay send skipped: relay connection is not open"));
        return;
    }
    link->socket->sendTextMessage(text);
}

// --- Local connections ---

void RelayBridgeRuntime::openLocal(const QString &id)
{
    // An id that is opened again replaces its old connection. That one leaves the map first, so
    // its end can't be reported as the end of the new one.
    closeLocal(id);
    log(QStringLiteral("opening local gateway for ") + shortId(id));

    auto connection = std::make_shared<LocalConnection>();
    connection->id = id;
    auto *socket = new QWebSocket();
    connection->socket = socket;
    socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(kMaxLocalMessageBytes));
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kMaxLocalMessageBytes));
    std::weak_ptr<LocalConnection> weak = connection;

    QObject::connect(socket, &QWebSocket::connected, socket, [this, weak] {
        auto c = weak.lock();
        if (!c || c->ended)
            return;
        // Set before the queue is sent, or sendLocal would put the texts back into the queue.
        c->established = true;
        c->connectTimer.cancel();
        log(QStringLiteral("local gateway ready for ") + shortId(c->id));
        // Copied before clearing, which gives the bytes back to the shared limit. A send can end
        // the connection, hence the check in the loop.
        const QStringList queued = c->queue;
        clearQueue(*c);
        for (const QString &text : queued) {
            if (c->ended)
                break;
            sendLocal(c, text);
        }
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, weak](const QString &text) {
        auto c = weak.lock();
        if (!c || !c->subscribed)
            return;
        log(QStringLiteral("local -> relay ") + shortId(c->id) + u' ' + QString::number(text.size())
            + QStringLiteral(" chars"));
        // True means the runtime handles this answer itself, and the client doesn't get it.
        if (handleScopeUpgradeResponse(c->id, text))
            return;
        sendRelayFrame(BridgeDataFrame(c->id, text).toJsonString());
    });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                     [this, weak](QAbstractSocket::SocketError) {
                         auto c = weak.lock();
                         if (!c || !c->subscribed)
                             return;
                         // Stops further texts from this connection from reaching the relay and a
                         // second error from being handled.
                         c->subscribed = false;
                         const QString text = socketErrorText(c->socket);
                         if (!c->established)
                             log(QStringLiteral("local gateway ready failed for ") + shortId(c->id) + QStringLiteral(": ")
                                 + text);
                         log(QStringLiteral("local gateway error ") + shortId(c->id) + QStringLiteral(": ") + text);
                         // Closes this connection only; the map still names it, so its end tells the relay.
                         endLocal(c);
                     });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, weak] {
        auto c = weak.lock();
        if (!c)
            return;
        if (c->established) {
            endLocal(c);
            return;
        }
        // A failed attempt reports its error after the disconnect; let the error speak first.
        QMetaObject::invokeMethod(
            c->socket,
            [this, weak] {
                if (auto c2 = weak.lock())
                    endLocal(c2);
            },
            Qt::QueuedConnection);
    });

    // In the map at once, before it is established: data frames for it are queued meanwhile.
    m_locals.insert(id, connection);
    socket->open(QUrl(m_localGatewayUrl));

    // A gateway that takes the connection and never answers the upgrade would hold the client (and
    // its queued data) for good.
    const auto alive = m_guard.token();
    // The handle is kept in the connection, so being established or ending early cancels the
    // timer. On a timeout the reason travels to the relay in the close frame.
    connection->connectTimer = m_clock.singleShot(kLocalConnectTimeout, [this, weak, alive] {
        auto c = weak.lock();
        if (!c || c->ended || c->established || !LifetimeGuard::alive(alive))
            return;
        const QString reason =
            QStringLiteral("local gateway not ready within %1 seconds").arg(kLocalConnectTimeout.count() / 1000);
        log(QStringLiteral("local gateway ready failed for ") + shortId(c->id) + QStringLiteral(": ") + reason);
        endLocal(c, reason);
    });
}

// Before the connection is established texts wait in the queue, afterwards they are sent directly.
// Going over a limit ends the whole connection, because dropping one text would leave a gap in
// what the gateway receives.
void RelayBridgeRuntime::sendLocal(const std::shared_ptr<LocalConnection> &connection, const QString &text)
{
    if (connection->ended)
        return;
    if (!connection->established) {
        // QString holds two bytes per UTF-16 unit, so a text of size 1000 counts as 2000 bytes.
        const qint64 bytes = qint64(text.size()) * qint64(sizeof(QChar));
        QString reason;
        // Both limits are tested before anything is added, so the totals don't pass them; a text
        // that fits exactly is accepted. Shifting by 20 turns bytes into MiB for the message.
        if (connection->queuedBytes + bytes > kMaxQueuedBytesPerClient)
            reason = QStringLiteral("more than %1 MiB waiting for the local gateway").arg(kMaxQueuedBytesPerClient >> 20);
        else if (m_queuedBytes + bytes > kMaxQueuedBytesTotal)
            reason = QStringLiteral("more than %1 MiB waiting for the local gateway over all clients")
                         .arg(kMaxQueuedBytesTotal >> 20);
        if (!reason.isEmpty()) {
            log(QStringLiteral("local queue full ") + shortId(connection->id) + QStringLiteral(": ") + reason);
            endLocal(connection, reason);
            return;
        }
        connection->queue << text;
        connection->queuedBytes += bytes;
        m_queuedBytes += bytes;
        return;
    }
    if (!connection->socket || !connection->socket->isValid()) {
        log(QStringLiteral("local send skipped ") + shortId(connection->id) + QStringLiteral(": connection is not open"));
        // The socket is no longer valid, so this goes straight to endLocal without a handshake.
        closeLocalSocket(connection);
        return;
    }
    connection->socket->sendTextMessage(text);
}

// take removes the map entry before the close, so an end that follows isn't reported to the relay.
// An unknown id is ignored.
void RelayBridgeRuntime::closeLocal(const QString &id)
{
    const auto connection = m_locals.take(id);
    if (!connection)
        return;
    log(QStringLiteral("closing local gateway for ") + shortId(id));
    closeLocalSocket(connection);
}

void RelayBridgeRuntime::closeLocalSocket(const std::shared_ptr<LocalConnection> &connection)
{
    if (connection->ended)
        return;
    // Out of the map: its connect request can no longer be replayed.
    connection->connectFrame.reset();
    QWebSocket *socket = connection->socket;
    if (!socket || !connection->established || !socket->isValid()) {
        // Nothing to hand-shake with: the attempt ends here.
        endLocal(connection);
        return;
    }
    socket->close();
    std::weak_ptr<LocalConnection> weak = connection;
    const auto alive = m_guard.token();
    m_clock.singleShot(kCloseGrace, [this, weak, alive] {
        auto c = weak.lock();
        if (c && !c->ended && LifetimeGuard::alive(alive)) {
            log(QStringLiteral("local close skipped ") + shortId(c->id) + QStringLiteral(": no closing handshake"));
            endLocal(c);
        }
    });
}

// Returns this connection's share to the total: with 5000 bytes waiting overall and 2000 here,
// 3000 remain. Zeroing the share makes a second call harmless.
void RelayBridgeRuntime::clearQueue(LocalConnection &connection)
{
    m_queuedBytes -= connection.queuedBytes;
    connection.queuedBytes = 0;
    connection.queue.clear();
}

// The final step for a connection, run once however many signals and timers lead to it. Pass a
// pointer the caller holds, not a reference into m_locals, because the removal below would destroy
// it.
void RelayBridgeRuntime::endLocal(const std::shared_ptr<LocalConnection> &connection, const QString &reason)
{
    if (connection->ended)
        return;
    // Set first, so calls made from the steps below return at once.
    connection->ended = true;
    connection->subscribed = false;
    connection->connectTimer.cancel();
    connection->connectFrame.reset();
    clearQueue(*connection);
    log(QStringLiteral("local gateway closed for ") + shortId(connection->id));
    // Only the connection the map still names speaks for the client. One that was replaced by a new
    // open, or closed because the relay closed the client, says nothing: the relay would apply the
    // close to whichever client holds the id now.
    const bool current = m_locals.value(connection->id) == connection;
    if (current)
        m_locals.remove(connection->id);
    // The reason is empty for an ordinary end and carries the text when a limit or the timeout
    // caused it.
    if (current && !m_reconnecting && !m_stopped)
        sendRelayFrame(BridgeCloseFrame(connection->id, reason).toJsonString());
    releaseSocket(std::exchange(connection->socket, nullptr));
    // Completed last, so a waiting stop finds the socket released and the queue cleared.
    connection->endedSignal.complete(Done{});
}

// Works on a copy with the map already empty, so endLocal can't change what is being looped over
// and finds no entry to report.
void RelayBridgeRuntime::takeAndCloseAllLocal()
{
    const auto locals = std::exchange(m_locals, {});
    for (const auto &connection : locals) {
        log(QStringLiteral("closing local gateway for ") + shortId(connection->id));
        closeLocalSocket(connection);
    }
}
