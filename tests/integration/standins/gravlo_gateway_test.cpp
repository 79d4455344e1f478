// The stand-in gateway driven over real sockets by an independent client.
#include "gravlo_fixture.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>

using namespace gravlo_test;

namespace {

// Takes the payload of a connect response, not the whole response frame. Callers therefore check
// isOk first and then pass res["payload"].
QStringList scopesOf(const Json &hello) { return json::stringList(json::at(json::at(hello, "auth"), "scopes")); }

// The text of the `text` blocks of a message's content.
QString textOfContent(const Json &message)
{
    // Blocks of another type, such as thinking or toolCall, are left out, so a test can compare
    // the visible reply alone. With blocks thinking "hm", text "a" and text "b" the result is
    // "a\nb"; with no text block it is an empty string.
    QStringList parts;
    for (const auto &block : json::at(message, "content")) {
        if (json::textOr(json::at(block, "type")) == u"text")
            parts << json::textOr(json::at(block, "text"));
    }
    return parts.join(u'\n');
}

// Keeps the order of the blocks and any repeats, so a comparison with a fixed list checks the
// sequence of a reply as well as its parts.
QStringList blockTypes(const Json &message)
{
    QStringList types;
    for (const auto &block : json::at(message, "content"))
        types << json::textOr(json::at(block, "type"));
    return types;
}

// Builds the params of chat.send. The key makes a send repeatable: a second send with the same key
// is answered with the first run instead of starting another, so tests that want separate runs in
// one session must pass different keys.
Json sendParams(const QString &text, const QString &key, const QString &session = QStringLiteral("agent:main:main"))
{
    return Json{{"sessionKey", session}, {"message", text}, {"idempotencyKey", key}};
}

// Waits for the chat event of `runId` in one of `states`.
const Json *waitChat(TestClient &c, const QString &runId, QStringList states)
{
    // Matching on runId keeps events of other runs from ending the wait. A null result means no
    // such event came, so callers assert on it before they read the payload. A test that expects
    // one outcome can also list the wrong one, for example {"final", "error"}, so that a wrong
    // ending shows up as a state mismatch rather than as a missing event.
    return c.waitFor([&](const Json &f) {
        const Json &p = json::at(f, "payload");
        return json::textOr(json::at(f, "event")) == u"chat" && json::textOr(json::at(p, "runId")) == runId
               && states.contains(json::textOr(json::at(p, "state")));
    });
}

TEST_F(GravloGatewayTest, HealthAnswersOnTheWebSocketPort)
{
    QNetworkAccessManager nam;
    QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(m_port))));
    QEventLoop loop;
    // The reply is delivered through the event loop, so the signal is connected before exec()
    // starts and nothing can be missed in between.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(json::parse(reply->readAll())["ok"], true);
    reply->deleteLater();

    TestClient client(m_port);
    EXPECT_GE(client.open().size(), 16);

    // A web page from elsewhere does not get a challenge.
    QWebSocket page(QStringLiteral("https://elsewhere.example"));
    bool challenged = false;
    QObject::connect(&page, &QWebSocket::textMessageReceived, [&](const QString &) { challenged = true; });
    page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_port)));
    // The policy close code is the gateway's verdict on the foreign origin. Waiting for it first
    // gives the check below its meaning: once the socket is closed, no challenge can still be on
    // its way.
    ASSERT_TRUE(testing_support::waitUntil([&] { return page.closeCode() == QWebSocketProtocol::CloseCodePolicyViolated; }));
    EXPECT_FALSE(challenged);
}

