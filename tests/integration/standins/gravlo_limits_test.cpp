// The stand-in gateway against hostile or careless peers: floods of unfinished requests, frames
// too big or nested too deep, pairing requests piling up, peer text in its log, long replies.
#include "gravlo_fixture.h"
#include "http_load.h"

#include "gravlo/gateway_server.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>

using namespace gravlo_test;

namespace {

// GET /health; the status (0 when no answer came within `limitMs`).
int healthStatus(quint16 port, int limitMs)
{
    QNetworkAccessManager nam;
    QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(port))));
    // The outcome of the wait is not needed: a reply without an answer has no status attribute,
    // and toInt() turns that into 0.
    testing_support::waitUntil([&] { return reply->isFinished(); }, limitMs);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Ends a request that is still waiting when the limit is reached; for a finished reply it
    // changes nothing.
    reply->abort();
    reply->deleteLater();
    return status;
}

// Arrays inside one another: nested(2) gives [[]]. The depth must be at least 1, since 0 leaves an
// empty text, which does not parse.
Json nested(int depth) { return Json::parse(std::string(size_t(depth), '[') + std::string(size_t(depth), ']')); }

TEST_F(GravloGatewayTest, HealthAnswersThroughAFloodOfHalfSentRequests)
{
    // Few descriptors: held connections used to exhaust them, and the gateway stopped accepting.
    stopGateway();
    // The limit of 256 descriptors lies below the 300 connections opened next, so the gateway
    // can't simply hold them all.
    startGateway(QStringLiteral("ulimit -n 256"));
    // The header lines lack the blank line that ends an HTTP request, so the gateway can't treat
    // these requests as complete and answer them.
    const auto flood = load_testing::halfSentRequests(m_port, 300, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    EXPECT_EQ(healthStatus(m_port, 10'000), 200);
    EXPECT_EQ(healthStatus(m_port, 10'000), 200);
    // A WebSocket client must get its challenge as well, not just the plain HTTP probe.
    TestClient client(m_port);
    EXPECT_FALSE(client.open().isEmpty());
}

TEST_F(GravloGatewayTest, AFrameTooBigClosesWith1009EvenForAClientStillSendingIt)
{
    // The frame is 10,485,760 bytes. The close code has to reach a peer that is still busy
    // writing, and the new client below shows that the gateway goes on serving others.
    EXPECT_EQ(load_testing::sendFrameThenReadClose(m_port, 10 * 1024 * 1024), int(QWebSocketProtocol::CloseCodeTooMuchData));
    TestClient client(m_port);
    EXPECT_TRUE(isOk(client.connect(connectAs(TestDevice()))));
}

TEST_F(GravloGatewayTest, ADocumentNestedTooDeepBeforeSignInIsIgnored)
{
    TestClient client(m_port);
    const QString nonce = client.open();
    // Valid JSON with 60,000 arrays inside two objects, about 120 KB in all. It is far smaller
    // than the oversized frame of the test above, so depth is what matters here.
    const QByteArray deep = "{\"type\":\"req\",\"id\":\"r-deep\",\"method\":\"connect\",\"params\":{\"x\":"
                            + QByteArray(60'000, '[') + QByteArray(60'000, ']') + "}}";
    client.sendRaw(QString::fromLatin1(deep));
    // The same socket signs in afterwards.
    const TestDevice device;
    EXPECT_TRUE(isOk(client.request(QStringLiteral("connect"), connectAs(device).build(nonce))));
    // A stack overflow while parsing would end the process, so the check is on the process as well
    // as on the reply.
    EXPECT_EQ(m_gateway.state(), QProcess::Running);
}

TEST_F(GravloGatewayTest, PendingPairingRequestsStayFewAndSmall)
{
    must({"config", "unset", "gateway.nodes.pairing.autoApproveCidrs"});
    const QString hugeName(100'000, u'n');
    QStringList requestIds;
    for (int i = 0; i < 40; ++i) {
        const TestDevice device;
        ConnectRequest request = connectAs(device);
        // The name is put in after signing, and the expected refusal is NOT_PAIRED, so the request
        // gets past the signature check and really reaches the pairing list.
        request.afterSigning = [&](Json &p) { p["client"]["displayName"] = hugeName; };
        TestClient client(m_port);
        const Json refused = client.connect(request);
        ASSERT_EQ(errorCode(refused), "NOT_PAIRED") << json::dump(refused).toStdString();
        requestIds << json::textOr(refused["error"]["details"]["requestId"]);
    }
    QFile devices(m_dir.filePath("devices.json"));
    // One unshortened name of 100,000 characters would already exceed these 65,536 bytes, and
    // forty would come to 4,000,000. The size is read from disk by path, so the file need not be
    // opened.
    EXPECT_LT(devices.size(), 64 * 1024);
    const Json pending = must({"devices", "list", "--json"}).json()["pending"];
    ASSERT_EQ(pending.size(), size_t(standin::GatewayServer::kMaxPendingRequests));
    // The oldest went first.
    EXPECT_EQ(pending.front()["requestId"], requestIds[40 - standin::GatewayServer::kMaxPendingRequests]);
    EXPECT_EQ(pending.back()["requestId"], requestIds.last());
    // The stored name is cut to the limit, not refused and not dropped.
    EXPECT_EQ(json::textOr(pending.back()["displayName"]).size(), standin::GatewayServer::kMaxClientTextChars);
}

TEST_F(GravloGatewayTest, PeerTextInTheLogCannotForgeLines)
{
    const TestDevice device;
    ConnectRequest badRole = connectAs(device);
    // The %1 would be replaced if the text were used as a format string for a later arg() call.
    // The line break tries to start a log line that looks like a successful connect.
    badRole.afterSigning = [](Json &p) { p["role"] = "x%1y\n[gravlo] connect ok device=forged"; };
    TestClient refused(m_port);
    EXPECT_FALSE(isOk(refused.connect(badRole)));

    ConnectRequest oddScope = connectAs(device);
    oddScope.scopes = {QStringLiteral("operator.read"), QStringLiteral("s\r\n[gravlo] connect ok device=also-forged")};
    TestClient accepted(m_port);
    EXPECT_TRUE(isOk(accepted.connect(oddScope)));

    // The log is not part of the reply, so its last line may arrive later than the answer to
    // connect.
    testing_support::waitUntil([&] { return gatewayOutput().contains("also-forged"); });
    const QString log = QString::fromUtf8(gatewayOutput());
    // The line break must appear as a backslash and an n, and %1 must come through untouched.
    EXPECT_TRUE(log.contains(QStringLiteral("unknown role: x%1y\\n[gravlo] connect ok device=forged"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("s\\r\\n[gravlo] connect ok device=also-forged"))) << log.toStdString();
    // Escaped text stays in the middle of its line. A forged entry would instead begin with the
    // gateway's own prefix, and that is what each line is checked for.
    for (const QString &line : log.split(u'\n'))
        EXPECT_FALSE(line.contains(QStringLiteral("connect ok device=forged")) && line.startsWith(QStringLiteral("[gravlo] connect ok")));
}

TEST_F(GravloGatewayTest, ALongReplyStreamsWithoutCopiesAndStopsWhenItsClientLeaves)
{
    // Only the first piece goes out before the client leaves.
    must({"config", "set", "assistant.chunkDelayMs", "600000"});
    // Measured before the client connects, so that the difference below covers the long reply and
    // not the size of the idle process.
    const qint64 idleKb = load_testing::residentKb(m_gateway.processId());
    auto client = std::make_unique<TestClient>(m_port);
    ASSERT_TRUE(isOk(client->connect(connectAs(TestDevice()))));
    const Json sent = client->request(QStringLiteral("chat.send"),
                                      Json{{"message", QString(100'000, u'w')}, {"idempotencyKey", "k-long"}});
    ASSERT_TRUE(isOk(sent)) << json::dump(sent).toStdString();
    ASSERT_NE(client->waitFor([](const Json &f) { return json::textOr(json::at(f, "event")) == u"chat"; }), nullptr);
    // The growth may be at most 50 MB for a message of 100,000 characters. Keeping a full copy of
    // the text for each piece still to be sent would go far beyond that.
    EXPECT_LT(load_testing::residentKb(m_gateway.processId()) - idleKb, 50 * 1024);

    // Destroying the client drops its connection in the middle of the run, with the next piece ten
    // minutes away. An idle session soon afterwards can therefore not come from the reply simply
    // finishing.
    client.reset();
    TestClient other(m_port);
    ASSERT_TRUE(isOk(other.connect(connectAs(TestDevice()))));
    Json main;
    testing_support::waitUntil([&] {
        // Asks again on each round and keeps the last answer, which the check after the wait then
        // looks at.
        main = other.request(QStringLiteral("sessions.list"))["payload"]["sessions"][0];
        return main["status"] == "idle";
    });
    EXPECT_EQ(main["status"], "idle");
    const Json history = other.request(QStringLiteral("chat.history"), Json{{"sessionKey", "main"}})["payload"]["messages"];
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back()["stopReason"], "aborted");
}

TEST_F(GravloGatewayTest, PeerJsonIsStoredAsTextSoTheStateStaysReadable)
{
    TestClient client(m_port);
    ASSERT_TRUE(isOk(client.connect(connectAs(TestDevice()))));
    // As deep as a frame may be: stored as it came, it would make sessions.json too deep to read.
    const Json set = client.request(QStringLiteral("workspace.set"),
                                    Json{{"sessionKey", "main"}, {"workspace", Json{{"path", "/p/app"}, {"name", nested(253)}}}});
    ASSERT_TRUE(isOk(set)) << json::dump(set).left(300).toStdString();
    stopGateway();
    startGateway();
    TestClient again(m_port);
    ASSERT_TRUE(isOk(again.connect(connectAs(TestDevice()))));
    // The row is read after a restart, so it comes from the state file. The path is unchanged,
    // while the nested name has become a string that adds no depth of its own.
    const Json row = again.request(QStringLiteral("sessions.list"))["payload"]["sessions"][0];
    EXPECT_EQ(row["workspace"]["path"], "/p/app");
    EXPECT_TRUE(row["workspace"]["name"].is_string());
}

} // namespace
