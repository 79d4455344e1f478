/*
 * Answers HTTP requests on the loopback address from a table of handlers keyed by method and path.
 * Each request is copied into m_requests before its handler is looked up, so unanswered ones can
 * be inspected too. The handler's response is then written in full, held back without a byte, or
 * cut short in the body; m_held tracks the sockets of the last two.
 */
#include "fake_http_server.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QMetaEnum>

namespace testing_support {

namespace {

QByteArray methodName(QHttpServerRequest::Method method)
{
    const QMetaEnum e = QMetaEnum::fromType<QHttpServerRequest::Method>();
    // The enum key "Get" becomes "GET", so routes must be registered with upper-case method names.
    return QByteArray(e.valueToKey(int(method))).toUpper();
}

void writeResponse(QHttpServerResponder &responder, const FakeResponse &response)
{
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(response.status));
    if (!response.contentType.isEmpty())
        responder.writeHeader("Content-Type", response.contentType);
    responder.writeHeader("Content-Length", QByteArray::number(response.body.size()));
    responder.writeBody(response.body);
}

} // namespace

std::optional<QByteArray> RecordedRequest::header(QByteArrayView name) const
{
    // The first match wins when a header is repeated; a header sent with an empty value still
    // differs from an absent one.
    for (const auto &h : headers)
        if (QByteArrayView(h.first).compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return std::nullopt;
}

Json RecordedRequest::json() const
{
    return json::parse(body);
}

FakeHttpServer::FakeHttpServer()
{
    m_port = listen(QHostAddress::LocalHost, 0);
    m_baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

void FakeHttpServer::on(const QByteArray &method, const QString &path, Handler handler)
{
    m_routes[{method, path}] = std::move(handler);
}

void FakeHttpServer::on(const QByteArray &method, const QString &path, FakeResponse response)
{
    on(method, path, [response](const RecordedRequest &) { return response; });
}

int FakeHttpServer::openHeldConnections() const
{
    int n = 0;
    // A client that gives up leaves a null pointer or a socket no longer connected, so the count
    // falls without entries being removed.
    for (const auto &s : m_held)
        if (s && s->state() == QAbstractSocket::ConnectedState)
            ++n;
    return n;
}

bool FakeHttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    RecordedRequest r;
    r.method = methodName(request.method());
    // Routes match the encoded path exactly: "/a b" must be registered as "/a%20b", and the query
    // plays no part.
    r.path = request.url().path(QUrl::FullyEncoded);
    r.query = request.query();
    for (const auto &h : request.headers())
        r.headers.append({h.first, h.second});
    r.body = request.body();
    m_requests.append(r);

    auto it = m_routes.find({r.method, r.path});
    FakeResponse response = it == m_routes.end()
        ? FakeResponse::json(404, {{"error", {{"message", "no scripted answer"}}}})
        : it->second(r);
    // Returning true marks the request as handled although nothing was written, so the client
    // keeps waiting.
    if (response.hold) {
        m_held.append(QPointer<QTcpSocket>(socket));
        return true;
    }
    if (response.stallBody) {
        // Written by hand: the responder would finish the body it announced.
        socket->write("HTTP/1.1 " + QByteArray::number(response.status) + " OK\r\nContent-Type: " + response.contentType
                      + "\r\nContent-Length: " + QByteArray::number(response.body.size() + 4096) + "\r\n\r\n" + response.body);
        m_held.append(QPointer<QTcpSocket>(socket));
        return true;
    }
    auto responder = makeResponder(request, socket);
    writeResponse(responder, response);
    return true;
}

void FakeHttpServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    auto responder = makeResponder(request, socket);
    writeResponse(responder, FakeResponse::json(404, {{"error", {{"message", "not handled"}}}}));
}

} // namespace testing_support
