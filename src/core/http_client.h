#pragma once
// A small HTTP client: one request, one whole response. It runs over one long-lived
// QNetworkAccessManager per thread; every call asks the server to close the connection afterwards,
// so nothing is kept open between calls. The whole exchange, from the call to the last byte of the
// response body, has a time limit on the injected clock; when it runs out the request is aborted
// and the call fails with TimeoutError (a server that sends its head and then stalls included).
#include "core/clock.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

class QNetworkAccessManager;

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct HttpRequest
{
    // "GET", "POST", "PUT" (any other verb is sent as given).
    QByteArray method = "GET";
    QUrl url;
    // Sent as given, in this order.
    HttpHeaders headers;
    // Sent with a content-length when set (also when empty).
    std::optional<QByteArray> body;
    // Limit on the whole exchange: from the call to the end of the response body.
    Millis timeout{15000};
};

struct HttpResponse
{
    int status = 0;
    HttpHeaders headers;
    QByteArray body;

    // The value of the first header of that name (case-insensitive), or empty.
    QByteArray header(QByteArrayView name) const;
    // The body as UTF-8; throws VeltrioError ("FormatException: ...") on malformed UTF-8.
    QString text() const;
    bool isSuccess() const { return status >= 200 && status <= 299; }
};

class HttpClient
{
public:
    explicit HttpClient(Clock &clock = Clock::system()) : m_clock(&clock) {}

    // Sends the request and reads the whole response. Any status code is a response; only a
    // failure to get one (refused connection, reset, time-out) fails the call: TimeoutError for the
    // time limits, VeltrioError with the network error otherwise. Error texts never carry the
    // URL's query (signed URLs keep their secrets there).
    QCoro::Task<HttpResponse> send(HttpRequest request) const;

    QCoro::Task<HttpResponse> get(QUrl url, HttpHeaders headers = {}, Millis timeout = Millis(15000)) const;
    QCoro::Task<HttpResponse> post(QUrl url, QByteArray body, HttpHeaders headers = {}, Millis timeout = Millis(15000)) const;
    QCoro::Task<HttpResponse> put(QUrl url, QByteArray body, HttpHeaders headers = {}, Millis timeout = Millis(15000)) const;

    // The manager of the calling thread, created on first use. On the main thread it lives as long
    // as the application object; on other threads until the thread ends.
    static QNetworkAccessManager &threadManager();

private:
    Clock *m_clock;
};

// Strict UTF-8 decoding; throws VeltrioError ("FormatException: ...") on malformed input.
QString decodeUtf8Strict(const QByteArray &bytes);
