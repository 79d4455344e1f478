/*
 * Creates, keeps and uses the Ed25519 key pair that identifies the device. loadOrCreate answers
 * from the cache or through one shared load, which reads the secure store, turns to the older file
 * when the store has no item, and generates and saves a new identity when neither path yields one.
 * Only the seed is needed for signing: the public key follows from it, and the device id from the
 * public key. The helpers that call libsodium make sure it is initialised first.
 */
#include "protocol/device_identity.h"

#include "core/app_paths.h"
#include "core/errors.h"
#include "core/log.h"

#include <QFileInfo>
#include <sodium.h>

namespace deviceCrypto {

void ensureReady()
{
    // A static local runs sodium_init once, even with several threads, and remembers the outcome,
    // so after a failure each later call throws too. The function returns 0 on first success, 1
    // when already initialised and -1 on failure, hence the test for >= 0.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw VeltrioError(QStringLiteral("libsodium could not be initialised"));
}

QString base64UrlNoPad(const QByteArray &bytes)
{
    ensureReady();
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The length macro includes the terminating NUL: 32 bytes encode to 43 characters, so the
    // buffer holds 44. Building the QString from a plain C string below stops at the NUL and keeps
    // it out of the result.
    QByteArray out(static_cast<qsizetype>(sodium_base64_ENCODED_LEN(bytes.size(), variant)), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.constData()),
                      bytes.size(), variant);
    return QString::fromLatin1(out.constData());
}

QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray fromBase64(const QString &text)
{
    // Qt's default decoding skips invalid characters; this option makes it fail instead, so
    // damaged key text is not turned into different bytes.
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw VeltrioError(QStringLiteral("invalid base64"));
    return *decoded;
}

QString sha256Hex(const QByteArray &bytes)
{
    ensureReady();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.constData()),
                       static_cast<unsigned long long>(bytes.size()));
    // The size is passed explicitly because a digest may contain zero bytes.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex());
}

namespace {
// Fills both halves of the pair from the seed. The caller owns the buffers and has to wipe sk
// after use.
void keyPair(const QByteArray &seed, unsigned char *pk, unsigned char *sk)
{
    ensureReady();
    // libsodium gets only a pointer and reads a fixed 32 bytes from it, so a shorter seed would be
    // read past its end.
    if (seed.size() != crypto_sign_SEEDBYTES)
        throw VeltrioError(QStringLiteral("Ed25519 seed must be %1 bytes").arg(crypto_sign_SEEDBYTES));
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char *>(seed.constData()));
}
} // namespace

QByteArray publicKeyFromSeed(const QByteArray &seed)
{
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    keyPair(seed, pk, sk);
    // sodium_memzero is used because a plain memset on a buffer that is not read again may be
    // optimised away.
    sodium_memzero(sk, sizeof sk);
    return QByteArray(reinterpret_cast<const char *>(pk), sizeof pk);
}

QByteArray signDetached(const QByteArray &seed, const QByteArray &message)
{
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // The pair is derived again for each signature, so the expanded secret key exists only during
    // this call.
    keyPair(seed, pk, sk);
    unsigned char sig[crypto_sign_BYTES];
    // No length is requested because a detached Ed25519 signature has a fixed size, that of the
    // buffer.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(message.constData()),
                         static_cast<unsigned long long>(message.size()), sk);
    sodium_memzero(sk, sizeof sk);
    return QByteArray(reinterpret_cast<const char *>(sig), sizeof sig);
}

} // namespace deviceCrypto

namespace {
void securityLog(const QString &text)
{
    vlog::line(vlog::kSecurity, text);
}

QString requireString(const Json &json, std::string_view key)
{
    const Json &v = json::at(json, key);
    // The key's size goes into the message along with its pointer, since a string_view need not
    // end in a NUL.
    if (!v.is_string())
        throw VeltrioError(QStringLiteral("%1 is not a string").arg(QString::fromLatin1(key.data(), key.size())));
    return v.get<QString>();
}
} // namespace

Json DeviceIdentity::toJson() const
{
    Json j = Json::object();
    j["deviceId"] = deviceId;
    // Standard base64, which fromJson decodes strictly; publicKeyBase64Url uses the other alphabet
    // and its text is not meant for this field.
    j["publicKeyBytesB64"] = deviceCrypto::base64(publicKey);
    j["privateKeySeedB64"] = deviceCrypto::base64(privateKeySeed);
    j["createdAtMs"] = createdAtMs;
    return j;
}

std::optional<DeviceIdentity> DeviceIdentity::fromJson(const Json &json)
{
    // A null counts as missing. All four keys are checked before a value is read, so an incomplete
    // object gives none, while a complete one with bad values throws below.
    for (auto key : {"deviceId", "publicKeyBytesB64", "privateKeySeedB64", "createdAtMs"}) {
        if (!json::field(json, key) || json::at(json, key).is_null())
            return std::nullopt;
    }
    DeviceIdentity id;
    id.deviceId = requireString(json, "deviceId");
    id.publicKey = deviceCrypto::fromBase64(requireString(json, "publicKeyBytesB64"));
    id.privateKeySeed = deviceCrypto::fromBase64(requireString(json, "privateKeySeedB64"));
    const Json &created = json::at(json, "createdAtMs");
    // Checked first because get<qint64>() would silently convert a fraction, turning 1.5 into 1.
    if (!created.is_number_integer())
        throw VeltrioError(QStringLiteral("createdAtMs is not an integer"));
    id.createdAtMs = created.get<qint64>();
    // Key material that cannot sign is as good as none.
    if (id.publicKey.size() != 32 || id.privateKeySeed.size() != 32)
        throw VeltrioError(QStringLiteral("key material has the wrong length"));
    return id;
}

