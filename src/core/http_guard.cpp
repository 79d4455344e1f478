// The loopback servers' connection guard: the sockets it hands on, its limits on idle and too many
// connections, and the answers it gives requests it refuses.
#include "core/http_guard.h"

#include "core/json.h"

#include <QMetaObject>
#include <utility>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// A lingering socket reads and drops at most this much at a time.
constexpr qint64 kDrainBufferBytes = 64 * 1024;
// After the system refused to accept (descriptor table full), accepting starts again this much later.
constexpr Millis kAcceptRetry{100};

} // namespace

// ---- HttpGuardSocket ------------------------------------------------------------------------

HttpGuardSocket::HttpGuardSocket(Clock &clock, QObject *parent) : QTcpSocket(parent), m_clock(clock) {}

HttpGuardSocket::~HttpGuardSocket()
{
    m_lingerTimer.cancel();
}

void HttpGuardSocket::cut()
{
    m_cutting = true;
    m_lingerTimer.cancel();
    abort();
}

void HttpGuardSocket::close()
{
    // abort() closes through here with no write channel left: it must not linger.
    if (!m_lingering && m_lingerOnClose && !m_cutting && writeChannelCount() > 0 && state() == ConnectedState) {
        lingeringClose(*m_lingerOnClose);
        return;
    }
    m_lingerTimer.cancel();
    QTcpSocket::close();
}

void HttpGuardSocket::lingeringClose(Millis time)
{
    if (m_lingering || state() != ConnectedState) {
        if (!m_lingering)
            QTcpSocket::close();
        return;
    }
    m_lingering = true;
    // Nobody reads this connection any more: what arrives is dropped.
    if (isTransactionStarted())
        commitTransaction();
    QObject::disconnect(this, &QIODevice::readyRead, nullptr, nullptr);
    setReadBufferSize(kDrainBufferBytes);
    connect(this, &QIODevice::readyRead, this, [this] { skip(bytesAvailable()); });
    skip(bytesAvailable());
    flush();
    if (bytesToWrite() == 0) {
        shutdownWrite();
    } else {
        connect(this, &QIODevice::bytesWritten, this, [this] {
            if (bytesToWrite() == 0)
                shutdownWrite();
        });
    }
    QPointer<HttpGuardSocket> self(this);
    m_lingerTimer = m_clock.singleShot(time, [self] {
        if (self)
            self->cut();
    });
}

void HttpGuardSocket::shutdownWrite()
{
    const qintptr fd = socketDescriptor();
    if (fd < 0)
        return;
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(fd), SD_SEND);
#else
    ::shutdown(int(fd), SHUT_WR);
#endif
}

// ---- HttpConnectionGuard --------------------------------------------------------------------

struct HttpConnectionGuard::Watch
{
    Watch(quint64 i, HttpGuardSocket *s, qsizetype maxHead, BodyLimit limit)
        : id(i), socket(s), scanner(maxHead, std::move(limit))
    {
    }
    quint64 id;
    QPointer<HttpGuardSocket> socket;
    HttpRequestScanner scanner;
    // A complete request is with the server and not answered yet.
    bool answering = false;
    bool refused = false;
    // When the connection is closed unless it makes progress; 0: no limit (the server is answering).
    qint64 deadlineMs = 0;
    TimerHandle idle;
    qint64 idleDueMs = 0;
    QMetaObject::Connection readConnection;
};

HttpConnectionGuard::HttpConnectionGuard(Clock &clock, BodyLimit bodyLimit, HttpGuardLimits limits, QObject *parent)
    : QTcpServer(parent), m_clock(clock), m_bodyLimit(std::move(bodyLimit)), m_limits(limits)
{
    m_limits.maxConnections = std::max(1, m_limits.maxConnections);
    connect(this, &QTcpServer::acceptError, this, &HttpConnectionGuard::onAcceptError);
}

HttpConnectionGuard::~HttpConnectionGuard()
{
    m_resumeTimer.cancel();
    for (auto &[id, w] : m_watches) {
        w->idle.cancel();
        if (w->socket)
            QObject::disconnect(w->socket, nullptr, this, nullptr);
    }
}

