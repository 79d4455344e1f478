/*
 * Checks where a device's signing identity comes from and what is signed with it. The identity
 * store looks in the secure store first, then in an earlier file, and otherwise generates an
 * Ed25519 key pair and saves it. The payload builder joins fields with pipes into one text, which
 * the store signs with the identity's seed. Expected texts are spelled out by hand, and signatures
 * are compared with a fixed value or verified through libsodium directly, so a mistake in the
 * tested code cannot hide itself. A secure store that cannot be reached is an error, not a reason
 * to generate.
 */
#include "core/app_paths.h"
#include "protocol/device_auth_payload.h"
#include "protocol/device_identity.h"
#include "support/scoped_home.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>
#include <sodium.h>

using testing_support::LogCapture;
using testing_support::runTask;
using testing_support::ScopedHome;
using testing_support::startTask;

namespace {

const QString kService = QString::fromLatin1(DeviceIdentityStore::kSecureService);
// One fixed account holds the whole identity, unlike device tokens, which have an account for each
// device and role.
const QString kAccount = QString::fromLatin1(DeviceIdentityStore::kSecureAccount);

// Verifies with libsodium alone, without the store. The public key must be 32 bytes long, because
// the call receives only a pointer to it.
bool verify(const QByteArray &publicKey, const QString &signatureB64Url, const QString &message)
{
    const QByteArray sig = QByteArray::fromBase64(signatureB64Url.toLatin1(), QByteArray::Base64UrlEncoding);
    const QByteArray msg = message.toUtf8();
    // The length is tested first because the verify call takes no signature length and would read
    // crypto_sign_BYTES bytes from a shorter buffer.
    return sig.size() == crypto_sign_BYTES
        && crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(sig.constData()),
                                       reinterpret_cast<const unsigned char *>(msg.constData()), msg.size(),
                                       reinterpret_cast<const unsigned char *>(publicKey.constData()))
        == 0;
}

