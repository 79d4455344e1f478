/*
 * Speaks JSON-RPC with one language server, over the pipes of a process it starts or through a
 * writer supplied by the caller. Outgoing messages end in writeFrame(); incoming bytes go from
 * receive() through the frame reader to handleMessage(), which completes an entry of m_pending,
 * answers the server or calls the listeners. start() or attachTransport() has to come first, then
 * initialize(), then the queries. Losing or stopping the server fails the requests still pending,
 * and coroutines hold a lifetime token because the client can be destroyed while they wait.
 */
#include "lsp/lsp_protocol_client.h"

#include "core/log.h"
#include "core/process_runner.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <cmath>

namespace {

// Error code of "method not found" in JSON-RPC.
constexpr int kMethodNotFound = -32601;

// Recurses over nesting; the depth is bounded by Qt's reader, which refuses documents nested deeper
// than 1024 levels.
Json toJson(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole numbers become integers, so 7.0 gives 7 while 1.5 stays a double. The bound lies
        // just under the qint64 limit of about 9.22e18 and keeps the cast in range. toInteger()
        // returns integers exactly even where a double would round them; the cast value is only
        // its fallback.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18)
            return value.toInteger(static_cast<qint64>(d));
        return d;
    }
    case QJsonValue::String:
        return value.toString().toStdString();
    case QJsonValue::Array: {
        Json out = Json::array();
        const QJsonArray array = value.toArray();
        for (const auto &item : array)
            out.push_back(toJson(item));
        return out;
    }
    case QJsonValue::Object: {
        Json out = Json::object();
        // Kept in a local because begin() and end() must come from the same object, and each
        // toObject() call returns a new one.
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            out[it.key().toStdString()] = toJson(it.value());
        return out;
    }
    default:
        return nullptr;
    }
}

// Decodes a message body. Qt's decoder is an order of magnitude faster than the general JSON
// reader on the long strings language servers send (hover texts, file contents).
std::optional<Json> decodeMessage(QByteArrayView body)
{
    QJsonParseError error;
    // fromRawData() does not copy, so the bytes must stay valid during this call. The returned
    // Json owns its data and no longer refers to them.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(body.data(), body.size()), &error);
    // A top-level array, such as a JSON-RPC batch, is rejected like malformed text.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return toJson(doc.object());
}

} // namespace

LspProtocolClient::LspProtocolClient(QString serverId, Clock &clock) : m_serverId(std::move(serverId)), m_clock(clock) {}

LspProtocolClient::~LspProtocolClient()
{
    abort();
}

QString LspProtocolClient::notRunningText() const
{
    return QStringLiteral("LSP server ") + m_serverId + QStringLiteral(" is not running");
}

QString LspProtocolClient::shutDownText() const
{
    return QStringLiteral("LSP server ") + m_serverId + QStringLiteral(" shut down");
}

qint64 LspProtocolClient::processId() const
{
    return m_process ? m_process->processId() : 0;
}

// The process is released before the pending requests fail, so a caller that reacts by sending
// another request finds the client disconnected.
void LspProtocolClient::abort()
{
    releaseProcess(true);
    m_initializing = false;
    failAllPending(shutDownText());
}

void LspProtocolClient::releaseProcess(bool kill)
{
    m_connected = false;
    m_writer = nullptr;
    if (!m_process)
        return;
    // Disconnected before the kill, otherwise the finished handler would call inputClosed() from
    // within this call.
    m_process->disconnect();
    if (kill)
        ProcessRunner::killAndReap(*m_process);
    // Deleted later because this can run inside a signal handler of the same process, as it does
    // when inputClosed() is called on exit.
    m_process.release()->deleteLater();
}

