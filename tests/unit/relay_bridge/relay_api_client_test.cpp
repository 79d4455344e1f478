/*
 * Checks the relay's HTTP client against a local fake server, covering both the requests it sends
 * and how it reads the answers. A test registers an answer for a method and path, runs one client
 * call to its end with runTask, then inspects the result and the last recorded request.
 * Registering the same route again replaces its answer, which lets one client go through many
 * replies. Failures are compared by their StateError text, while undecodable bodies and timeouts
 * are expected as other error types. The timeout test holds its connections open and moves a
 * ManualClock instead of waiting.
 */
#include "core/errors.h"
#include "relay_bridge/relay_api_client.h"
#include "support/fake_http_server.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::FakeHttpServer;
using testing_support::FakeResponse;
using testing_support::RecordedRequest;
using testing_support::runTask;

namespace {

// The message of a StateError thrown by the task; fails the test for anything else.
template<typename T>
QString stateErrorOf(QCoro::Task<T> task)
{
    // The two handlers are tried in order, so StateError has to come before the general one, which
    // turns every other standard exception into a test failure.
    try {
        runTask(std::move(task));
    } catch (const StateError &e) {
        return e.message();
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not a StateError: " << e.what();
        return {};
    }
    // ADD_FAILURE records the failure and carries on. FAIL would not compile here, since it
    // returns without a value from a function that returns a QString.
    ADD_FAILURE() << "the call succeeded";
    return {};
}

// Names come in the object's iteration order and callers compare them as a list, so the order
// counts as well: `label` is expected before `gravloToken`, which is not alphabetical.
QStringList keysOf(const Json &obj)
{
    QStringList keys;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        keys << QString::fromStdString(it.key());
    return keys;
}

TEST(RelayBridgeApiClient, LoginSendsTheIdentifierTwiceToOneSlashPath)
{
    FakeHttpServer server;
    server.on("POST", "/api/auth/login", FakeResponse::json(200, {{"token", "s1"}, {"user", {{"username", "ann"}}}}));
    // A 201 counts as success just like 200, and a `user` that is not an object is passed over
    // without an error.
    server.on("POST", "/api/auth/register", FakeResponse::json(201, {{"token", "s2"}, {"user", "not an object"}}));
    // Both trailing slashes must go, or the request path would start with more than one slash.
    RelayBridgeApiClient client(server.baseUrl() + "//");
    EXPECT_EQ(client.baseUrl(), server.baseUrl());

    // The password is the first argument and the identifier the second. Both are strings, so
    // swapping them would still compile. The spaces around `pw` must reach the server untouched.
    const RelayLoginResult login = runTask(client.login(" pw ", "ann@example.com"));
    EXPECT_EQ(login.token, "s1");
    EXPECT_EQ(login.username, "ann");
    const RecordedRequest &r = server.lastRequest();
    EXPECT_EQ(r.path, "/api/auth/login");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("content-length"), QByteArray::number(r.body.size()));
    // There is no session yet at login, so no authorization header may be sent.
    EXPECT_FALSE(r.header("authorization").has_value());
    EXPECT_EQ(r.json(), Json::parse(R"({"email":"ann@example.com","username":"ann@example.com","password":" pw "})"));

    // Without a user object the identifier that was sent is the user name.
    const RelayLoginResult reg = runTask(client.registerAccount("pw", "bob"));
    EXPECT_EQ(server.lastRequest().path, "/api/auth/register");
    EXPECT_EQ(reg.token, "s2");
    EXPECT_EQ(reg.username, "bob");
}

