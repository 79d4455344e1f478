#pragma once
// The listening socket of every loopback HTTP server (QAbstractHttpServer): it keeps a flood of
// connections or bodies from costing memory or descriptors.
//
// Qt's HTTP server reads a request's whole body before it looks at the request, so the guard
// follows the bytes of each connection as they arrive (without keeping bodies) and acts before the
// server has read them:
//   - a declared body over the route's limit is refused with 413 before any of it is read; a
//     chunked body once it grows past the limit;
//   - a request's head must arrive within the idle limit, and its body may not pause for longer; a
//     kept-alive connection waiting for its next request is closed after the idle limit too;
//   - at most `maxConnections` connections at once: a new one evicts the oldest connection that has
//     no complete request in hand, or is refused with 503 when every one is being answered.
// A refused connection gets its answer and is then drained for a short while, so the client reads
// the answer rather than a reset. A connection upgraded to WebSocket leaves the guard's watch; it
// only keeps that lingering close, so a close frame (1009 for a message too big, say) reaches a
// client that is still sending.
//
// Use: create the guard, listen() on it, then hand it to the server with `server.bind(guard)`.
#include "core/clock.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <map>
#include <memory>
#include <optional>

// The head of one request as read off the wire.
struct HttpRequestHead
{
    QByteArray method;
    QByteArray target; // as sent: path and query
    QList<std::pair<QByteArray, QByteArray>> headers; // names as sent, values trimmed

    // The target without its query.
    QByteArray path() const;
    // The values of every header called `name` (case-insensitive), in order.
    QByteArrayList values(QByteArrayView name) const;
    bool has(QByteArrayView name) const { return !values(name).isEmpty(); }
    // The request asks for another protocol on this connection (an Upgrade header, or CONNECT).
    bool asksUpgrade() const;
};

// Follows the framing of a stream of HTTP/1.1 requests (heads, declared and chunked bodies)
// without keeping the bodies. Everything after a refusal is ignored.
class HttpRequestScanner
{
public:
    // The largest body a request may carry.
    using BodyLimit = std::function<qint64(const HttpRequestHead &)>;
    struct Refusal
    {
        int status = 0;
        QString message;
    };
    struct Progress
    {
        int completed = 0;        // requests that ended within the bytes
        bool bodyBytes = false;   // some of the bytes belonged to a body
        bool upgradeHead = false; // the head of a request asking for an upgrade ended
        void add(const Progress &other);
    };

    HttpRequestScanner(qsizetype maxHeadBytes, BodyLimit bodyLimit);

    Progress feed(QByteArrayView bytes);

    // Body bytes that come next and can be counted without being looked at (the rest of a declared
    // body or of a chunk).
    qint64 blindBytes() const;
    // Counts `n` of them (at most blindBytes()).
    Progress skipBlind(qint64 n);

    // After the head of a request asking for an upgrade, bytes are only kept (a head's worth at
    // most) until the owner knows whether the connection changed protocol (then the scanner is
    // dropped) or stayed HTTP: then resume() goes on with the request's body and the kept bytes.
    bool holdingAfterUpgrade() const { return m_state == State::AfterUpgrade; }
    Progress resume();

    const std::optional<Refusal> &refusal() const { return m_refusal; }
    // Part of a request has arrived, not all of it.
    bool midRequest() const;
    const HttpRequestHead &lastHead() const { return m_head; }

private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, AfterUpgrade, Refused };
    enum class Framing { None, Length, Chunked };

    qsizetype feedHead(QByteArrayView bytes, Progress &progress);
    qsizetype feedLine(QByteArrayView bytes, Progress &progress);
    void endHead(Progress &progress);
    // How the body of the head just read is framed: chunked, a declared length, or none. False
    // when the request was refused instead.
    bool frameBody();
    void startBody(Progress &progress);
    void finishRequest(Progress &progress);
    void refuse(int status, const QString &message);

    qsizetype m_maxHeadBytes;
    BodyLimit m_bodyLimit;
    State m_state = State::Head;
    QByteArray m_line;       // the head, a chunk-size line or the trailer collected so far
    qsizetype m_scanFrom = 0; // where to look for the end of the head next
    Framing m_framing = Framing::None;
    qint64 m_length = 0;     // declared body length
    qint64 m_left = 0;       // bytes left in the body or the chunk
    qint64 m_limit = 0;      // body limit of the current request
    qint64 m_bodySeen = 0;   // chunk data so far
    QByteArray m_held;
    bool m_heldOverflow = false;
    HttpRequestHead m_head;
    std::optional<Refusal> m_refusal;
};