void LspProtocolClient::start(QStringList args, QString command, QString workingDirectory)
{
    // A previous process is ended first. If the spawn below fails, the client therefore stays
    // disconnected.
    releaseProcess(true);
    ProcessRequest request;
    request.program = command;
    request.arguments = args;
    request.workingDirectory = workingDirectory;
    QString error;
    QProcess *process = ProcessRunner::spawn(request, &error);
    if (!process)
        throw VeltrioError(QStringLiteral("Failed to start %1: %2").arg(command, error));
    m_process.reset(process);
    // The old reader may hold half a frame or be broken, so a new stream gets a new one.
    m_reader = LspFrameReader();
    m_stopping = false;
    m_stopCalled = false;
    m_initializing = false;
    // The handlers capture `this`, which holds because the process is disconnected before the
    // client gives it up, both in releaseProcess() and in stop().
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [this, process] { receive(process->readAllStandardOutput()); });
    // Read and discarded, so the error output does not pile up in the process object's buffer.
    QObject::connect(process, &QProcess::readyReadStandardError, process,
                     [process] { process->readAllStandardError(); });
    QObject::connect(process, &QProcess::finished, process, [this, process] {
        // Output still buffered at exit is read first, so an answer written just before the exit
        // reaches its request.
        receive(process->readAllStandardOutput());
        inputClosed();
    });
    m_writer = [process](const QByteArray &bytes) { process->write(bytes); };
    m_connected = true;
}

// No process signals are connected here, so the peer's bytes have to be passed to receive(). While
// attached this way, processId() is 0.
void LspProtocolClient::attachTransport(std::function<void(const QByteArray &)> writer)
{
    releaseProcess(true);
    m_reader = LspFrameReader();
    m_writer = std::move(writer);
    m_connected = true;
    m_stopping = false;
    m_stopCalled = false;
    m_initializing = false;
}

// Expects a peer that has already ended, hence the release without a kill. Pending requests fail
// with "is not running" rather than "shut down", since the end was not asked for here.
void LspProtocolClient::inputClosed()
{
    // Nobody is left to answer what is pending.
    releaseProcess(false);
    m_initializing = false;
    failAllPending(notRunningText());
}

void LspProtocolClient::receive(QByteArrayView bytes)
{
    // A broken stream stays broken until start() or attachTransport() installs a new reader.
    if (m_reader.isBroken())
        return;
    m_reader.feed(bytes, [this](QByteArrayView body) { handleBody(body); });
    // Tested after feed() has returned, so the teardown does not run inside the reader's callback.
    if (m_reader.isBroken())
        streamBroken();
}

void LspProtocolClient::streamBroken()
{
    vlog::line(vlog::kLspError, QStringLiteral("LSP server ") + m_serverId
                                    + QStringLiteral(" sent a frame header declaring more than ")
                                    + QString::number(LspFrameReader::kMaxFrameBytes)
                                    + QStringLiteral(" bytes; its stream is broken, stopping it"));
    // Killed at once instead of going through stop(): with the framing lost, no answer to
    // `shutdown` could be read.
    releaseProcess(true);
    m_initializing = false;
    failAllPending(notRunningText());
}

bool LspProtocolClient::processGone()
{
    if (!m_connected)
        return true;
    if (!m_process)
        return false; // an in-process peer
    if (m_process->state() != QProcess::NotRunning) {
        // Picks up an exit the event loop has not delivered yet; its handler runs inside this call.
        m_process->waitForFinished(0);
    }
    // The finished handler may have run during the wait and released the process, so the
    // connection and the pointer are tested again before the pointer is used.
    return !m_connected || !m_process || m_process->state() == QProcess::NotRunning;
}

void LspProtocolClient::handleBody(QByteArrayView body)
{
    // An undecodable body is dropped. If it was an answer, its request stays pending until it
    // times out or the client ends.
    if (auto message = decodeMessage(body))
        handleMessage(*message);
}