QByteArray HttpConnectionGuard::reasonPhrase(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

QByteArray HttpConnectionGuard::answerBytes(int status, const QString &message) const
{
    Answer answer;
    if (m_format) {
        answer = m_format(status, message);
    } else {
        answer.contentType = "application/json; charset=utf-8";
        answer.body = json::dumpBytes(Json{{"ok", false}, {"error", message}});
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    out += "Content-Type: " + answer.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += answer.body;
    return out;
}

HttpConnectionGuard::Watch *HttpConnectionGuard::find(quint64 id)
{
    const auto it = m_watches.find(id);
    return it == m_watches.end() ? nullptr : it->second.get();
}

void HttpConnectionGuard::incomingConnection(qintptr handle)
{
    auto *socket = new HttpGuardSocket(m_clock, this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
#ifdef Q_OS_WIN
        ::closesocket(SOCKET(handle));
#else
        ::close(int(handle));
#endif
        return;
    }
    if (int(m_watches.size()) >= m_limits.maxConnections && !evictOne()) {
        // Every connection has a request being answered: this one has to go.
        socket->write(answerBytes(503, QStringLiteral("too many connections")));
        socket->flush();
        socket->cut();
        socket->deleteLater();
        return;
    }
    const quint64 id = m_nextId++;
    auto watch = std::make_unique<Watch>(id, socket, m_limits.maxHeadBytes, m_bodyLimit);
    Watch &w = *watch;
    m_watches.emplace(id, std::move(watch));
    // Connected before the HTTP server connects its own: this sees new bytes before it reads them.
    w.readConnection = connect(socket, &QIODevice::readyRead, this, [this, id] { onReadyRead(id); });
    connect(socket, &QIODevice::bytesWritten, this, [this, id] { onBytesWritten(id); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, id] {
        if (auto w = release(id); w && w->socket)
            w->socket->deleteLater();
    });
    connect(socket, &QObject::destroyed, this, [this, id] { release(id); });
    w.deadlineMs = m_clock.nowMs() + m_limits.idleTimeout.count();
    armIdle(w);
    addPendingConnection(socket);
}

void HttpConnectionGuard::onReadyRead(quint64 id)
{
    Watch *w = find(id);
    if (!w || !w->socket || w->refused)
        return;
    HttpGuardSocket *socket = w->socket;
    const qint64 available = socket->bytesAvailable();
    HttpRequestScanner::Progress progress;
    // Body bytes of a known length are counted without copying them.
    qint64 offset = std::min(available, w->scanner.blindBytes());
    progress.add(w->scanner.skipBlind(offset));
    if (offset < available && !w->scanner.refusal()) {
        const QByteArray bytes = socket->peek(available);
        progress.add(w->scanner.feed(QByteArrayView(bytes).sliced(std::min<qint64>(offset, bytes.size()))));
    }
    handle(id, progress);
}

void HttpConnectionGuard::handle(quint64 id, const HttpRequestScanner::Progress &progress)
{
    Watch *w = find(id);
    if (!w)
        return;
    if (const auto &refusal = w->scanner.refusal()) {
        refuse(id, refusal->status, refusal->message);
        return;
    }
    if (progress.completed > 0)
        w->answering = true;
    if (progress.completed > 0 || progress.upgradeHead) {
        // Once the server has read these bytes: did it take the connection for a WebSocket, or
        // give up on it?
        QMetaObject::invokeMethod(this, [this, id] { afterServerTurn(id); }, Qt::QueuedConnection);
    }
    const qint64 now = m_clock.nowMs();
    if (w->scanner.midRequest()) {
        // A head must arrive within the idle limit; a body may not pause for longer.
        if (progress.bodyBytes || progress.completed > 0 || w->deadlineMs == 0)
            w->deadlineMs = now + m_limits.idleTimeout.count();
    } else if (w->answering || w->scanner.holdingAfterUpgrade()) {
        w->deadlineMs = 0;
    }
    armIdle(*w);
}

void HttpConnectionGuard::onBytesWritten(quint64 id)
{
    Watch *w = find(id);
    if (!w || w->refused || w->scanner.midRequest())
        return;
    // The answer is on its way: from now on the connection waits for its next request.
    w->answering = false;
    w->deadlineMs = m_clock.nowMs() + m_limits.idleTimeout.count();
    armIdle(*w);
}

void HttpConnectionGuard::afterServerTurn(quint64 id)
{
    Watch *w = find(id);
    if (!w || w->refused || !w->socket)
        return;
    // The server disconnects every signal of a socket it hands to its WebSocket side, and of one
    // whose request it could not parse (and then leaves it open).
    const bool severed = !w->readConnection;
    if (w->scanner.holdingAfterUpgrade()) {
        if (severed) {
            const auto watch = release(id);
            watch->socket->setLingerOnClose(m_limits.lingerTime);
            return;
        }
        handle(id, w->scanner.resume());
        return;
    }
    if (severed)
        closeNow(id);
}

void HttpConnectionGuard::refuse(quint64 id, int status, const QString &message)
{
    Watch *w = find(id);
    if (!w || !w->socket)
        return;
    w->refused = true;
    w->answering = false;
    w->deadlineMs = 0;
    w->idle.cancel();
    HttpGuardSocket *socket = w->socket;
    // The server must not read any more of this request; the socket drains it until it closes.
    QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    QObject::disconnect(socket, &QIODevice::bytesWritten, this, nullptr);
    socket->write(answerBytes(status, message));
    socket->lingeringClose(m_limits.lingerTime);
}

void HttpConnectionGuard::armIdle(Watch &w)
{
    if (w.deadlineMs == 0 || w.refused)
        return;
    // One timer per connection; a deadline that moved later is honoured when the timer fires.
    if (w.idle.isActive() && w.idleDueMs <= w.deadlineMs)
        return;
    w.idle.cancel();
    const qint64 delay = std::max<qint64>(0, w.deadlineMs - m_clock.nowMs());
    w.idleDueMs = w.deadlineMs;
    const quint64 id = w.id;
    w.idle = m_clock.singleShot(Millis(delay), [this, id] { onIdle(id); });
}

void HttpConnectionGuard::onIdle(quint64 id)
{
    Watch *w = find(id);
    if (!w || w->refused || w->deadlineMs == 0)
        return;
    if (m_clock.nowMs() < w->deadlineMs) {
        armIdle(*w);
        return;
    }
    closeNow(id);
}

std::unique_ptr<HttpConnectionGuard::Watch> HttpConnectionGuard::release(quint64 id)
{
    const auto it = m_watches.find(id);
    if (it == m_watches.end())
        return nullptr;
    std::unique_ptr<Watch> w = std::move(it->second);
    m_watches.erase(it);
    w->idle.cancel();
    if (w->socket)
        QObject::disconnect(w->socket, nullptr, this, nullptr);
    return w;
}

void HttpConnectionGuard::closeNow(quint64 id)
{
    const auto w = release(id);
    if (!w || !w->socket)
        return;
    w->socket->cut();
    w->socket->deleteLater();
}

bool HttpConnectionGuard::evictOne()
{
    // Refused connections first (they are only draining), then the oldest without a complete
    // request in hand.
    for (const auto &[id, w] : m_watches) {
        if (w->refused) {
            closeNow(id);
            return true;
        }
    }
    for (const auto &[id, w] : m_watches) {
        if (!w->answering || w->scanner.midRequest()) {
            closeNow(id);
            return true;
        }
    }
    return false;
}

void HttpConnectionGuard::onAcceptError(QAbstractSocket::SocketError)
{
    // Out of descriptors, most likely: free one and try again shortly (Qt stops accepting for good
    // otherwise).
    evictOne();
    if (!m_resumeTimer.isActive()) {
        QPointer<HttpConnectionGuard> self(this);
        m_resumeTimer = m_clock.singleShot(kAcceptRetry, [self] {
            if (self)
                self->resumeAccepting();
        });
    }
}
