// veltrio-cli bridge run as a process: it connects to a relay (in this test process), relays a
// client to a local gateway, and stops cleanly on SIGTERM and SIGINT.
#include "integration/relay_bridge/bridge_fixture.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

using namespace bridge_testing;

namespace {

const QString kCli = QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli");

// One `bridge run` child with its standard output and error read apart. The constructor starts it
// without waiting, so a test must wait for an outside sign, such as a frame at the relay, before
// it relies on the bridge.
class BridgeCli
{
public:
    BridgeCli(const QStringList &args, const QString &home)
    {
        // Only HOME moves to the temporary folder. Inherited XDG folders would take the place of
        // the paths under HOME, so they are removed.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        m_process.setProcessEnvironment(env);
        m_process.start(kCli, QStringList{QStringLiteral("bridge"), QStringLiteral("run")} + args);
    }
    // An ASSERT that fails returns from the test at once; the kill here keeps a bridge that is
    // still running from outliving it.
    ~BridgeCli()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Reading drains the process buffer, so the text is gathered in m_out and each call returns
    // everything printed so far.
    QString output()
    {
        m_out += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_out;
    }
    // Unlike output(), this keeps nothing: a second call returns only what arrived since the
    // first.
    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }
    // Sends `signal` and waits for the exit; the exit code, or -1 when it does not end.
    int stopWith(int signal)
    {
        ::kill(static_cast<pid_t>(m_process.processId()), signal);
        if (!waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 15000))
            return -1;
        output();
        // A process killed by the signal itself reports CrashExit and gives -1, so a 0 shows that
        // the bridge handled the signal and ended on its own.
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    bool running() const { return m_process.state() != QProcess::NotRunning; }

private:
    QProcess m_process;
    QString m_out;
};

TEST(BridgeCliRun, RelaysUntilTerminatedAndNeverPrintsTheBridgeToken)
{
    QTemporaryDir home;
    FakeRelay relay;
    EchoGateway gateway;
    // The label starts with a dash on purpose: the word after --label must be taken as its value,
    // not read as another option.
    BridgeCli cli({QStringLiteral("--relay-url"), relay.url(), QStringLiteral("--label"), QStringLiteral("-e2e"),
                   QStringLiteral("--gateway-url"), gateway.url()},
                  home.path());
    ASSERT_TRUE(waitUntil([&] { return !relay.framesOfType("announce").isEmpty(); }, 15000)) << cli.errors().toStdString();
    EXPECT_EQ(json::textOr(relay.framesOfType("announce").first()["label"]), QStringLiteral("-e2e"));

    // The channel is opened before data is sent on it. The ping then has to pass through the
    // bridge to the gateway and back before the relay sees data for remote-1.
    relay.sendOpen(QStringLiteral("remote-1"));
    relay.sendData(QStringLiteral("remote-1"), QStringLiteral(R"({"type":"req","id":"1","method":"ping"})"));
    ASSERT_TRUE(relay.waitForData(QStringLiteral("remote-1"), 1, 10000));

    EXPECT_EQ(cli.stopWith(SIGTERM), 0);
    // The closed sockets show up here through this process's own events, possibly after the child
    // has exited, so they are waited for.
    ASSERT_TRUE(waitUntil([&] { return !relay.bridgeConnected() && gateway.openSockets() == 0; }));
    const QString out = cli.output();
    EXPECT_TRUE(out.contains(QStringLiteral("[RelayBridge] relay websocket ready"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("[RelayBridge] stop requested"))) << out.toStdString();
    // stopWith() has already collected what was left in the pipe, so this covers the standard
    // output of the whole run.
    EXPECT_FALSE(out.contains(QStringLiteral("bt-secret-1")));
    // The owner id file sits with the app's support files.
#if defined(Q_OS_MACOS)
    EXPECT_TRUE(QFile::exists(home.path() + QStringLiteral("/Library/Application Support/Veltrio/bridge_identity.json")));
#else
    EXPECT_TRUE(QFile::exists(home.path() + QStringLiteral("/.local/share/veltrio/bridge_identity.json")));
#endif
}

TEST(BridgeCliRun, UsesTheSavedRelayUrlAndStopsOnInterrupt)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
    QTemporaryDir home;
    FakeRelay relay;
#if defined(Q_OS_MACOS)
    const QString envDir = home.path() + QStringLiteral("/Library/Application Support/VeltrioBridge");
#else
    const QString envDir = home.path() + QStringLiteral("/.config/veltrio");
#endif
    ASSERT_TRUE(QDir().mkpath(envDir));
    QFile env(envDir + QStringLiteral("/bridge.env"));
    ASSERT_TRUE(env.open(QIODevice::WriteOnly));
    // No --relay-url is passed below, so the address of this relay can reach the bridge only
    // through this file.
    env.write(("RELAY_WS_URL=" + relay.url() + "\nBRIDGE_LABEL=Saved\n").toUtf8());
    env.close();

    BridgeCli cli({}, home.path());
    ASSERT_TRUE(waitUntil([&] { return relay.connections() == 1; }, 20000)) << cli.errors().toStdString();
    EXPECT_EQ(cli.stopWith(SIGINT), 0);
}

TEST(BridgeCliRun, RefusesBadArguments)
{
    QTemporaryDir home;
    // An option without its value, an unknown option and a stray argument. Each must end the
    // process by itself, as no signal is sent.
    for (const QStringList &args : {QStringList{QStringLiteral("--relay-url")}, QStringList{QStringLiteral("--nope")},
                                    QStringList{QStringLiteral("extra")}}) {
        BridgeCli cli(args, home.path());
        ASSERT_TRUE(waitUntil([&] { return !cli.running(); }, 15000));
        EXPECT_NE(cli.errors(), QString()) << args.join(u' ').toStdString();
    }
    // No URL given and none saved.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return;
    // This case needs the session bus, and the plain return above, rather than a skip, lets the
    // argument cases already checked count as a normal result.
    BridgeCli none({}, home.path());
    ASSERT_TRUE(waitUntil([&] { return !none.running(); }, 20000));
    EXPECT_TRUE(none.errors().contains(QStringLiteral("no --relay-url given and no saved relay credentials")));
}

} // namespace
