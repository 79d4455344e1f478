// The whole account road from the command line on a fresh HOME, against the stand-in relay and the
// stand-in gateway: sign-in with account creation (password on standard input), status, the
// bridge run by hand because no service manager is there, sign-out. No token may appear in any
// output or log line on the way.
#include "app/controller_files.h"
#include "integration/relay/relay_process.h"
#include "support/fake_programs.h"
#include "support/program_run.h"
#include "support/scoped_home.h"

#include "core/json.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <gtest/gtest.h>

namespace {

const QString &kGravlo = testing_support::kGravloBinary;
const QString &kCli = testing_support::kCliBinary;
using Outcome = testing_support::ProgramOutcome;

Outcome run(const QString &program, const QStringList &args, const QProcessEnvironment &env, const QByteArray &input = {})
{
    return testing_support::runProgram(program, args, env, {input, {}, 90000});
}

bool portTaken(quint16 port) { return testing_support::loopbackPortTaken(port); }

Json statusOf(const QProcessEnvironment &env, QString *transcript)
{
    const Outcome status = run(kCli, {"status", "--json", "--verbose"}, env);
    *transcript += status.out + status.err;
    EXPECT_EQ(status.code, 0) << status.err.toStdString();
    return json::tryParse(status.out.toUtf8()).value_or(Json::object());
}

// A user's environment on a fresh HOME: the default folders under it, no gateway token of the
// caller's, the stand-in gateway tool.
QProcessEnvironment freshHomeEnv(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.remove("XDG_CONFIG_HOME");
    env.remove("XDG_DATA_HOME");
    env.remove("GRAVLO_TOKEN");
    env.insert("GRAVLO_HOME", home + "/.gravlo");
    env.insert("GRAVLO_BIN", kGravlo);
    return env;
}

// A user on a fresh HOME with the stand-in relay running and no service manager: systemctl answers
// as in a container, whatever the machine has. Needs the run's keyring and the gateway's port.
class AccountOnAFreshHome : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
        if (portTaken(18789))
            GTEST_SKIP() << "127.0.0.1:18789 is in use by another gateway";
        relayProcess.emplace();
        ASSERT_TRUE(relayProcess->started()) << relayProcess->errors().toStdString();
        fakes.add("systemctl", "echo 'Failed to connect to bus: No medium found' >&2; exit 1");
        env = freshHomeEnv(home.path());
    }

    testing_support::ScopedHome home;
    std::optional<relay_testing::RelayProcess> relayProcess;
    relay_testing::RelayProcess &relay() { return *relayProcess; }
    testing_support::FakePrograms fakes;
    QProcessEnvironment env;
};

TEST_F(AccountOnAFreshHome, SignInStatusBridgeByHandAndSignOut)
{
    QString transcript;

    const Outcome signIn = run(kCli, {"account", "sign-in", "--relay", relay().url(), "--email", "a@b.test", "--create", "--verbose"},
                               env, "pw-12345678\n");
    transcript += signIn.out + signIn.err;
    ASSERT_EQ(signIn.code, 0) << signIn.err.toStdString();
    EXPECT_TRUE(signIn.out.startsWith("Signed in as a@b.test; this machine is registered as \"")) << signIn.out.toStdString();
    EXPECT_TRUE(signIn.err.contains(QRegularExpression(
        "\nBridge service not installed: install_bridge\\.sh failed \\(1\\): install_bridge\\.sh: no systemd user session "
        "\\(Failed to connect to bus: No medium found\\); the bridge service was not installed\n"
        "Run the bridge by hand: veltrio-cli bridge run\n$")))
        << signIn.err.toStdString();
    EXPECT_TRUE(signIn.err.contains("[MacConfig] Veltrio managed model defaults applied"));

    // The gateway has a token and the managed models; the controller config names the relay.
    const Outcome token = run(kGravlo, {"config", "get", "gateway.auth.token"}, env);
    const QString gatewayToken = token.out.trimmed();
    EXPECT_TRUE(gatewayToken.startsWith("ot_")) << token.out.toStdString();
    EXPECT_EQ(run(kGravlo, {"config", "get", "agents.defaults.model"}, env).out.trimmed(), "veltrio/deepseek");
    EXPECT_EQ(controller_files::loadControllerConfig().value("RELAY_BASE_URL"), relay().url());
    // The installer wrote the bridge environment (owner-only) before it found no service manager.
    const auto bridgeEnv = controller_files::readBridgeEnv();
    ASSERT_TRUE(bridgeEnv);
    const QString relayWsUrl = controller_files::bridgeRelayWsUrl(*bridgeEnv).value_or(QString());
    const QString bridgeToken = relayWsUrl.mid(relayWsUrl.indexOf("bridgeToken=") + 12);
    EXPECT_TRUE(bridgeToken.startsWith("vbt_")) << relayWsUrl.toStdString();

    Json status = statusOf(env, &transcript);
    EXPECT_EQ(status.value("gravloOnline", false), true) << status.dump();
    EXPECT_EQ(status.value("bridgeConfigured", false), true);
    EXPECT_EQ(status.value("username", ""), "a@b.test");
    EXPECT_EQ(status.value("relayOnline", false), true);
    EXPECT_EQ(status.value("relayBaseUrl", ""), relay().url().toStdString());
    EXPECT_EQ(status.value("bridgeOnline", true), false) << "no bridge runs yet";

    // The bridge run by hand, as the service would run it: the relay sees the tunnel.
    QProcess bridge;
    QProcessEnvironment bridgeProcessEnv = env;
    bridgeProcessEnv.insert("VELTRIO_BRIDGE_CREDENTIAL_CHECK_MS", "200");
    bridge.setProcessEnvironment(bridgeProcessEnv);
    bridge.start(kCli, {"bridge", "run"});
    bool online = false;
    for (int attempt = 0; attempt < 20 && !online; ++attempt) {
        status = statusOf(env, &transcript);
        online = status.value("bridgeOnline", false);
    }
    EXPECT_TRUE(online) << status.dump();

    const Outcome signOut = run(kCli, {"account", "sign-out", "--verbose"}, env);
    transcript += signOut.out + signOut.err;
    EXPECT_EQ(signOut.code, 0) << signOut.err.toStdString();
    EXPECT_TRUE(signOut.out.startsWith("Signed out, stopped remote access, and cleared saved credentials.\n")) << signOut.out.toStdString();
    EXPECT_FALSE(QFile::exists(controller_files::bridgeEnvPath()));
    status = statusOf(env, &transcript);
    EXPECT_EQ(status.value("bridgeConfigured", true), false) << status.dump();
    EXPECT_TRUE(status.value("username", Json()).is_null());

    // The bridge ran on the saved credentials: signing out ends it.
    const bool bridgeEnded = bridge.waitForFinished(10000);
    EXPECT_TRUE(bridgeEnded) << "the bridge kept running after sign-out";
    if (!bridgeEnded) {
        bridge.kill();
        bridge.waitForFinished();
    }
    EXPECT_EQ(bridge.exitCode(), 0);
    const QString bridgeOutput = QString::fromUtf8(bridge.readAllStandardOutput() + bridge.readAllStandardError());
    EXPECT_TRUE(bridgeOutput.contains("saved relay credentials removed (signed out); stopping")) << bridgeOutput.toStdString();
    transcript += bridgeOutput;
    run(kGravlo, {"daemon", "stop"}, env);

    // No token in anything the commands printed, log lines included.
    for (const QString &secret : {gatewayToken, bridgeToken, QString("pw-12345678")})
        EXPECT_FALSE(!secret.isEmpty() && transcript.contains(secret)) << "secret in output";
    const QRegularExpression tokenShape("\\b(vrs|vbt|vpt|ot)_[A-Za-z0-9_-]{8,}");
    const auto leak = tokenShape.match(transcript);
    EXPECT_FALSE(leak.hasMatch()) << "token-shaped text in output: " << leak.captured(0).left(8).toStdString() << "...";
}

