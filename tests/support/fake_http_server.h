#pragma once
// An in-process HTTP server on 127.0.0.1 for client tests. Each test scripts the answers by method
// and path; every request is recorded as received. A scripted answer may also hold the request
// without ever answering, or stop in the middle of its body (for time-out tests).
#include "core/json.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QUrlQuery>
#include <functional>
#include <map>
#include <utility>

namespace testing_support {

struct RecordedRequest
{
    QByteArray method;
    // The path as it came in the request line (not normalised), and the query.
    QString path;
    QUrlQuery query;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first header of that name (case-insensitive); none when absent.
    std::optional<QByteArray> header(QByteArrayView name) const;
    // The body as JSON (throws on malformed JSON).
    Json json() const;
};

struct FakeResponse
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    // Never answer: the connection stays open until the client gives up.
    bool hold = false;
    // Send the status line and the headers, announcing a longer body than `body`, send `body` and
    // then nothing more: the connection stays open until the client gives up.
    bool stallBody = false;

    static FakeResponse json(int status, const Json &body)
    {
        return {status, json::dumpBytes(body), "application/json", false, false};
    }
    static FakeResponse text(int status, QByteArray body, QByteArray type = "text/plain")
    {
        return {status, std::move(body), std::move(type), false, false};
    }
    static FakeResponse held() { return {0, {}, {}, true, false}; }
    static FakeResponse stalledBody(int status, QByteArray firstBytes)
    {
        return {status, std::move(firstBytes), "application/json", false, true};
    }
};

class FakeHttpServer : public QAbstractHttpServer
{
public:
    using Handler = std::function<FakeResponse(const RecordedRequest &)>;

    FakeHttpServer();
    // The base URL "http://127.0.0.1:<port>".
    QString baseUrl() const { return m_baseUrl; }
    quint16 port() const { return m_port; }

    // Answers requests with this method and path (path without query). Later scripts for the same
    // route replace earlier ones. Unscripted routes answer 404 with an error object.
    void on(const QByteArray &method, const QString &path, Handler handler);
    void on(const QByteArray &method, const QString &path, FakeResponse response);

    const QList<RecordedRequest> &requests() const { return m_requests; }
    const RecordedRequest &lastRequest() const { return m_requests.back(); }
    // Held connections (never answered or stalled in the body) that the client has not closed yet.
    int openHeldConnections() const;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    quint16 m_port = 0;
    QString m_baseUrl;
    std::map<std::pair<QByteArray, QString>, Handler> m_routes;
    QList<RecordedRequest> m_requests;
    QList<QPointer<QTcpSocket>> m_held;
};

} // namespace testing_support
