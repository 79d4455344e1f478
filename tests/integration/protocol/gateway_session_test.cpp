// GatewaySession against the in-process fake gateway over real loopback sockets; every time limit
// runs on a manual clock.
#include "protocol/gateway_session.h"
#include "support/fake_gateway.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "support/scoped_home.h"

#include <QTcpServer>
#include <QTcpSocket>
#include "support/qt_printers.h"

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

// Plays sessions against a fake gateway on the test's own event loop, with an in-memory secret
// store and a manual clock. A typical test starts a task, waits until the gateway has seen the
// request, then replies, drops the socket or advances the clock, and reads the outcome from the
// task's state. Events and closes reported by the session are collected in the fixture. A session
// connects once only, so tables build a new one for each row, while the gateway and its list of
// requests live on through the whole test.
QStringList keysOf(const Json &object)
{
    QStringList keys;
    // The keys come out in the order the object holds them, so comparing with a list such as type,
    // id, method, params also pins the order of the members in the frame.
    for (auto it = object.begin(); it != object.end(); ++it)
        keys << QString::fromStdString(it.key());
    return keys;
}

// Gets the stored exception back as a GatewayError by rethrowing it. When the task succeeded or
// failed with another type, the test is marked failed and an error with an empty code is returned,
// so callers can go on comparing instead of crashing.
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
    // Both stores write through the same memory store, so a test can prepare tokens in it and peek
    // at what a session saved.
    DeviceIdentityStore identities{secure, clock};
    DeviceAuthStore auths{secure, clock};
    FakeGateway gateway;
    QList<std::pair<QString, std::optional<Json>>> events;
    QList<GatewayError> closes;
    // Declared last because makeSession uses the members above, which must exist first; for the
    // same reason the session is destroyed before them.
    std::unique_ptr<GatewaySession> session = makeSession();

    std::unique_ptr<GatewaySession> makeSession()
    {
        return std::make_unique<GatewaySession>(
            auths, identities,
            [this](const QString &name, const std::optional<Json> &payload) {
                // Throwing before the append lets a test check that a failing handler is logged
                // and leaves no trace in events.
                if (name == u"boom")
                    throw VeltrioError(QStringLiteral("handler broke"));
                events.append({name, payload});
            },
            [this](const GatewayError &error) { closes.append(error); }, clock);
    }
    GatewayEndpoint endpoint() const { return *parseGatewayEndpoint(gateway.url()); }
    // This returns only when the connect has ended, so it suits a gateway that answers; a wait for
    // a time limit needs startConnect, as nobody would advance the clock here.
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
    // The hello mixes good values with padding, capital letters, a number among the scopes, a
    // blank token and an entry that is not an object, and the checks below show which parts
    // survive.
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
    EXPECT_EQ(p["device"]["nonce"].get<QString>(), gateway.lastNonce());
    EXPECT_EQ(p["locale"], "en-US");
    EXPECT_EQ(p["userAgent"], "veltrio-desktop/0.1.0 qt");

    // The hello names no protocol, as the n/a in the log shows, so this 3 is filled in by the
    // client.
    EXPECT_EQ(hello.protocol, 3);
    EXPECT_EQ(hello.role, QStringLiteral("operator"));
    EXPECT_EQ(hello.scopes, (QStringList{"operator.read", "operator.admin"}));
    EXPECT_EQ(hello.mainSessionKey, QStringLiteral("agent:main"));
    // Names from caps, capabilities and the events join one lower-case set, events with a prefix:
    // Session.Message becomes event:session.message. The number 7 is dropped, and chat.delta is
    // present though the hello does not name it.
    EXPECT_EQ(hello.capabilities,
              (QSet<QString>{"tools", "session.patch", "event:chat", "chat.delta", "event:session.message"}));
    EXPECT_TRUE(hello.supportsMessageDelta());
    EXPECT_TRUE(session->connected());

    // Tokens are filed under the device id and the role in lower case, so the entry for role Node
    // is found under ::node.
    const QString device = p["device"]["id"].get<QString>();
    const auto op = json::parse(secure.peek(DeviceAuthStore::kSecureService, device + "::operator").value().toUtf8());
    EXPECT_EQ(op["token"], "dev-tok-1");
    // Scopes are stored in sorted order, although the hello listed operator.read first.
    EXPECT_EQ(json::dump(op["scopes"]), QStringLiteral(R"(["operator.admin","operator.read"])"));
    const auto node = json::parse(secure.peek(DeviceAuthStore::kSecureService, device + "::node").value().toUtf8());
    EXPECT_EQ(node["token"], "node-tok");
    EXPECT_EQ(json::dump(node["scopes"]), QStringLiteral(R"(["node.exec"])"));
    EXPECT_FALSE(secure.peek(DeviceAuthStore::kSecureService, device + "::x"));
    // Each token remembers the gateway that issued it.
    const QString origin = QStringLiteral("ws://127.0.0.1:") + QString::number(gateway.port());
    EXPECT_EQ(op["endpoint"].get<QString>(), origin);
    EXPECT_EQ(node["endpoint"].get<QString>(), origin);

    const QString port = QString::number(gateway.port());
    // The hello line shows the lists as they were received, such as Tools, and the last line shows
    // them after they were lowered and merged.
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
    // The seed is looked for in both base64 alphabets, since a search for one form could miss the
    // other.
    for (const QString &secret : {QStringLiteral("gw-secret"), QStringLiteral("dev-tok-1"), QStringLiteral("node-tok"),
                                  p["device"]["signature"].get<QString>(), deviceCrypto::base64(identity.privateKeySeed),
                                  deviceCrypto::base64UrlNoPad(identity.privateKeySeed)})
        EXPECT_FALSE(logs.contains(secret)) << secret.toStdString();
}