void LspProtocolClient::handleMessage(const Json &message)
{
    const Json &method = json::at(message, "method");
    const Json &id = json::at(message, "id");
    if (method.is_string()) {
        // A request or a notification, never a response (an id of 0 is a valid id).
        const QString name = method.get<QString>();
        const Json *params = json::field(message, "params");
        if (!id.is_null()) {
            answerServerRequest(id, name, params ? *params : Json());
            return;
        }
        LspNotification n{name, params && !params->is_null() ? *params : Json::object()};
        // Iterates over a copy, because a listener may add or remove listeners while it runs. One
        // removed during the round still gets this notification.
        auto listeners = m_listeners;
        for (auto &[key, listener] : listeners)
            listener(n);
        return;
    }
    const Json *result = json::field(message, "result");
    // The result is looked up as a pointer because null is a valid result: {"id":3,"result":null}
    // is an answer, while a message with neither result nor error is ignored.
    const Json &error = json::at(message, "error");
    if (id.is_null() || (!result && error.is_null()))
        return;
    const auto requestId = json::readInt(id);
    if (!requestId)
        return;
    auto it = m_pending.find(*requestId);
    // No entry is left when the request has timed out, so its late answer ends here.
    if (it == m_pending.end())
        return;
    // Taken out of the map before it is completed, because the resumed caller may send a new
    // request and change m_pending.
    Pending pending = std::move(it->second);
    m_pending.erase(it);
    if (!error.is_null()) {
        const Json &code = json::at(error, "code");
        const auto codeValue = code.is_number() ? json::readInt(code) : std::nullopt;
        const auto text = json::textOf(json::at(error, "message"));
        pending.completer.failWith(LspRpcError(codeValue.value_or(-1), text.value_or(QStringLiteral("unknown error"))));
        return;
    }
    // With objectAnswer set, a null or any other non-object becomes {}. A hover request answered
    // with null thus reaches hoverFromResult() as {}, which means no hover.
    if (pending.objectAnswer)
        pending.completer.complete(result->is_object() ? *result : Json::object());
    else
        pending.completer.complete(*result);
}

// Requests with an unknown method are answered too, with an error, because a server may be waiting
// for the reply before it goes on.
void LspProtocolClient::answerServerRequest(const Json &id, const QString &method, const Json &params)
{
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    if (method == u"workspace/configuration") {
        // The answer needs one entry per requested item: three items give [null, null, null],
        // meaning that no setting is supplied.
        Json nulls = Json::array();
        const Json &items = json::at(params, "items");
        if (items.is_array())
            for (size_t i = 0; i < items.size(); ++i)
                nulls.push_back(nullptr);
        answer["result"] = nulls;
    } else if (method == u"client/registerCapability" || method == u"window/workDoneProgress/create") {
        answer["result"] = nullptr;
    } else {
        answer["error"] = Json{{"code", kMethodNotFound}, {"message", QStringLiteral("Method not found: ") + method}};
    }
    try {
        writeFrame(answer);
    } catch (const std::exception &) {
        // The server is gone; nobody is left to answer.
    }
}

void LspProtocolClient::writeFrame(const Json &message)
{
    if (!m_connected || !m_writer)
        throw VeltrioError(QStringLiteral("stdio is not connected"));
    // The header counts the bytes of the encoded body, not characters, so the body is built first.
    // An empty object goes out as "Content-Length: 2", a blank line and then {}.
    const QByteArray body = json::dumpBytes(message);
    QByteArray frame = "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    frame += body;
    m_writer(frame);
}

// A null id makes the message a notification. Without params the key is left out altogether, as
// `shutdown` and `exit` need.
void LspProtocolClient::send(const Json *id, const QString &method, const std::optional<Json> &params)
{
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    if (id)
        message["id"] = *id;
    if (params)
        message["params"] = *params;
    writeFrame(message);
}

void LspProtocolClient::sendNotification(const QString &method, std::optional<Json> params)
{
    send(nullptr, method, params);
}

