#include "protocol/setup_code.h"

#include "core/log.h"

#include <QUrl>

namespace {
QString hostForUrl(const QString &host)
{
    return host.contains(u':') ? u'[' + host + u']' : host;
}
} // namespace

QString GatewayEndpoint::wsUrl() const
{
    return (tls ? QStringLiteral("wss://") : QStringLiteral("ws://")) + hostForUrl(host) + u':' + QString::number(port)
        + path;
}

QString GatewayEndpoint::safeLabel() const
{
    return (tls ? QStringLiteral("wss://") : QStringLiteral("ws://")) + host + u':' + QString::number(port)
        + redact::endpointLabel(path);
}

QString GatewayEndpoint::toString() const
{
    return host + u':' + QString::number(port) + path + QStringLiteral(" (tls=")
        + (tls ? QStringLiteral("true") : QStringLiteral("false")) + u')';
}

std::optional<GatewayEndpoint> parseGatewayEndpoint(const QString &text)
{
    QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    if (!t.contains(QStringLiteral("://")))
        t = QStringLiteral("https://") + t;
    const QUrl url(t, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    QString host = url.host(QUrl::FullyEncoded);
    host.remove(u'[').remove(u']');
    host = host.trimmed();
    if (host.isEmpty())
        return std::nullopt;

    const QString scheme = url.scheme().toLower();
    GatewayEndpoint ep;
    ep.host = host;
    ep.tls = !(scheme == u"ws" || scheme == u"http");
    ep.port = (scheme == u"ws" || scheme == u"http") ? 18789 : 443;
    const int explicitPort = url.port(-1);
    if (explicitPort >= 1 && explicitPort <= 65535)
        ep.port = explicitPort;
    ep.path = url.path(QUrl::FullyEncoded);
    const QString query = url.query(QUrl::FullyEncoded);
    if (!query.isEmpty())
        ep.path += u'?' + query;
    return ep;
}
