/*
 * Builds the text a device signs. The short buildV3 fills a Fields, whose defaults supply the
 * rest, and hands it to the full one, which alone fixes the order of the parts.
 */
#include "protocol/device_auth_payload.h"

namespace DeviceAuthPayload {

QStringList defaultScopes()
{
    return {QStringLiteral("operator.read"), QStringLiteral("operator.write"), QStringLiteral("operator.admin")};
}

QString normaliseMetadata(const QString &value)
{
    QString out = value.trimmed();
    // Done by hand instead of with toLower(), which would also change letters outside ASCII: "Mac"
    // becomes "mac", while "É" stays.
    for (QChar &c : out) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return out;
}

QString buildV3(const Fields &f)
{
    // An absent token still adds an empty string, so the nonce and the fields after it keep their
    // positions.
    return QStringList{QStringLiteral("v3"),
                       f.deviceId,
                       f.clientId,
                       f.clientMode,
                       f.role,
                       f.scopes.join(u','),
                       QString::number(f.signedAtMs),
                       f.token.value_or(QString()),
                       f.nonce,
                       normaliseMetadata(f.platform),
                       normaliseMetadata(f.deviceFamily)}
        .join(u'|');
}

QString buildV3(const QString &deviceId, const QString &nonce, qint64 signedAtMs, const std::optional<QString> &token)
{
    Fields f;
    f.deviceId = deviceId;
    f.nonce = nonce;
    f.signedAtMs = signedAtMs;
    f.token = token;
    return buildV3(f);
}

} // namespace DeviceAuthPayload
