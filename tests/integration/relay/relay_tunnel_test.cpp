// The stand-in relay's tunnels, driven over the wire by plain WebSocket peers written here: a
// bridge that speaks the bridge frames and remote clients signed in by bearer token or cookie.
#include "core/http_client.h"
#include "core/json.h"
#include "relay_bridge/relay_api_client.h"
#include "relay_server.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

// One WebSocket peer that records what it gets and how it ended.
class Peer
{
public:
    // The handlers are connected before open(), so no early event is missed. They capture this, so
    // a Peer must stay where it was built: the tests keep it as a local or behind a unique_ptr.
    Peer(const QUrl &url, const QList<std::pair<QByteArray, QByteArray>> &headers = {}, const QString &origin = {})
        : m_socket(std::make_unique<QWebSocket>(origin))
    {
        m_socket->setMaxAllowedIncomingFrameSize(64 * 1024 * 1024);
        m_socket->setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
        // Each text is kept twice, raw and parsed. Text that is not JSON still adds a default Json
        // value, so the same index in messages and frames means the same message.
        QObject::connect(m_socket.get(), &QWebSocket::textMessageReceived, m_socket.get(), [this](const QString &t) {
            messages << t;
            frames << json::tryParse(t.toUtf8()).value_or(Json());
        });
        QObject::connect(m_socket.get(), &QWebSocket::connected, m_socket.get(), [this] { opened = true; });
        // The code and reason are copied when the socket ends, so tests can read them after
        // waitClosed().
        QObject::connect(m_socket.get(), &QWebSocket::disconnected, m_socket.get(), [this] {
            closed = true;
            closeCode = m_socket->closeCode();
            closeReason = m_socket->closeReason();
        });
        QNetworkRequest request(url);
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        // open() only starts the handshake; the rest happens in the event loop, which the wait
        // functions below keep running.
        m_socket->open(request);
    }
    void send(const QString &text) { m_socket->sendTextMessage(text); }
    void send(const Json &frame) { send(json::dump(frame)); }
    void close() { m_socket->close(); }
    bool waitClosed() { return waitUntil([this] { return closed; }); }
    // A close also ends the wait, so a failed connection does not use up the whole timeout. True
    // says that the handshake completed at some point, even if the socket has closed since.
    bool waitOpened() { return waitUntil([this] { return opened || closed; }) && opened; }
    // Waits for at least n messages, counted from the start of the connection and not from this
    // call.
    bool waitMessages(int n) { return waitUntil([&] { return messages.size() >= n; }); }
    // Frames of a type (bridge side).
    QList<Json> ofType(const char *type) const
    {
        // The result is a copy in order of arrival, so last() on it is the newest frame of that
        // type so far.
        QList<Json> out;
        for (const Json &f : frames)
            if (json::at(f, "type") == type)
                out << f;
        return out;
    }
    QStringList dataFor(const QString &id) const
    {
        // Picks one client's payloads out of the shared bridge socket in the order they came,
        // which is what the ordering checks compare.
        QStringList out;
        for (const Json &f : ofType("data"))
            if (json::textOr(json::at(f, "id")) == id)
                out << json::textOr(json::at(f, "data"));
        return out;
    }
    int closesFor(const QString &id) const
    {
        // A count rather than a flag, so that a test can tell one close report from none or from a
        // repeated one.
        int n = 0;
        for (const Json &f : ofType("close"))
            n += json::textOr(json::at(f, "id")) == id ? 1 : 0;
        return n;
    }

    QStringList messages;
    QList<Json> frames;
    bool opened = false;
    bool closed = false;
    int closeCode = 0;
    QString closeReason;

private:
    // Declared last and so destroyed first: the fields its handlers write to are still alive while
    // the socket goes away.
    std::unique_ptr<QWebSocket> m_socket;
};