TEST_F(GravloGatewayTest, RefusesEveryBadConnectWithAClearError)
{
    // Every case connects as the same device, while the second one supplies a foreign key and a
    // foreign id.
    const TestDevice device;
    const TestDevice other;
    // One way to spoil a good request: the change to make, then the error code and a fragment of
    // the message that must come back. The fragment tells apart cases that share a code, as five
    // of them share DEVICE_AUTH_INVALID.
    struct Case
    {
        const char *name;
        std::function<void(ConnectRequest &)> change;
        const char *code;
        const char *text;
    };
    const std::vector<Case> cases = {
        {"forged signature", [&](ConnectRequest &s) { s.afterSigning = [&](Json &p) {
             // Signed by another key over the same payload.
             ConnectRequest forged = s;
             // s is captured by reference and names the request of the loop below, which is still
             // alive while connect builds the params.
             forged.device = &other;
             // The copy carries this very callback along. Without clearing it, building the forged
             // request would call the callback again, and so on without end.
             forged.afterSigning = nullptr;
             // The nonce is taken from the params being spoiled, so the borrowed signature belongs
             // to the current challenge and the refusal can't be put down to a wrong nonce. Just
             // the signature is replaced; id and public key stay those of the real device.
             p["device"]["signature"] = forged.build(json::textOr(p["device"]["nonce"]))["device"]["signature"];
         }; }, "DEVICE_AUTH_INVALID", "device signature invalid"},
        {"scopes changed after signing", [](ConnectRequest &s) { s.afterSigning = [](Json &p) {
             p["scopes"] = Json::array({"operator.read", "operator.write", "operator.admin", "operator.pairing"});
         }; }, "DEVICE_AUTH_INVALID", "device signature invalid"},
        {"stale signedAt", [](ConnectRequest &s) { s.signedAt -= 10 * 60'000; }, "DEVICE_AUTH_INVALID", "expired"},
        {"nonce of another challenge", [](ConnectRequest &s) { s.nonceOverride = QStringLiteral("not-the-challenge"); },
         "DEVICE_AUTH_INVALID", "nonce mismatch"},
        {"id not derived from the key", [&](ConnectRequest &s) { s.afterSigning = [&](Json &p) {
             // The public key stays the one of the first device, so id and key no longer belong
             // together.
             p["device"]["id"] = other.id();
         }; }, "DEVICE_AUTH_INVALID", "does not match its public key"},
        {"wrong token", [](ConnectRequest &s) { s.token = QStringLiteral("tok-wrong"); }, "UNAUTHORIZED", "gateway token mismatch"},
        {"missing token", [](ConnectRequest &s) { s.token.reset(); }, "UNAUTHORIZED", "provide gateway auth token"},
    };
    // A new socket and a new request for each case, so that one change can't leak into the next.
    // The checks are EXPECTs, which lets the remaining cases run after a failure, and the trace
    // names the case that failed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(m_port);
        ConnectRequest s = connectAs(device);
        // The change has to come before connect, which turns the request into params and runs
        // afterSigning, if one is set.
        c.change(s);
        const Json res = client.connect(s);
        EXPECT_FALSE(isOk(res));
        EXPECT_EQ(errorCode(res), QString::fromLatin1(c.code));
        EXPECT_TRUE(errorMessage(res).contains(QLatin1String(c.text))) << errorMessage(res).toStdString();
    }
    // Nothing was paired by the refused attempts.
    EXPECT_TRUE(must({"devices", "list", "--json"}).json()["paired"].empty());

    // A token kept in a variable the daemon does not have locks everybody out.
    must({"config", "set", "gateway.auth.token", "${GRAVLO_TEST_NEVER_SET}"});
    // Tried once without a token and once with the literal placeholder text. The second shows that
    // an unresolved reference does not itself become the password.
    for (const std::optional<QString> &token : {std::optional<QString>(), std::optional<QString>("${GRAVLO_TEST_NEVER_SET}")}) {
        TestClient locked(m_port);
        const Json res = locked.connect(connectAs(device, token));
        EXPECT_EQ(errorCode(res), "UNAUTHORIZED");
        // The code is the same as for a wrong token, so the message has to show that the gateway's
        // own token could not be resolved.
        EXPECT_TRUE(errorMessage(res).contains("unavailable")) << errorMessage(res).toStdString();
    }
}

TEST_F(GravloGatewayTest, HelloGrantsScopesAndADeviceTokenThatWorksForThatDeviceOnly)
{
    const TestDevice device;
    TestClient first(m_port);
    const Json res = first.connect(connectAs(device));
    ASSERT_TRUE(isOk(res)) << json::dump(res).toStdString();
    // A reference into res, which outlives it here. Reading a missing key of a const Json is
    // undefined, which is why success is asserted before the payload is touched.
    const Json &hello = res["payload"];
    EXPECT_EQ(hello["protocol"], 3);
    EXPECT_EQ(hello["auth"]["role"], "operator");
    // The approvals scope comes on top of what the device asked for. It depends on a config switch
    // that is turned off further down, where the same device gets the plain list back.
    EXPECT_EQ(scopesOf(hello), allScopes() + QStringList{"operator.approvals"});
    EXPECT_EQ(hello["snapshot"]["sessionDefaults"]["mainSessionKey"], "agent:main:main");
    EXPECT_TRUE(json::stringList(hello["features"]["events"]).contains("chat"));
    EXPECT_TRUE(json::stringList(hello["methods"]).contains("chat.send"));
    const QString deviceToken = json::textOr(hello["auth"]["deviceToken"]);
    ASSERT_FALSE(deviceToken.isEmpty());
    EXPECT_EQ(hello["auth"]["deviceTokens"][0]["deviceToken"], deviceToken);

    // A change made with the tool counts for the next connect, without a restart.
    must({"config", "set", "gateway.auth.grantApprovalsScope", "false"});
    TestClient withDeviceToken(m_port);
    // The device token stands in the place of the gateway token here, and the missing approvals
    // scope shows that the config change has been picked up.
    const Json again = withDeviceToken.connect(connectAs(device, deviceToken));
    ASSERT_TRUE(isOk(again)) << json::dump(again).toStdString();
    EXPECT_EQ(scopesOf(again["payload"]), allScopes());

    // A valid token in the hands of another device counts for nothing: it is refused with the same
    // message as a wrong gateway token.
    const TestDevice stranger;
    TestClient thief(m_port);
    const Json stolen = thief.connect(connectAs(stranger, deviceToken));
    EXPECT_TRUE(errorMessage(stolen).contains("gateway token mismatch"));
}

TEST_F(GravloGatewayTest, NewDeviceWaitsForApprovalAndAScopeUpgradeToo)
{
    // Connections in these tests come from loopback, which the automatic approval would let
    // straight through. It has to be off for a first connect to be left pending.
    must({"config", "unset", "gateway.nodes.pairing.autoApproveCidrs"});
    const TestDevice device;
    TestClient client(m_port);
    const Json refused = client.connect(connectAs(device));
    ASSERT_EQ(errorCode(refused), "NOT_PAIRED");
    const Json &details = refused["error"]["details"];
    const QString requestId = json::textOr(details["requestId"]);
    // Checks the alphabet and the length of 36, not where the dashes stand.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f-]{36}$").match(requestId).hasMatch()) << requestId.toStdString();
    EXPECT_EQ(details["reason"], "not-paired");
    EXPECT_TRUE(errorMessage(refused).contains("requestId: " + requestId));

    const Json listed = must({"devices", "list", "--json"}).json();
    ASSERT_EQ(listed["pending"].size(), 1u);
    EXPECT_EQ(listed["pending"][0]["requestId"], requestId);
    EXPECT_EQ(listed["pending"][0]["deviceId"], device.id());
    EXPECT_EQ(listed["pending"][0]["displayName"], "Veltrio Desktop");
    EXPECT_EQ(json::stringList(listed["pending"][0]["scopes"]), allScopes());

    // Three approvals that must fail: a wrong token, no token and an unknown request id. They go
    // through tool, which hands back the exit code, while must is for calls expected to succeed.
    // None of them may use up the request, since the approval after them needs it still pending.
    const ToolResult wrong = tool({"devices", "approve", "--json", requestId, "--token", "tok-wrong"});
    EXPECT_NE(wrong.exitCode, 0);
    EXPECT_TRUE(wrong.err.contains("gateway token mismatch"));
    EXPECT_NE(tool({"devices", "approve", "--json", requestId}).exitCode, 0);
    EXPECT_NE(tool({"devices", "approve", "--json", "no-such-request", "--token", kToken}).exitCode, 0);
    const Json approved = must({"devices", "approve", "--json", requestId, "--token", kToken}).json();
    EXPECT_EQ(approved["ok"], true);

    // The same socket may try again after the approval.
    const Json retried = client.request("connect", connectAs(device).build(json::textOr(json::at(json::at(client.frames[0], "payload"), "nonce"))));
    // The retry was signed with the nonce from the first frame of this socket, so the refused
    // attempt did not invalidate the challenge.
    EXPECT_TRUE(isOk(retried)) << json::dump(retried).toStdString();

    // A device paired for reading only (auto-approved from loopback) that asks for more.
    must({"config", "set", "gateway.nodes.pairing.autoApproveCidrs", "[\"127.0.0.1/32\"]"});
    const TestDevice reader;
    ConnectRequest readOnly = connectAs(reader);
    // Pairing with one scope records a device that is known but limited, which is the starting
    // point for the upgrade below.
    readOnly.scopes = {QStringLiteral("operator.read")};
    TestClient readerClient(m_port);
    ASSERT_TRUE(isOk(readerClient.connect(readOnly)));
    // Being connected is not enough: sending needs more than the read scope, and the refusal is
    // FORBIDDEN rather than a pairing error.
    const Json forbidden = readerClient.request("chat.send", sendParams("hi", "k-reader"));
    EXPECT_EQ(errorCode(forbidden), "FORBIDDEN");

    // Automatic approval is on again and this device is already paired, yet asking for more scopes
    // still has to wait for an explicit approval.
    TestClient upgrade(m_port);
    const Json needsUpgrade = upgrade.connect(connectAs(reader));
    ASSERT_EQ(errorCode(needsUpgrade), "NOT_PAIRED");
    EXPECT_TRUE(errorMessage(needsUpgrade).contains("scope"));
    EXPECT_EQ(needsUpgrade["error"]["details"]["reason"], "scope-upgrade");
    const QString upgradeId = json::textOr(needsUpgrade["error"]["details"]["requestId"]);
    // Repeated attempts must not pile up. The id from the first attempt stays valid, so it can be
    // approved even after the client has tried again.
    TestClient upgradeAgain(m_port);
    EXPECT_EQ(json::textOr(upgradeAgain.connect(connectAs(reader))["error"]["details"]["requestId"]), upgradeId)
        << "a second attempt reuses the pending request";
    must({"devices", "approve", "--json", upgradeId, "--token", kToken});
    TestClient upgraded(m_port);
    const Json ok = upgraded.connect(connectAs(reader));
    ASSERT_TRUE(isOk(ok)) << json::dump(ok).toStdString();
    EXPECT_TRUE(scopesOf(ok["payload"]).contains("operator.admin"));
    EXPECT_TRUE(must({"devices", "list", "--json"}).json()["pending"].empty());
}

TEST_F(GravloGatewayTest, ChatSendStreamsDeltasThenAFinalAndKeepsHistory)
{
    const TestDevice device;
    TestClient client(m_port);
    ASSERT_TRUE(isOk(client.connect(connectAs(device))));
    // Subscribed before the message is sent, so that the first session.message seen below can be
    // the user's own turn.
    ASSERT_TRUE(isOk(client.request("sessions.messages.subscribe", Json{{"key", "agent:main:main"}})));

    const Json sent = client.request("chat.send", sendParams("hello there !think", "idem-1"));
    ASSERT_TRUE(isOk(sent)) << json::dump(sent).toStdString();
    const QString runId = json::textOr(sent["payload"]["runId"]);
    const Json *final = waitChat(client, runId, {"final"});
    ASSERT_NE(final, nullptr);

    // Deltas: rising seq, each message a continuation of the one before.
    qint64 lastSeq = 0;
    // Each delta carries the whole text so far, not just the new piece, so "You" may be followed
    // by "You said:" but not by "said:". The empty start value makes the first comparison pass
    // whatever the text is.
    QString lastText;
    int deltas = 0;
    for (const Json &e : client.events("chat")) {
        if (e["state"] != "delta")
            continue;
        ++deltas;
        EXPECT_GT(e["seq"].get<qint64>(), lastSeq);
        lastSeq = e["seq"].get<qint64>();
        const QString text = textOfContent(e["message"]);
        EXPECT_TRUE(text.startsWith(lastText));
        lastText = text;
    }
    // More than two deltas are required to show that the reply really came in pieces.
    EXPECT_GT(deltas, 2);
    const Json &finalPayload = (*final)["payload"];
    EXPECT_EQ(finalPayload["stopReason"], "stop");
    // The final event continues the numbering of the deltas, so a client can order both kinds by
    // seq alone.
    EXPECT_GT(finalPayload["seq"].get<qint64>(), lastSeq);
    EXPECT_EQ(blockTypes(finalPayload["message"]), (QStringList{"thinking", "text"}));
    // The directive is taken out before the reply is made: "hello there !think" is echoed as
    // "hello there", and its effect is the thinking block checked above.
    EXPECT_EQ(textOfContent(finalPayload["message"]), "You said: \"hello there\"");

    // session.message: the user's turn, the assistant running, then final.
    QStringList statuses;
    for (const Json &e : client.events("session.message"))
        statuses << json::textOr(e["message"]["role"]) + u':' + json::textOr(e["status"]);
    EXPECT_EQ(statuses.first(), "user:completed");
    EXPECT_TRUE(statuses.contains("assistant:running"));
    EXPECT_EQ(statuses.last(), "assistant:completed");
    EXPECT_FALSE(client.events("sessions.changed").empty());

    // Kept as a copy, because it is compared with what the gateway returns after its restart at
    // the end of the test.
    const Json history = client.request("chat.history", Json{{"sessionKey", "agent:main:main"}})["payload"]["messages"];
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["role"], "user");
    EXPECT_EQ(history[0]["idempotencyKey"], "idem-1");
    // The run id doubles as the id of the assistant's message, which lets a client match streamed
    // events to the stored history.
    EXPECT_EQ(history[1]["id"], runId);
    EXPECT_TRUE(history[1]["createdAtMs"].is_number_integer());

    // The same idempotency key does not start another run.
    const Json repeated = client.request("chat.send", sendParams("hello there !think", "idem-1"));
    // The answer names the first run and is marked as a duplicate. The history still has two
    // messages afterwards, so the user's turn was not stored twice either.
    EXPECT_EQ(repeated["payload"]["runId"], runId);
    EXPECT_EQ(repeated["payload"]["duplicate"], true);
    EXPECT_EQ(client.request("chat.history", Json{{"sessionKey", "agent:main:main"}})["payload"]["messages"].size(), 2u);

    // History outlives the daemon.
    TearDown();
    // Starts again on the same state directory. The test framework calls TearDown once more after
    // the body, so the fixture has to cope with a second call. The port is read anew for the next
    // client.
    startGateway();
    TestClient later(m_port);
    ASSERT_TRUE(isOk(later.connect(connectAs(device))));
    EXPECT_EQ(later.request("chat.history", Json{{"sessionKey", "agent:main:main"}})["payload"]["messages"], history);
}