DeviceIdentityStore::DeviceIdentityStore(SecureStore &secureStore, Clock &clock)
    : m_secureStore(secureStore), m_clock(clock)
{
}

QString DeviceIdentityStore::debugFilePath()
{
    return AppPaths::controllerDir() + QStringLiteral("/device-identity.debug.json");
}

QCoro::Task<DeviceIdentity> DeviceIdentityStore::loadOrCreate()
{
    if (m_cached) {
        // A copy: QCoro's return_value moves from a non-const lvalue.
        DeviceIdentity copy = *m_cached;
        co_return copy;
    }
    // Calls that arrive while the load runs share it, so two early callers do not each generate
    // and write an identity of their own.
    co_return co_await m_load.run([this] { return loadOrCreateFromStorage(); });
}

QCoro::Task<DeviceIdentity> DeviceIdentityStore::loadOrCreateFromStorage()
{
    const auto alive = m_guard.token();
    // A store that cannot be reached fails the load: creating a new identity then could replace a
    // good one that is merely unreadable for the moment.
    const std::optional<QString> item
        = co_await m_secureStore.read(QString::fromLatin1(kSecureService), QString::fromLatin1(kSecureAccount));
    // There is no identity to return and the members are gone, so waiting callers get an exception
    // rather than an empty result.
    if (!LifetimeGuard::alive(alive))
        throw StateError(QStringLiteral("DeviceIdentityStore was destroyed"));

    // The older file is consulted only when the store has no item. An item that is present but
    // cannot be parsed gives none here and leads straight to a new identity.
    std::optional<DeviceIdentity> identity = item ? parseStoredItem(*item) : loadFromDebugFile();
    if (!identity) {
        DeviceIdentity fresh = generate();
        // Saved before it is cached or returned: if the write throws, the load fails and no caller
        // works with an id that would be lost at the next start.
        co_await m_secureStore.write(QString::fromLatin1(kSecureService), QString::fromLatin1(kSecureAccount),
                                     json::dump(fresh.toJson()));
        if (!LifetimeGuard::alive(alive))
            throw StateError(QStringLiteral("DeviceIdentityStore was destroyed"));
        securityLog(QStringLiteral("deviceIdentity keychain save ok id=") + redact::deviceId(fresh.deviceId));
        identity = fresh;
    }
    // An identity from the older file is only cached here, not written to the secure store, so the
    // next run reads the file again.
    m_cached = identity;
    co_return *identity;
}

// Absent keys come back from fromJson as none and bad values as exceptions; both end here as a log
// line and none, which makes the caller generate a new identity and write it over the item.
std::optional<DeviceIdentity> DeviceIdentityStore::parseStoredItem(const QString &text)
{
    try {
        const auto decoded = json::tryParse(text.toUtf8());
        if (!decoded || !decoded->is_object()) {
            securityLog(QStringLiteral("deviceIdentity keychain invalid payload"));
            return std::nullopt;
        }
        auto identity = DeviceIdentity::fromJson(*decoded);
        if (!identity) {
            securityLog(QStringLiteral("deviceIdentity keychain invalid payload"));
            return std::nullopt;
        }
        securityLog(QStringLiteral("deviceIdentity keychain load ok id=") + redact::deviceId(identity->deviceId));
        return identity;
    } catch (const std::exception &e) {
        securityLog(QStringLiteral("deviceIdentity keychain load failed error=") + errorText(e));
        return std::nullopt;
    }
}

// As with the stored item, failures become none instead of reaching the caller. A missing file is
// the normal case on a first start.
std::optional<DeviceIdentity> DeviceIdentityStore::loadFromDebugFile()
{
    try {
        const QString path = debugFilePath();
        if (!QFileInfo::exists(path)) {
            securityLog(QStringLiteral("deviceIdentity debug file miss; generating"));
            return std::nullopt;
        }
        const auto bytes = AppPaths::readFile(path);
        if (!bytes)
            throw VeltrioError(QStringLiteral("cannot read ") + path);
        const Json decoded = json::parse(*bytes);
        if (!decoded.is_object())
            return std::nullopt;
        auto identity = DeviceIdentity::fromJson(decoded);
        if (!identity) {
            securityLog(QStringLiteral("deviceIdentity debug file invalid payload"));
            return std::nullopt;
        }
        securityLog(QStringLiteral("deviceIdentity debug file load ok id=") + redact::deviceId(identity->deviceId));
        return identity;
    } catch (const std::exception &e) {
        securityLog(QStringLiteral("deviceIdentity debug file load failed error=") + errorText(e));
        return std::nullopt;
    }
}

DeviceIdentity DeviceIdentityStore::generate()
{
    deviceCrypto::ensureReady();
    // These 32 random bytes are the whole secret. The steps below are deterministic, so the same
    // seed always gives the same public key and device id.
    QByteArray seed(crypto_sign_SEEDBYTES, '\0');
    randombytes_buf(seed.data(), static_cast<size_t>(seed.size()));
    DeviceIdentity id;
    id.privateKeySeed = seed;
    id.publicKey = deviceCrypto::publicKeyFromSeed(seed);
    id.deviceId = deviceCrypto::sha256Hex(id.publicKey);
    id.createdAtMs = m_clock.nowMs();
    return id;
}

// Uses only its arguments, taken by value so that they live in the coroutine. The 64-byte
// signature becomes 86 characters of text.
QCoro::Task<QString> DeviceIdentityStore::signPayload(QString payload, DeviceIdentity identity)
{
    co_return deviceCrypto::base64UrlNoPad(deviceCrypto::signDetached(identity.privateKeySeed, payload.toUtf8()));
}