QCoro::Task<Json> LspProtocolClient::request(QString method, std::optional<Json> params, bool objectAnswer)
{
    // Once m_stopping is set, new requests are refused, but notifications still pass so that
    // stop() can send `exit`.
    if (m_stopping || !m_connected)
        throw VeltrioError(notRunningText());
    const qint64 id = m_nextId++;
    Pending pending{objectAnswer, Completer<Json>()};
    // This copy stays with the coroutine, because the map entry is erased when the answer arrives.
    Completer<Json> completer = pending.completer;
    // Registered before sending, since an in-process peer may answer while the writer is still
    // being called.
    m_pending.emplace(id, std::move(pending));
    try {
        const Json idJson = id;
        send(&idJson, method, params);
    } catch (...) {
        // A request that could not be written leaves nothing pending.
        m_pending.erase(id);
        throw;
    }
    const auto token = m_guard.token();
    try {
        co_return co_await completer.wait(m_clock, kRequestTimeout,
                                          QStringLiteral("LSP server ") + m_serverId + QStringLiteral(" did not answer ") + method
                                              + QStringLiteral(" within ") + QString::number(kRequestTimeout.count() / 1000)
                                              + QStringLiteral(" seconds"));
    } catch (const TimeoutError &) {
        // Removed so that a late answer finds no entry. If the client is gone, its map is gone as
        // well.
        if (LifetimeGuard::alive(token))
            m_pending.erase(id);
        throw;
    }
}

Json LspProtocolClient::initializeParams(qint64 processId, const QString &rootUri)
{
    Json capabilities = Json::object();
    capabilities["textDocument"] = Json{
        {"synchronization", Json{{"didSave", true}, {"dynamicRegistration", false}}},
        {"hover", Json{{"contentFormat", Json::array({"plaintext", "markdown"})}}},
        {"completion", Json{{"completionItem", Json{{"snippetSupport", false}}}}},
        // Without it some servers (typescript-language-server) publish no diagnostics at all.
        {"publishDiagnostics", Json{{"relatedInformation", false}}},
    };
    Json params = Json::object();
    // Lets the server exit by itself when this process is no longer there.
    params["processId"] = processId;
    params["clientInfo"] = Json{{"name", "Veltrio"}, {"version", "1.0"}};
    params["capabilities"] = capabilities;
    params["rootUri"] = rootUri;
    params["workspaceFolders"] = Json::array({Json{{"uri", rootUri}, {"name", rootUri.mid(rootUri.lastIndexOf(u'/') + 1)}}});
    return params;
}

QCoro::Task<LspServerCapabilities> LspProtocolClient::initialize(QString rootUri)
{
    const auto token = m_guard.token();
    // Built now, because m_serverId cannot be read once the client has been destroyed.
    const QString shutDown = shutDownText();
    // While this is set, stop() skips `shutdown` and `exit` and goes straight to ending the
    // process.
    m_initializing = true;
    Json answer;
    std::exception_ptr failure;
    try {
        answer = co_await request(QStringLiteral("initialize"), initializeParams(QCoreApplication::applicationPid(), rootUri), true);
    } catch (...) {
        // Held back so that success and failure both pass the lifetime check and clear
        // m_initializing.
        failure = std::current_exception();
    }
    if (!LifetimeGuard::alive(token))
        throw VeltrioError(shutDown);
    m_initializing = false;
    if (failure)
        std::rethrow_exception(failure);
    const Json &info = json::at(answer, "serverInfo");
    m_serverVersion = json::textOf(json::at(info, "version"));
    // The protocol expects this after the answer to `initialize` and before any other message from
    // the client.
    sendNotification(QStringLiteral("initialized"), Json::object());
    const Json &caps = json::at(answer, "capabilities");
    auto isTrue = [&](std::string_view key) {
        const Json &v = json::at(caps, key);
        return v.is_boolean() && v.get<bool>();
    };
    LspServerCapabilities out;
    out.hover = isTrue("hoverProvider");
    out.definition = isTrue("definitionProvider");
    out.references = isTrue("referencesProvider");
    // This capability is an options object rather than a flag, so its presence is enough.
    out.completion = !json::at(caps, "completionProvider").is_null();
    co_return out;
}

