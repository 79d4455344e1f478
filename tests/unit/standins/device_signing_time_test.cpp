// The stand-in gateway's signing-time check with signing times anywhere in 64 bits.
#include "gravlo/device_auth_check.h"
#include "gravlo/gravlo_state.h"

#include <gtest/gtest.h>
#include <limits>
#include <sodium.h>

using namespace standin;

namespace {

// Calls checkDeviceSignature with parameters that differ only in signedAt and tells from the word
// "expired" in the message whether the time check refused them. The limit holds in both directions
// and includes its ends: 120,000 ms before or after now passes, one millisecond more does not.
TEST(DeviceSigningTime, OnlyRecentSigningTimesPassWhateverTheirSize)
{
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const QByteArray publicKey(reinterpret_cast<const char *>(pk), sizeof pk);
    const qint64 now = 1'765'000'000'000;
    const qint64 maxAge = 120'000;
    const auto paramsSignedAt = [&](const Json &signedAt) {
        Json params = Json::object();
        params["device"] = Json::object();
        // The id is the hash of the key and the nonce below matches the expected one, so the
        // signing time is what decides.
        params["device"]["id"] = sha256Hex(publicKey);
        params["device"]["publicKey"] = base64UrlEncode(publicKey);
        params["device"]["signature"] = "c2ln";
        params["device"]["nonce"] = "n-1";
        params["device"]["signedAt"] = signedAt;
        return params;
    };
    // False also covers a refusal for some other reason.
    const auto expired = [&](const Json &signedAt) {
        const auto r = checkDeviceSignature(paramsSignedAt(signedAt), QStringLiteral("n-1"), now, maxAge);
        return r && r->message.contains(QStringLiteral("expired"));
    };
    // Within the limit the check moves on (to the signature, which this one fails).
    EXPECT_FALSE(expired(now));
    EXPECT_FALSE(expired(now - maxAge));
    EXPECT_FALSE(expired(now + maxAge));
    EXPECT_TRUE(expired(now - maxAge - 1));
    EXPECT_TRUE(expired(now + maxAge + 1));
    // Differences that do not fit in 64 bits.
    EXPECT_TRUE(expired(now - std::numeric_limits<qint64>::max() - 1));
    // now minus this value is now + 2^63, more than a qint64 can hold, so a plain subtraction
    // would overflow.
    EXPECT_TRUE(expired(std::numeric_limits<qint64>::min()));
    EXPECT_TRUE(expired(std::numeric_limits<qint64>::max()));
    EXPECT_TRUE(expired(std::numeric_limits<quint64>::max()));
}

} // namespace