TEST(AccountCli, ThePasswordComesOnlyFromStandardInput)
{
    testing_support::ScopedHome home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    struct Case
    {
        QStringList args;
        QByteArray input;
        QString error;
    };
    const QStringList base{"account", "sign-in", "--relay", "http://127.0.0.1:9", "--email", "a@b.test"};
    const Case cases[] = {
        {base + QStringList{"pw-12345678"}, "pw-12345678\n",
         "account sign-in: unexpected argument (the password is read from standard input)\n"},
        {base + QStringList{"--password", "pw-12345678"}, "", "account sign-in: unknown option --password\n"},
        {base, "", "account sign-in: no password on standard input\n"},
        {base, "\n", "account sign-in: no password on standard input\n"},
        {{"account", "sign-in", "--email", "a@b.test"}, "pw\n", "account sign-in: --relay URL is required (no relay is configured yet)\n"},
    };
    for (const Case &c : cases) {
        const Outcome r = run(kCli, c.args, env, c.input);
        EXPECT_EQ(r.code, 2) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.error) << c.args.join(' ').toStdString();
        EXPECT_FALSE(r.err.contains("pw-12345678"));
    }
}

// Google sign-in from the command line: the sign-in page's link is printed, the command waits while
// the user approves it in a browser (the test posts the page's form) and ends signed in.
TEST_F(AccountOnAFreshHome, GoogleSignInWaitsForTheBrowsersApproval)
{

    // The keyring is shared by every test of the run: leave it as found, whatever happens below.
    struct SignOutAtEnd
    {
        QProcessEnvironment env;
        ~SignOutAtEnd()
        {
            run(kCli, {"account", "sign-out"}, env);
            run(kGravlo, {"daemon", "stop"}, env);
        }
    } signOutAtEnd{env};

    QProcess signIn;
    signIn.setProcessEnvironment(env);
    signIn.start(kCli, {"account", "sign-in", "--google", "--relay", relay().url(), "--label", "desk"});
    QString out;
    const QString prefix = QStringLiteral("Open this page to sign in with Google: ");
    QElapsedTimer t;
    t.start();
    while (!out.contains(u'\n') && t.elapsed() < 20000) {
        signIn.waitForReadyRead(100);
        out += QString::fromUtf8(signIn.readAllStandardOutput());
    }
    ASSERT_TRUE(out.startsWith(prefix)) << out.toStdString() << signIn.readAllStandardError().toStdString();
    const QString authUrl = out.mid(prefix.size()).section(u'\n', 0, 0).trimmed();

    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(authUrl)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("email"), QStringLiteral("ada%40gmail.test"));
    form.addQueryItem(QStringLiteral("decision"), QStringLiteral("approve"));
    QNetworkReply *reply = network.post(request, form.toString(QUrl::FullyEncoded).toUtf8());
    while (!reply->isFinished() && t.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    reply->deleteLater();

    ASSERT_TRUE(signIn.waitForFinished(60000));
    out += QString::fromUtf8(signIn.readAllStandardOutput());
    const QString err = QString::fromUtf8(signIn.readAllStandardError());
    EXPECT_EQ(signIn.exitCode(), 0) << err.toStdString();
    EXPECT_TRUE(out.contains("Signed in as ada@gmail.test; this machine is registered as \"desk")) << out.toStdString();
    EXPECT_EQ(controller_files::loadControllerConfig().value("RELAY_BASE_URL"), relay().url());
}

} // namespace