// Documents open with version 1, so the versions given to didChange() have to rise from there.
void LspProtocolClient::didOpen(QString languageId, QString text, QString uri)
{
    sendNotification(QStringLiteral("textDocument/didOpen"),
                     Json{{"textDocument", Json{{"uri", uri}, {"languageId", languageId},
                                                {"version", 1}, {"text", text}}}});
}

// A change entry without a range replaces the whole document, so `text` must be the full new
// content.
void LspProtocolClient::didChange(QString text, QString uri, int version)
{
    sendNotification(QStringLiteral("textDocument/didChange"),
                     Json{{"textDocument", Json{{"uri", uri}, {"version", version}}},
                          {"contentChanges", Json::array({Json{{"text", text}}})}});
}

Json LspProtocolClient::positionParams(int character, int line, const QString &uri) const
{
    return Json{{"textDocument", Json{{"uri", uri}}},
                {"position", Json{{"line", line}, {"character", character}}}};
}

namespace {
// Accepts a plain string or an object with a `value`. An object without one is shown as its JSON
// text, and anything else gives no text.
std::optional<QString> hoverPart(const Json &part)
{
    if (part.is_string())
        return part.get<QString>();
    if (part.is_object()) {
        const Json &value = json::at(part, "value");
        return value.is_null() ? json::dump(part) : json::textOr(value);
    }
    return std::nullopt;
}
} // namespace

std::optional<LspHover> LspProtocolClient::hoverFromResult(const Json &result)
{
    if (!result.is_object() || result.empty())
        return std::nullopt;
    LspHover hover;
    const Json &contents = json::at(result, "contents");
    if (contents.is_array()) {
        QStringList parts;
        for (const auto &item : contents)
            if (auto text = hoverPart(item))
                parts << *text;
        // The parts "a" and "b" become "a", a line with "---" and "b". An empty array gives an
        // empty string, not an absent one.
        hover.contents = parts.join(QStringLiteral("\n---\n"));
    } else {
        hover.contents = hoverPart(contents);
    }
    if (const Json *range = json::field(result, "range"); range && !range->is_null())
        hover.range = LspRange::fromJson(*range);
    return hover;
}

// Accepts an array or a single location. A null answer gives an empty list, and array items that
// are not objects are skipped.
std::vector<LspLocation> LspProtocolClient::locationsFromResult(const Json &result)
{
    std::vector<LspLocation> out;
    if (result.is_array()) {
        for (const auto &item : result)
            if (item.is_object())
                out.push_back(LspLocation::fromJson(item));
    } else if (result.is_object() && json::at(result, "uri").is_string()) {
        out.push_back(LspLocation::fromJson(result));
    }
    return out;
}

// Servers answer with a bare array or with an object holding `items`; other shapes give an empty
// list. One item without a label fails the whole call.
std::vector<LspCompletionItem> LspProtocolClient::completionFromResult(const Json &result)
{
    const Json *items = nullptr;
    if (result.is_array())
        items = &result;
    else if (const Json *f = json::field(result, "items"); f && f->is_array())
        items = f;
    std::vector<LspCompletionItem> out;
    if (items)
        for (const auto &item : *items)
            out.push_back(LspCompletionItem::fromJson(item));
    return out;
}

QCoro::Task<std::optional<LspHover>> LspProtocolClient::hover(int character, int line, QString uri)
{
    const Json result = co_await request(QStringLiteral("textDocument/hover"), positionParams(character, line, uri), true);
    co_return hoverFromResult(result);
}

QCoro::Task<std::vector<LspLocation>> LspProtocolClient::definition(int character, int line, QString uri)
{
    // Passes false for objectAnswer because the result may be an array, which would otherwise be
    // replaced by {}.
    const Json result = co_await request(QStringLiteral("textDocument/definition"), positionParams(character, line, uri), false);
    co_return locationsFromResult(result);
}