// A WebSocket client written on a bare TCP socket, so that the close code is read off the wire as
// sent: Qt 6.4's own client turns the registered codes 1012 and 1013 into 1002.
class RawClient
{
public:
    // The request is written right after connectToHost(), without waiting: QTcpSocket buffers it
    // until the connection stands. A fixed key will do because the answer's accept header is not
    // checked. After the handshake this client sends nothing more.
    RawClient(quint16 port, const QByteArray &target, const QList<std::pair<QByteArray, QByteArray>> &headers = {})
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] { read(); });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, &m_socket, [this] { disconnected = true; });
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        QByteArray head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        for (const auto &[name, value] : headers)
            head += name + ": " + value + "\r\n";
        m_socket.write(head + "\r\n");
    }
    bool waitUpgraded() { return waitUntil([this] { return upgraded || disconnected; }) && upgraded; }
    // Ends on a close frame or on a plain TCP disconnect; closeCode stays empty in the second
    // case, which tells the two apart.
    bool waitClosed() { return waitUntil([this] { return closeCode.has_value() || disconnected; }); }
    bool upgraded = false;
    bool disconnected = false;
    std::optional<int> closeCode;
    QStringList texts;

private:
    // TCP delivers the stream in arbitrary pieces, so bytes collect in m_buffer and a header or
    // frame is taken out only once it is complete. Every early return leaves the rest for the next
    // readyRead.
    void read()
    {
        m_buffer += m_socket.readAll();
        if (!upgraded) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            upgraded = m_buffer.startsWith("HTTP/1.1 101");
            // Only the HTTP header and its blank line are removed. The first WebSocket frames can
            // arrive in the same read and must stay in the buffer for the loop below.
            m_buffer.remove(0, end + 4);
        }
        while (m_buffer.size() >= 2) {
            // The low four bits of the first byte are the opcode, the low seven of the second the
            // length. For example, the bytes 88 03 F4 after a length byte of 02, that is 88 02 03
            // F4, give opcode 8, length 2 and close code 0x03F4 = 1012.
            const int opcode = quint8(m_buffer[0]) & 0x0f;
            qint64 length = quint8(m_buffer[1]) & 0x7f;
            qsizetype offset = 2;
            // A length of 126 means that the real one follows in two bytes, high byte first: 01 2C
            // is 300. A length of 127 means eight such bytes. The offset moves past them to the
            // payload.
            if (length == 126) {
                if (m_buffer.size() < 4)
                    return;
                length = (quint8(m_buffer[2]) << 8) | quint8(m_buffer[3]);
                offset = 4;
            } else if (length == 127) {
                if (m_buffer.size() < 10)
                    return;
                length = 0;
                for (int i = 2; i < 10; ++i)
                    length = (length << 8) | quint8(m_buffer[i]);
                offset = 10;
            }
            // Nothing has been removed yet, so when the payload is incomplete the next read parses
            // this frame again from its first byte.
            if (m_buffer.size() < offset + length)
                return;
            const QByteArray payload = m_buffer.mid(offset, length);
            m_buffer.remove(0, offset + length);
            // Text and close frames are recorded, other opcodes are skipped. A close frame without
            // a two-byte status is recorded as 1005, the protocol's code for "no status received".
            if (opcode == 1)
                texts << QString::fromUtf8(payload);
            else if (opcode == 8)
                closeCode = payload.size() >= 2 ? (quint8(payload[0]) << 8) | quint8(payload[1]) : 1005;
        }
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
};

// Builds a bridge frame. Without data the key is left out altogether, as in the close frames,
// which carry just a type and an id.
Json frame(const char *type, const QString &id, const std::optional<QString> &data = std::nullopt)
{
    Json f = Json::object();
    f["type"] = type;
    f["id"] = id;
    if (data)
        f["data"] = *data;
    return f;
}

// Each test gets a fresh relay on a free local port with two accounts, each owning one tunnel.
// Tests bring up a bridge first and then clients, since clients are turned away while no announced
// bridge is there.
class RelayTunnel : public ::testing::Test
{
protected:
    void SetUp() override { startServer(RelayServerOptions{}); }