TEST(DeviceIdentity, SignsRfc8032TestVectorOne)
{
    // Only the seed and the public key are filled in; signing does not need the device id or the
    // creation time.
    DeviceIdentity id;
    id.privateKeySeed = QByteArray::fromHex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
    id.publicKey = deviceCrypto::publicKeyFromSeed(id.privateKeySeed);
    EXPECT_EQ(id.publicKey.toHex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

    MemorySecureStore secure;
    DeviceIdentityStore store(secure);
    // The vector's message is empty. Ed25519 signatures are deterministic, so the result can be
    // compared with a fixed value instead of only being verified.
    const QString signature = runTask(store.signPayload(QString(), id));
    const QByteArray expected = QByteArray::fromHex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
        "5bbe24655141438e7a100b");
    // The 64 signature bytes take 86 characters in base64url once the two padding signs are left
    // off.
    EXPECT_EQ(signature, QString::fromLatin1(expected.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    EXPECT_FALSE(signature.contains(u'='));
    EXPECT_EQ(id.publicKeyBase64Url(), QStringLiteral("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"));
}

TEST(DeviceAuthPayload, BuildsTheV3TextFieldByField)
{
    struct Case
    {
        std::optional<QString> token;
        const char *expected;
    };
    // Without a token its field stays but is empty, which gives the two pipes before the nonce, so
    // later fields keep their position. A pipe inside the token is copied as it is: "tok|en" adds
    // an eleventh pipe to the usual ten.
    const Case cases[] = {
        {std::nullopt, "v3|dev-1|gravlo-android|ui|operator|operator.read,operator.write,operator.admin|1700000000123||n-1|macos|mac"},
        {QStringLiteral("tok|en"), "v3|dev-1|gravlo-android|ui|operator|operator.read,operator.write,operator.admin|1700000000123|tok|en|n-1|macos|mac"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DeviceAuthPayload::buildV3(QStringLiteral("dev-1"), QStringLiteral("n-1"), 1700000000123, c.token),
                  QString::fromLatin1(c.expected));

    DeviceAuthPayload::Fields f;
    f.deviceId = QStringLiteral("Dev-Ä");
    f.platform = QStringLiteral("  MacOS ");
    f.deviceFamily = QStringLiteral(" ÄMac");
    f.nonce = QStringLiteral("n");
    // Platform and family are trimmed and lower-cased for ASCII letters only, so " ÄMac" becomes
    // "Ämac" with its capital umlaut. The device id is copied untouched, and the time that was
    // never set appears as 0.
    EXPECT_EQ(DeviceAuthPayload::buildV3(f),
              QStringLiteral("v3|Dev-Ä|gravlo-android|ui|operator|operator.read,operator.write,operator.admin|0||n|macos|Ämac"));
    EXPECT_EQ(DeviceAuthPayload::normaliseMetadata(QStringLiteral("   ")), QString());
}

TEST(DeviceIdentityStore, GeneratedIdentitySignsWhatAnIndependentRebuildVerifies)
{
    ScopedHome home;
    ManualClock clock;
    MemorySecureStore secure;
    DeviceIdentityStore store(secure, clock);
    LogCapture logs;
    const DeviceIdentity id = runTask(store.loadOrCreate());

    // A generated id is the SHA-256 of the public key in lower-case hex, 64 characters for 32
    // bytes, so it can be recomputed from the key alone.
    EXPECT_EQ(id.deviceId, deviceCrypto::sha256Hex(id.publicKey));
    EXPECT_EQ(id.deviceId.size(), 64);
    EXPECT_EQ(id.deviceId, id.deviceId.toLower());
    EXPECT_EQ(id.createdAtMs, clock.nowMs());
    EXPECT_EQ(deviceCrypto::publicKeyFromSeed(id.privateKeySeed), id.publicKey);

    const QString payload = DeviceAuthPayload::buildV3(id.deviceId, QStringLiteral("nonce-7"), 1800000000000, std::nullopt);
    // Put together by hand and not through buildV3, so a change in field order, client name or
    // default scopes makes the verification below fail.
    const QString rebuilt = QStringLiteral("v3|") + id.deviceId
        + QStringLiteral("|gravlo-android|ui|operator|operator.read,operator.write,operator.admin|1800000000000||nonce-7|macos|mac");
    const QString signature = runTask(store.signPayload(payload, id));
    EXPECT_TRUE(verify(id.publicKey, signature, rebuilt));
    // One added character must break the signature; otherwise the check above would prove nothing.
    EXPECT_FALSE(verify(id.publicKey, signature, rebuilt + u'x'));

    // Saved as the identity's JSON text, keys in their order; logged with the short id only.
    const Json item = json::parse(secure.peek(kService, kAccount).value().toUtf8());
    EXPECT_EQ(json::dump(item), json::dump(id.toJson()));
    QStringList keys;
    // Walks the keys in the order the parsed object holds them. Alphabetical order would put
    // createdAtMs first, so this fails if the JSON type stops keeping insertion order.
    for (auto it = item.begin(); it != item.end(); ++it)
        keys << QString::fromStdString(it.key());
    EXPECT_EQ(keys, (QStringList{"deviceId", "publicKeyBytesB64", "privateKeySeedB64", "createdAtMs"}));
    EXPECT_TRUE(logs.contains(QStringLiteral("[Security] deviceIdentity debug file miss; generating")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[Security] deviceIdentity keychain save ok id=") + id.deviceId.left(12) + "..."));
    EXPECT_FALSE(logs.contains(id.deviceId));
    // Neither the seed, in the form it is stored in, nor the signature may reach the log.
    EXPECT_FALSE(logs.contains(deviceCrypto::base64(id.privateKeySeed)));
    EXPECT_FALSE(logs.contains(signature));
}

TEST(DeviceIdentityStore, PersistsAcrossInstancesAndSharesOneLoad)
{
    ScopedHome home;
    MemorySecureStore secure;
    DeviceIdentity first;
    {
        // Goes out of scope after creating the identity, so the next store can know it only from
        // the secure store.
        DeviceIdentityStore store(secure);
        first = runTask(store.loadOrCreate());
    }
    DeviceIdentityStore again(secure);
    // Creating the identity may already have counted reads, so only the difference from here on is
    // compared.
    const int readsBefore = secure.readCount();
    // Both calls start before either is awaited. Together with the third call further down they
    // must cost one read: the first two share it and the last uses its result.
    auto a = startTask(again.loadOrCreate());
    auto b = startTask(again.loadOrCreate());
    ASSERT_TRUE(testing_support::waitUntil([&] { return a->done && b->done; }));
    ASSERT_FALSE(a->error);
    ASSERT_FALSE(b->error);
    EXPECT_EQ(a->value->deviceId, first.deviceId);
    EXPECT_EQ(b->value->privateKeySeed, first.privateKeySeed);
    EXPECT_EQ(runTask(again.loadOrCreate()).publicKey, first.publicKey);
    EXPECT_EQ(secure.readCount() - readsBefore, 1);
    // Still one item, so no second identity was saved alongside the first.
    EXPECT_EQ(secure.size(), 1);
}

// The earlier installation's file is used when the secure store has no item; a damaged item or
// file leads to a new identity.
TEST(DeviceIdentityStore, FallsBackToTheEarlierFileAndReplacesDamagedData)
{
    const QByteArray seed = QByteArray::fromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
    const QByteArray publicKey = deviceCrypto::publicKeyFromSeed(seed);
    // The id is deliberately not the hash of the key. Finding it again after a load shows that a
    // stored id is kept as written and not recomputed, which would give the device a different id.
    const QString good = QStringLiteral(R"({"deviceId":"Legacy-ID-not-a-hash","publicKeyBytesB64":"%1","privateKeySeedB64":"%2","createdAtMs":1600000000000})")
                             .arg(deviceCrypto::base64(publicKey), deviceCrypto::base64(seed));
    struct Case
    {
        const char *name;
        std::optional<QString> item;
        std::optional<QString> file;
        bool expectLegacy;
        const char *expectedLog;
    };
    // A missing key is logged as an invalid payload, while bad base64, broken JSON and a wrong
    // type are logged as a failed load; each ends in a new identity. In the last case the item is
    // damaged but the file is good, and the file is still not used: it stands in for an absent
    // item, not for a broken one.
    const Case cases[] = {
        {"file used", std::nullopt, good, true, "deviceIdentity debug file load ok id=Legacy-ID-no..."},
        {"file missing a key", std::nullopt, QStringLiteral(R"({"deviceId":"x","publicKeyBytesB64":"AA=="})"), false,
         "deviceIdentity debug file invalid payload"},
        {"file bad base64", std::nullopt, QString(good).replace(deviceCrypto::base64(seed), "!!!"), false,
         "deviceIdentity debug file load failed error="},
        {"file not json", std::nullopt, QStringLiteral("{nope"), false, "deviceIdentity debug file load failed error="},
        {"file wrong type", std::nullopt, QString(good).replace("1600000000000", "\"soon\""), false,
         "deviceIdentity debug file load failed error="},
        {"item wins over file", good, QStringLiteral("{nope"), true, "deviceIdentity keychain load ok id=Legacy-ID-no..."},
        {"damaged item", QStringLiteral("[1,2]"), good, false, "deviceIdentity keychain invalid payload"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome home;
        MemorySecureStore secure;
        if (c.item)
            runTask(secure.write(kService, kAccount, *c.item));
        const QString path = DeviceIdentityStore::debugFilePath();
        EXPECT_EQ(path, AppPaths::controllerDir() + "/device-identity.debug.json");
        if (c.file) {
            ASSERT_TRUE(AppPaths::writeFileAtomic(path, c.file->toUtf8()));
        }

        LogCapture logs;
        DeviceIdentityStore store(secure);
        const DeviceIdentity id = runTask(store.loadOrCreate());
        // Different causes end in the same kind of result, so the log line is what tells whether
        // the intended branch was taken.
        EXPECT_TRUE(logs.contains(QString::fromLatin1(c.expectedLog))) << logs.all().toStdString();
        if (c.expectLegacy) {
            EXPECT_EQ(id.deviceId, QStringLiteral("Legacy-ID-not-a-hash"));
            EXPECT_EQ(id.privateKeySeed, seed);
            EXPECT_EQ(id.createdAtMs, 1600000000000);
        } else {
            EXPECT_EQ(id.deviceId, deviceCrypto::sha256Hex(id.publicKey));
            EXPECT_NE(id.privateKeySeed, seed);
            // The new identity replaces whatever the item held, so the damaged "[1,2]" is gone and
            // the next load finds valid data.
            EXPECT_EQ(secure.peek(kService, kAccount), json::dump(id.toJson()));
        }
        // The earlier file is never written.
        if (c.file) {
            EXPECT_EQ(AppPaths::readFile(path), c.file->toUtf8());
        }
        // An identity taken from the file is not copied into the secure store, so later runs go on
        // depending on that file.
        if (!c.item && c.expectLegacy) {
            EXPECT_EQ(secure.size(), 0);
        }
    }
}

TEST(DeviceIdentityStore, UnreachableSecureStoreFailsInsteadOfReplacingTheIdentity)
{
    ScopedHome home;
    MemorySecureStore secure;
    DeviceIdentityStore first(secure);
    const DeviceIdentity original = runTask(first.loadOrCreate());

    secure.setFailure(QStringLiteral("keyring locked"));
    DeviceIdentityStore store(secure);
    // Generating here would give the device a new key and id while the old ones still exist behind
    // the locked store. The token store treats a failed read as nothing stored; this one has to
    // throw.
    EXPECT_THROW(runTask(store.loadOrCreate()), VeltrioError);
    // The same store object is asked again, not a new one, so a remembered error would show up in
    // the next call.
    secure.setFailure(std::nullopt);
    // The failure is not cached: the next call loads the kept identity.
    EXPECT_EQ(runTask(store.loadOrCreate()).deviceId, original.deviceId);
}

} // namespace