QCoro::Task<std::vector<LspLocation>> LspProtocolClient::references(int character, int line, QString uri)
{
    Json params = positionParams(character, line, uri);
    params["context"] = Json{{"includeDeclaration", true}};
    const Json result = co_await request(QStringLiteral("textDocument/references"), params, false);
    co_return locationsFromResult(result);
}

QCoro::Task<std::vector<LspCompletionItem>> LspProtocolClient::completion(int character, int line, QString uri)
{
    const Json result = co_await request(QStringLiteral("textDocument/completion"), positionParams(character, line, uri), false);
    co_return completionFromResult(result);
}

void LspProtocolClient::failAllPending(const QString &text)
{
    // Moved to a local first, so callers resumed by a failure can use m_pending without disturbing
    // the loop. The clear() is needed because a moved-from map has no guaranteed content.
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto &[id, p] : pending)
        p.completer.failWith(VeltrioError(text));
}

// Ends the server in stages: `shutdown`, `exit`, a grace period, terminate, another grace period,
// kill. A second call returns at once without waiting for the first; start() and attachTransport()
// make the client stoppable again.
QCoro::Task<void> LspProtocolClient::stop()
{
    if (m_stopCalled)
        co_return;
    m_stopCalled = true;
    const auto token = m_guard.token();
    // Held as a local reference because the waits at the end can outlast the client.
    Clock &clock = m_clock;
    // A server that has exited is asked nothing; one that has not answered `initialize` may not be
    // sent anything else, so it is only ended.
    const bool handshake = !processGone() && !m_initializing;
    if (handshake) {
        try {
            // A refusal or a timeout changes nothing, as the server is ended either way.
            co_await request(QStringLiteral("shutdown"), std::nullopt, true);
        } catch (...) {
        }
        if (!LifetimeGuard::alive(token))
            co_return;
    }
    // Set only now, because request() would have refused to send `shutdown` with it set.
    m_stopping = true;
    if (handshake && m_connected) {
        try {
            sendNotification(QStringLiteral("exit"), std::nullopt);
        } catch (...) {
        }
    }

    std::shared_ptr<QProcess> process;
    if (m_process) {
        m_process->disconnect();
        // The coroutine takes over the process, so ending it goes on even if the client is
        // destroyed meanwhile.
        process = std::shared_ptr<QProcess>(m_process.release(), [](QProcess *p) { p->deleteLater(); });
    }
    m_connected = false;
    m_writer = nullptr;
    m_initializing = false;
    // From here on only locals are used, because a caller resumed by this failure may destroy the
    // client.
    failAllPending(shutDownText());

    if (process && process->state() != QProcess::NotRunning) {
        // A server told to exit gets a moment to do so; then it is terminated, then killed.
        Completer<Done> exited;
        QObject::connect(process.get(), &QProcess::finished, process.get(), [exited]() mutable { exited.complete(Done{}); });
        bool ended = false;
        // After a handshake the loop runs for attempts 0 and 1: it waits one kExitGrace,
        // terminates, then waits another. Without a handshake it starts at 1, so the process is
        // terminated right away and gets a single grace period.
        for (int attempt = handshake ? 0 : 1; attempt < 2 && !ended; ++attempt) {
            if (attempt == 1)
                process->terminate();
            try {
                co_await exited.wait(clock, kExitGrace);
                ended = true;
            } catch (const TimeoutError &) {
            }
        }
        ProcessRunner::killAndReap(*process);
    }
}

// Ids count upwards, so a removed listener's id does not come to mean a later one. Listeners stay
// registered across start() and stop().
int LspProtocolClient::addNotificationListener(NotificationListener listener)
{
    const int id = m_nextListener++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void LspProtocolClient::removeNotificationListener(int id)
{
    m_listeners.erase(id);
}
