/*
 * Sends one HTTP request through Qt's network manager and turns the reply's signals into a
 * coroutine result. send() builds the request, starts it on the calling thread's manager, then
 * waits on two completers in turn, one for the response head and one for the end of the body,
 * under a single deadline. A reply with an HTTP status becomes an HttpResponse unless the
 * transport failed; the other outcomes are thrown. get(), post() and put() only fill in the
 * request.
 */
#include "core/http_client.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QThread>

#include <algorithm>

namespace {

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool hasHeader(const HttpHeaders &headers, QByteArrayView name)
{
    for (const auto &h : headers)
        if (sameName(h.first, name))
            return true;
    return false;
}

QString describe(const HttpRequest &request)
{
    // This label starts the error texts of send(), so user info is removed from the URL first.
    return QStringLiteral("HTTP %1 %2").arg(QString::fromLatin1(request.method),
                                            redact::endpointLabel(request.url.toString(QUrl::RemoveUserInfo)));
}

QString secondsText(Millis limit)
{
    // 15000 becomes "15 s", while 1500 stays exact as "1500 ms".
    if (limit.count() % 1000 == 0)
        return QStringLiteral("%1 s").arg(limit.count() / 1000);
    return QStringLiteral("%1 ms").arg(limit.count());
}

} // namespace

QByteArray HttpResponse::header(QByteArrayView name) const
{
    for (const auto &h : headers)
        if (sameName(h.first, name))
            return h.second;
    return {};
}

QString HttpResponse::text() const
{
    return decodeUtf8Strict(body);
}

QString decodeUtf8Strict(const QByteArray &bytes)
{
    // Stateless makes a character cut off at the end of the bytes an error instead of keeping it
    // for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        throw VeltrioError(QStringLiteral("FormatException: Invalid UTF-8 in the response body"));
    return text;
}

QNetworkAccessManager &HttpClient::threadManager()
{
    // The QPointer turns null when the application object deletes the manager, so a later call
    // does not return a dangling one.
    thread_local QPointer<QNetworkAccessManager> manager;
    thread_local std::unique_ptr<QNetworkAccessManager> owned;
    if (manager)
        return *manager;
    auto *app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        // Dies with the application object, before Qt's own teardown.
        manager = new QNetworkAccessManager(app);
    } else {
        owned = std::make_unique<QNetworkAccessManager>();
        manager = owned.get();
    }
    return *manager;
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) const
{
    // Read before the first wait: nothing after it touches this object, so the clock has to
    // outlive the call but the client does not.
    Clock &clock = *m_clock;
    const QString label = describe(request);

    QNetworkRequest req(request.url);
    for (const auto &[name, value] : request.headers)
        req.setRawHeader(name, value);
    if (request.body && !hasHeader(request.headers, "content-length"))
        req.setRawHeader("Content-Length", QByteArray::number(request.body->size()));
    // One connection per call: the server closes it after the response.
    if (!hasHeader(request.headers, "connection"))
        req.setRawHeader("Connection", "close");
    // Calls are independent: no cookies kept from one call to the next.
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

    QNetworkAccessManager &manager = threadManager();
    QNetworkReply *raw = request.body ? manager.sendCustomRequest(req, request.method, *request.body)
                                      : manager.sendCustomRequest(req, request.method);
    // The reply can be destroyed during either wait, so later code reaches it through this guard.
    QPointer<QNetworkReply> reply(raw);

    Completer<Done> head;
    Completer<Done> finished;
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [head]() mutable { head.complete(Done{}); });
    // A request that fails before its headers arrive emits only finished, so head is completed
    // here too; otherwise its waiter would sit until the time limit. After a normal head the
    // second completion is ignored.
    QObject::connect(raw, &QNetworkReply::finished, raw, [head, finished]() mutable {
        head.complete(Done{});
        finished.complete(Done{});
    });
    // A reply destroyed under us (its manager went away) must still wake the waiter, unless the
    // application object itself is being destroyed: its loop has ended and the objects waiting for
    // replies are gone by then, so a waiter woken now would resume into freed objects. Those
    // waiters stay suspended while the process ends.
    QObject::connect(raw, &QObject::destroyed, [head, finished, label]() mutable {
        if (QCoreApplication::closingDown())
            return;
        // After a normal finish both completers are already done, so destroying the reply later
        // changes nothing.
        const auto error = std::make_exception_ptr(VeltrioError(label + QStringLiteral(" failed: request cancelled")));
        head.fail(error);
        finished.fail(error);
    });

    auto abandon = [&reply] {
        if (reply) {
            reply->abort();
            reply->deleteLater();
        }
    };

    // One limit for the whole exchange: what the head took is not given to the body again.
    const qint64 deadlineMs = clock.nowMs() + request.timeout.count();
    const QString limitText = secondsText(request.timeout);
    try {
        co_await head.wait(clock, request.timeout, label + QStringLiteral(" timed out after %1 waiting for the response").arg(limitText));
        // With a 15000 ms limit and a head after 4000 ms, the body gets 11000 ms. At 0 a body that
        // has already finished still counts, because the wait checks for a result before it starts
        // a timer.
        const Millis left(std::max<qint64>(0, deadlineMs - clock.nowMs()));
        co_await finished.wait(clock, left, label + QStringLiteral(" timed out after %1 reading the response").arg(limitText));
    } catch (...) {
        // Runs for time-outs and failures alike, so an unfinished request does not carry on after
        // its caller has given up.
        abandon();
        throw;
    }

    // Waiters resume from the event loop, not at the moment of completion, so the reply can
    // disappear in between.
    if (!reply)
        throw VeltrioError(label + QStringLiteral(" failed: request cancelled"));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Error statuses are answers; a connection lost before the body was complete is not.
    const int networkError = int(reply->error());
    // Qt numbers connection and proxy errors below ContentAccessDenied and content errors from
    // there up. A 404 is therefore returned as a response, while a connection closed halfway
    // through the body throws even though a status was received.
    const bool transportFailed = networkError > 0 && networkError < QNetworkReply::ContentAccessDenied;
    if (!status.isValid() || transportFailed) {
        const QString reason = reply->errorString();
        reply->deleteLater();
        throw VeltrioError(label + QStringLiteral(" failed: ") + reason);
    }
    HttpResponse response;
    response.status = status.toInt();
    for (const auto &pair : reply->rawHeaderPairs())
        response.headers.append({pair.first, pair.second});
    // Nothing has read from the reply before this point, so the whole body is still in its buffer.
    response.body = reply->readAll();
    reply->deleteLater();
    co_return response;
}

QCoro::Task<HttpResponse> HttpClient::get(QUrl url, HttpHeaders headers, Millis timeout) const
{
    // No body is set here, so send() adds no Content-Length of its own.
    return send(HttpRequest{"GET", std::move(url), std::move(headers), std::nullopt, timeout});
}

QCoro::Task<HttpResponse> HttpClient::post(QUrl url, QByteArray body, HttpHeaders headers, Millis timeout) const
{
    // An empty body still counts as one and goes out with a Content-Length of 0.
    return send(HttpRequest{"POST", std::move(url), std::move(headers), std::move(body), timeout});
}

QCoro::Task<HttpResponse> HttpClient::put(QUrl url, QByteArray body, HttpHeaders headers, Millis timeout) const
{
    return send(HttpRequest{"PUT", std::move(url), std::move(headers), std::move(body), timeout});
}