TEST_F(GravloGatewayTest, DirectivesGiveToolStepsAndErrors)
{
    const TestDevice device;
    TestClient client(m_port);
    ASSERT_TRUE(isOk(client.connect(connectAs(device))));

    const QString toolRun = json::textOr(client.request("chat.send", sendParams("look !tool:grep", "k-tool"))["payload"]["runId"]);
    const Json *final = waitChat(client, toolRun, {"final"});
    ASSERT_NE(final, nullptr);
    // The call and its result are blocks of the one final message, ahead of the text. In the
    // history below the tool step is also a message of its own, which makes three: user, tool and
    // assistant.
    EXPECT_EQ(blockTypes((*final)["payload"]["message"]), (QStringList{"toolCall", "toolResult", "text"}));
    EXPECT_EQ((*final)["payload"]["message"]["content"][0]["name"], "grep");
    // "main" is accepted as a short name for agent:main:main, the session the message was sent to.
    const Json history = client.request("chat.history", Json{{"sessionKey", "main"}})["payload"]["messages"];
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[1]["role"], "tool");
    EXPECT_EQ(history[1]["name"], "grep");

    const QString failing = json::textOr(client.request("chat.send", sendParams("break !error", "k-err"))["payload"]["runId"]);
    // Waits for either ending, so that a run which wrongly succeeds fails on the state check
    // below.
    const Json *end = waitChat(client, failing, {"final", "error"});
    ASSERT_NE(end, nullptr);
    EXPECT_EQ((*end)["payload"]["state"], "error");
    EXPECT_TRUE(json::textOr((*end)["payload"]["errorMessage"]).contains("!error"));
}

