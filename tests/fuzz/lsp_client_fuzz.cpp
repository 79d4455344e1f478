// What a language server writes to the client: Content-Length framed JSON-RPC messages (answers,
// requests of its own, notifications such as published diagnostics).
//
// Input: the server's output, fed in two halves. Five requests are in flight (ids 1 to 5:
// initialize, hover, definition, references, completion), so answers can reach them. Notifications
// go to a manager that stores diagnostics, as the app's does.
//
// Invariants: every request ends once; the client answers each request of the server with a
// well-framed JSON-RPC message carrying the same id; a stored diagnostic writes out a range that
// reads back the same.
#include "fuzz_support.h"

#include "core/process_runner.h"
#include "lsp/lsp_bridge.h"
#include "lsp/lsp_manager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace {

struct Ending
{
    int count = 0;
};

template<typename T>
QCoro::Task<void> track(QCoro::Task<T> task, std::shared_ptr<Ending> ending)
{
    try {
        (void)co_await task;
    } catch (const VeltrioError &) {
    }
    ++ending->count;
}

// Checks one frame the client wrote and returns its message.
Json checkWritten(const QByteArray &frame)
{
    FUZZ_CHECK(frame.startsWith("Content-Length: "), QStringLiteral("a frame without its header"));
    const qsizetype end = frame.indexOf("\r\n\r\n");
    FUZZ_CHECK(end > 0, QStringLiteral("a header without its end"));
    bool ok = false;
    const qint64 length = frame.mid(16, end - 16).toLongLong(&ok);
    const QByteArray body = frame.mid(end + 4);
    FUZZ_CHECK(ok && length == body.size(), QStringLiteral("declared %1, wrote %2").arg(length).arg(body.size()));
    const auto message = json::tryParse(body);
    FUZZ_CHECK(message && message->is_object() && json::at(*message, "jsonrpc") == "2.0",
               QStringLiteral("not a JSON-RPC message: ") + QString::fromUtf8(body.left(200)));
    return *message;
}

// The ids of the requests (not notifications, not answers) in the server's output, decoded the
// way the client decodes messages (Qt's reader; it differs from ours on invalid UTF-8, escaped
// lone surrogates and nesting).
QList<QJsonValue> serverRequestIds(const QByteArray &stream)
{
    QList<QJsonValue> ids;
    LspFrameReader reader;
    reader.feed(stream, [&](QByteArrayView body) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(body.toByteArray(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return;
        const QJsonObject message = doc.object();
        const QJsonValue id = message.value(QStringLiteral("id"));
        if (message.value(QStringLiteral("method")).isString() && !id.isNull() && !id.isUndefined())
            ids << id;
    });
    return ids;
}

QJsonValue idOf(const QByteArray &frame)
{
    const QByteArray body = frame.mid(frame.indexOf("\r\n\r\n") + 4);
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("id"));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray stream(reinterpret_cast<const char *>(data), qsizetype(size));
    ManualClock clock;
    ProcessRunner runner(clock);
    LspManager manager(runner, clock);
    auto client = std::make_shared<LspProtocolClient>(QStringLiteral("fuzz"), clock);
    QList<QByteArray> written;
    client->attachTransport([&](const QByteArray &bytes) { written << bytes; });
    manager.registerClient(QStringLiteral("fuzz"), client);

    const QString uri = QStringLiteral("file:///work/project/src/main.ts");
    std::vector<std::shared_ptr<Ending>> endings;
    std::vector<QCoro::Task<void>> running;
    auto start = [&](auto task) {
        endings.push_back(std::make_shared<Ending>());
        running.push_back(track(std::move(task), endings.back()));
    };
    start(client->initialize(QStringLiteral("file:///work/project")));
    start(client->hover(4, 10, uri));
    start(client->definition(4, 10, uri));
    start(client->references(4, 10, uri));
    start(client->completion(4, 10, uri));
    const qsizetype ownFrames = written.size();

    const qsizetype half = stream.size() / 2;
    client->receive(QByteArrayView(stream).first(half));
    fuzz::drainEvents();
    client->receive(QByteArrayView(stream).sliced(half));
    fuzz::drainEvents();

    // The client's answers to the server's requests, in order, with their ids.
    const QList<QJsonValue> asked = serverRequestIds(stream);
    QList<QJsonValue> answered;
    for (qsizetype i = ownFrames; i < written.size(); ++i) {
        const Json message = checkWritten(written[i]);
        if (json::field(message, "result") || json::field(message, "error"))
            answered << idOf(written[i]);
    }
    if (!client->frameReader().isBroken())
        FUZZ_CHECK(answered == asked, QStringLiteral("%1 server requests, %2 answers").arg(asked.size()).arg(answered.size()));
    for (qsizetype i = 0; i < ownFrames; ++i)
        (void)checkWritten(written[i]);

    for (const auto &[fileUri, diagnostics] : manager.diagnosticsForServer(QStringLiteral("fuzz")).asKeyValueRange()) {
        for (const LspDiagnostic &d : diagnostics) {
            const Json out = LspBridge::diagnosticJson(d);
            const LspRange back = LspRange::fromJson(out["range"]);
            FUZZ_CHECK(back.start.line == d.range.start.line && back.start.character == d.range.start.character
                           && back.end.line == d.range.end.line && back.end.character == d.range.end.character,
                       QStringLiteral("a diagnostic range changed when written"));
        }
    }

    client->abort();
    fuzz::drainEvents();
    FUZZ_CHECK(client->pendingCount() == 0, QStringLiteral("requests left pending"));
    for (const auto &ending : endings)
        FUZZ_CHECK(ending->count == 1, QStringLiteral("a request ended %1 times").arg(ending->count));
    fuzz::runVoidTask(manager.stopAll(), &clock, Millis(60000));
    return 0;
}
