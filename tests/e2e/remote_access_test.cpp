// Remote access end to end: a remote client written against the wire connects through the stand-in
// relay and `veltrio-cli bridge run` to the stand-in gateway, completes the signed handshake, gets
// its scope upgrade approved by the bridge, chats, and asks the bridge itself for cron.list.
#include "core/http_client.h"
#include "integration/relay/relay_process.h"
#include "integration/standins/gravlo_fixture.h"
#include "relay_bridge/relay_api_client.h"
#include "support/qt_printers.h"

#include <QFile>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebSocket>
#include <csignal>

using namespace gravlo_test;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

// Puts three programs in a row, relay, bridge and gateway, and drives them from a client that
// collects each incoming frame in a list. Requests and events are both found by searching that
// list, so a frame that arrived before anyone asked for it still counts. The account and the
// tunnel must be registered before the bridge starts, because its relay address comes from the
// registration, and the client connects only once the relay reports the tunnel as connected.
const QString kCli = QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli");

// A remote client of the relay: signed in with its session token, speaking gateway frames.
class RemoteClient
{
public:
    // Opening returns at once; the connection is made while a later wait runs the event loop.
    RemoteClient(const QString &relayUrl, const QString &tunnelId, const QString &sessionToken)
    {
        m_ws.setMaxAllowedIncomingFrameSize(16 * 1024 * 1024);
        m_ws.setMaxAllowedIncomingMessageSize(16 * 1024 * 1024);
        // Text that is not JSON is stored as an empty value, which matches none of the searches,
        // instead of throwing inside the slot.
        QObject::connect(&m_ws, &QWebSocket::textMessageReceived, &m_ws,
                         [this](const QString &text) { frames.push_back(json::tryParse(text.toUtf8()).value_or(Json())); });
        QString url = relayUrl;
        url.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
        QNetworkRequest request(QUrl(url + QStringLiteral("/client?tunnelId=") + tunnelId));
        request.setRawHeader("Authorization", "Bearer " + sessionToken.toUtf8());
        m_ws.open(request);
    }
    ~RemoteClient() { m_ws.abort(); }

    // The gateway sends its nonce unasked after the socket opens, and the connect request has to
    // be built from it. Without a challenge in time the result is an empty string.
    QString challenge()
    {
        const Json *c = waitFor([](const Json &f) { return json::textOr(json::at(f, "event")) == u"connect.challenge"; });
        return c ? json::textOr(json::at(json::at(*c, "payload"), "nonce")) : QString();
    }
    // Numbers its requests from remote-1 for each client and waits for the response with the same
    // id, so events and other answers in between are passed over. After 20 s it returns an object
    // with only a timeout mark, which shows up in the failure message.
    Json request(const QString &method, const Json &params)
    {
        const QString id = QStringLiteral("remote-%1").arg(++m_next);
        m_ws.sendTextMessage(json::dump(Json{{"type", "req"}, {"id", id}, {"method", method}, {"params", params}}));
        const Json *res = waitFor([&](const Json &f) { return json::textOr(json::at(f, "type")) == u"res" && json::textOr(json::at(f, "id")) == id; },
                                  20000);
        return res ? *res : Json{{"timeout", true}};
    }
    // Checks the frames from the oldest on, again and again until one matches or the limit passes,
    // and returns null in the latter case. The pointer leads into the vector, which may move its
    // elements when another frame is added, so read or copy the result before events run again.
    const Json *waitFor(const std::function<bool(const Json &)> &pred, int limitMs = 10000)
    {
        const Json *found = nullptr;
        waitUntil([&] {
            for (const Json &f : frames)
                if (pred(f)) {
                    found = &f;
                    return true;
                }
            return false;
        }, limitMs);
        return found;
    }

    std::vector<Json> frames;

private:
    QWebSocket m_ws;
    int m_next = 0;
};

class RemoteAccess : public GravloGatewayTest
{
protected:
    // Asks the relay's health page for its view of the tunnel; a tunnel missing from the list
    // counts as not connected.
    bool tunnelConnected(const QString &relayUrl, const QString &tunnelId)
    {
        const HttpResponse health = runTask(HttpClient().get(QUrl(relayUrl + QStringLiteral("/health"))));
        const Json body = json::parse(health.body);
        for (const Json &t : json::at(body, "tunnels"))
            if (json::textOr(json::at(t, "id")) == tunnelId)
                return json::at(t, "connected") == true;
        return false;
    }
};