TEST_F(GravloGatewayTest, AbortEndsARunningReply)
{
    // Set while the gateway runs: the next run waits a minute between pieces.
    must({"config", "set", "assistant.chunkDelayMs", "60000"});
    const TestDevice device;
    TestClient client(m_port);
    ASSERT_TRUE(isOk(client.connect(connectAs(device))));
    const QString runId = json::textOr(client.request("chat.send", sendParams("a long one !long", "k-abort"))["payload"]["runId"]);
    // The first delta proves the run is under way. With the next piece a minute off, the run can't
    // end by itself before the abort arrives.
    ASSERT_NE(waitChat(client, runId, {"delta"}), nullptr);

    const Json aborted = client.request("chat.abort", Json{{"sessionKey", "agent:main:main"}, {"runId", runId}});
    EXPECT_EQ(aborted["payload"]["aborted"], true);
    const Json *end = waitChat(client, runId, {"aborted", "final"});
    ASSERT_NE(end, nullptr);
    EXPECT_EQ((*end)["payload"]["state"], "aborted");
    // Without a runId the request is about the session as a whole. Nothing is running there any
    // more, so it succeeds but reports that nothing was aborted.
    EXPECT_EQ(client.request("chat.cancel", Json{{"sessionKey", "agent:main:main"}})["payload"]["aborted"], false);
    const Json history = client.request("chat.history", Json{{"sessionKey", "agent:main:main"}})["payload"]["messages"];
    // The broken-off reply is kept beside the user's message and marked, not dropped.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1]["stopReason"], "aborted");
}

