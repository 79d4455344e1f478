/*
 * Picks the default relay address by a fixed precedence and checks an address typed by hand. The
 * two default functions walk the same order over the same trimmed readers, so the named source
 * matches the value while neither setting changes between the calls.
 */
#include "screens/home/relay_endpoint.h"

#include "core/preference_store.h"

#include <QUrl>
#include <QtGlobal>

namespace relay_endpoint {

namespace {

QString fromEnvironment()
{
    return qEnvironmentVariable(kEnvironmentVariable).trimmed();
}

QString fromPreferences(const PreferenceStore *preferences)
{
    // Without a store the result is empty, which callers take as "not set" and move on to the
    // built-in address.
    if (!preferences)
        return {};
    return preferences->getString(QLatin1String(kPreferenceKey)).value_or(QString()).trimmed();
}

} // namespace

QString defaultRelayBaseUrl(const PreferenceStore *preferences)
{
    if (const QString environment = fromEnvironment(); !environment.isEmpty())
        return environment;
    if (const QString stored = fromPreferences(preferences); !stored.isEmpty())
        return stored;
    return QString::fromLatin1(kBuiltInBaseUrl);
}

QString defaultRelayBaseUrlSource(const PreferenceStore *preferences)
{
    if (!fromEnvironment().isEmpty())
        return QStringLiteral("environment");
    if (!fromPreferences(preferences).isEmpty())
        return QStringLiteral("setting");
    return QStringLiteral("built-in");
}

std::optional<QString> parseRelayBaseUrl(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.contains(QLatin1Char(' ')))
        return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return std::nullopt;
    if (url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    QUrl base = url.adjusted(QUrl::StripTrailingSlash);
    if (base.path() == QLatin1String("/"))
        base.setPath(QString());
    return base.toString();
}

} // namespace relay_endpoint
