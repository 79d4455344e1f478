/*
 * Answers HTTP requests on the loopback interface by turning their path into a bridge command, and
 * offers the same bridge to the program through start, stop and workspace methods. A request
 * passes handleRequest, which checks the Host and Origin headers, then runs detached through serve
 * and route, and writeResponse sends the answer and closes the connection. Both ways in share one
 * LspBridge, so its workspace and servers are common to them. The header checks compare against
 * m_port, which start() sets to the port really bound.
 */
#include "lsp/lsp_http_server.h"

#include "core/log.h"

#include <QHttpServerRequest>
#include <QTcpServer>

namespace {

// A body a little over the cap is still read and cut (and then fails as malformed JSON); one far
// over it is refused with 413 before it is read.
constexpr qint64 kMaxAcceptedBodyBytes = 2 * LspHttpServer::kMaxBodyBytes;

QByteArray headerValue(const QHttpServerRequest &request, const QByteArray &name)
{
    for (const auto &[key, value] : request.headers())
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value.trimmed();
    return {};
}

// Tells an empty header from a missing one, which headerValue cannot: a request with an empty
// Origin is refused, one without Origin passes.
bool hasHeader(const QHttpServerRequest &request, const QByteArray &name)
{
    for (const auto &[key, value] : request.headers())
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Internal Server Error";
    }
}

} // namespace

LspHttpServer::LspHttpServer(ProcessRunner &runner, Clock &clock, quint16 port, QObject *parent)
    : QAbstractHttpServer(parent), m_clock(clock), m_port(port), m_bridge(runner, clock)
{
}

LspHttpServer::~LspHttpServer() = default;

QString LspHttpServer::commandName(const QString &path)
{
    return path.split(u'/', Qt::SkipEmptyParts).join(u'.');
}

// The port must be present and match: with m_port 18090, "LOCALHOST:18090" passes and "localhost"
// alone does not.
bool LspHttpServer::hostAllowed(const QByteArray &host) const
{
    const QByteArray port = QByteArray::number(m_port);
    const QByteArray lower = host.trimmed().toLower();
    return lower == "127.0.0.1:" + port || lower == "localhost:" + port;
}

// Compares scheme, host and port as one text, so "null", which browsers send for pages without an
// origin of their own, is refused.
bool LspHttpServer::originAllowed(const QByteArray &origin) const
{
    const QByteArray port = QByteArray::number(m_port);
    const QByteArray lower = origin.trimmed().toLower();
    return lower == "http://127.0.0.1:" + port || lower == "http://localhost:" + port;
}

// Calling it again while bound just returns the port. Nothing here suspends, so two callers cannot
// both get past the m_bound test.
QCoro::Task<quint16> LspHttpServer::start()
{
    if (m_bound)
        co_return m_port;
    auto *tcp = new HttpConnectionGuard(
        m_clock, [](const HttpRequestHead &) { return kMaxAcceptedBodyBytes; }, m_connectionLimits, this);
    if (!tcp->listen(QHostAddress::LocalHost, m_port)) {
        const QString reason = tcp->errorString();
        delete tcp;
        throw VeltrioError(QStringLiteral("Cannot listen on 127.0.0.1:%1: %2").arg(m_port).arg(reason));
    }
    bind(tcp);
    // With port 0 the system has chosen one by now. Keeping it lets the header checks match and
    // makes a start after stop() ask for the same port.
    m_port = tcp->serverPort();
    m_bound = true;
    co_return m_port;
}

// Servers of the former workspace are stopped before the new path is set, so later queries start
// them afresh there.
QCoro::Task<void> LspHttpServer::configureWorkspace(QString path)
{
    const auto token = m_guard.token();
    co_await start();
    co_await m_bridge.handleCommand(QStringLiteral("lsp.shutdown"), std::nullopt);
    if (!LifetimeGuard::alive(token))
        co_return;
    const QString params = json::dump(Json{{"workspacePath", path}});
    co_await m_bridge.handleCommand(QStringLiteral("lsp.initialize"), params);
}

// handleCommand reports failure in its result, so it is turned back into an exception here. The
// bridge must be initialised first, through configureWorkspace for instance, or lsp.start is
// refused.
QCoro::Task<void> LspHttpServer::startServer(QString serverId, QString workspacePath)
{
    co_await start();
    const QString params = json::dump(Json{{"serverId", serverId}, {"workspacePath", workspacePath}});
    const Json result = co_await m_bridge.handleCommand(QStringLiteral("lsp.start"), params);
    if (json::at(result, "ok") != Json(true)) {
        const auto error = json::textOf(json::at(result, "error"));
        throw VeltrioError(error ? *error : QStringLiteral("Failed to start ") + serverId);
    }
}