TEST_F(GravloGatewayTest, ImagesNeedAnImageModel)
{
    const TestDevice device;
    TestClient client(m_port);
    ASSERT_TRUE(isOk(client.connect(connectAs(device))));
    // Sent twice unchanged, including its idempotency key. The refused attempt must neither enter
    // the history nor use up the key, or the second one could not start a run.
    Json params = sendParams("what is this?", "k-img");
    params["attachments"] = Json::array({Json{{"type", "image"}, {"name", "cat.png"}, {"mimeType", "image/png"}, {"url", "https://example.invalid/cat.png"}}});
    const Json refused = client.request("chat.send", params);
    EXPECT_FALSE(isOk(refused));
    EXPECT_TRUE(errorMessage(refused).contains("no image-capable model"));
    EXPECT_TRUE(client.request("chat.history", Json{{"sessionKey", "main"}})["payload"]["messages"].empty());

    // Takes effect on the running gateway, so the same client can repeat its request at once.
    must({"models", "set-image", "veltrio/qwen3.6-plus"});
    const QString runId = json::textOr(client.request("chat.send", params)["payload"]["runId"]);
    const Json *final = waitChat(client, runId, {"final"});
    ASSERT_NE(final, nullptr);
    EXPECT_TRUE(textOfContent((*final)["payload"]["message"]).contains("cat.png"));
}

