#include "core/http_guard.h"

#include "core/json.h"

#include <QMetaObject>
#include <limits>
#include <utility>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// A chunk-size line longer than this is not HTTP.
constexpr qsizetype kMaxChunkLineBytes = 4096;
// A lingering socket reads and drops at most this much at a time.
constexpr qint64 kDrainBufferBytes = 64 * 1024;
// After the system refused to accept (descriptor table full), accepting starts again this much later.
constexpr Millis kAcceptRetry{100};
// Digits of a length beyond which it counts as "more than any limit".
constexpr int kMaxLengthDigits = 15;

bool isToken(QByteArrayView name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                        || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
        if (!ok)
            return false;
    }
    return true;
}

// A whole number of at most kMaxLengthDigits digits; -1 for other text, max() for more digits.
qint64 parseLength(QByteArrayView text, int base)
{
    if (text.isEmpty())
        return -1;
    qint64 value = 0;
    int digits = 0;
    for (const char c : text) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0)
            return -1;
        if (value == 0 && d == 0)
            continue; // leading zeros
        if (++digits > kMaxLengthDigits)
            return std::numeric_limits<qint64>::max();
        value = value * base + d;
    }
    return value;
}

// The end (one past the empty line) of a head in `bytes`, searching from `from`; -1 when not there.
qsizetype headEnd(const QByteArray &bytes, qsizetype from)
{
    for (qsizetype i = bytes.indexOf('\n', from); i >= 0; i = bytes.indexOf('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
            return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

// Reads a head (the request line and the header lines) into `head`; the reason when it is
// malformed, `head` then holding what was read before.
std::optional<QString> parseHead(const QByteArray &text, HttpRequestHead &head)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    const QList<QByteArray> requestLine = lines.value(0).split(' ');
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || requestLine[1].isEmpty()
        || !requestLine[2].startsWith("HTTP/"))
        return QStringLiteral("malformed request line");
    head.method = requestLine[0];
    head.target = requestLine[1];
    for (qsizetype n = 1; n < lines.size(); ++n) {
        const QByteArray &line = lines[n];
        if (line.isEmpty())
            continue;
        if ((line[0] == ' ' || line[0] == '\t') && !head.headers.isEmpty()) {
            // An obsolete folded line continues the previous value.
            head.headers.last().second += ' ' + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return QStringLiteral("malformed header line");
        head.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return std::nullopt;
}

// The length the Content-Length values agree on (each may list several, comma-separated); -1 when
// one is not a number or they differ.
qint64 declaredLength(const QByteArrayList &values)
{
    qint64 length = -1;
    for (const QByteArray &value : values) {
        for (const QByteArray &part : value.split(',')) {
            const qint64 n = parseLength(part.trimmed(), 10);
            if (n < 0 || (length >= 0 && n != length))
                return -1;
            length = n;
        }
    }
    return length;
}

} // namespace

// ---- HttpRequestHead ------------------------------------------------------------------------

QByteArray HttpRequestHead::path() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

QByteArrayList HttpRequestHead::values(QByteArrayView name) const
{
    QByteArrayList out;
    for (const auto &[key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            out << value;
    }
    return out;
}

bool HttpRequestHead::asksUpgrade() const
{
    return has("Upgrade") || method == "CONNECT";
}

// ---- HttpRequestScanner ---------------------------------------------------------------------

void HttpRequestScanner::Progress::add(const Progress &other)
{
    completed += other.completed;
    bodyBytes = bodyBytes || other.bodyBytes;
    upgradeHead = upgradeHead || other.upgradeHead;
}

HttpRequestScanner::HttpRequestScanner(qsizetype maxHeadBytes, BodyLimit bodyLimit)
    : m_maxHeadBytes(maxHeadBytes), m_bodyLimit(std::move(bodyLimit))
{
}

bool HttpRequestScanner::midRequest() const
{
    switch (m_state) {
    case State::Head:
        return !m_line.isEmpty();
    case State::AfterUpgrade:
    case State::Refused:
        return false;
    default:
        return true;
    }
}

qint64 HttpRequestScanner::blindBytes() const
{
    return m_state == State::Body || m_state == State::ChunkData ? m_left : 0;
}

HttpRequestScanner::Progress HttpRequestScanner::skipBlind(qint64 n)
{
    Progress progress;
    n = std::min(n, blindBytes());
    if (n <= 0)
        return progress;
    progress.bodyBytes = true;
    m_left -= n;
    if (m_state == State::ChunkData) {
        m_bodySeen += n;
        if (m_left == 0) {
            m_state = State::ChunkDataEnd;
            m_line.clear();
        }
    } else if (m_left == 0) {
        finishRequest(progress);
    }
    return progress;
}

void HttpRequestScanner::refuse(int status, const QString &message)
{
    m_state = State::Refused;
    m_refusal = Refusal{status, message};
    m_line.clear();
    m_held.clear();
}

void HttpRequestScanner::finishRequest(Progress &progress)
{
    ++progress.completed;
    m_state = State::Head;
    m_line.clear();
    m_scanFrom = 0;
}

HttpRequestScanner::Progress HttpRequestScanner::feed(QByteArrayView bytes)
{
    Progress progress;
    qsizetype i = 0;
    while (i < bytes.size()) {
        const QByteArrayView rest = bytes.sliced(i);
        switch (m_state) {
        case State::Refused:
            return progress;
        case State::AfterUpgrade: {
            const qsizetype room = std::max<qsizetype>(0, m_maxHeadBytes - m_held.size());
            m_held.append(rest.first(std::min(room, rest.size())));
            m_heldOverflow = m_heldOverflow || rest.size() > room;
            return progress;
        }
        case State::Head:
            i += feedHead(rest, progress);
            break;
        case State::Body:
        case State::ChunkData: {
            const qint64 n = std::min<qint64>(rest.size(), blindBytes());
            progress.add(skipBlind(n));
            i += n;
            break;
        }
        case State::ChunkSize:
        case State::ChunkDataEnd:
        case State::Trailer:
            i += feedLine(rest, progress);
            break;
        }
    }
    return progress;
}

qsizetype HttpRequestScanner::feedHead(QByteArrayView bytes, Progress &progress)
{
    qsizetype skipped = 0;
    if (m_line.isEmpty()) {
        // Empty lines before a request line are allowed (and ignored).
        while (skipped < bytes.size() && (bytes[skipped] == '\r' || bytes[skipped] == '\n'))
            ++skipped;
        bytes = bytes.sliced(skipped);
        if (bytes.isEmpty())
            return skipped;
    }
    const qsizetype before = m_line.size();
    const qsizetype room = std::max<qsizetype>(0, m_maxHeadBytes - before);
    m_line.append(bytes.first(std::min(room, bytes.size())));
    const qsizetype end = headEnd(m_line, m_scanFrom);
    if (end < 0) {
        if (m_line.size() >= m_maxHeadBytes) {
            refuse(431, QStringLiteral("request head too large"));
            return skipped + bytes.size();
        }
        m_scanFrom = std::max<qsizetype>(0, m_line.size() - 2);
        return skipped + bytes.size();
    }
    m_line.truncate(end);
    endHead(progress);
    return skipped + (end - before);
}

void HttpRequestScanner::endHead(Progress &progress)
{
    const QByteArray text = m_line;
    m_line.clear();
    m_scanFrom = 0;
    m_head = HttpRequestHead();
    if (const std::optional<QString> malformed = parseHead(text, m_head)) {
        refuse(400, *malformed);
        return;
    }
    if (!frameBody())
        return;
    if (m_head.asksUpgrade()) {
        m_state = State::AfterUpgrade;
        m_held.clear();
        m_heldOverflow = false;
        progress.upgradeHead = true;
        return;
    }
    startBody(progress);
}

bool HttpRequestScanner::frameBody()
{
    const QByteArrayList encodings = m_head.values("Transfer-Encoding");
    const QByteArrayList lengths = m_head.values("Content-Length");
    if (!encodings.isEmpty() && !lengths.isEmpty()) {
        refuse(400, QStringLiteral("both Transfer-Encoding and Content-Length"));
        return false;
    }
    m_limit = m_bodyLimit ? std::max<qint64>(0, m_bodyLimit(m_head)) : 0;
    m_bodySeen = 0;
    m_length = 0;
    if (!encodings.isEmpty()) {
        const QByteArray last = encodings.join(',').split(',').last().trimmed().toLower();
        if (last != "chunked") {
            refuse(400, QStringLiteral("unsupported Transfer-Encoding"));
            return false;
        }
        m_framing = Framing::Chunked;
    } else if (!lengths.isEmpty()) {
        const qint64 length = declaredLength(lengths);
        if (length < 0) {
            refuse(400, QStringLiteral("invalid Content-Length"));
            return false;
        }
        if (length > m_limit) {
            refuse(413, QStringLiteral("request body too large (limit %1 bytes)").arg(m_limit));
            return false;
        }
        m_framing = length > 0 ? Framing::Length : Framing::None;
        m_length = length;
    } else {
        m_framing = Framing::None;
    }
    return true;
}

void HttpRequestScanner::startBody(Progress &progress)
{
    switch (m_framing) {
    case Framing::None:
        finishRequest(progress);
        break;
    case Framing::Length:
        m_state = State::Body;
        m_left = m_length;
        break;
    case Framing::Chunked:
        m_state = State::ChunkSize;
        m_line.clear();
        break;
    }
}

HttpRequestScanner::Progress HttpRequestScanner::resume()
{
    Progress progress;
    if (m_state != State::AfterUpgrade)
        return progress;
    if (m_heldOverflow) {
        refuse(400, QStringLiteral("request too large to follow"));
        return progress;
    }
    const QByteArray held = std::exchange(m_held, QByteArray());
    startBody(progress);
    progress.add(feed(held));
    return progress;
}

qsizetype HttpRequestScanner::feedLine(QByteArrayView bytes, Progress &progress)
{
    progress.bodyBytes = true;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (m_state == State::ChunkDataEnd) {
            // CRLF (or a bare LF) after the chunk's data.
            if (c == '\r' && m_line.isEmpty()) {
                m_line = "\r";
            } else if (c == '\n') {
                m_state = State::ChunkSize;
                m_line.clear();
            } else {
                refuse(400, QStringLiteral("malformed chunked body"));
                return bytes.size();
            }
            continue;
        }
        if (c != '\n') {
            m_line.append(c);
            const qsizetype max = m_state == State::Trailer ? m_maxHeadBytes : kMaxChunkLineBytes;
            if (m_line.size() > max) {
                refuse(m_state == State::Trailer ? 431 : 400, QStringLiteral("malformed chunked body"));
                return bytes.size();
            }
            continue;
        }
        QByteArray line = m_line;
        if (line.endsWith('\r'))
            line.chop(1);
        if (m_state == State::Trailer) {
            const qsizetype lastLine = line.lastIndexOf('\n');
            if (QByteArrayView(line).sliced(lastLine + 1).trimmed().isEmpty()) {
                finishRequest(progress);
                return i + 1;
            }
            m_line.append('\n'); // keeps counting the trailer's size
            continue;
        }
        // A chunk-size line: hex size, then optional extensions after ';'.
        const qsizetype semicolon = line.indexOf(';');
        const qint64 size = parseLength(QByteArrayView(line).first(semicolon < 0 ? line.size() : semicolon).trimmed(), 16);
        m_line.clear();
        if (size < 0) {
            refuse(400, QStringLiteral("malformed chunked body"));
            return bytes.size();
        }
        if (size == 0) {
            m_state = State::Trailer;
            continue;
        }
        if (size > m_limit - m_bodySeen) {
            refuse(413, QStringLiteral("request body too large (limit %1 bytes)").arg(m_limit));
            return bytes.size();
        }
        m_state = State::ChunkData;
        m_left = size;
        return i + 1;
    }
    return bytes.size();
}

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
        answer.body = json::dumpBytes(Json{{"ok", false}, {"error", json::ss(message)}});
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
