// The app's GatewaySession against the stand-in gateway: each side was written from the wire
// description alone, so a misreading on either side shows here.
#include "gravlo_fixture.h"

#include "protocol/gateway_session.h"

#include "core/secure_store.h"

using namespace gravlo_test;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

// Adds the app's side to the gateway fixture. The sessions of one test share the same stores, so
// they act as one device connecting again, and a token saved by one can be used by the next.
class GravloSessionTest : public GravloGatewayTest
{
protected:
    // The device identity and its tokens live in memory; HOME points at the state directory so no
    // file of an earlier installation is read.
    void SetUp() override
    {
        // The old value is saved and HOME redirected before the base class does its set-up, so
        // that nothing started there sees the real home directory.
        m_home = qgetenv("HOME");
        qputenv("HOME", m_dir.path().toUtf8());
        GravloGatewayTest::SetUp();
    }
    void TearDown() override
    {
        // Undone in reverse: the base class finishes while HOME still points at the state
        // directory, and then the old value comes back.
        GravloGatewayTest::TearDown();
        qputenv("HOME", m_home);
    }

    std::unique_ptr<GatewaySession> newSession()
    {
        // The event callback captures the fixture, so a session must not outlive its test; the
        // tests hold them in local pointers. A missing payload is stored as a null Json. The last
        // callback ignores its error, since the tests get failures as exceptions from connect and
        // rpc.
        return std::make_unique<GatewaySession>(
            auths, identities,
            [this](const QString &name, const std::optional<Json> &payload) { events.append({name, payload.value_or(Json())}); },
            [](const GatewayError &) {});
    }
    // Built on each call, so it follows the current m_port. The result is dereferenced unchecked
    // because the text is a fixed, well-formed address.
    GatewayEndpoint endpoint() const { return *parseGatewayEndpoint(QStringLiteral("ws://127.0.0.1:%1").arg(m_port)); }

