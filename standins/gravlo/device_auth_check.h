#pragma once
// Checks of a signed `connect` request: the device id must be the SHA-256 of the public key, the
// nonce the one this connection was challenged with, the signing time recent, and the Ed25519
// signature valid over the v3 payload rebuilt from the request's own fields.
#include "core/json.h"

#include <QHostAddress>
#include <QString>
#include <optional>

namespace standin {

struct ConnectRejection
{
    QString code;
    QString message;
};

// Trimmed; ASCII capitals lower-cased; everything else unchanged.
QString normaliseMetadata(const QString &value);

// "v3|deviceId|clientId|clientMode|role|scopes|signedAt|token|nonce|platform|deviceFamily", every
// field read from the connect params; `token` is the request's auth.token (empty when none).
QString signedPayloadV3(const Json &params);

// None when the device block passes every check; otherwise why it was refused.
std::optional<ConnectRejection> checkDeviceSignature(const Json &params, const QString &expectedNonce, qint64 nowMs,
                                                     qint64 maxAgeMs);

// Whether `address` lies in one of the ranges ("127.0.0.1/32", "::1/128", a bare address).
// IPv4 addresses mapped into IPv6 count as IPv4.
bool addressInRanges(const QHostAddress &address, const QStringList &ranges);

} // namespace standin
