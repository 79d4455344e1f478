#pragma once
// The Mac's device identity: an Ed25519 key pair and the id derived from it. The identity lives in
// the secure store; an identity file left by an earlier installation is still read, never written.
#include "core/async.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/secure_store.h"

#include <QByteArray>
#include <QString>
#include <optional>

// Small wrappers over libsodium used by the device identity and its callers.
namespace deviceCrypto {
// Initialises libsodium once; throws VeltrioError when that fails.
void ensureReady();
// base64url without any "=".
QString base64UrlNoPad(const QByteArray &bytes);
// Standard base64 with padding, and its strict decoding (throws VeltrioError on bad input).
QString base64(const QByteArray &bytes);
QByteArray fromBase64(const QString &text);
// Lower-case hexadecimal SHA-256 digest.
QString sha256Hex(const QByteArray &bytes);
// The public key (32 bytes) of an Ed25519 seed (32 bytes).
QByteArray publicKeyFromSeed(const QByteArray &seed);
// The detached 64-byte Ed25519 signature of `message` by the key pair of `seed`.
QByteArray signDetached(const QByteArray &seed, const QByteArray &message);
} // namespace deviceCrypto

struct DeviceIdentity
{
    // Lower-case hex SHA-256 of the raw public key (64 characters).
    QString deviceId;
    // Raw Ed25519 public key, 32 bytes.
    QByteArray publicKey;
    // Ed25519 private key seed, 32 bytes.
    QByteArray privateKeySeed;
    qint64 createdAtMs = 0;

    QString publicKeyBase64Url() const { return deviceCrypto::base64UrlNoPad(publicKey); }

    // {deviceId, publicKeyBytesB64, privateKeySeedB64, createdAtMs} in this order.
    Json toJson() const;
    // None when one of the four keys is absent; throws VeltrioError on a value of the wrong type,
    // bad base64 or key material of the wrong length.
    static std::optional<DeviceIdentity> fromJson(const Json &json);
};

class DeviceIdentityStore
{
public:
    static constexpr auto kSecureService = "ai.veltrio.desktop.device-identity";
    static constexpr auto kSecureAccount = "default";

    explicit DeviceIdentityStore(SecureStore &secureStore, Clock &clock = Clock::system());

    // The cached identity, else the load in progress, else loads it or creates a new one.
    QCoro::Task<DeviceIdentity> loadOrCreate();
    // The Ed25519 signature of the UTF-8 bytes of `payload`, base64url without "=".
    QCoro::Task<QString> signPayload(QString payload, DeviceIdentity identity);

    // The identity file of earlier installations (read only).
    static QString debugFilePath();

private:
    QCoro::Task<DeviceIdentity> loadOrCreateFromStorage();
    std::optional<DeviceIdentity> loadFromDebugFile();
    std::optional<DeviceIdentity> parseStoredItem(const QString &text);
    DeviceIdentity generate();

    SecureStore &m_secureStore;
    Clock &m_clock;
    std::optional<DeviceIdentity> m_cached;
    SharedLoad<DeviceIdentity> m_load;
    LifetimeGuard m_guard;
};