struct HttpGuardLimits
{
    static constexpr Millis kDefaultIdleTimeout{5'000};
    static constexpr Millis kDefaultLingerTime{2'000};
    static constexpr int kDefaultMaxConnections = 64;
    static constexpr qsizetype kDefaultMaxHeadBytes = 64 * 1024;

    Millis idleTimeout = kDefaultIdleTimeout;
    // How long a refused or closed connection is drained before it is cut.
    Millis lingerTime = kDefaultLingerTime;
    int maxConnections = kDefaultMaxConnections;
    qsizetype maxHeadBytes = kDefaultMaxHeadBytes;
};

// A connection's socket that can close gracefully: what was written last is sent, the write side
// is shut, and whatever the peer still sends is read and dropped until it closes too (or the
// linger time runs out). Without this, closing while the peer still sends makes the system answer
// with a reset, which can destroy the last answer before the peer reads it.
class HttpGuardSocket : public QTcpSocket
{
    Q_OBJECT
public:
    explicit HttpGuardSocket(Clock &clock, QObject *parent = nullptr);
    ~HttpGuardSocket() override;

    // From now on close() lingers for `time`.
    void setLingerOnClose(Millis time) { m_lingerOnClose = time; }
    // Starts the lingering close now.
    void lingeringClose(Millis time);
    bool isLingering() const { return m_lingering; }
    // Closes at once (abort), lingering or not.
    void cut();

    // Lingers when asked to (setLingerOnClose); an abort() never lingers.
    void close() override;

private:
    void shutdownWrite();

    Clock &m_clock;
    std::optional<Millis> m_lingerOnClose;
    bool m_lingering = false;
    bool m_cutting = false;
    TimerHandle m_lingerTimer;
};

class HttpConnectionGuard : public QTcpServer
{
    Q_OBJECT
public:
    using BodyLimit = HttpRequestScanner::BodyLimit;
    // The answer the guard writes when it refuses a request itself (413, 400, 431 or 503).
    struct Answer
    {
        QByteArray contentType;
        QByteArray body;
    };
    using AnswerFormat = std::function<Answer(int status, const QString &message)>;

    HttpConnectionGuard(Clock &clock, BodyLimit bodyLimit, HttpGuardLimits limits, QObject *parent = nullptr);
    ~HttpConnectionGuard() override;

    // How refusals are worded; by default {"ok":false,"error":message} as JSON.
    void setAnswerFormat(AnswerFormat format) { m_format = std::move(format); }
    const HttpGuardLimits &limits() const { return m_limits; }
    // Connections watched now (connections upgraded to WebSocket are not).
    int connectionCount() const { return int(m_watches.size()); }

    static QByteArray reasonPhrase(int status);

protected:
    void incomingConnection(qintptr handle) override;

private:
    struct Watch;

    Watch *find(quint64 id);
    void onReadyRead(quint64 id);
    void onBytesWritten(quint64 id);
    void afterServerTurn(quint64 id);
    void handle(quint64 id, const HttpRequestScanner::Progress &progress);
    void refuse(quint64 id, int status, const QString &message);
    void armIdle(Watch &w);
    void onIdle(quint64 id);
    // Forgets the connection and stops watching its socket (which lives on).
    std::unique_ptr<Watch> release(quint64 id);
    void closeNow(quint64 id);
    bool evictOne();
    void onAcceptError(QAbstractSocket::SocketError error);
    QByteArray answerBytes(int status, const QString &message) const;

    Clock &m_clock;
    BodyLimit m_bodyLimit;
    HttpGuardLimits m_limits;
    AnswerFormat m_format;
    std::map<quint64, std::unique_ptr<Watch>> m_watches; // ordered by age
    quint64 m_nextId = 1;
    TimerHandle m_resumeTimer;
};