TEST_F(GatewaySessionTest, SelectsTheGatewayTokenThenTheStoredDeviceTokenThenNone)
{
    // A stored device token goes only to the gateway that issued it; an entry that names no gateway
    // (written before tokens were bound) belongs to the local gateway, which this one is not.
    enum class Issuer { thisGateway, otherGateway, unknown };
    struct Case
    {
        const char *gatewayToken;
        std::optional<QString> storedToken;
        Issuer issuer;
        const char *kind;
        std::optional<const char *> sent;
    };
    // The second row has a gateway token of blanks, which counts as none, and a padded stored
    // token that is sent trimmed. In the third row both exist and the gateway token wins.
    const Case cases[] = {
        {"", std::nullopt, Issuer::thisGateway, "none", std::nullopt},
        {"  ", QStringLiteral("  stored-1 "), Issuer::thisGateway, "storedDeviceToken", "stored-1"},
        {" gw ", QStringLiteral("stored-1"), Issuer::thisGateway, "gatewayToken", "gw"},
        {"", QStringLiteral("stored-2"), Issuer::otherGateway, "none", std::nullopt},
        {"", QStringLiteral("stored-3"), Issuer::unknown, "none", std::nullopt},
    };
    // Creating the identity first gives the key under which the tokens are saved; the session
    // later loads the same one from the shared store.
    const QString device = runTask(identities.loadOrCreate()).deviceId;
    GatewayEndpoint other = endpoint();
    // The port below is used, or 2 when the port is 1, so the result differs from the gateway's
    // and is never 0: 40000 gives 39999 and 1 gives 2.
    other.port = other.port == 1 ? 2 : other.port - 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.storedToken.value_or(QString::fromLatin1(c.kind)).toStdString());
        // Each branch sets the stored token anew, because the store keeps what the row before
        // saved. Saving without an endpoint, as the middle branch does, makes an entry that names
        // no gateway.
        if (!c.storedToken)
            runTask(auths.clearToken(device));
        else if (c.issuer == Issuer::unknown)
            runTask(auths.saveToken(device, QStringLiteral("operator"), {}, *c.storedToken));
        else
            runTask(auths.saveToken(device, QStringLiteral("operator"), {}, *c.storedToken,
                                    c.issuer == Issuer::thisGateway ? endpoint() : other));
        session = makeSession();
        LogCapture logs;
        connect(QString::fromLatin1(c.gatewayToken));
        const Json params = gateway.lastRequest(QStringLiteral("connect"))->params;
        EXPECT_TRUE(gateway.lastConnectCheck().signatureValid) << gateway.lastConnectCheck().rebuiltPayload.toStdString();
        // With nothing to send the auth member is left out altogether, not sent empty.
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
    // Without a usable nonce the connect must time out; otherwise the first nonce that is not
    // blank is signed, trimmed, and later ones do not count.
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
        // The count keeps growing over the rows, so only an increase proves that this row's
        // connection has arrived.
        const int before = gateway.connectionCount();
        auto state = startConnect();
        ASSERT_TRUE(waitUntil([&] { return gateway.connectionCount() > before && gateway.hasClient(); }));
        if (c.signedNonce) {
            ASSERT_TRUE(waitUntil([&] { return state->done; }));
            ASSERT_FALSE(state->error) << errorText(state->error).toStdString();
            EXPECT_EQ(gateway.lastRequest(QStringLiteral("connect"))->params["device"]["nonce"].get<QString>(), *c.signedNonce);
            EXPECT_TRUE(gateway.lastConnectCheck().ok());
            continue;
        }
        // The socket has to be up and the wait for the challenge begun before the clock moves, or
        // the advance would come before the limit starts.
        settle(state);
        // 7999 ms plus the 1 ms below make the full eight seconds, so both sides of the limit are
        // checked.
        clock.advance(7999ms);
        settle(state);
        EXPECT_FALSE(state->done);
        clock.advance(1ms);
        ASSERT_TRUE(waitUntil([&] { return state->done; }));
        const GatewayError e = failureOf(state);
        EXPECT_EQ(e.code(), QStringLiteral("CONNECT_CHALLENGE_TIMEOUT"));
        EXPECT_EQ(e.message(), QStringLiteral("Gateway never sent connect.challenge"));
        EXPECT_TRUE(logs.lines().contains(QStringLiteral("[GatewaySession] connect.challenge timeout")));
        EXPECT_TRUE(session->closed());
    }
    // The third row leaves a connected session, which is destroyed when the fourth row replaces
    // it; that too reports no close to the owner.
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
    // Only the boolean true counts as success, so the string in the second row is a failure, and
    // one without an error object gets a stock message. A true without a payload is a breach of
    // the protocol instead.
    const Case cases[] = {
        {"rejected",
         [this](const FakeGateway::Request &r) {
             gateway.replyError(r.id, QStringLiteral("AUTH_TOKEN_MISMATCH"), QStringLiteral("unauthorized: token mismatch"),
                                Json{{"hint", "rotate"}});
         },
         false, "AUTH_TOKEN_MISMATCH", "unauthorized: token mismatch"},
        {"ok as a string",
         [this](const FakeGateway::Request &r) {
             gateway.sendFrame(Json{{"type", "res"}, {"id", r.id}, {"ok", "true"}, {"payload", Json::object()}});
         },
         false, "UNAVAILABLE", "connect failed without error payload"},
        {"ok without payload",
         [this](const FakeGateway::Request &r) { gateway.sendFrame(Json{{"type", "res"}, {"id", r.id}, {"ok", true}}); },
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
            // The limit for the connect answer is 12 s: 11999 ms leave the task waiting and one
            // more ends it.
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

// Starts from an open session, so the connect is request 0 in the gateway's list and the first
// call a test makes is request 1. The method echo answers with its own parameters; slow is taken
// and left unanswered, which keeps a call pending.
class ConnectedSessionTest : public GatewaySessionTest
{
protected:
    void SetUp() override
    {
        gateway.on(QStringLiteral("echo"), [this](const FakeGateway::Request &r) { gateway.reply(r.id, r.params); });
        gateway.on(QStringLiteral("slow"), [](const FakeGateway::Request &) {});
        connect();
    }
    GatewayError rpcFailure(const QString &method, std::optional<Json> params = std::nullopt)
    {
        auto state = startTask(session->rpc(method, std::move(params)));
        EXPECT_TRUE(waitUntil([&] { return state->done; }));
        return failureOf(state);
    }
};

TEST_F(ConnectedSessionTest, RpcYieldsThePayloadOrTheGatewaysError)
{
    EXPECT_EQ(runTask(session->rpc(QStringLiteral("echo"), Json{{"b", 1}, {"a", {1, 2}}})), json::parse(R"({"b":1,"a":[1,2]})"));
    // A call without parameters sends no params member, as the key list below shows, and the echo
    // of nothing is a null payload.
    EXPECT_EQ(runTask(session->rpc(QStringLiteral("echo"))), Json());
    EXPECT_EQ(keysOf(gateway.lastRequest(QStringLiteral("echo"))->frame), (QStringList{"type", "id", "method"}));
    EXPECT_NE(gateway.requests()[1].id, gateway.requests()[2].id);

    // The body is captured by value because the handler runs long after this lambda has returned.
    // Merging it over type and id lets each row choose ok, payload and error freely.
    const auto res = [this](const char *method, Json body) {
        gateway.on(QString::fromLatin1(method), [this, body](const FakeGateway::Request &r) {
            Json frame{{"type", "res"}, {"id", r.id}};
            frame.update(body);
            gateway.sendFrame(frame);
        });
    };
    res("string-ok", Json{{"ok", "true"}, {"payload", {{"x", 1}}}});
    res("with-details", Json{{"ok", false}, {"error", {{"code", "INVALID_REQUEST"}, {"message", "bad"}, {"details", {{"field", "x"}}}}}});
    res("details-not-object", Json{{"ok", false}, {"error", {{"code", "E"}, {"message", "m"}, {"details", "text"}}}});
    res("no-code", Json{{"ok", false}, {"error", {{"message", "boom"}}}});
    res("empty-error", Json{{"ok", false}, {"error", Json::object()}});
    res("error-not-object", Json{{"ok", 0}, {"error", "nope"}});

    struct Case
    {
        const char *method;
        const char *code;
        const char *message;
        std::optional<const char *> details;
    };
    // Missing parts are filled in by degrees. Without an error object the message is built from
    // the method name; with an empty one it is request failed; a missing code becomes UNAVAILABLE,
    // and details that are not an object are dropped.
    const Case cases[] = {
        {"string-ok", "UNAVAILABLE", "string-ok failed", std::nullopt},
        {"with-details", "INVALID_REQUEST", "bad", R"({"field":"x"})"},
        {"details-not-object", "E", "m", std::nullopt},
        {"no-code", "UNAVAILABLE", "boom", std::nullopt},
        {"empty-error", "UNAVAILABLE", "request failed", std::nullopt},
        {"error-not-object", "UNAVAILABLE", "error-not-object failed", std::nullopt},
        {"unknown.method", "UNKNOWN_METHOD", "unknown method: unknown.method", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        LogCapture logs;
        const GatewayError e = rpcFailure(QString::fromLatin1(c.method));
        EXPECT_EQ(e.code(), QString::fromLatin1(c.code));
        EXPECT_EQ(e.message(), QString::fromLatin1(c.message));
        EXPECT_EQ(e.details() ? std::optional(json::dump(*e.details())) : std::nullopt,
                  c.details ? std::optional(QString::fromLatin1(*c.details)) : std::nullopt);
        // Only error objects are logged.
        const bool errorObject = QString::fromLatin1(c.message) != QString::fromLatin1(c.method) + " failed";
        // The message built from the method name appears just when there was no error object. For
        // empty-error the message is request failed, which differs from empty-error failed, so a
        // log line is expected.
        EXPECT_EQ(logs.contains(QStringLiteral("[GatewaySession] response error ") + c.code + ": " + c.message), errorObject);
    }
    EXPECT_FALSE(session->closed());
}

TEST_F(ConnectedSessionTest, ResponseAfterTheTimeLimitIsDropped)
{
    auto slow = startTask(session->rpc(QStringLiteral("slow"), Json::object()));
    auto custom = startTask(session->rpc(QStringLiteral("slow"), std::nullopt, 2000ms));
    // The connect and both slow calls make three requests; slow was started first, so its id is at
    // index 1.
    ASSERT_TRUE(waitUntil([&] { return gateway.requests().size() == 3; }));
    const QString slowId = gateway.requests()[1].id;
    clock.advance(2000ms);
    ASSERT_TRUE(waitUntil([&] { return custom->done; }));
    EXPECT_EQ(failureOf(custom).message(), QStringLiteral("slow timed out"));
    // 2000 and 12999 ms make 14999, one short of the default limit of 15 s, which the next
    // millisecond reaches.
    clock.advance(12999ms);
    settle(slow);
    EXPECT_FALSE(slow->done);
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return slow->done; }));
    const GatewayError e = failureOf(slow);
    EXPECT_EQ(e.code(), QStringLiteral("TIMEOUT"));
    EXPECT_EQ(e.message(), QStringLiteral("slow timed out"));

    LogCapture logs;
    gateway.replyError(slowId, QStringLiteral("LATE"), QStringLiteral("too late"));
    // This call is a fence: frames on one socket arrive in order, so once its answer is here the
    // late one has been handled too.
    EXPECT_EQ(runTask(session->rpc(QStringLiteral("echo"), Json{{"after", true}})), Json({{"after", true}}));
    EXPECT_FALSE(logs.contains(QStringLiteral("LATE")));
    EXPECT_FALSE(session->closed());
}

