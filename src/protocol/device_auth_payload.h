#pragma once
// The text the device signs at connect, version 3: eleven fields joined by "|" without escaping.
#include <QString>
#include <QStringList>
#include <optional>

namespace DeviceAuthPayload {

// The values this client sends in its connect request; the payload repeats them.
inline constexpr auto kClientId = "gravlo-android";
inline constexpr auto kClientMode = "ui";
inline constexpr auto kRole = "operator";
inline constexpr auto kPlatform = "macos";
inline constexpr auto kDeviceFamily = "Mac";
QStringList defaultScopes(); // operator.read, operator.write, operator.admin

struct Fields
{
    QString deviceId;
    QString clientId = QString::fromLatin1(kClientId);
    QString clientMode = QString::fromLatin1(kClientMode);
    QString role = QString::fromLatin1(kRole);
    QStringList scopes = defaultScopes();
    qint64 signedAtMs = 0;
    // The selected token (gateway token or stored device token); none signs an empty field.
    std::optional<QString> token;
    QString nonce;
    QString platform = QString::fromLatin1(kPlatform);
    QString deviceFamily = QString::fromLatin1(kDeviceFamily);
};

// "v3|deviceId|clientId|mode|role|scopes,joined|signedAt|token|nonce|platform|family", with the
// platform and family normalised for metadata.
QString buildV3(const Fields &fields);
// The same with this client's fixed values.
QString buildV3(const QString &deviceId, const QString &nonce, qint64 signedAtMs, const std::optional<QString> &token);

// Trim, then ASCII A-Z to lower case; every other character stays.
QString normaliseMetadata(const QString &value);

} // namespace DeviceAuthPayload
