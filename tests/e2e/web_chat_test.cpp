// The relay's web chat in headless Chromium: a handoff link signs the browser in, the page connects
// through the stand-in relay and `veltrio-cli bridge run` to the stand-in gateway (which has a shared
// token, as a signed-in hub's gateway does), completes the signed handshake with its own WebCrypto
// key and the gateway token the bridge registered, lists sessions, sends a message and shows the
// reply. Without a browser: the registered gateway token reaches only its owner's web chat.
#include "core/http_client.h"
#include "e2e/web_chat_driver.h"
#include "integration/relay/relay_process.h"
#include "integration/standins/gravlo_fixture.h"
#include "relay_bridge/relay_api_client.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <map>
#include <optional>

using namespace gravlo_test;
using testing_support::runTask;
using testing_support::waitUntil;
using namespace web_chat_testing;

namespace {

const QString kCli = QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli");
bool tunnelConnected(const QString &relayUrl, const QString &tunnelId)
{
    const HttpResponse health = runTask(HttpClient().get(QUrl(relayUrl + QStringLiteral("/health"))));
    const Json body = json::parse(health.body);
    for (const Json &t : json::at(body, "tunnels"))
        if (json::textOr(json::at(t, "id")) == tunnelId)
            return json::at(t, "connected") == true;
    return false;
}

// The session cookie a browser keeps after opening a fresh handoff link of `session`'s account.
QByteArray browserCookie(const RelayBridgeApiClient &api, const QString &session)
{
    const RelayHandoffResult handoff = runTask(api.createHandoff(session));
    const HttpResponse page = runTask(HttpClient().get(QUrl(handoff.url)));
    EXPECT_EQ(page.status, 200);
    return page.header("set-cookie").split(';').first();
}

// What the web chat of that browser cookie is shown: the answer's status and the tunnels by id.
struct WebTunnels
{
    int status = 0;
    std::map<QString, Json> byId;
};

WebTunnels webTunnels(const QString &relayUrl, const QByteArray &cookie)
{
    HttpHeaders headers;
    if (!cookie.isEmpty())
        headers.append({"Cookie", cookie});
    const HttpResponse answer = runTask(HttpClient().get(QUrl(relayUrl + QStringLiteral("/api/web/tunnels")), headers));
    WebTunnels shown{answer.status, {}};
    const Json body = answer.status == 200 ? json::parse(answer.body) : Json::object();
    for (const Json &t : json::at(body, "tunnels"))
        shown.byId[json::textOr(json::at(t, "id"))] = t;
    return shown;
}

TEST(WebChat, TheRegisteredGatewayTokenReachesOnlyItsOwnersWebChat)
{
    const QString gatewayToken = QStringLiteral("gw-owner-only-93b7c2");
    QTemporaryDir state;
    std::optional<relay_testing::RelayProcess> relay(std::in_place, state.path());
    ASSERT_TRUE(relay->started());
    const RelayBridgeApiClient api(relay->url());
    const QString owner = runTask(api.registerAccount(QStringLiteral("pw"), QStringLiteral("owner@example.com"))).token;
    const QString other = runTask(api.registerAccount(QStringLiteral("pw"), QStringLiteral("other@example.com"))).token;
    const QString tunnelId = runTask(api.selfRegister(QStringLiteral("desk"), gatewayToken, owner, std::nullopt)).tunnelId;
    const QString otherTunnel = runTask(api.selfRegister(QStringLiteral("laptop"), QStringLiteral("gw-other"), other, std::nullopt)).tunnelId;

    const QByteArray ownerCookie = browserCookie(api, owner);
    ASSERT_TRUE(ownerCookie.startsWith("veltrio_session=")) << ownerCookie.toStdString();
    WebTunnels shown = webTunnels(relay->url(), ownerCookie);
    ASSERT_EQ(shown.status, 200);
    ASSERT_TRUE(shown.byId.contains(tunnelId));
    EXPECT_EQ(json::textOr(shown.byId[tunnelId]["gatewayToken"]).toStdString(), gatewayToken.toStdString());
    EXPECT_FALSE(shown.byId.contains(otherTunnel)) << "another account's tunnel is listed";

    // Another account's browser sees its own tunnel only; a browser without the cookie sees nothing;
    // the public health lists the tunnels without the token.
    shown = webTunnels(relay->url(), browserCookie(api, other));
    EXPECT_EQ(json::textOr(shown.byId[otherTunnel]["gatewayToken"]).toStdString(), QStringLiteral("gw-other").toStdString());
    EXPECT_FALSE(shown.byId.contains(tunnelId));
    EXPECT_EQ(webTunnels(relay->url(), {}).status, 401);
    const HttpResponse health = runTask(HttpClient().get(QUrl(relay->url() + QStringLiteral("/health"))));
    EXPECT_FALSE(health.body.contains(gatewayToken.toUtf8()));

    // Kept over a restart, never in clear on disk, never in a log line.
    relay->stop();
    const QString errors = relay->errors();
    relay.reset();
    EXPECT_FALSE(errors.contains(gatewayToken)) << errors.toStdString();
    for (const QFileInfo &file : QDir(state.path()).entryInfoList(QDir::Files)) {
        QFile f(file.filePath());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_FALSE(f.readAll().contains(gatewayToken.toUtf8())) << file.fileName().toStdString();
    }
    relay.emplace(state.path());
    ASSERT_TRUE(relay->started());
    shown = webTunnels(relay->url(), ownerCookie);
    ASSERT_EQ(shown.status, 200);
    EXPECT_EQ(json::textOr(shown.byId[tunnelId]["gatewayToken"]).toStdString(), gatewayToken.toStdString());

    // A registration without a gateway token leaves the web chat none: the relay invents nothing.
    const RelayBridgeApiClient restarted(relay->url());
    ASSERT_EQ(runTask(restarted.selfRegister(QStringLiteral("desk"), QString(), owner, tunnelId)).tunnelId, tunnelId);
    shown = webTunnels(relay->url(), ownerCookie);
    ASSERT_EQ(shown.status, 200);
    EXPECT_FALSE(json::field(shown.byId[tunnelId], "gatewayToken"));
}

TEST(WebChat, SignsInThroughAHandoffLinkAndChatsThroughTheTunnel)
{
    if (const QString missing = browserMissing(); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();

    // A gateway with a shared token, registered with the relay as sign-in does; the browser's device
    // is paired from the loopback.
    const QString gatewayToken = QStringLiteral("gw-web-chat-6d1f0a");
    QTemporaryDir gatewayDir;
    ASSERT_EQ(runGravlo(gatewayDir.path(), {"config", "set", "gateway.auth.token", gatewayToken}).exitCode, 0);
    ASSERT_EQ(runGravlo(gatewayDir.path(), {"config", "set", "gateway.nodes.pairing.autoApproveCidrs", "[\"127.0.0.1/32\"]"}).exitCode, 0);
    ASSERT_EQ(runGravlo(gatewayDir.path(), {"config", "set", "assistant.chunkDelayMs", "5"}).exitCode, 0);
    const quint16 port = freePort();
    QProcess gateway;
    gateway.start(gravloBinary(), {QStringLiteral("gateway"), QStringLiteral("run"), QStringLiteral("--listen"),
                                   QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--state-dir"), gatewayDir.path()});
    ASSERT_TRUE(gateway.waitForStarted());

    relay_testing::RelayProcess relay;
    ASSERT_TRUE(relay.started());
    const RelayBridgeApiClient api(relay.url());
    const QString session = runTask(api.registerAccount(QStringLiteral("pw"), QStringLiteral("web@example.com"))).token;
    const RelaySelfRegisterResult reg = runTask(api.selfRegister(QStringLiteral("web-desk"), gatewayToken, session, std::nullopt));

    QTemporaryDir home;
    QProcess bridge;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    bridge.setProcessEnvironment(env);
    bridge.start(kCli, {QStringLiteral("bridge"), QStringLiteral("run"), QStringLiteral("--relay-url"), reg.relayWsUrl,
                        QStringLiteral("--gateway-url"), QStringLiteral("ws://127.0.0.1:%1").arg(port)});
    ASSERT_TRUE(waitUntil([&] { return tunnelConnected(relay.url(), reg.tunnelId); }, 20000));

    const RelayHandoffResult handoff = runTask(api.createHandoff(session));
    const QString screenshots = QStringLiteral(VELTRIO_BINARY_DIR "/screenshots");
    QDir().mkpath(screenshots);
    const QString shot = screenshots + QStringLiteral("/web-chat-reply-en.png");
    QFile::remove(shot);
    QProcess driver;
    startDriver(driver, handoff.url, shot, QStringLiteral("hello from the browser"));
    ASSERT_TRUE(waitUntil([&] { return driver.state() == QProcess::NotRunning; }, 90000));
    QString driverErrors;
    const Json shown = driverResult(driver, &driverErrors);
    ASSERT_FALSE(shown.is_null()) << driverErrors.toStdString();
    expectChatRoundTrip(shown, QStringLiteral("web@example.com"), QStringLiteral("hello from the browser"));
    EXPECT_TRUE(QFileInfo(shot).size() > 0);
    EXPECT_FALSE(relay.errors().contains(gatewayToken)) << "the relay logged the gateway token";

    ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
    bridge.waitForFinished(10000);
    gateway.terminate();
    gateway.waitForFinished(10000);
}

} // namespace