TEST(RelayBridgeApiClient, FailedAnswersBecomeTheirTexts)
{
    // For a non-2xx object the text after the status is `error.message` if `error` is an object,
    // otherwise `error` itself, so the number 7 reads `Relay HTTP 403: 7`. A missing value or an
    // empty body reads `null`. A body that is valid JSON but not an object is shown whole. A 2xx
    // answer can fail too: when it is not an object, or when its token is missing or empty.
    struct Case
    {
        const char *name;
        FakeResponse answer;
        QString message; // StateError message; empty when a decoding error is expected
    } cases[] = {
        {"error object", FakeResponse::json(401, {{"error", {{"message", "Invalid credentials"}}}}), "Relay HTTP 401: Invalid credentials"},
        {"error object without message", FakeResponse::json(401, {{"error", {{"code", "x"}}}}), "Relay HTTP 401: null"},
        {"error as text", FakeResponse::json(401, {{"error", "Session expired"}}), "Relay HTTP 401: Session expired"},
        {"error as number", FakeResponse::json(403, {{"error", 7}}), "Relay HTTP 403: 7"},
        {"no error key", FakeResponse::json(401, {{"message", "x"}}), "Relay HTTP 401: null"},
        {"empty body", FakeResponse::text(503, ""), "Relay HTTP 503: null"},
        {"list body", FakeResponse::text(500, "[1,2]"), "Relay HTTP 500: [1,2]"},
        {"html body", FakeResponse::text(502, "<html>Bad gateway</html>", "text/html"), ""},
        {"bad utf-8", FakeResponse::text(200, "{\"token\":\"\xff\"}"), ""},
        {"2xx list", FakeResponse::text(200, "[\"a\"]"), "Unexpected relay response: [\"a\"]"},
        {"2xx string", FakeResponse::text(200, "\"ok\""), "Unexpected relay response: \"ok\""},
        {"no token", FakeResponse::json(200, {{"user", {{"username", "a"}}}}), "Relay did not return a session token"},
        {"empty token", FakeResponse::json(200, {{"token", ""}}), "Relay did not return a session token"},
    };
    FakeHttpServer server;
    RelayBridgeApiClient client(server.baseUrl());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.on("POST", "/api/auth/login", c.answer);
        // An empty expected message marks the two bodies that cannot be decoded: HTML under a 502
        // and invalid UTF-8 under a 200. Decoding therefore comes before the status is turned into
        // a message.
        if (!c.message.isEmpty()) {
            EXPECT_EQ(stateErrorOf(client.login("pw", "ann")), c.message);
            continue;
        }
        // A StateError must land in its own handler and fail the test, so it is listed ahead of
        // VeltrioError, whose text is then checked for the decoding prefix.
        try {
            runTask(client.login("pw", "ann"));
            ADD_FAILURE() << "the call succeeded";
        } catch (const StateError &e) {
            ADD_FAILURE() << "expected a decoding error, got " << e.what();
        } catch (const VeltrioError &e) {
            EXPECT_TRUE(e.text().startsWith("FormatException")) << e.what();
        }
    }
}

TEST(RelayBridgeApiClient, HandoffLinks)
{
    FakeHttpServer server;
    RelayBridgeApiClient client(server.baseUrl() + "/");
    // An empty body on a 200 is not a decoding error; it is treated like an answer without a link.
    server.on("POST", "/api/auth/handoff", FakeResponse::text(200, ""));
    EXPECT_EQ(stateErrorOf(client.createHandoff("tok")), "Relay did not return a handoff link");
    const RecordedRequest &r = server.lastRequest();
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
    // The call sends no body, so it must not announce a content type either.
    EXPECT_FALSE(r.header("content-type").has_value());
    EXPECT_TRUE(r.body.isEmpty());

    // An id alone is not enough, since the link is what the caller needs.
    server.on("POST", "/api/auth/handoff", FakeResponse::json(200, {{"id", "h1"}}));
    EXPECT_EQ(stateErrorOf(client.createHandoff("tok")), "Relay did not return a handoff link");

    // A link that starts with a slash is joined to the base URL. The client was built with a
    // trailing slash, so the join also shows that no double slash appears. The absolute link below
    // is returned unchanged.
    server.on("POST", "/api/auth/handoff", FakeResponse::json(200, {{"id", "h1"}, {"url", "/handoff/h1"}}));
    EXPECT_EQ(runTask(client.createHandoff("tok")).url, server.baseUrl() + "/handoff/h1");
    server.on("POST", "/api/auth/handoff", FakeResponse::json(200, {{"id", "h1"}, {"url", "https://web.example/h/1"}}));
    EXPECT_EQ(runTask(client.createHandoff("tok")).url, "https://web.example/h/1");
}