TEST_F(GravloGatewayTest, WithChatStreamingOffOnlySessionMessagesFlow)
{
    must({"config", "set", "assistant.streamChatEvents", "false"});
    const TestDevice device;
    TestClient client(m_port);
    const Json hello = client.connect(connectAs(device));
    EXPECT_FALSE(json::stringList(hello["payload"]["features"]["events"]).contains("chat"));
    const QString runId = json::textOr(client.request("chat.send", sendParams("quiet", "k-quiet"))["payload"]["runId"]);
    // The session.message of the reply carries the run id as its messageId. Its completed status
    // marks the end of the run, so the check for chat events afterwards covers the whole reply and
    // not just its beginning.
    ASSERT_NE(client.waitFor([&](const Json &f) {
        const Json &p = json::at(f, "payload");
        return json::textOr(json::at(f, "event")) == u"session.message" && json::textOr(json::at(p, "messageId")) == runId
               && json::textOr(json::at(p, "status")) == u"completed";
    }), nullptr);
    EXPECT_TRUE(client.events("chat").empty());
}

TEST_F(GravloGatewayTest, AnUnreadableConfigFailsTheRequestNotTheDaemon)
{
    QFile config(m_dir.filePath("config.json"));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    // The original bytes are kept so that exactly the same config can be put back below.
    const QByteArray good = config.readAll();
    config.close();
    ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write("{ half written");
    // Closing flushes the buffered bytes. The gateway is another process and would otherwise find
    // an empty file instead of a half-written one.
    config.close();

    const TestDevice device;
    TestClient client(m_port);
    const Json res = client.connect(connectAs(device));
    EXPECT_EQ(errorCode(res), "UNAVAILABLE");
    EXPECT_TRUE(errorMessage(res).contains("config.json"));

    ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(good);
    config.close();
    // The gateway was not restarted, so success here shows both that it survived and that it reads
    // the config again for a new connect.
    TestClient again(m_port);
    EXPECT_TRUE(isOk(again.connect(connectAs(device))));
}

