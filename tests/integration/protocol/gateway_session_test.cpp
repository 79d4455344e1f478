// GatewaySession against the in-process fake gateway over real loopback sockets; every time limit
// runs on a manual clock.
#include "protocol/gateway_session.h"
#include "support/fake_gateway.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "support/scoped_home.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::drainEvents;
using testing_support::FakeGateway;
using testing_support::LogCapture;
using testing_support::runTask;
using testing_support::ScopedHome;
using testing_support::startTask;
using testing_support::waitUntil;

namespace {

QStringList keysOf(const Json &object)
{
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys << QString::fromStdString(it.key());
    return keys;
}

template<typename T>
GatewayError failureOf(const std::shared_ptr<testing_support::TaskState<T>> &state)
{
    EXPECT_TRUE(state->done);
    try {
        if (state->error)
            std::rethrow_exception(state->error);
    } catch (const GatewayError &e) {
        return e;
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not a GatewayError: " << e.what();
    }
    ADD_FAILURE() << "the task did not fail";
    return GatewayError(QString(), QString());
}

class GatewaySessionTest : public ::testing::Test
{
protected:
    ScopedHome home;
    ManualClock clock;
    MemorySecureStore secure;
    DeviceIdentityStore identities{secure, clock};
    DeviceAuthStore auths{secure, clock};
    FakeGateway gateway;
    QList<std::pair<QString, std::optional<Json>>> events;
    QList<GatewayError> closes;
    std::unique_ptr<GatewaySession> session = makeSession();

