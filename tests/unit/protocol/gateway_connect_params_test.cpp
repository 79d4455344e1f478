// The connect handshake's pure parts: which token a connect offers, and the request it sends.
#include "protocol/gateway_session.h"

#include <gtest/gtest.h>

namespace {

// Checks two functions of GatewaySession that work on values alone: chooseConnectAuth picks the
// token a connect offers, and connectParams turns options, that choice and a device proof into the
// request's JSON. The helper here builds a stored device token tagged with the origin of the
// gateway that issued it, and the first test sets that tag against the endpoint being connected
// to. The second test builds the request twice, to show which keys appear only when they have a
// value.
DeviceAuthEntry entry(const char *token, const char *issuer)
{
    DeviceAuthEntry e;
    e.token = QString::fromLatin1(token);
    e.role = QStringLiteral("operator");
    e.endpoint = QString::fromLatin1(issuer);
    return e;
}

TEST(GatewayConnectAuth, ChoosesTheGatewayTokenThenTheIssuersDeviceToken)
{
    // The parse result is dereferenced directly, so both texts have to be valid endpoints.
    const GatewayEndpoint local = *parseGatewayEndpoint(QStringLiteral("ws://127.0.0.1:18789"));
    const GatewayEndpoint remote = *parseGatewayEndpoint(QStringLiteral("wss://gw.example.test"));
    const QString localOrigin = local.origin();
    struct Case
    {
        const char *name;
        QString gatewayToken;
        std::optional<DeviceAuthEntry> stored;
        const GatewayEndpoint *endpoint;
        QString kind;
        std::optional<QString> token;
    };
    // Tokens are trimmed before they are judged: " gw-1 " is offered as gw-1, while two blanks
    // count as no gateway token, so the stored one is tried next. In the third case the stored
    // token's origin differs from the remote endpoint's, so nothing is offered.
    const Case cases[] = {
        {"gateway token wins", QStringLiteral(" gw-1 "), entry("dev-1", localOrigin.toLatin1()), &local,
         QStringLiteral("gatewayToken"), QStringLiteral("gw-1")},
        {"stored token of this gateway", QStringLiteral("  "), entry(" dev-1 ", localOrigin.toLatin1()), &local,
         QStringLiteral("storedDeviceToken"), QStringLiteral("dev-1")},
        {"stored token of another gateway stays home", QString(), entry("dev-1", localOrigin.toLatin1()), &remote,
         QStringLiteral("none"), std::nullopt},
        {"blank stored token", QString(), entry("   ", localOrigin.toLatin1()), &local, QStringLiteral("none"), std::nullopt},
        {"nothing stored", QString(), std::nullopt, &local, QStringLiteral("none"), std::nullopt},
    };
    for (const Case &c : cases) {
        const GatewayConnectAuth auth = GatewaySession::chooseConnectAuth(c.gatewayToken, c.stored, *c.endpoint);
        EXPECT_EQ(auth.kind, c.kind) << c.name;
        // With kind "none" the token has to be nullopt; an empty string would not compare equal.
        EXPECT_EQ(auth.token, c.token) << c.name;
    }
}

TEST(GatewayConnectParams, CarryTheClientTheProofAndTheTokenOnlyWhenChosen)
{
    GatewayConnectOptions options;
    options.scopes = {QStringLiteral("operator.read"), QStringLiteral("operator.write")};
    const GatewayConnectProof proof{QStringLiteral("dev-id"), QStringLiteral("pub-key"), QStringLiteral("sig"), 1234,
                                    QStringLiteral("nonce-1")};

    // The kind stays out of the request: auth holds the token and nothing else.
    const Json withToken = GatewaySession::connectParams(options, {QStringLiteral("gatewayToken"), QStringLiteral("t")}, proof);
    EXPECT_EQ(withToken["auth"], (Json{{"token", "t"}}));
    EXPECT_EQ(withToken["device"], (Json{{"id", "dev-id"}, {"publicKey", "pub-key"}, {"signature", "sig"},
                                         {"signedAt", 1234}, {"nonce", "nonce-1"}}));
    EXPECT_EQ(withToken["scopes"], (Json{"operator.read", "operator.write"}));
    EXPECT_EQ(withToken["minProtocol"], 3);
    EXPECT_EQ(withToken["client"]["id"], options.client.id);
    EXPECT_EQ(withToken["locale"], "en-US");
    EXPECT_FALSE(withToken.contains("permissions")) << "empty permissions are not sent";

    // A permission set to false still makes the object non-empty, so it is sent.
    options.permissions = Json{{"camera", false}};
    // An auth without a token leaves out the whole auth key instead of sending it empty or null.
    const Json without = GatewaySession::connectParams(options, {}, proof);
    EXPECT_FALSE(without.contains("auth"));
    EXPECT_EQ(without["permissions"], (Json{{"camera", false}}));
}

} // namespace