    void startServer(RelayServerOptions options)
    {
        // The state directory is set here whatever the caller passed, so options from a test only
        // need the limits it cares about.
        options.stateDir = m_dir->path();
        m_server = std::make_unique<RelayServer>(options, clock);
        QString error;
        // Port 0 lets the system pick a free port, so publicUrl() is read only after the start.
        ASSERT_TRUE(m_server->start(QHostAddress::LocalHost, 0, &error)) << error.toStdString();
        RelayBridgeApiClient api(m_server->publicUrl());
        session = runTask(api.registerAccount(QStringLiteral("pw"), QStringLiteral("ann@example.com"))).token;
        // Registering the gateway needs the account's session from the line before, and yields
        // both the tunnel id for clients and the ready-made URL for the bridge.
        const RelaySelfRegisterResult reg = runTask(api.selfRegister(QStringLiteral("studio"), QStringLiteral("gw"), session, std::nullopt));
        tunnelId = reg.tunnelId;
        bridgeUrl = reg.relayWsUrl;
        otherSession = runTask(api.registerAccount(QStringLiteral("pw"), QStringLiteral("bob@example.com"))).token;
        otherTunnelId = runTask(api.selfRegister(QStringLiteral("bob-mac"), QStringLiteral("gw"), otherSession, std::nullopt)).tunnelId;
    }

    QUrl clientUrl(const QString &tunnel, const QString &extraQuery = {}) const
    {
        QString url = m_server->publicUrl();
        url.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
        return QUrl(url + QStringLiteral("/client?tunnelId=") + tunnel + extraQuery);
    }
    static QList<std::pair<QByteArray, QByteArray>> bearer(const QString &token)
    {
        return {{"Authorization", "Bearer " + token.toUtf8()}};
    }
    std::unique_ptr<Peer> announcedBridge()
    {
        auto bridge = std::make_unique<Peer>(QUrl(bridgeUrl));
        // The greeting is awaited before announcing. These checks are EXPECT because gtest's
        // ASSERT macros only work in functions returning void.
        EXPECT_TRUE(bridge->waitMessages(1));
        Json announce{{"type", "announce"}, {"label", "studio"}, {"platform", "linux"}, {"version", "0.1.0"}};
        bridge->send(announce);
        // The announcement is not awaited as a frame; the relay's health report shows when it has
        // taken effect.
        EXPECT_TRUE(waitUntil([&] { return tunnelConnected(tunnelId); }));
        return bridge;
    }
    // A client of the tunnel and the id the bridge got for it.
    template <typename T>
    struct Opened {
        std::unique_ptr<T> peer;
        QString id;
        // Lets tests write a->send(...) for the peer and a.id for its id on the bridge.
        T *operator->() const { return peer.get(); }
    };

    // A client signed in by bearer token.
    Opened<Peer> client(Peer &bridge, const QString &token)
    {
        // The new client's id is found by counting: once the bridge has more open frames than
        // before, the last one belongs to this client. That holds only while clients are opened
        // one at a time.
        const auto before = bridge.ofType("open").size();
        auto peer = std::make_unique<Peer>(clientUrl(tunnelId), bearer(token));
        EXPECT_TRUE(peer->waitOpened());
        EXPECT_TRUE(waitUntil([&] { return bridge.ofType("open").size() > before; }));
        return {std::move(peer), json::textOr(bridge.ofType("open").last()["id"])};
    }
    bool tunnelConnected(const QString &id)
    {
        // Asks the relay over HTTP, as an outsider would. A tunnel that is not listed counts as
        // not connected.
        const HttpResponse health = runTask(HttpClient().get(QUrl(m_server->publicUrl() + QStringLiteral("/health"))));
        const Json body = json::parse(health.body);
        for (const Json &t : json::at(body, "tunnels"))
            if (json::textOr(json::at(t, "id")) == id)
                return json::at(t, "connected") == true;
        return false;
    }
    // The close code a client gets at `target` (path and query) with these headers.
    int refusal(const QByteArray &target, QList<std::pair<QByteArray, QByteArray>> headers, const QString &origin = {})
    {
        if (!origin.isEmpty())
            headers.append({"Origin", origin.toUtf8()});
        // A raw client is used because the expected codes include 1013, which Peer would report
        // differently. The result is -1 when the connection ends without a close frame.
        RawClient client(m_server->port(), target, headers);
        EXPECT_TRUE(client.waitClosed());
        return client.closeCode.value_or(-1);
    }
    QByteArray clientTarget(const QString &tunnel, const QString &extraQuery = {}) const
    {
        return ("/client?tunnelId=" + tunnel + extraQuery).toUtf8();
    }
    // A client on a bare socket.
    Opened<RawClient> rawClient(Peer &bridge, const QString &token)
    {
        // The same counting as in client(), for tests that must see 1012 on the client's side.
        const auto before = bridge.ofType("open").size();
        auto peer = std::make_unique<RawClient>(m_server->port(), clientTarget(tunnelId), bearer(token));
        EXPECT_TRUE(peer->waitUpgraded());
        EXPECT_TRUE(waitUntil([&] { return bridge.ofType("open").size() > before; }));
        return {std::move(peer), json::textOr(bridge.ofType("open").last()["id"])};
    }