    std::unique_ptr<GatewaySession> makeSession()
    {
        return std::make_unique<GatewaySession>(
            auths, identities,
            [this](const QString &name, const std::optional<Json> &payload) {
                if (name == u"boom")
                    throw VeltrioError(QStringLiteral("handler broke"));
                events.append({name, payload});
            },
            [this](const GatewayError &error) { closes.append(error); }, clock);
    }
    GatewayEndpoint endpoint() const { return *parseGatewayEndpoint(gateway.url()); }
    GatewayHelloOk connect(const QString &token = {}) { return runTask(session->connect(endpoint(), token)); }
    auto startConnect(const QString &token = {}) { return startTask(session->connect(endpoint(), token)); }
    // Lets sockets and queued resumptions run without moving the manual clock.
    template<typename S>
    void settle(const S &state)
    {
        waitUntil([&] { return state->done; }, 300);
    }
};

TEST_F(GatewaySessionTest, SignedHandshakeSendsTheConnectRequestAndSavesIssuedTokens)
{
    gateway.setHello(json::parse(R"({
        "auth": {"role": " operator ", "scopes": ["operator.read", "operator.admin"], "deviceToken": " dev-tok-1 ",
                 "deviceTokens": [{"deviceToken": " node-tok ", "role": "Node", "scopes": ["node.exec", 3]},
                                  {"deviceToken": " ", "role": "x"}, 5]},
        "caps": ["Tools", 7], "capabilities": ["Session.Patch"],
        "features": {"events": ["Chat", "Session.Message"]},
        "snapshot": {"sessionDefaults": {"mainSessionKey": "agent:main"}}})"));
    LogCapture logs;
    const GatewayHelloOk hello = connect(QStringLiteral("  gw-secret "));

    EXPECT_TRUE(gateway.lastConnectCheck().ok()) << gateway.lastConnectCheck().rebuiltPayload.toStdString();
    const auto request = gateway.lastRequest(QStringLiteral("connect"));
    ASSERT_TRUE(request);
    const Json &p = request->params;
    EXPECT_EQ(keysOf(request->frame), (QStringList{"type", "id", "method", "params"}));
    EXPECT_EQ(keysOf(p), (QStringList{"minProtocol", "maxProtocol", "client", "role", "scopes", "auth", "device",
                                      "locale", "userAgent"}));
    EXPECT_EQ(json::dump(p["client"]), QStringLiteral(R"({"id":"gravlo-android","displayName":"Veltrio Desktop",)"
                                                      R"("version":"0.1.0","platform":"macos","mode":"ui","deviceFamily":"Mac"})"));
    EXPECT_EQ(p["minProtocol"], 3);
    EXPECT_EQ(p["maxProtocol"], 3);
    EXPECT_EQ(p["role"], "operator");
    EXPECT_EQ(json::dump(p["scopes"]), QStringLiteral(R"(["operator.read","operator.write","operator.admin"])"));
    EXPECT_EQ(json::dump(p["auth"]), QStringLiteral(R"({"token":"gw-secret"})"));
    EXPECT_EQ(keysOf(p["device"]), (QStringList{"id", "publicKey", "signature", "signedAt", "nonce"}));
    EXPECT_EQ(p["device"]["signedAt"], clock.nowMs());
    EXPECT_EQ(json::qs(p["device"]["nonce"]), gateway.lastNonce());
    EXPECT_EQ(p["locale"], "en-US");
    EXPECT_EQ(p["userAgent"], "veltrio-desktop/0.1.0 qt");

    EXPECT_EQ(hello.protocol, 3);
    EXPECT_EQ(hello.role, QStringLiteral("operator"));
    EXPECT_EQ(hello.scopes, (QStringList{"operator.read", "operator.admin"}));
    EXPECT_EQ(hello.mainSessionKey, QStringLiteral("agent:main"));
    EXPECT_EQ(hello.capabilities,
              (QSet<QString>{"tools", "session.patch", "event:chat", "chat.delta", "event:session.message"}));
    EXPECT_TRUE(hello.supportsMessageDelta());
    EXPECT_TRUE(session->connected());

    const QString device = json::qs(p["device"]["id"]);
    const auto op = json::parse(secure.peek(DeviceAuthStore::kSecureService, device + "::operator").value().toUtf8());
    EXPECT_EQ(op["token"], "dev-tok-1");
    EXPECT_EQ(json::dump(op["scopes"]), QStringLiteral(R"(["operator.admin","operator.read"])"));
    const auto node = json::parse(secure.peek(DeviceAuthStore::kSecureService, device + "::node").value().toUtf8());
    EXPECT_EQ(node["token"], "node-tok");
    EXPECT_EQ(json::dump(node["scopes"]), QStringLiteral(R"(["node.exec"])"));
    EXPECT_FALSE(secure.peek(DeviceAuthStore::kSecureService, device + "::x"));

    const QString port = QString::number(gateway.port());
    for (const QString &line : {
             "[GatewaySession] connect url=ws://127.0.0.1:" + port + " client=gravlo-android/ui role=operator auth=gatewayToken",
             QStringLiteral("[GatewaySession] websocket ready"),
             QStringLiteral("[GatewaySession] received connect.challenge"),
             QStringLiteral("[GatewaySession] sending connect request protocol=3-3 caps=[] client=gravlo-android/macos/ui"),
             QStringLiteral("[GatewaySession] hello protocol=n/a caps=[Tools] capabilities=[Session.Patch] events=[Chat,Session.Message]"),
             QStringLiteral("[GatewaySession] connect ok role=operator protocol=3 capabilities=[chat.delta,event:chat,event:session.message,session.patch,tools]")})
        EXPECT_TRUE(logs.lines().contains(line)) << line.toStdString() << "\n" << logs.all().toStdString();
    // No secret reaches a log line.
    const auto identity = runTask(identities.loadOrCreate());
    for (const QString &secret : {QStringLiteral("gw-secret"), QStringLiteral("dev-tok-1"), QStringLiteral("node-tok"),
                                  json::qs(p["device"]["signature"]), deviceCrypto::base64(identity.privateKeySeed),
                                  deviceCrypto::base64UrlNoPad(identity.privateKeySeed)})
        EXPECT_FALSE(logs.contains(secret)) << secret.toStdString();
}

TEST_F(GatewaySessionTest, SelectsTheGatewayTokenThenTheStoredDeviceTokenThenNone)
{
    struct Case
    {
        const char *gatewayToken;
        std::optional<QString> storedToken;
        const char *kind;
        std::optional<const char *> sent;
    };
    const Case cases[] = {
        {"", std::nullopt, "none", std::nullopt},
        {"  ", QStringLiteral("  stored-1 "), "storedDeviceToken", "stored-1"},
        {" gw ", QStringLiteral("stored-1"), "gatewayToken", "gw"},
    };
    const QString device = runTask(identities.loadOrCreate()).deviceId;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        if (c.storedToken)
            runTask(auths.saveToken(device, QStringLiteral("operator"), {}, *c.storedToken));
        else
            runTask(auths.clearToken(device));
        session = makeSession();
        LogCapture logs;
        connect(QString::fromLatin1(c.gatewayToken));
        const Json params = gateway.lastRequest(QStringLiteral("connect"))->params;
        EXPECT_TRUE(gateway.lastConnectCheck().signatureValid) << gateway.lastConnectCheck().rebuiltPayload.toStdString();
        EXPECT_EQ(params.contains("auth"), c.sent.has_value());
        if (c.sent) {
            EXPECT_EQ(json::dump(params["auth"]), QStringLiteral(R"({"token":"%1"})").arg(QString::fromLatin1(*c.sent)));
        }
        EXPECT_TRUE(logs.contains(QStringLiteral(" auth=") + QString::fromLatin1(c.kind))) << logs.all().toStdString();
    }
}

