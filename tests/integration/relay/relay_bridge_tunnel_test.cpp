// The bridge runtime against the stand-in relay: remote clients come and go through it, and a relay
// that is killed and started again gets the bridge back at the next scheduled attempt, after which
// clients can open again.
#include "core/json.h"
#include "integration/relay_bridge/bridge_fixture.h"
#include "relay_bridge/relay_api_client.h"
#include "relay_server.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/scoped_home.h"

#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QWebSocket>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace bridge_testing;
using testing_support::runTask;

namespace {

class Client
{
public:
    Client(const QString &relayUrl, const QString &tunnelId, const QString &session)
    {
        m_ws.setMaxAllowedIncomingFrameSize(1024 * 1024);
        m_ws.setMaxAllowedIncomingMessageSize(1024 * 1024);
        QObject::connect(&m_ws, &QWebSocket::textMessageReceived, &m_ws, [this](const QString &t) { messages << t; });
        QObject::connect(&m_ws, &QWebSocket::disconnected, &m_ws, [this] { closed = true; });
        QString url = relayUrl;
        url.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
        QNetworkRequest request(QUrl(url + QStringLiteral("/client?tunnelId=") + tunnelId));
        request.setRawHeader("Authorization", "Bearer " + session.toUtf8());
        m_ws.open(request);
    }
    bool echoes(const QString &text)
    {
        if (!waitUntil([&] { return m_ws.state() == QAbstractSocket::ConnectedState || closed; }) || closed)
            return false;
        m_ws.sendTextMessage(text);
        return waitUntil([&] { return messages.contains(text); });
    }
    void close() { m_ws.close(); }

    QStringList messages;
    bool closed = false;

private:
    QWebSocket m_ws;
};

TEST(BridgeThroughStandInRelay, ClientsComeAndGoAndTheBridgeOutlivesARelayRestart)
{
    testing_support::ScopedHome home;
    QTemporaryDir state;
    RelayServerOptions options;
    options.stateDir = state.path();
    auto relay = std::make_unique<RelayServer>(options);
    QString error;
    ASSERT_TRUE(relay->start(QHostAddress::LocalHost, 0, &error)) << error.toStdString();
    const quint16 port = relay->port();
    const QString relayUrl = relay->publicUrl();
    const RelayBridgeApiClient api(relayUrl);
    const QString session = runTask(api.registerAccount(QStringLiteral("pw"), QStringLiteral("ann@example.com"))).token;
    const RelaySelfRegisterResult reg = runTask(api.selfRegister(QStringLiteral("desk"), QStringLiteral("gw"), session, std::nullopt));

    EchoGateway gateway;
    ManualClock clock;
    RuntimeProbe probe;
    RelayBridgeRuntimeOptions runtimeOptions;
    runtimeOptions.localGatewayUrl = gateway.url();
    runtimeOptions.clock = &clock;
    RelayBridgeRuntime runtime(probe.sink(), runtimeOptions);
    runTask(runtime.start(QStringLiteral("desk"), reg.relayWsUrl));
    ASSERT_EQ(runtime.status(), RelayBridgeStatus::online);
    ASSERT_TRUE(probe.waitFor(QStringLiteral("relay bridge hello epoch=1 recoveryTimeoutMs=30000")));

    {
        Client a(relayUrl, reg.tunnelId, session);
        ASSERT_TRUE(a.echoes(QStringLiteral("from a")));
        a.close();
        // The relay tells the bridge; the bridge closes that client's local connection.
        ASSERT_TRUE(waitUntil([&] { return gateway.disconnects() == 1; }));
        EXPECT_TRUE(probe.has(QStringLiteral(" closed by relay")));
    }
    Client b(relayUrl, reg.tunnelId, session);
    ASSERT_TRUE(b.echoes(QStringLiteral("from b")));
    EXPECT_EQ(runtime.localConnectionIds().size(), 1);

    // The relay goes away: its client is gone, the bridge closes its local connections and waits.
    relay.reset();
    ASSERT_TRUE(probe.waitFor(QStringLiteral("reconnecting relay in 2s reason=relay_close attempt=1")));
    ASSERT_TRUE(waitUntil([&] { return b.closed && gateway.disconnects() == 2; }));
    EXPECT_TRUE(runtime.localConnectionIds().isEmpty());

    // It comes back on the same address with its state: the next scheduled attempt finds it.
    relay = std::make_unique<RelayServer>(options);
    ASSERT_TRUE(relay->start(QHostAddress::LocalHost, port, &error)) << error.toStdString();
    clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] { return runtime.status() == RelayBridgeStatus::online; }));
    ASSERT_TRUE(probe.waitFor(QStringLiteral("relay bridge hello epoch=1"), 2));
    Client c(relayUrl, reg.tunnelId, session);
    EXPECT_TRUE(c.echoes(QStringLiteral("from c")));
}

} // namespace