TEST(RelayBridgeApiClient, DeviceFlowStartAndStatus)
{
    FakeHttpServer server;
    RelayBridgeApiClient client(server.baseUrl());
    // Missing numbers fall back to 0 for the expiry and 1200 ms for the poll interval. Fractions
    // are cut, not rounded: 1500.7 becomes 1500. Numbers sent as strings are not converted, so
    // "2000" still gives 1200. An interval of 800 is kept, so the default is not a lower bound.
    struct StartCase
    {
        Json answer;
        qint64 expiresAtMs;
        qint64 pollIntervalMs;
    } starts[] = {
        {{{"id", "f"}, {"authUrl", "http://a"}}, 0, 1200},
        {{{"id", "f"}, {"authUrl", "http://a"}, {"expiresAtMs", 1800000000000.9}, {"pollIntervalMs", 1500.7}}, 1800000000000, 1500},
        {{{"id", "f"}, {"authUrl", "http://a"}, {"expiresAtMs", "5"}, {"pollIntervalMs", "2000"}}, 0, 1200},
        {{{"id", "f"}, {"authUrl", "http://a"}, {"expiresAtMs", 42}, {"pollIntervalMs", 800}}, 42, 800},
    };
    for (const auto &c : starts) {
        SCOPED_TRACE(c.answer.dump());
        server.on("POST", "/api/auth/oauth/google/device", FakeResponse::json(200, c.answer));
        const RelayOAuthDeviceFlow flow = runTask(client.startOAuthDeviceFlow());
        EXPECT_EQ(flow.id, "f");
        EXPECT_EQ(flow.authUrl, "http://a");
        EXPECT_EQ(flow.expiresAtMs, c.expiresAtMs);
        EXPECT_EQ(flow.pollIntervalMs, c.pollIntervalMs);
    }
    EXPECT_EQ(server.lastRequest().json(), Json::parse(R"({"source":"desktop"})"));
    // Without `authUrl` there is nothing to open, so the start fails even though an id came back.
    server.on("POST", "/api/auth/oauth/google/device", FakeResponse::json(200, {{"id", "f"}}));
    EXPECT_EQ(stateErrorOf(client.startOAuthDeviceFlow()), "Relay did not return an OAuth sign-in URL");

    // A missing status reads as `pending`. The user name comes from `username`, then from `email`,
    // and is absent when `user` is not an object.
    struct StatusCase
    {
        Json answer;
        QString status;
        // Optional values keep an absent field apart from an empty one: the token "" in the fourth
        // case is present but empty.
        std::optional<QString> token, username, error;
        bool complete;
    } statuses[] = {
        {Json::object(), "pending", {}, {}, {}, false},
        {{{"status", "complete"}, {"token", "s"}, {"user", {{"username", "ann"}, {"email", "a@x"}}}}, "complete", "s", "ann", {}, true},
        {{{"status", "complete"}, {"token", "s"}, {"user", {{"email", "a@x"}}}}, "complete", "s", "a@x", {}, true},
        {{{"status", "complete"}, {"token", ""}, {"user", "ann"}}, "complete", "", {}, {}, false},
        {{{"status", "denied"}, {"error", "Denied in the browser"}}, "denied", {}, {}, "Denied in the browser", false},
    };
    for (const auto &c : statuses) {
        SCOPED_TRACE(c.answer.dump());
        server.on("GET", "/api/auth/oauth/device/flow-1", FakeResponse::json(200, c.answer));
        const RelayOAuthDeviceStatus s = runTask(client.oauthDeviceStatus("flow-1"));
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.token, c.token);
        EXPECT_EQ(s.username, c.username);
        EXPECT_EQ(s.error, c.error);
        // The status word alone does not decide: `complete` with an empty token is still not
        // complete.
        EXPECT_EQ(s.isComplete(), c.complete);
    }
    // Polling happens before a session exists, so it carries no authorization.
    EXPECT_FALSE(server.lastRequest().header("authorization").has_value());
}

