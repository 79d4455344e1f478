#pragma once
// One language server spoken to over its standard streams: JSON-RPC 2.0 with the LSP base
// protocol's "Content-Length" framing.
#include "core/async.h"
#include "core/clock.h"
#include "lsp/lsp_models.h"

#include <QProcess>
#include <map>

// Cuts a byte stream into frame bodies. The scan for the end of a header resumes where the last
// one stopped and consumed bytes are dropped in bulk, so the cost stays linear in the input
// however it is chunked.
class LspFrameReader
{
public:
    // The largest body length a header may declare. A larger one breaks the stream: where its body
    // ends can no longer be trusted, so nothing after it is read.
    static constexpr qint64 kMaxFrameBytes = 64LL * 1024 * 1024;

    // Appends `bytes` and hands each complete body to `onFrame`, in order. A header block without
    // a Content-Length is dropped together with its separator. Once the stream is broken, input is
    // ignored.
    void feed(QByteArrayView bytes, const std::function<void(QByteArrayView)> &onFrame);
    // Bytes held while waiting for the rest of a frame.
    qsizetype buffered() const { return m_buffer.size() - m_start; }
    // Header blocks dropped so far.
    int droppedHeaders() const { return m_dropped; }
    // A header declared more than kMaxFrameBytes.
    bool isBroken() const { return m_broken; }

    // The body length a header block declares: the first "Content-Length:" followed by optional
    // white space and digits. None without one; -1 when the value exceeds kMaxFrameBytes.
    static std::optional<qint64> contentLength(QByteArrayView header);

private:
    void compact();

    QByteArray m_buffer;
    qsizetype m_start = 0;   // first unconsumed byte
    qsizetype m_scan = 0;    // where the next search for "\r\n\r\n" starts
    qint64 m_bodyLength = -1; // known body length once its header is read
    int m_dropped = 0;
    bool m_broken = false;
};

class LspProtocolClient
{
public:
    static constexpr Millis kRequestTimeout{300000};
    static constexpr Millis kExitGrace{2000};

    explicit LspProtocolClient(QString serverId, Clock &clock = Clock::system());
    ~LspProtocolClient();
    LspProtocolClient(const LspProtocolClient &) = delete;
    LspProtocolClient &operator=(const LspProtocolClient &) = delete;

    // Starts `command` with `args` (no shell, found on PATH) in `workingDirectory`. Throws the
    // platform's start error.
    void start(QStringList args, QString command, QString workingDirectory);
    // Connects the client to an in-process peer instead of a process: `writer` takes every
    // outgoing frame and the peer's bytes come in through receive().
    void attachTransport(std::function<void(const QByteArray &)> writer);
    // The receive path: bytes from the server's standard output.
    void receive(QByteArrayView bytes);
    // The server's standard output ended (the server exited): the client forgets its process and
    // fails every pending request with "is not running", as it does later requests.
    void inputClosed();

    QCoro::Task<LspServerCapabilities> initialize(QString rootUri);
    void didOpen(QString languageId, QString text, QString uri);
    void didChange(QString text, QString uri, int version);
    QCoro::Task<std::optional<LspHover>> hover(int character, int line, QString uri);
    QCoro::Task<std::vector<LspLocation>> definition(int character, int line, QString uri);
    QCoro::Task<std::vector<LspLocation>> references(int character, int line, QString uri);
    QCoro::Task<std::vector<LspCompletionItem>> completion(int character, int line, QString uri);
    // Asks the server to shut down and exit, ends the process and fails what is still pending.
    // A server that is already gone, or has not answered `initialize` yet, is asked nothing and
    // only ended. Runs once; later calls return at once.
    QCoro::Task<void> stop();
    // Ends the process at once, without the shutdown handshake, and fails what is pending with
    // "shut down".
    void abort();

    QString serverId() const { return m_serverId; }
    std::optional<QString> serverVersion() const { return m_serverVersion; }
    bool isRunning() const { return m_connected && !m_stopping; }
    size_t pendingCount() const { return m_pending.size(); }
    // The server process's id; 0 without a process.
    qint64 processId() const;
    const LspFrameReader &frameReader() const { return m_reader; }

    using NotificationListener = std::function<void(const LspNotification &)>;
    int addNotificationListener(NotificationListener listener);
    void removeNotificationListener(int id);

    // Parsers of the query answers.
    static std::optional<LspHover> hoverFromResult(const Json &result);
    static std::vector<LspLocation> locationsFromResult(const Json &result);
    static std::vector<LspCompletionItem> completionFromResult(const Json &result);
    static Json initializeParams(qint64 processId, const QString &rootUri);

private:
    QCoro::Task<Json> request(QString method, std::optional<Json> params, bool objectAnswer);
    void sendNotification(const QString &method, std::optional<Json> params);
    void send(const Json *id, const QString &method, const std::optional<Json> &params);
    void writeFrame(const Json &message);
    void handleBody(QByteArrayView body);
    void handleMessage(const Json &message);
    void answerServerRequest(const Json &id, const QString &method, const Json &params);
    void failAllPending(const QString &text);
    void releaseProcess(bool kill);
    void streamBroken();
    // Whether the process has exited; notices an exit the event loop has not delivered yet.
    bool processGone();
    Json positionParams(int character, int line, const QString &uri) const;
    QString notRunningText() const;
    QString shutDownText() const;

    struct Pending
    {
        bool objectAnswer = true;
        Completer<Json> completer;
    };

    QString m_serverId;
    Clock &m_clock;
    std::unique_ptr<QProcess> m_process;
    std::function<void(const QByteArray &)> m_writer;
    bool m_connected = false;
    bool m_stopping = false;
    bool m_stopCalled = false;
    // `initialize` is sent and not answered yet: nothing else may be sent meanwhile.
    bool m_initializing = false;
    qint64 m_nextId = 1;
    std::map<qint64, Pending> m_pending;
    LspFrameReader m_reader;
    std::optional<QString> m_serverVersion;
    std::map<int, NotificationListener> m_listeners;
    int m_nextListener = 1;
    LifetimeGuard m_guard;
};
