/*
 * Fetches one URL and turns the outcome into an HttpResult. httpGet picks the route by scheme:
 * https goes to blockingGet on a worker thread, anything else through an HttpClient awaited in
 * place. Both routes hand an arrived response to fromResponse, which judges the status and decodes
 * the body, and both shape their errors with the same helper, so callers read one kind of result.
 */
#include "app/health_fetch.h"

#include "core/errors.h"
#include "core/http_client.h"
#include "core/log.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace health_fetch {

namespace {

HttpResult failure(const QString &detail)
{
    return HttpResult{false, QString(), detail};
}

QString label(const QString &url)
{
    return QStringLiteral("HTTP GET ") + redact::endpointLabel(QUrl(url).toString(QUrl::RemoveUserInfo));
}

} // namespace

HttpResult fromResponse(int status, const QByteArray &body)
{
    try {
        const QString text = decodeUtf8Strict(body);
        // A 503 still carries its body and "HTTP 503", with ok false. If decoding throws, even a
        // 200 becomes a failure without a body.
        return HttpResult{status >= 200 && status <= 499, text, QStringLiteral("HTTP %1").arg(status)};
    } catch (const VeltrioError &e) {
        return failure(e.text());
    }
}

HttpResult blockingGet(const QString &url, Millis timeout)
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Connection", "close");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The limit runs until the body is complete, not only until the head arrives.
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        // Set before abort(), because abort() makes the reply finish and so ends the loop;
        // afterwards the flag is what tells the limit from other network errors.
        timedOut = true;
        reply->abort();
    });
    limit.start(int(timeout.count()));
    // A reply that has already finished will not emit finished again, so entering the loop then
    // would wait for the limit.
    if (!reply->isFinished())
        loop.exec();

    if (timedOut)
        return failure(label(url) + QStringLiteral(" timed out after %1 ms").arg(timeout.count()));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int networkError = int(reply->error());
    // Qt's codes below ContentAccessDenied are connection and proxy errors. From there on the
    // server did answer, so a 404, which Qt also reports as an error, goes on to fromResponse.
    if (!status.isValid() || (networkError > 0 && networkError < QNetworkReply::ContentAccessDenied))
        return failure(label(url) + QStringLiteral(" failed: ") + reply->errorString());
    return fromResponse(status.toInt(), reply->readAll());
}

QCoro::Task<HttpResult> httpGet(QString url, Clock &clock, Millis timeout)
{
    if (url.startsWith(QLatin1String("https://"))) {
        HttpResult result = co_await QtConcurrent::run(&blockingGet, url, timeout);
        co_return result;
    }
    try {
        const HttpClient client(clock);
        const HttpResponse response = co_await client.get(QUrl(url), {}, timeout);
        co_return fromResponse(response.status, response.body);
    } catch (const std::exception &e) {
        co_return failure(errorText(e));
    }
}

QCoro::Task<HttpResult> httpGet(QString url, Clock &clock)
{
    return httpGet(std::move(url), clock, kTimeout);
}

} // namespace health_fetch