TEST(RelayBridgeApiClient, SelfRegisterSendsATunnelIdOnlyWhenGiven)
{
    FakeHttpServer server;
    RelayBridgeApiClient client(server.baseUrl());
    // An empty object is accepted here: the ids, token and address stay empty, and the label falls
    // back to the one that was sent.
    server.on("POST", "/api/bridge/self-register", FakeResponse::json(200, Json::object()));

    const RelaySelfRegisterResult empty = runTask(client.selfRegister("mac-1", "gw", "sess"));
    EXPECT_EQ(keysOf(server.lastRequest().json()), (QStringList{"label", "gravloToken"}));
    EXPECT_EQ(server.lastRequest().header("authorization"), "Bearer sess");
    EXPECT_EQ(empty.label, "mac-1");
    EXPECT_TRUE(empty.tunnelId.isEmpty() && empty.bridgeToken.isEmpty() && empty.relayWsUrl.isEmpty());

    // A null QString counts as not given, so the key is left out rather than sent empty.
    runTask(client.selfRegister("mac-1", "gw", "sess", QString()));
    EXPECT_EQ(keysOf(server.lastRequest().json()), (QStringList{"label", "gravloToken"}));

    server.on("POST", "/api/bridge/self-register",
              FakeResponse::json(200, {{"tunnelId", "t1"}, {"token", "b1"}, {"relayWsUrl", "ws://r/bridge"}, {"label", "Mac"}}));
    const RelaySelfRegisterResult r = runTask(client.selfRegister("mac-1", "gw", "sess", QStringLiteral("t1")));
    EXPECT_EQ(server.lastRequest().json(), Json::parse(R"({"label":"mac-1","tunnelId":"t1","gravloToken":"gw"})"));
    EXPECT_EQ(r.tunnelId, "t1");
    // The bridge token is read from `token` when the answer has no `bridgeToken`.
    EXPECT_EQ(r.bridgeToken, "b1");
    EXPECT_EQ(r.relayWsUrl, "ws://r/bridge");
    EXPECT_EQ(r.label, "Mac");

    // With both keys present `bridgeToken` wins, so b2 is expected and not b1.
    server.on("POST", "/api/bridge/self-register", FakeResponse::json(200, {{"bridgeToken", "b2"}, {"token", "b1"}}));
    EXPECT_EQ(runTask(client.selfRegister("m", "gw", "sess")).bridgeToken, "b2");
}

TEST(RelayBridgeApiClient, ManagedModelsAndProviderToken)
{
    FakeHttpServer server;
    RelayBridgeApiClient client(server.baseUrl() + "///");
    // The list mixes objects with the plain string "b". Entries that are not objects are dropped
    // and the others keep their order, which leaves 2 of 3.
    server.on("GET", "/api/models/defaults",
              FakeResponse::json(200, {{"capabilities", {{"vision", true}}}, {"models", Json::array({{{"id", "a"}}, "b", {{"id", "c"}}})}}));
    const RelayManagedModelDefaults d = runTask(client.getManagedModelDefaults("sess"));
    // ASSERT stops the test here on a wrong size, so the indexing below cannot run past the end.
    ASSERT_EQ(d.models.size(), 2);
    EXPECT_EQ(d.models[0], Json::parse(R"({"id":"a"})"));
    EXPECT_EQ(d.models[1], Json::parse(R"({"id":"c"})"));
    // The answer named no provider, address or models, so these are the client's own defaults. The
    // address is built on the base URL after its three trailing slashes were removed.
    EXPECT_EQ(d.providerId, "veltrio");
    EXPECT_EQ(d.baseUrl, server.baseUrl() + "/api/models/openai-compatible/v1");
    EXPECT_EQ(d.textModel, "veltrio/deepseek");
    EXPECT_EQ(d.imageModel, "veltrio/qwen3.6-plus");
    EXPECT_EQ(server.lastRequest().header("authorization"), "Bearer sess");

    // Values in the answer replace those defaults, and `models` of the wrong type gives an empty
    // list instead of an error.
    server.on("GET", "/api/models/defaults",
              FakeResponse::json(200, {{"models", "none"}, {"providerId", "p"}, {"baseUrl", "http://m/v1"}, {"textModel", "t"}, {"imageModel", "i"}}));
    const RelayManagedModelDefaults given = runTask(client.getManagedModelDefaults("sess"));
    EXPECT_TRUE(given.models.isEmpty());
    EXPECT_EQ(QStringList({given.providerId, given.baseUrl, given.textModel, given.imageModel}),
              QStringList({"p", "http://m/v1", "t", "i"}));

    server.on("POST", "/api/models/provider-token", FakeResponse::json(200, {{"token", "pt"}, {"tokenId", "id1"}}));
    EXPECT_EQ(runTask(client.issueManagedProviderToken("mac", "sess", "t1")).token, "pt");
    EXPECT_EQ(server.lastRequest().json(), Json::parse(R"({"tunnelId":"t1","label":"mac"})"));
    // The token is there but `tokenId` is missing, and that is enough to refuse the answer.
    server.on("POST", "/api/models/provider-token", FakeResponse::json(200, {{"token", "pt"}}));
    EXPECT_EQ(stateErrorOf(client.issueManagedProviderToken("mac", "sess", "t1")), "Relay did not return a managed provider token");
}