TEST_F(GravloGatewayTest, SessionsCreatePatchAndList)
{
    const TestDevice device;
    TestClient early(m_port);
    // The socket is open and has its challenge, but no connect has been sent on it.
    ASSERT_FALSE(early.open().isEmpty());
    EXPECT_TRUE(errorMessage(early.request("sessions.list")).contains("connect required")) << "requests before connect are refused";

    TestClient c(m_port);
    ASSERT_TRUE(isOk(c.connect(connectAs(device))));
    const Json created = c.request("sessions.create", Json{{"label", "Work"}});
    ASSERT_TRUE(isOk(created));
    const QString key = json::textOr(created["payload"]["key"]);
    EXPECT_FALSE(key.isEmpty());
    // Labels are compared without regard to case, so "work" collides with "Work". Renaming the
    // first session then frees the label, which is why the same create succeeds two lines further
    // on.
    EXPECT_TRUE(errorMessage(c.request("sessions.create", Json{{"label", "work"}})).contains("label already in use"));
    EXPECT_TRUE(isOk(c.request("sessions.patch", Json{{"key", key}, {"label", "Renamed"}})));
    EXPECT_TRUE(isOk(c.request("sessions.create", Json{{"label", "Work"}})));
    EXPECT_TRUE(isOk(c.request("sessions.patch", Json{{"key", key}, {"archived", true}})));
    EXPECT_TRUE(isOk(c.request("workspace.set", Json{{"sessionKey", key}, {"workspace", Json{{"path", "/tmp/project"}, {"name", "project"}}}})));
    // Patching an unknown key is an error and does not create a session.
    EXPECT_EQ(errorCode(c.request("sessions.patch", Json{{"key", "agent:main:nope"}, {"label", "x"}})), "INVALID_REQUEST");

    const Json rows = c.request("sessions.list", Json{{"includeGlobal", true}, {"includeUnknown", true}})["payload"]["sessions"];
    // Stays null when the key is not in the list. Reading members of a null Json that is not const
    // gives null values, so the checks below then fail without a crash.
    Json row;
    for (const auto &r : rows) {
        if (r["key"] == key)
            row = r;
    }
    EXPECT_EQ(row["label"], "Renamed");
    EXPECT_EQ(row["archived"], true);
    EXPECT_EQ(row["workspace"]["path"], "/tmp/project");
    // The main session comes first although this test used and changed other ones.
    EXPECT_EQ(rows[0]["key"], "agent:main:main");

    const Json unknown = c.request("sessions.explode");
    EXPECT_EQ(errorCode(unknown), "INVALID_REQUEST");
    EXPECT_TRUE(errorMessage(unknown).contains("unknown method: sessions.explode"));
}

} // namespace