    // The server runs on this clock, so advancing it lets sessions expire without waiting. It is
    // declared before m_server and therefore outlives it, as does the state directory.
    ManualClock clock;
    std::unique_ptr<QTemporaryDir> m_dir = std::make_unique<QTemporaryDir>();
    std::unique_ptr<RelayServer> m_server;
    QString session;
    QString otherSession;
    QString tunnelId;
    QString otherTunnelId;
    QString bridgeUrl;
};

TEST_F(RelayTunnel, BridgeIsGreetedAndCountsAsConnectedOnceAnnounced)
{
    Peer bridge{QUrl(bridgeUrl)};
    ASSERT_TRUE(bridge.waitMessages(1));
    // The whole text is compared, so key order and values are fixed too. The epoch is 1 because
    // this is the first bridge on a fresh tunnel.
    EXPECT_EQ(bridge.messages.first(), QStringLiteral(R"({"type":"bridge.hello","bridgeEpoch":1,"recoveryTimeoutMs":30000})"));
    // Being connected and greeted is not enough; the tunnel counts as connected only after the
    // announcement.
    EXPECT_FALSE(tunnelConnected(tunnelId));
    bridge.send(Json{{"type", "announce"}, {"label", "studio"}, {"platform", "linux"}, {"version", "0.1.0"}});
    EXPECT_TRUE(waitUntil([&] { return tunnelConnected(tunnelId); }));

    // A bridge with a wrong token is refused and must not displace the one already there.
    EXPECT_EQ(refusal("/bridge?bridgeToken=vbt_not-it", {}), 1008);
    EXPECT_TRUE(tunnelConnected(tunnelId));

    bridge.close();
    EXPECT_TRUE(waitUntil([&] { return !tunnelConnected(tunnelId); }));
}

