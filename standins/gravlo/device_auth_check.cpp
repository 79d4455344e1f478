/*
 * Decides whether a signed connect request is accepted and, separately, whether an address lies in
 * a list of ranges. checkDeviceSignature works in a fixed order: required fields, key decoding,
 * device id against the key's hash, nonce, time window, and last the Ed25519 check over text that
 * signedPayloadV3 rebuilds from the same params. Two of that text's fields pass through
 * normaliseMetadata, so a change in either helper changes which signatures verify. No state is
 * kept between calls: the expected nonce, the clock and the age limit all come from the caller.
 */
#include "gravlo/device_auth_check.h"

#include "gravlo/gravlo_state.h"

#include <limits>
#include <sodium.h>

namespace standin {

// Works on ASCII letters alone because the result is part of the signed text, where both sides
// must produce identical bytes. " MacOS " becomes "macos", while an "É" keeps its case, which a
// Unicode-aware lowering would change.
QString normaliseMetadata(const QString &value)
{
    QString out = value.trimmed();
    for (QChar &c : out) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + 32);
    }
    return out;
}

// The order of the fields and the "|" between them are part of what was signed. An absent field
// leaves an empty place instead of being dropped, so the later ones keep their positions.
QString signedPayloadV3(const Json &params)
{
    const Json &device = json::at(params, "device");
    const Json &client = json::at(params, "client");
    // Scopes keep the order of the request and are not sorted: ["b","a"] gives "b,a", so the
    // client must sign them in the order it sends them.
    QStringList scopes;
    if (const Json *s = json::field(params, "scopes"); s && s->is_array()) {
        for (const auto &item : *s)
            scopes << json::textOr(item);
    }
    QString signedAt;
    if (auto n = json::readInt(json::at(device, "signedAt")))
        signedAt = QString::number(*n);
    return QStringList{
        QStringLiteral("v3"),
        json::textOr(json::at(device, "id")),
        json::textOr(json::at(client, "id")),
        json::textOr(json::at(client, "mode")),
        json::textOr(json::at(params, "role")),
        scopes.join(u','),
        signedAt,
        json::textOr(json::at(json::at(params, "auth"), "token")),
        json::textOr(json::at(device, "nonce")),
        normaliseMetadata(json::textOr(json::at(client, "platform"))),
        normaliseMetadata(json::textOr(json::at(client, "deviceFamily"))),
    }.join(u'|');
}

std::optional<ConnectRejection> checkDeviceSignature(const Json &params, const QString &expectedNonce, qint64 nowMs,
                                                     qint64 maxAgeMs)
{
    // Every refusal shares one code; only the message tells the causes apart.
    auto reject = [](const QString &message) {
        return std::optional<ConnectRejection>(ConnectRejection{QStringLiteral("DEVICE_AUTH_INVALID"), message});
    };
    const Json *device = json::field(params, "device");
    if (!device || !device->is_object())
        return reject(QStringLiteral("device identity required: connect must carry a signed device block"));
    // The trim serves the checks here; signedPayloadV3 reads the id as it was sent.
    const QString id = json::textOr(json::at(*device, "id")).trimmed();
    const QString publicKeyText = json::textOr(json::at(*device, "publicKey"));
    const QString signatureText = json::textOr(json::at(*device, "signature"));
    const QString nonce = json::textOr(json::at(*device, "nonce"));
    const Json &signedAtValue = json::at(*device, "signedAt");
    if (id.isEmpty() || publicKeyText.isEmpty() || signatureText.isEmpty() || nonce.isEmpty()
        || !signedAtValue.is_number_integer())
        return reject(QStringLiteral("device block incomplete: id, publicKey, signature, signedAt and nonce are required"));

    bool ok = false;
    const QByteArray publicKey = base64UrlDecode(publicKeyText, &ok);
    // The exact length matters beyond the message: the verify call below gets a bare pointer and
    // reads this many bytes whatever the array holds.
    if (!ok || publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return reject(QStringLiteral("device public key must be 32 bytes in base64url"));
    // Ties the id to the key. Without this, a valid signature would prove only that the sender
    // holds some key, not that the key belongs to the id it states.
    if (sha256Hex(publicKey) != id)
        return reject(QStringLiteral("device id does not match its public key"));
    // With no expected nonce the request is refused, whatever nonce it carries.
    if (expectedNonce.isEmpty() || !secretEquals(nonce, expectedNonce))
        return reject(QStringLiteral("device nonce mismatch: sign the nonce of this connection's connect.challenge"));
    // Compared without subtracting the peer's number, which may lie anywhere in 64 bits.
    const bool tooLarge = signedAtValue.is_number_unsigned()
        && signedAtValue.get<quint64>() > quint64(std::numeric_limits<qint64>::max());
    // An unsigned value above the signed maximum would turn negative in the conversion, so it is
    // pinned to the maximum, which also gives the message below a usable number.
    const qint64 signedAt = tooLarge ? std::numeric_limits<qint64>::max() : signedAtValue.get<qint64>();
    // The window is open to both sides and includes its ends: with nowMs 1000000 and maxAgeMs
    // 60000, 940000 to 1060000 passes. The message subtracts as doubles, so an extreme signedAt
    // cannot overflow; a time in the future shows as negative seconds.
    if (tooLarge || signedAt < nowMs - maxAgeMs || signedAt > nowMs + maxAgeMs)
        return reject(QStringLiteral("device signature expired: signedAt is %1 s away from the gateway clock (limit %2 s)")
                          .arg(QString::number((double(nowMs) - double(signedAt)) / 1000.0, 'f', 0),
                               QString::number(maxAgeMs / 1000)));
    const QByteArray signature = base64UrlDecode(signatureText, &ok);
    const QByteArray payload = signedPayloadV3(params).toUtf8();
    // The size test must stay ahead of the verify call, which takes no signature length; the short
    // circuit keeps a wrong-sized buffer from reaching it. The call returns 0 for a valid
    // signature.
    if (!ok || signature.size() != crypto_sign_BYTES
        || crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                       reinterpret_cast<const unsigned char *>(payload.constData()),
                                       quint64(payload.size()),
                                       reinterpret_cast<const unsigned char *>(publicKey.constData()))
               != 0)
        return reject(QStringLiteral("device signature invalid"));
    return std::nullopt;
}

bool addressInRanges(const QHostAddress &address, const QStringList &ranges)
{
    QHostAddress addr = address;
    bool isV4 = false;
    const quint32 v4 = addr.toIPv4Address(&isV4);
    if (isV4)
        addr = QHostAddress(v4);
    for (const QString &raw : ranges) {
        const QString range = raw.trimmed();
        if (range.isEmpty())
            continue;
        if (!range.contains(u'/')) {
            if (QHostAddress(range).isEqual(addr, QHostAddress::TolerantConversion))
                return true;
            continue;
        }
        // parseSubnet reports a malformed range with a negative prefix length. Such an entry is
        // passed over and the remaining ranges still count; an empty list matches nothing.
        const auto subnet = QHostAddress::parseSubnet(range);
        if (subnet.second >= 0 && !subnet.first.isNull() && addr.isInSubnet(subnet))
            return true;
    }
    return false;
}

} // namespace standin
