// The relay's web chat in headless Chromium: a handoff link signs the browser in, the page connects
// through the stand-in relay and `veltrio-cli bridge run` to the stand-in gateway, completes the
// signed handshake with its own WebCrypto key, lists sessions, sends a message and shows the reply.
#include "core/http_client.h"
#include "integration/relay/relay_process.h"
#include "integration/standins/gravlo_fixture.h"
#include "relay_bridge/relay_api_client.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>

using namespace gravlo_test;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

const QString kCli = QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli");
const QString kDriver = QStringLiteral(VELTRIO_SOURCE_DIR "/tests/e2e/web_chat_driver.cjs");

QString webTools()
{
    const QString fromEnv = qEnvironmentVariable("VELTRIO_WEB_TOOLS");
    return fromEnv.isEmpty() ? QStringLiteral(VELTRIO_BINARY_DIR "/web-tools") : fromEnv;
}

QString chromium()
{
    const QString fromEnv = qEnvironmentVariable("CHROMIUM");
    return fromEnv.isEmpty() ? QStringLiteral("/usr/bin/chromium") : fromEnv;
}

bool tunnelConnected(const QString &relayUrl, const QString &tunnelId)
{
    const HttpResponse health = runTask(HttpClient().get(QUrl(relayUrl + QStringLiteral("/health"))));
    const Json body = json::parse(health.body);
    for (const Json &t : json::at(body, "tunnels"))
        if (json::textOr(json::at(t, "id")) == tunnelId)
            return json::at(t, "connected") == true;
    return false;
}

TEST(WebChat, SignsInThroughAHandoffLinkAndChatsThroughTheTunnel)
{
    if (!QFileInfo(chromium()).isExecutable())
        GTEST_SKIP() << "no Chromium at " << chromium().toStdString() << " (scripts/install-deps installs it)";
    if (!QFileInfo::exists(webTools() + QStringLiteral("/node_modules/puppeteer-core")))
        GTEST_SKIP() << "no puppeteer-core under " << webTools().toStdString() << " (scripts/install-deps installs it)";

    // A gateway without a shared token: the browser has none; its device is paired from the loopback.
    QTemporaryDir gatewayDir;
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
    const RelaySelfRegisterResult reg = runTask(api.selfRegister(QStringLiteral("web-desk"), QStringLiteral("gw"), session, std::nullopt));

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
    QProcessEnvironment driverEnv = QProcessEnvironment::systemEnvironment();
    driverEnv.insert(QStringLiteral("VELTRIO_WEB_TOOLS"), webTools());
    driverEnv.insert(QStringLiteral("CHROMIUM"), chromium());
    driver.setProcessEnvironment(driverEnv);
    driver.start(QStringLiteral("node"), {kDriver, handoff.url, shot, QStringLiteral("hello from the browser")});
    ASSERT_TRUE(waitUntil([&] { return driver.state() == QProcess::NotRunning; }, 90000));
    const QString out = QString::fromUtf8(driver.readAllStandardOutput());
    ASSERT_EQ(driver.exitCode(), 0) << driver.readAllStandardError().toStdString();

    const Json shown = json::parse(out.trimmed().section(u'\n', -1).toUtf8());
    EXPECT_EQ(json::textOr(shown["status"]), QStringLiteral("connected"));
    EXPECT_TRUE(json::textOr(shown["signedIn"]).contains(QStringLiteral("web@example.com")));
    EXPECT_FALSE(json::stringList(shown["sessions"]).isEmpty());
    EXPECT_EQ(json::stringList(shown["user"]), QStringList{QStringLiteral("hello from the browser")});
    EXPECT_TRUE(json::dump(shown["assistant"]).contains(QStringLiteral(R"(You said: \"hello from the browser\")")));
    // The session cookie is HttpOnly: the page's scripts never see it.
    EXPECT_FALSE(json::textOr(shown["scriptCookies"]).contains(QStringLiteral("veltrio_session")));
    EXPECT_TRUE(QFileInfo(shot).size() > 0);

    ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
    bridge.waitForFinished(10000);
    gateway.terminate();
    gateway.waitForFinished(10000);
}

} // namespace