TEST_F(RelayTunnel, ClientsAreRefusedWithTheCodeThatSaysWhy)
{
    // The session and tunnel are valid here, so 1013 can only come from the bridge's state.
    EXPECT_EQ(refusal(clientTarget(tunnelId), bearer(session)), 1013) << "no bridge";
    Peer silent{QUrl(bridgeUrl)};
    ASSERT_TRUE(silent.waitMessages(1));
    EXPECT_EQ(refusal(clientTarget(tunnelId), bearer(session)), 1013) << "bridge not announced";
    silent.close();
    auto bridge = announcedBridge();

    const QString origin = m_server->publicUrl();
    const QByteArray cookie = QByteArray(RelayServer::kSessionCookie) + '=' + session.toUtf8();
    struct Case
    {
        const char *name;
        QByteArray target;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QString origin;
        int code;
    };
    // An announced bridge is up by now, so 1013 cannot hide the other reasons. 4001 means not
    // signed in: a token in the query does not count, and a cookie counts only with the relay's
    // own origin. 1008 means signed in but not the owner; a foreign tunnel and an unknown one get
    // the same code.
    const Case cases[] = {
        {"no credentials", clientTarget(tunnelId), {}, {}, 4001},
        {"token in the URL", clientTarget(tunnelId, QStringLiteral("&token=") + session), {}, {}, 4001},
        {"unknown token", clientTarget(tunnelId), bearer(QStringLiteral("vrs_nope")), {}, 4001},
        {"cookie from a page elsewhere", clientTarget(tunnelId), {{"Cookie", cookie}}, QStringLiteral("http://evil.example"), 4001},
        {"cookie without an origin", clientTarget(tunnelId), {{"Cookie", cookie}}, {}, 4001},
        {"another account's tunnel", clientTarget(otherTunnelId), bearer(session), {}, 1008},
        {"not my tunnel", clientTarget(tunnelId), bearer(otherSession), {}, 1008},
        {"unknown tunnel", clientTarget(QStringLiteral("tun_nope")), bearer(session), {}, 1008},
    };
    for (const auto &c : cases)
        EXPECT_EQ(refusal(c.target, c.headers, c.origin), c.code) << c.name;
    // No refused client may have been shown to the bridge. This has to be checked before the
    // accepted client below adds its open frame.
    EXPECT_TRUE(bridge->ofType("open").isEmpty());

    // The counterpart of the two refused cookie cases: same cookie, but with the relay's own
    // origin. The extra pair in front shows that the session cookie is found among others.
    Peer byCookie(clientUrl(tunnelId), {{"Cookie", "other=1; " + cookie}}, origin);
    EXPECT_TRUE(byCookie.waitOpened());
    EXPECT_TRUE(waitUntil([&] { return bridge->ofType("open").size() == 1; }));
}

TEST_F(RelayTunnel, MultiplexesClientsKeepingEachOnesOrder)
{
    auto bridge = announcedBridge();
    auto a = client(*bridge, session);
    auto b = client(*bridge, session);
    ASSERT_NE(a.id, b.id);

    QStringList sentA, sentB, backA, backB;
    // Four streams are mixed without waiting in between. Order is promised within each client and
    // direction, not across them, so each stream is compared with its own list.
    for (int i = 0; i < 200; ++i) {
        sentA << QStringLiteral("a%1").arg(i);
        sentB << QStringLiteral("b%1").arg(i);
        a->send(sentA.last());
        b->send(sentB.last());
        backA << QStringLiteral("to-a %1").arg(i);
        backB << QStringLiteral("to-b %1").arg(i);
        bridge->send(frame("data", a.id, backA.last()));
        bridge->send(frame("data", b.id, backB.last()));
    }
    ASSERT_TRUE(waitUntil([&] { return bridge->dataFor(a.id).size() == 200 && bridge->dataFor(b.id).size() == 200; }));
    EXPECT_EQ(bridge->dataFor(a.id), sentA);
    EXPECT_EQ(bridge->dataFor(b.id), sentB);
    ASSERT_TRUE(waitUntil([&] { return a->messages.size() == 200 && b->messages.size() == 200; }));
    EXPECT_EQ(a->messages, backA);
    EXPECT_EQ(b->messages, backB);

    // Frames for ids the bridge does not own, or malformed, go nowhere.
    bridge->send(frame("data", QStringLiteral("c_unknown"), QStringLiteral("x")));
    // The close frame that follows travels on the same socket, so the test also shows that the
    // bridge stays connected after both of these.
    bridge->send(QStringLiteral("{not json"));

    // The bridge ends one client; the other goes on. A client that leaves is reported to the bridge.
    bridge->send(frame("close", a.id));
    ASSERT_TRUE(a->waitClosed());
    EXPECT_EQ(a->closeCode, 1000);
    // The bridge asked for this close itself, so it gets no report of it, unlike the client that
    // leaves on its own below.
    EXPECT_EQ(bridge->closesFor(a.id), 0);
    b->send(QStringLiteral("still here"));
    // 200 messages from the loop plus this one.
    ASSERT_TRUE(waitUntil([&] { return bridge->dataFor(b.id).size() == 201; }));
    b->close();
    ASSERT_TRUE(waitUntil([&] { return bridge->closesFor(b.id) == 1; }));
}

