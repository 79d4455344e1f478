#pragma once
// The health GET of service control (local gateway and relay): one request, whole body, one time
// limit for all of it (a server that sends its head and then stalls is given up on like one that
// never answers). Any status from 200 to 499 counts as reachable (a 404 means something answers);
// every failure becomes a result, never an exception.
//
// An https URL is fetched on a worker thread with its own network manager and event loop, so a
// slow TLS handshake cannot stall the UI thread; the result is copied back. Plain URLs are fetched
// on the calling thread through HttpClient, whose limit runs on the injected clock.
#include "core/clock.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

struct HttpResult
{
    bool ok = false;
    // The whole response body (strict UTF-8).
    QString body;
    // "HTTP " + status code, or the error's text.
    QString detail;

    bool operator==(const HttpResult &) const = default;
};

namespace health_fetch {

// The limit on one health request, from the call to the end of the body.
inline constexpr Millis kTimeout{5000};

// A result for a response that arrived.
HttpResult fromResponse(int status, const QByteArray &body);

QCoro::Task<HttpResult> httpGet(QString url, Clock &clock, Millis timeout);
QCoro::Task<HttpResult> httpGet(QString url, Clock &clock);

// The worker's fetch: blocks the calling thread (never the UI thread) in a local event loop; the
// limit runs on real time there.
HttpResult blockingGet(const QString &url, Millis timeout);

} // namespace health_fetch