    // The GatewayError a connect fails with.
    GatewayError connectFailure(GatewaySession &session, const QString &token, GatewayConnectOptions options = {})
    {
        // Other exception types are not caught and fail the test with their own message.
        try {
            runTask(session.connect(endpoint(), token, std::move(options)), 20'000);
        } catch (const GatewayError &e) {
            return e;
        }
        // Records the failure without stopping the test. The empty error then gives the caller
        // something to return, and its own checks on code and message fail too.
        ADD_FAILURE() << "connect succeeded";
        return GatewayError(QString(), QString());
    }

    QByteArray m_home;
    // Must stay ahead of the two stores, which take it in their initialisers: members are built in
    // the order of declaration and destroyed in reverse.
    MemorySecureStore secure;
    DeviceIdentityStore identities{secure};
    DeviceAuthStore auths{secure};
    // Shared by all sessions of a test and in order of arrival, which the seq check of the chat
    // test relies on.
    QList<std::pair<QString, Json>> events;
};

TEST_F(GravloSessionTest, HandshakeWithTheGatewayTokenThenWithTheIssuedDeviceToken)
{
    auto session = newSession();
    const GatewayHelloOk hello = runTask(session->connect(endpoint(), QString::fromLatin1(kToken)), 20'000);
    EXPECT_EQ(hello.protocol, 3);
    EXPECT_EQ(hello.role, "operator");
    EXPECT_TRUE(hello.scopes.contains("operator.admin"));
    EXPECT_TRUE(hello.scopes.contains("operator.approvals"));
    EXPECT_EQ(hello.mainSessionKey, QString("agent:main:main"));
    EXPECT_TRUE(hello.supportsMessageDelta());

    const DeviceIdentity identity = runTask(identities.loadOrCreate());
    // Nothing in the test saves a token, so finding one here shows that connect stored the one
    // issued in the hello under this device's id.
    const auto saved = runTask(auths.loadToken(identity.deviceId));
    ASSERT_TRUE(saved.has_value());

    auto second = newSession();
    EXPECT_EQ(runTask(second->connect(endpoint(), QString()), 20'000).role, "operator") << "the stored device token is enough";

    auto wrong = newSession();
    // The stored device token is still valid at this point. A token given explicitly must not be
    // quietly replaced by it.
    const GatewayError mismatch = connectFailure(*wrong, QStringLiteral("tok-wrong"));
    EXPECT_TRUE(mismatch.message().contains("gateway token mismatch")) << mismatch.text().toStdString();
}

TEST_F(GravloSessionTest, ScopeUpgradeIsRefusedUntilApprovedWithTheTool)
{
    GatewayConnectOptions readOnly;
    readOnly.scopes = {QStringLiteral("operator.read")};
    auto reader = newSession();
    // Pairs the device with the read scope alone, so the default options used next ask for more
    // than it has been granted.
    runTask(reader->connect(endpoint(), QString::fromLatin1(kToken), readOnly), 20'000);

    auto upgrade = newSession();
    const GatewayError refused = connectFailure(*upgrade, QString::fromLatin1(kToken));
    EXPECT_EQ(refused.code(), "NOT_PAIRED");
    EXPECT_TRUE(refused.message().toLower().contains("scope"));
    // Fatal on purpose, since the next line dereferences the details.
    ASSERT_TRUE(refused.details().has_value());
    const QString requestId = json::textOr(json::at(*refused.details(), "requestId"));

    // What the app's administration looks for among the pending requests.
    const DeviceIdentity identity = runTask(identities.loadOrCreate());
    const Json pending = must({"devices", "list", "--json"}).json()["pending"];
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["requestId"], requestId);
    EXPECT_EQ(pending[0]["deviceId"], identity.deviceId);
    EXPECT_EQ(json::stringList(pending[0]["scopes"]), allScopes());

    must({"devices", "approve", "--json", requestId, "--token", kToken});
    auto after = newSession();
    EXPECT_TRUE(runTask(after->connect(endpoint(), QString::fromLatin1(kToken)), 20'000).scopes.contains("operator.admin"));
}

TEST_F(GravloSessionTest, ChatSendStreamsIntoTheEventCallbackAndHistoryFollows)
{
    auto session = newSession();
    runTask(session->connect(endpoint(), QString::fromLatin1(kToken)), 20'000);
    runTask(session->rpc("sessions.messages.subscribe", Json{{"key", "agent:main:main"}}));
    const Json sent = runTask(session->rpc("chat.send", Json{{"sessionKey", "agent:main:main"},
                                                              {"message", "hello !tool"},
                                                              {"idempotencyKey", "idem-session-1"}},
                                           Millis(45'000)));
    const QString runId = json::textOr(sent["runId"]);
    ASSERT_FALSE(runId.isEmpty());
    // Searches the whole list on each call, since events are appended while the test waits. It
    // gives -1 until a final chat event is there, so "not yet" can't be confused with index 0.
    auto finalIndex = [&] {
        for (qsizetype i = 0; i < events.size(); ++i) {
            if (events[i].first == u"chat" && events[i].second["state"] == "final")
                return i;
        }
        return qsizetype(-1);
    };
    ASSERT_TRUE(waitUntil([&] { return finalIndex() >= 0; }, 10'000));

    qint64 seq = 0;
    int deltas = 0;
    for (const auto &[name, payload] : events) {
        if (name != u"chat")
            continue;
        // The test starts a single run, so a chat event with another id would be wrong. Events
        // with other names are skipped because they are not part of this seq numbering.
        EXPECT_EQ(payload["runId"], runId);
        EXPECT_GT(payload["seq"].get<qint64>(), seq);
        seq = payload["seq"].get<qint64>();
        deltas += payload["state"] == "delta" ? 1 : 0;
    }
    EXPECT_GT(deltas, 1);
    // Refers to an element of events, which may grow whenever the session delivers something. It
    // is therefore read out before the next rpc is made.
    const Json &final = events[finalIndex()].second;
    EXPECT_EQ(final["stopReason"], "stop");
    EXPECT_EQ(final["sessionKey"], "agent:main:main");
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto &e) {
        return e.first == u"session.message" && e.second["status"] == "completed" && e.second["message"]["role"] == "assistant";
    }));

    const Json history = runTask(session->rpc("chat.history", Json{{"sessionKey", "agent:main:main"}}))["messages"];
    // The !tool directive adds a message between the user's turn and the reply, so there are
    // three.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["idempotencyKey"], "idem-session-1");
    EXPECT_EQ(history[1]["role"], "tool");
    EXPECT_EQ(history[2]["id"], runId);

    try {
        // rpc returns the bare payload and reports a refusal by throwing. Getting past this line
        // means that the method was accepted, which is recorded as a failure.
        runTask(session->rpc("sessions.explode"));
        ADD_FAILURE() << "unknown method accepted";
    } catch (const GatewayError &e) {
        EXPECT_EQ(e.code(), "INVALID_REQUEST");
    }
    runTask(session->close());
}

} // namespace