TEST_F(RemoteAccess, RemoteClientChatsThroughRelayAndBridge)
{
    relay_testing::RelayProcess relay;
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    const RelayBridgeApiClient api(relay.url());
    const QString session = runTask(api.registerAccount(QStringLiteral("pw"), QStringLiteral("remote@example.com"))).token;
    const RelaySelfRegisterResult reg = runTask(api.selfRegister(QStringLiteral("e2e-desk"), QString::fromLatin1(kToken), session, std::nullopt));

    // The bridge's gateway tool: the stand-in's, except for `cron list`, which it has no command for.
    QTemporaryDir work;
    const QString tool = work.filePath(QStringLiteral("gravlo"));
    {
        QFile f(tool);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("#!/bin/sh\nif [ \"$1\" = cron ] && [ \"$2\" = list ]; then printf '{\"jobs\":[{\"id\":\"from-tool\"}]}'; exit 0; fi\n"
                 "exec '" + gravloBinary() + "' \"$@\" --state-dir '" + m_dir.path() + "'\n").toUtf8());
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QProcess bridge;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), work.path());
    env.insert(QStringLiteral("GRAVLO_BIN"), tool);
    env.insert(QStringLiteral("GRAVLO_TOKEN"), QString::fromLatin1(kToken));
    bridge.setProcessEnvironment(env);
    bridge.start(kCli, {QStringLiteral("bridge"), QStringLiteral("run"), QStringLiteral("--relay-url"), reg.relayWsUrl,
                        QStringLiteral("--gateway-url"), QStringLiteral("ws://127.0.0.1:%1").arg(m_port)});
    // The bridge is up only when the relay says so; a started process alone does not mean the
    // tunnel is open.
    ASSERT_TRUE(waitUntil([&] { return tunnelConnected(relay.url(), reg.tunnelId); }, 20000))
        << bridge.readAllStandardError().toStdString();

    // One device for both visits: the second connect is a scope upgrade only because the gateway
    // already knows this key with read access.
    TestDevice device;
    {
        // First visit: paired at once (the bridge reaches the gateway from the loopback) with read only.
        RemoteClient first(relay.url(), reg.tunnelId, session);
        ConnectRequest hello{&device, QString::fromLatin1(kToken), {QStringLiteral("operator.read")}};
        // The challenge is awaited while the argument is evaluated, so the connect is sent after
        // the nonce has arrived.
        const Json res = first.request(QStringLiteral("connect"), hello.build(first.challenge()));
        ASSERT_TRUE(isOk(res)) << json::dump(res).toStdString();
    }

    // Second visit asks for every scope: the gateway wants an approval, the bridge gives it.
    RemoteClient client(relay.url(), reg.tunnelId, session);
    ConnectRequest full{&device, QString::fromLatin1(kToken)};
    const Json hello = client.request(QStringLiteral("connect"), full.build(client.challenge()));
    ASSERT_TRUE(isOk(hello)) << json::dump(hello).toStdString();
    EXPECT_TRUE(json::stringList(json::at(json::at(json::at(hello, "payload"), "auth"), "scopes")).contains(QStringLiteral("operator.admin")));
    // Peeking leaves the text in the buffer, so the token checks at the end still see the whole
    // output.
    EXPECT_TRUE(waitUntil([&] { return bridge.peek(1 << 20).contains("scope upgrade auto-approved request="); }))
        << "the bridge approved the upgrade";

    const Json sent = client.request(QStringLiteral("chat.send"),
                                     Json{{"sessionKey", "main"}, {"message", "hello through the relay"}, {"idempotencyKey", "e2e-1"}});
    ASSERT_TRUE(isOk(sent)) << json::dump(sent).toStdString();
    const Json *final = client.waitFor([](const Json &f) {
        return json::textOr(json::at(f, "event")) == u"chat" && json::textOr(json::at(json::at(f, "payload"), "state")) == u"final";
    }, 20000);
    ASSERT_NE(final, nullptr);
    // The frame is searched as dumped JSON, where the quotes inside the text are escaped; hence
    // the backslashes.
    EXPECT_TRUE(json::dump(*final).contains(QStringLiteral(R"(You said: \"hello through the relay\")"))) << json::dump(*final).toStdString();
    // Frames keep their order on the socket, so deltas sent before the final event are already in
    // the list.
    const auto deltas = std::count_if(client.frames.begin(), client.frames.end(), [](const Json &f) {
        return json::textOr(json::at(f, "event")) == u"chat" && json::textOr(json::at(json::at(f, "payload"), "state")) == u"delta";
    });
    EXPECT_GT(deltas, 0) << "the reply streamed";

    // cron.list is answered by the bridge through its tool, not by the gateway.
    const Json cron = client.request(QStringLiteral("cron.list"), Json::object());
    // The id is remote-3 because this client sent connect as remote-1 and chat.send as remote-2;
    // another request added above would change it.
    EXPECT_EQ(json::dump(cron), QStringLiteral(R"({"type":"res","id":"remote-3","ok":true,"payload":{"jobs":[{"id":"from-tool"}]}})"));

    ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
    // Waiting for the exit first means the output read below is complete.
    ASSERT_TRUE(bridge.waitForFinished(15000));
    EXPECT_EQ(bridge.exitCode(), 0);
    const QString output = QString::fromUtf8(bridge.readAllStandardOutput());
    EXPECT_FALSE(output.contains(QString::fromLatin1(kToken))) << "no token in the bridge's lines";
    EXPECT_FALSE(output.contains(reg.bridgeToken));
    EXPECT_TRUE(waitUntil([&] { return !tunnelConnected(relay.url(), reg.tunnelId); }));
}

} // namespace