TEST_F(ConnectedSessionTest, EventsReachTheOwnerWithAnObjectPayloadOrNone)
{
    LogCapture logs;
    gateway.sendEvent(QStringLiteral("chat"), Json{{"state", "delta"}});
    gateway.sendFrame(Json{{"type", "event"}, {"event", "list"}, {"payload", {1, 2}}});
    // For this event payload is a list, so the object encoded in payloadJSON is used. In the two
    // after it the encoded text is a list or broken, and the owner gets the event without a
    // payload.
    gateway.sendFrame(Json{{"type", "event"}, {"event", "encoded"}, {"payload", {1}}, {"payloadJSON", R"({"a":1})"}});
    gateway.sendFrame(Json{{"type", "event"}, {"event", "encoded-list"}, {"payloadJSON", "[1]"}});
    gateway.sendFrame(Json{{"type", "event"}, {"event", "encoded-bad"}, {"payloadJSON", "{"}});
    gateway.sendEvent(QStringLiteral("boom"), Json::object());
    gateway.sendEvent(QStringLiteral("connect.challenge"), Json{{"nonce", "again"}});
    // From here to the last event the frames carry nothing for the owner: an event without a name,
    // relay notices that at most reach the log, unknown or absent types, a list, and text that is
    // not JSON.
    gateway.sendFrame(Json{{"type", "event"}, {"payload", Json::object()}});
    gateway.sendFrame(Json{{"type", "relay.event"}, {"event", "bridge.reconnected"}, {"bridgeEpoch", 7}});
    gateway.sendFrame(Json{{"type", "relay.event"}, {"event", "bridge.down"}});
    gateway.sendFrame(Json{{"type", "relay.event"}, {"event", "  "}});
    gateway.sendFrame(Json{{"type", "mystery"}, {"event", "x"}});
    gateway.sendFrame(Json{{"event", "untyped"}});
    gateway.sendFrame(Json::array({1, 2}));
    gateway.sendText(QStringLiteral("not json"));
    // This event marks the end: frames arrive in order, so when it is recorded the ones before it
    // have been dealt with.
    gateway.sendEvent(QStringLiteral("last"), Json{{"n", 1}});
    ASSERT_TRUE(waitUntil([&] { return !events.isEmpty() && events.last().first == u"last"; }));

    QStringList names;
    for (const auto &[name, payload] : events)
        names << name + u'=' + (payload ? json::dump(*payload) : QStringLiteral("none"));
    EXPECT_EQ(names, (QStringList{R"(chat={"state":"delta"})", "list=none", R"(encoded={"a":1})", "encoded-list=none",
                                  "encoded-bad=none", R"(last={"n":1})"}));
    EXPECT_TRUE(logs.lines().contains(QStringLiteral("[GatewaySession] onEvent boom failed: handler broke")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[GatewaySession] onEvent boom stack: ")));
    EXPECT_TRUE(logs.lines().contains(QStringLiteral("[GatewaySession] relay.event=bridge.reconnected bridgeEpoch=7")));
    EXPECT_TRUE(logs.lines().contains(QStringLiteral("[GatewaySession] relay.event=bridge.down bridgeEpoch=n/a")));
    EXPECT_EQ(logs.all().count(QStringLiteral("relay.event=")), 2);
    EXPECT_FALSE(session->closed());
}

TEST_F(GatewaySessionTest, SocketEndAfterConnectFailsPendingCallsAndNotifiesOnce)
{
    gateway.on(QStringLiteral("slow"), [](const FakeGateway::Request &) {});
    struct Case
    {
        int code; // 0: the connection drops without a close frame
        const char *reason;
        const char *errorCode;
        const char *message;
        bool reconnectable;
    };
    // The error is reconnectable in the rows where no code came through, reported as 1005 or 1006,
    // and not in those with a delivered code. When the code is lost the reason goes with it, as
    // bridge gone shows.
    const Case cases[] = {
        {1000, "bye", "SOCKET_CLOSED", "gateway closed (1000: bye)", false},
        {1009, "", "FRAME_TOO_LARGE", "gateway closed (1009)", false},
        // The socket library refuses 1012 and 1013 and loses the code: it counts as none.
        {1012, " bridge gone ", "SOCKET_CLOSED", "gateway closed (1005)", true},
        {1013, "", "SOCKET_CLOSED", "gateway closed (1005)", true},
        {4001, "", "AUTH_EXPIRED", "relay session expired (4001)", false},
        {4002, "revoked", "DEVICE_AUTH_REJECTED", "gateway device authorization rejected (4002: revoked)", false},
        {0, "", "SOCKET_CLOSED", "gateway closed (1006)", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        closes.clear();
        session = makeSession();
        connect();
        const auto before = gateway.requests().size();
        auto pending = startTask(session->rpc(QStringLiteral("slow")));
        // The call must have reached the gateway before the socket goes, so that it is pending
        // when the end comes.
        ASSERT_TRUE(waitUntil([&] { return gateway.requests().size() > before; }));
        LogCapture logs;
        if (c.code)
            gateway.closeClient(c.code, QString::fromLatin1(c.reason));
        else
            gateway.abortClient();
        ASSERT_TRUE(waitUntil([&] { return pending->done && !closes.isEmpty(); }));
        // A second notification would arrive in this extra turn of the loop, and the count of one
        // would then fail.
        drainEvents();
        ASSERT_EQ(closes.size(), 1);
        EXPECT_EQ(closes[0].code(), QString::fromLatin1(c.errorCode)) << logs.all().toStdString();
        EXPECT_EQ(closes[0].message(), QString::fromLatin1(c.message));
        EXPECT_EQ(closes[0].reconnectable(), c.reconnectable);
        EXPECT_EQ(failureOf(pending).message(), QString::fromLatin1(c.message));
        EXPECT_TRUE(session->closed());
        EXPECT_TRUE(logs.contains(QStringLiteral("[GatewaySession] stream closed code=")));
        // Later calls are refused by the session itself, with an error of their own and not with
        // the one that closed it.
        const GatewayError after = [&] {
            auto s = startTask(session->rpc(QStringLiteral("echo")));
            waitUntil([&] { return s->done; });
            return failureOf(s);
        }();
        EXPECT_EQ(after.code() + ": " + after.message(), QStringLiteral("CLOSED: session not open"));
    }
}

TEST_F(ConnectedSessionTest, CloseFailsPendingCallsWithoutNotifyingTheOwner)
{
    auto pending = startTask(session->rpc(QStringLiteral("slow")));
    ASSERT_TRUE(waitUntil([&] { return gateway.requests().size() == 2; }));
    runTask(session->close());
    runTask(session->close());
    ASSERT_TRUE(waitUntil([&] { return pending->done; }));
    const GatewayError e = failureOf(pending);
    EXPECT_EQ(e.code() + ": " + e.message(), QStringLiteral("CLOSED: gateway session closed before response"));
    EXPECT_TRUE(session->closed());
    EXPECT_EQ(rpcFailure(QStringLiteral("echo")).message(), QStringLiteral("session not open"));
    // The gateway sees the socket go; the owner hears nothing.
    ASSERT_TRUE(waitUntil([&] { return !gateway.hasClient(); }));
    drainEvents();
    EXPECT_TRUE(closes.isEmpty());
    try {
        // Even a closed session cannot connect again, and the refusal is a StateError, the sign of
        // wrong use, not a GatewayError.
        runTask(session->connect(endpoint(), QString()));
        ADD_FAILURE() << "a second connect succeeded";
    } catch (const StateError &e) {
        EXPECT_EQ(e.text(), QStringLiteral("Bad state: GatewaySession.connect can only be called once"));
    }
}

TEST_F(GatewaySessionTest, DestroyingTheSessionEndsItsWaitsWithoutTouchingIt)
{
    gateway.on(QStringLiteral("slow"), [](const FakeGateway::Request &) {});
    connect();
    auto pending = startTask(session->rpc(QStringLiteral("slow")));
    ASSERT_TRUE(waitUntil([&] { return gateway.requests().size() == 2; }));
    // The task is still waiting and outlives the session, so its end must not read the session's
    // members; it fails with CLOSED instead of hanging.
    session.reset();
    ASSERT_TRUE(waitUntil([&] { return pending->done; }));
    EXPECT_EQ(failureOf(pending).code(), QStringLiteral("CLOSED"));

    gateway.setChallengeNonces({});
    session = makeSession();
    auto connecting = startConnect();
    ASSERT_TRUE(waitUntil([&] { return gateway.connectionCount() == 2; }));
    session.reset();
    ASSERT_TRUE(waitUntil([&] { return connecting->done; }));
    EXPECT_EQ(failureOf(connecting).message(), QStringLiteral("gateway session closed before response"));
    // The time limits of the ended waits are gone with them.
    clock.advance(60s);
    // 60 s is beyond the 8, 12 and 15 s limits, so a timer left behind would have fired into the
    // destroyed session by now.
    drainEvents();
    EXPECT_TRUE(closes.isEmpty());
}

TEST_F(GatewaySessionTest, SocketErrorsAreRedactedBeforeTheyAreLoggedOrRaised)
{
    // A server in front of the gateway that refuses the upgrade with a status text holding a token.
    QTcpServer refusing;
    ASSERT_TRUE(refusing.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&refusing, &QTcpServer::newConnection, &refusing, [&] {
        QTcpSocket *s = refusing.nextPendingConnection();
        // The request is read first and then refused instead of upgraded, so the status text,
        // token included, ends up in the socket's error.
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
            s->readAll();
            s->write("HTTP/1.1 403 denied token=s3cr3t-value&retry=1\r\nContent-Length: 0\r\n\r\n");
            s->flush();
        });
    });
    // Listening and closing again yields a port where nothing answers, so the connect to it is
    // refused.
    QTcpServer closedPort;
    ASSERT_TRUE(closedPort.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = closedPort.serverPort();
    closedPort.close();

    // The token is also in both addresses, so the logged address has to be masked as well as the
    // error.
    const QString urls[] = {QStringLiteral("ws://127.0.0.1:%1/gw?token=s3cr3t-value").arg(refusing.serverPort()),
                            QStringLiteral("ws://127.0.0.1:%1/gw?token=s3cr3t-value").arg(deadPort)};
    for (const QString &url : urls) {
        SCOPED_TRACE(url.toStdString());
        session = makeSession();
        LogCapture logs;
        auto state = startTask(session->connect(*parseGatewayEndpoint(url), QString()));
        ASSERT_TRUE(waitUntil([&] { return state->done; }));
        const GatewayError e = failureOf(state);
        EXPECT_EQ(e.code(), QStringLiteral("SOCKET_ERROR"));
        EXPECT_TRUE(e.reconnectable());
        EXPECT_FALSE(e.text().contains(QStringLiteral("s3cr3t")));
        EXPECT_FALSE(e.message().isEmpty());
        EXPECT_TRUE(logs.lines().contains(QStringLiteral("[GatewaySession] websocket ready failed: ") + e.message()))
            << logs.all().toStdString();
        EXPECT_TRUE(logs.lines().contains(QStringLiteral("[GatewaySession] stream error: ") + e.message()));
        EXPECT_TRUE(logs.contains(QStringLiteral("connect url=ws://127.0.0.1:")));
        EXPECT_FALSE(logs.contains(QStringLiteral("s3cr3t")));
        // Only the refusing server sends a status text. The mask ends at the ampersand, so
        // token=***&retry=1 keeps the parameter after it.
        if (url.contains(QString::number(refusing.serverPort()))) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("token=***&retry=1"))) << e.message().toStdString();
        }
    }
    EXPECT_TRUE(closes.isEmpty());
}

} // namespace
