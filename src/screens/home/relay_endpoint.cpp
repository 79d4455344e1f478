#include "screens/home/relay_endpoint.h"

#include "core/preference_store.h"

#include <QtGlobal>

namespace relay_endpoint {

QString defaultRelayBaseUrl(const PreferenceStore *preferences)
{
    const QString fromEnvironment = qEnvironmentVariable(kEnvironmentVariable).trimmed();
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    if (preferences) {
        const QString stored = preferences->getString(QLatin1String(kPreferenceKey)).value_or(QString()).trimmed();
        if (!stored.isEmpty())
            return stored;
    }
    return QString::fromLatin1(kBuiltInBaseUrl);
}

} // namespace relay_endpoint