TEST_F(GatewaySessionTest, WaitsForTheFirstNonBlankChallengeForEightSeconds)
{
    struct Case
    {
        QStringList nonces;
        std::optional<QString> signedNonce;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"   "}, std::nullopt},
        {{" n-1 ", "n-2"}, QStringLiteral("n-1")},
        {{"", "n-3", "n-4"}, QStringLiteral("n-3")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nonces.join(u'/').toStdString());
        gateway.setChallengeNonces(c.nonces);
        session = makeSession();
        LogCapture logs;
        const int before = gateway.connectionCount();
        auto state = startConnect();
        ASSERT_TRUE(waitUntil([&] { return gateway.connectionCount() > before && gateway.hasClient(); }));
        settle(state);
        if (c.signedNonce) {
            ASSERT_TRUE(state->done);
            ASSERT_FALSE(state->error) << errorText(state->error).toStdString();
            EXPECT_EQ(json::qs(gateway.lastRequest(QStringLiteral("connect"))->params["device"]["nonce"]), *c.signedNonce);
            EXPECT_TRUE(gateway.lastConnectCheck().ok());
            continue;
        }
        clock.advance(7999ms);
        settle(state);
        EXPECT_FALSE(state->done);
        clock.advance(1ms);
        settle(state);
        const GatewayError e = failureOf(state);
        EXPECT_EQ(e.code(), QStringLiteral("CONNECT_CHALLENGE_TIMEOUT"));
        EXPECT_EQ(e.message(), QStringLiteral("Gateway never sent connect.challenge"));
        EXPECT_TRUE(logs.lines().contains(QStringLiteral("[GatewaySession] connect.challenge timeout")));
        EXPECT_TRUE(session->closed());
    }
    EXPECT_TRUE(closes.isEmpty());
}

TEST_F(GatewaySessionTest, FailedConnectEndsTheSessionWithTheRightError)
{
    struct Case
    {
        const char *name;
        std::function<void(const FakeGateway::Request &)> handler;
        bool needsTimeout;
        const char *code;
        const char *message;
    };
    const Case cases[] = {
        {"rejected",
         [this](const FakeGateway::Request &r) {
             gateway.replyError(r.id, QStringLiteral("AUTH_TOKEN_MISMATCH"), QStringLiteral("unauthorized: token mismatch"),
                                Json{{"hint", "rotate"}});
         },
         false, "AUTH_TOKEN_MISMATCH", "unauthorized: token mismatch"},
        {"ok as a string",
         [this](const FakeGateway::Request &r) {
             gateway.sendFrame(Json{{"type", "res"}, {"id", json::ss(r.id)}, {"ok", "true"}, {"payload", Json::object()}});
         },
         false, "UNAVAILABLE", "connect failed without error payload"},
        {"ok without payload",
         [this](const FakeGateway::Request &r) { gateway.sendFrame(Json{{"type", "res"}, {"id", json::ss(r.id)}, {"ok", true}}); },
         false, "PROTOCOL", "connect ok but missing payload"},
        {"no answer", [](const FakeGateway::Request &) {}, true, "TIMEOUT", "connect timed out"},
        {"closed by the gateway", [this](const FakeGateway::Request &) { gateway.closeClient(4002, QStringLiteral("revoked")); },
         false, "DEVICE_AUTH_REJECTED", "gateway device authorization rejected (4002: revoked)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gateway.on(QStringLiteral("connect"), c.handler);
        session = makeSession();
        LogCapture logs;
        const auto before = gateway.requests().size();
        auto state = startConnect();
        ASSERT_TRUE(waitUntil([&] { return state->done || gateway.requests().size() > before; }));
        if (c.needsTimeout) {
            settle(state);
            clock.advance(11999ms);
            settle(state);
            EXPECT_FALSE(state->done);
            clock.advance(1ms);
        }
        ASSERT_TRUE(waitUntil([&] { return state->done; }));
        const GatewayError e = failureOf(state);
        EXPECT_EQ(e.code(), QString::fromLatin1(c.code));
        EXPECT_EQ(e.message(), QString::fromLatin1(c.message));
        EXPECT_TRUE(session->closed());
        if (QString::fromLatin1(c.name) == u"rejected") {
            EXPECT_EQ((*e.details())["hint"], "rotate");
            EXPECT_TRUE(logs.lines().contains(
                QStringLiteral("[GatewaySession] connect rejected AUTH_TOKEN_MISMATCH: unauthorized: token mismatch")));
        }
    }
    // A session that never reached Connected does not report its end.
    EXPECT_TRUE(closes.isEmpty());
}

} // namespace