TEST(RelayBridgeApiClient, UploadTicketAndSignedPut)
{
    FakeHttpServer server;
    RelayBridgeApiClient client(server.baseUrl());
    // The signature travels in the query string, so the upload has to keep the query exactly as
    // the ticket gave it.
    const QString uploadUrl = server.baseUrl() + "/bucket/k1?sig=abc";
    server.on("POST", "/api/attachments/upload-ticket",
              FakeResponse::json(200, {{"objectKey", "k1"},
                                       {"uploadUrl", uploadUrl},
                                       {"readUrl", "http://r/k1"},
                                       {"uploadHeaders", {{"content-type", "image/png"}, {"x-meta", 5}}}}));
    const RelayAttachmentUploadTicket ticket = runTask(client.createAttachmentUploadTicket("image/png", "a.png", "sess", 4));
    EXPECT_EQ(server.lastRequest().json(), Json::parse(R"({"name":"a.png","mimeType":"image/png","sizeBytes":4})"));
    // The answer named no provider, so this is the default.
    EXPECT_EQ(ticket.provider, "aliyun-oss");
    EXPECT_EQ(ticket.objectKey, "k1");
    EXPECT_EQ(ticket.readUrl, "http://r/k1");
    // Header values have to be text, so the JSON number 5 becomes "5".
    EXPECT_EQ(ticket.uploadHeaders, (QMap<QString, QString>{{"content-type", "image/png"}, {"x-meta", "5"}}));

    server.on("PUT", "/bucket/k1", FakeResponse::text(200, ""));
    // The escape ends after 89 because P is not a hex digit, so the body is 1 + 3 = 4 bytes,
    // matching the content-length below.
    runTask(client.uploadToSignedUrl("\x89PNG", ticket));
    const RecordedRequest &put = server.lastRequest();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.query.queryItemValue("sig"), "abc");
    EXPECT_EQ(put.body, "\x89PNG");
    EXPECT_EQ(put.header("content-type"), "image/png");
    EXPECT_EQ(put.header("x-meta"), "5");
    EXPECT_EQ(put.header("content-length"), "4");
    // The upload sends the ticket's headers but not the session token, which belongs to the relay
    // and not to the storage host. The usual `accept` is left out too.
    EXPECT_FALSE(put.header("authorization").has_value());
    EXPECT_FALSE(put.header("accept").has_value());

    // A storage error is not parsed; its body is appended to the status as it came.
    server.on("PUT", "/bucket/k1", FakeResponse::text(403, "<Error>SignatureDoesNotMatch</Error>", "application/xml"));
    EXPECT_EQ(stateErrorOf(client.uploadToSignedUrl("\x89PNG", ticket)), "OSS upload HTTP 403: <Error>SignatureDoesNotMatch</Error>");

    // A ticket with no `readUrl` is refused even though the upload itself could be addressed.
    server.on("POST", "/api/attachments/upload-ticket", FakeResponse::json(200, {{"objectKey", "k1"}, {"uploadUrl", "u"}}));
    EXPECT_EQ(stateErrorOf(client.createAttachmentUploadTicket("image/png", "a.png", "sess", 4)),
              "Relay did not return an OSS upload ticket");
}

TEST(RelayBridgeApiClient, TimeLimitsAre15SecondsForCallsAnd45ForUploads)
{
    FakeHttpServer server;
    // Held answers keep both connections open without a reply, so nothing but the time limit can
    // end the calls.
    server.on("GET", "/api/models/defaults", FakeResponse::held());
    server.on("PUT", "/put", FakeResponse::held());
    ManualClock clock;
    RelayBridgeApiClient client(server.baseUrl(), clock);
    RelayAttachmentUploadTicket ticket{"p", "k", server.baseUrl() + "/put", {}, "r"};

    auto call = testing_support::startTask(client.getManagedModelDefaults("s"));
    auto upload = testing_support::startTask(client.uploadToSignedUrl("x", ticket));
    // Both requests must have reached the server before the clock moves, so that the two limits
    // are measured from the same moment.
    ASSERT_TRUE(testing_support::waitUntil([&] { return server.openHeldConnections() == 2; }));
    clock.advance(15s);
    ASSERT_TRUE(testing_support::waitUntil([&] { return call->done; }));
    EXPECT_THROW(std::rethrow_exception(call->error), TimeoutError);
    // Pending events are handled first, so an upload that had wrongly ended at 15 s would show up
    // in the next check.
    testing_support::drainEvents();
    EXPECT_FALSE(upload->done);
    // 15 s + 30 s reach the 45 s limit of the upload.
    clock.advance(30s);
    ASSERT_TRUE(testing_support::waitUntil([&] { return upload->done; }));
    EXPECT_THROW(std::rethrow_exception(upload->error), TimeoutError);
}

} // namespace