// An empty serverId reads as none given, and lsp.shutdown then stops all servers.
QCoro::Task<void> LspHttpServer::stopServer(QString serverId)
{
    const QString params = json::dump(Json{{"serverId", serverId}});
    co_await m_bridge.handleCommand(QStringLiteral("lsp.shutdown"), params);
}

QCoro::Task<void> LspHttpServer::stopServers()
{
    co_await m_bridge.handleCommand(QStringLiteral("lsp.shutdown"), std::nullopt);
}

QCoro::Task<void> LspHttpServer::stop()
{
    const auto token = m_guard.token();
    co_await m_bridge.dispose();
    if (!LifetimeGuard::alive(token))
        co_return;
    // servers() returns a copy of the list, so deleting its entries does not disturb the loop.
    for (QTcpServer *tcp : servers()) {
        tcp->close();
        delete tcp; // its sockets go with it
    }
    m_bound = false;
}

// A command that fails in the bridge still yields 200, with ok false in the body; 404 and 400 are
// for a missing context source and an unknown path.
QCoro::Task<std::pair<int, Json>> LspHttpServer::route(QString path, QByteArray body)
{
    const QString name = commandName(path);
    if (name == u"workspace.context") {
        if (!m_contextSource)
            co_return std::pair<int, Json>{404, Json{{"ok", false}, {"error", "workspace unavailable"}}};
        co_return std::pair<int, Json>{200, m_contextSource()};
    }
    if (name.startsWith(QStringLiteral("lsp."))) {
        std::optional<QString> params;
        if (!body.isEmpty())
            params = QString::fromUtf8(body.left(kMaxBodyBytes + 1));
        co_return std::pair<int, Json>{200, co_await m_bridge.handleCommand(name, params)};
    }
    co_return std::pair<int, Json>{400, Json{{"error", QStringLiteral("invalid path: ") + name}}};
}

bool LspHttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const QByteArray host = headerValue(request, "Host");
    if (!hostAllowed(host)) {
        vlog::line(vlog::kLspError, QStringLiteral("refused a request for host \"%1\"").arg(QString::fromLatin1(host)));
        writeResponse(socket, 403, Json{{"ok", false}, {"error", "Forbidden: unexpected Host header"}});
        return true;
    }
    if (hasHeader(request, "Origin") && !originAllowed(headerValue(request, "Origin"))) {
        vlog::line(vlog::kLspError, QStringLiteral("refused a request from origin \"%1\"")
                                        .arg(QString::fromLatin1(headerValue(request, "Origin"))));
        writeResponse(socket, 403, Json{{"ok", false}, {"error", "Forbidden: cross-origin request"}});
        return true;
    }
    // The request is valid only during this call, so serve gets its own path and body, and a
    // QPointer that turns null if the socket is deleted first.
    startDetached(serve(QPointer<QTcpSocket>(socket), request.url().path(), request.body().left(kMaxBodyBytes + 1)),
                  vlog::kLspError);
    return true;
}

void LspHttpServer::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    writeResponse(socket, 404, Json{{"ok", false}, {"error", "not found"}});
}

QCoro::Task<void> LspHttpServer::serve(QPointer<QTcpSocket> socket, QString path, QByteArray body)
{
    const auto token = m_guard.token();
    std::pair<int, Json> answer;
    std::exception_ptr failure;
    try {
        answer = co_await route(path, body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString text = errorText(failure);
        // C++ exceptions carry no stack trace; the list stays empty.
        vlog::line(vlog::kLspError, text);
        answer = {500, Json{{"error", text}, {"stack", Json::array()}}};
    }
    if (LifetimeGuard::alive(token) && socket)
        writeResponse(socket, answer.first, answer.second);
}

void LspHttpServer::writeResponse(QTcpSocket *socket, int status, const Json &body)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    const QByteArray payload = json::dumpBytes(body);
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    response += "Content-Type: application/json; charset=utf-8\r\n";
    response += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    response += payload;
    socket->write(response);
    // Closes only after the pending bytes are written, so the response is not cut short.
    socket->disconnectFromHost();
}