TEST_F(RelayTunnel, ClientsEndWithTheirBridgeAndARestartedBridgeTakesOver)
{
    auto first = announcedBridge();
    // A raw client, because the code checked below is 1012.
    auto a = rawClient(*first, session);
    first->close();
    ASSERT_TRUE(a->waitClosed());
    EXPECT_EQ(a->closeCode, 1012);

    auto second = announcedBridge();
    auto b = rawClient(*second, session);
    // A restarted bridge takes the tunnel over: the old socket is closed, its clients with it.
    Peer third{QUrl(bridgeUrl)};
    // The third bridge has only connected, not announced, and that is already enough to end the
    // second one and its clients.
    ASSERT_TRUE(third.waitMessages(1));
    // The epoch goes up by one with each bridge of the tunnel: first 1, second 2, third 3.
    EXPECT_EQ(json::at(third.frames.first(), "bridgeEpoch"), 3);
    ASSERT_TRUE(second->waitClosed());
    EXPECT_EQ(second->closeCode, 4000);
    ASSERT_TRUE(b->waitClosed());
    EXPECT_EQ(b->closeCode, 1012);
    // The old bridge is gone and the new one has not announced yet, so the tunnel is down in
    // between.
    EXPECT_FALSE(tunnelConnected(tunnelId));
    third.send(Json{{"type", "announce"}, {"label", "studio"}, {"platform", "linux"}, {"version", "0.1.0"}});
    ASSERT_TRUE(waitUntil([&] { return tunnelConnected(tunnelId); }));
    auto c = client(third, session);
    EXPECT_TRUE(c->opened);
}

TEST_F(RelayTunnel, ClientsEndWithTheirSession)
{
    auto bridge = announcedBridge();
    auto a = client(*bridge, session);

    // Revoked: signing out ends the clients of that session only.
    RelayBridgeApiClient api(m_server->publicUrl());
    // A second session of the same account, so both clients share the account and tunnel and
    // differ only in their session.
    const QString second = runTask(api.login(QStringLiteral("pw"), QStringLiteral("ann@example.com"))).token;
    auto b = client(*bridge, second);
    const HttpResponse out = runTask(HttpClient().post(QUrl(m_server->publicUrl() + QStringLiteral("/api/auth/logout")), {},
                                                      {{"Authorization", "Bearer " + second.toUtf8()}}));
    EXPECT_EQ(out.status, 200);
    ASSERT_TRUE(b->waitClosed());
    EXPECT_EQ(b->closeCode, 4001);
    // The relay ended this client, not the bridge, so the bridge must be told, exactly once.
    EXPECT_TRUE(waitUntil([&] { return bridge->closesFor(b.id) == 1; }));
    EXPECT_FALSE(a->closed);
    EXPECT_EQ(refusal(clientTarget(tunnelId), bearer(second)), 4001);

    // Expired: the client is closed when its session runs out, without sending anything.
    clock.advance(RelayServerOptions{}.sessionTtl);
    // The clock has moved by one full session lifetime, taken from the same default options that
    // SetUp starts the server with. What is awaited here is the relay noticing it.
    ASSERT_TRUE(a->waitClosed());
    EXPECT_EQ(a->closeCode, 4001);
    EXPECT_TRUE(waitUntil([&] { return bridge->closesFor(a.id) == 1; }));
}

