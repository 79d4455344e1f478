/*
 * Turns address text into a host, port, TLS flag and path, and those back into strings.
 * parseGatewayEndpoint adds a missing scheme, drops an unusable port and lets QUrl split the rest.
 * The host is kept without IPv6 brackets; wsUrl and origin put them back, while safeLabel and
 * toString print it bare. The path carries the query with it, and safeLabel passes both through
 * redact::endpointLabel.
 */
#include "protocol/setup_code.h"

#include "core/log.h"

#include <QUrl>

namespace {
// A colon in a bare host means an IPv6 literal: "::1" becomes "[::1]", so the port's colon stays
// distinct.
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

QString GatewayEndpoint::origin() const
{
    // Case and path are left out of the comparison form, but the port is always written, even 443.
    return (tls ? QStringLiteral("wss://") : QStringLiteral("ws://")) + hostForUrl(host.toLower()) + u':'
        + QString::number(port);
}

bool GatewayEndpoint::isLocalGateway() const
{
    const QString h = host.toLower();
    return !tls && port == kLocalGatewayPort && (h == u"127.0.0.1" || h == u"localhost" || h == u"::1");
}

QString GatewayEndpoint::toString() const
{
    return host + u':' + QString::number(port) + path + QStringLiteral(" (tls=")
        + (tls ? QStringLiteral("true") : QStringLiteral("false")) + u')';
}

namespace {
// An explicit port outside 1-65535 makes the URL parser refuse the whole address; such a port is
// dropped instead, so the scheme's default port applies.
QString withoutInvalidPort(const QString &url)
{
    // Relies on "://" being present, which the caller ensures by adding the scheme first.
    const qsizetype authorityStart = url.indexOf(QStringLiteral("://")) + 3;
    qsizetype authorityEnd = authorityStart;
    while (authorityEnd < url.size() && url[authorityEnd] != u'/' && url[authorityEnd] != u'?'
           && url[authorityEnd] != u'#')
        ++authorityEnd;
    qsizetype digits = authorityEnd;
    while (digits > authorityStart && url[digits - 1].isDigit())
        --digits;
    if (digits == authorityEnd || digits - 1 < authorityStart || url[digits - 1] != u':')
        return url;
    // "[::1]" and "user:pw@host" end in a ":" digits run only when it is the port.
    const QStringView hostPart = QStringView(url).mid(authorityStart, digits - 1 - authorityStart);
    // User info is cut off first, so the colon in "user:pw@host:70000" is not taken for part of an
    // IPv6 address.
    const qsizetype at = hostPart.lastIndexOf(u'@');
    const QStringView host = at >= 0 ? hostPart.mid(at + 1) : hostPart;
    if (host.startsWith(u'[') ? !host.endsWith(u']') : host.contains(u':'))
        return url;
    bool ok = false;
    const qint64 port = QStringView(url).mid(digits, authorityEnd - digits).toLongLong(&ok);
    if (ok && port >= 1 && port <= 65535)
        return url;
    return url.left(digits - 1) + url.mid(authorityEnd);
}
} // namespace

std::optional<GatewayEndpoint> parseGatewayEndpoint(const QString &text)
{
    QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    if (!t.contains(QStringLiteral("://")))
        t = QStringLiteral("https://") + t;
    t = withoutInvalidPort(t);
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