TEST_F(RelayTunnel, TheHandoffLinkSignsTheBrowserInWithAStrictCookie)
{
    auto bridge = announcedBridge();
    RelayBridgeApiClient api(m_server->publicUrl());
    const RelayHandoffResult handoff = runTask(api.createHandoff(session));
    // The link is opened without any credentials: the link alone signs the browser in.
    const HttpResponse page = runTask(HttpClient().get(QUrl(handoff.url)));
    ASSERT_EQ(page.status, 200);
    const QString setCookie = QString::fromLatin1(page.header("Set-Cookie"));
    const QString prefix = QString::fromLatin1(RelayServer::kSessionCookie) + u'=';
    ASSERT_TRUE(setCookie.startsWith(prefix)) << setCookie.toStdString();
    for (const char *attribute : {"; Path=/", "; HttpOnly", "; SameSite=Strict", "; Max-Age="})
        EXPECT_TRUE(setCookie.contains(QLatin1String(attribute))) << attribute;
    // Takes what stands between the name and the first semicolon: "name=abc; Path=/" gives "abc".
    const QString browserToken = setCookie.mid(prefix.size()).section(u';', 0, 0);
    EXPECT_NE(browserToken, session) << "the browser has a session of its own";
    // The token travels only in the cookie header; in the page body, scripts could read it despite
    // HttpOnly.
    EXPECT_FALSE(page.text().contains(browserToken));

    // The origin has to be the relay's own, or the cookie would be refused.
    Peer browser(clientUrl(tunnelId), {{"Cookie", (prefix + browserToken).toUtf8()}}, m_server->publicUrl());
    EXPECT_TRUE(browser.waitOpened());
}

TEST_F(RelayTunnel, AClientThatStopsReadingIsDroppedAlone)
{
    RelayServerOptions options;
    options.maxClientBacklogBytes = 256 * 1024;
    // SetUp has already started a server with default limits. It is stopped before its state
    // directory is replaced, and startServer() then fills in new sessions, tunnels and URLs.
    m_server.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    startServer(options);
    auto bridge = announcedBridge();
    auto reader = client(*bridge, session);

    // A client that completes its upgrade and then reads nothing more.
    QTcpSocket slow;
    // Once these 4096 bytes are full, Qt stops taking data from the system socket. TCP flow
    // control then holds the relay back, and what it cannot send piles up on its side.
    slow.setReadBufferSize(4096);
    slow.connectToHost(QStringLiteral("127.0.0.1"), m_server->port());
    ASSERT_TRUE(slow.waitForConnected(5000));
    slow.write("GET /client?tunnelId=" + tunnelId.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               "Authorization: Bearer " + session.toUtf8() + "\r\n\r\n");
    // The reader's open frame came first, so the second one is the slow client's.
    ASSERT_TRUE(waitUntil([&] { return bridge->ofType("open").size() == 2; }));
    const QString slowId = json::textOr(bridge->ofType("open").last()["id"]);

    const QString chunk(64 * 1024, u'x');
    int sentToReader = 0;
    // System buffers absorb an unknown amount before the backlog of 256 KiB, four chunks, is
    // passed, so the loop sends until the relay reports the client closed. The cap of 600 chunks
    // is 37.5 MiB.
    for (int i = 0; i < 600 && bridge->closesFor(slowId) == 0; ++i) {
        bridge->send(frame("data", slowId, chunk));
        bridge->send(frame("data", reader.id, QString::number(i)));
        ++sentToReader;
        // The close report can only arrive while events are processed, and the queued frames need
        // the event loop to go out as well.
        if (i % 20 == 0)
            testing_support::drainEvents(2);
    }
    // Tens of megabytes pass through the relay before the reader's last frame: generous limits for
    // slow builds (the sanitizers' take about 20 seconds).
    ASSERT_TRUE(waitUntil([&] { return bridge->closesFor(slowId) == 1; }, 60000));
    ASSERT_TRUE(waitUntil([&] { return reader->messages.size() == sentToReader; }, 60000))
        << reader->messages.size() << " of " << sentToReader;
    // The reader's messages are the round numbers, so after n rounds the last must be n - 1:
    // nothing was lost while its neighbour was dropped.
    EXPECT_EQ(reader->messages.last(), QString::number(sentToReader - 1));
    EXPECT_FALSE(reader->closed);
}

} // namespace
