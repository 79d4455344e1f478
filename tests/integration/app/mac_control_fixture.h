/*
 * Each test steers a MacControlService through shared objects: serviceOptions() hands it pointers
 * to the fixture's stores, clock and fakes, and the test changes those members and reads back what
 * they recorded. The installer scripts run as separate processes, so they leave their records as
 * files, which FakeScripts reads afterwards. Because the service holds pointers, the objects
 * behind them have to outlive it. StandInGateway stands apart from the fixture and works through
 * environment variables and its own state folder.
 */
#pragma once
// What the service control tests share: a fresh HOME, in-memory stores, a manual clock for the
// relay health cache, fakes for the service manager and the embedded bridge, fake installer
// scripts in a folder whose name needs quoting, and the stand-in gateway run as a daemon on a free
// port.
#include "app/controller_files.h"
#include "app/embedded_bridge.h"
#include "app/mac_control_service.h"
#include "core/errors.h"
#include "integration/standins/gravlo_fixture.h"
#include "platform/bridge_service_manager.h"
#include "platform/url_opener.h"
#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/scoped_home.h"
#include "support/scoped_env.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace mac_control_testing {

using testing_support::runTask;
using testing_support::ScopedEnv;

// Answers from a flag that the test sets and counts the questions, so a test can tell whether a
// status check probed the service manager at all.
class FakeServiceManager : public BridgeServiceManager
{
public:
    bool running = false;
    int probes = 0;
    QCoro::Task<bool> isRunning() override
    {
        ++probes;
        const bool answer = running;
        co_return answer;
    }
    QString serviceName() const override { return QStringLiteral("fake.bridge"); }
};

// Keeps the calls as text in order of arrival, so comparing one list checks both what was called
// and in which order. `online` is independent of the calls: start() and stop() leave it alone, and
// a test sets it by hand.
class FakeEmbeddedBridge : public EmbeddedBridge
{
public:
    QStringList calls;
    bool online = false;
    QCoro::Task<void> start(std::optional<QString> label, QString relayUrl) override
    {
        calls << QStringLiteral("start ") + label.value_or(QStringLiteral("<none>")) + u' ' + relayUrl;
        co_return;
    }
    QCoro::Task<void> stop() override
    {
        calls << QStringLiteral("stop");
        co_return;
    }
    QCoro::Task<void> restart() override
    {
        calls << QStringLiteral("restart");
        co_return;
    }
    bool isOnline() const override { return online; }
};

// install_bridge.sh and uninstall_bridge.sh stand-ins: each writes its environment and its own
// path next to itself, prints one line on each stream and exits with the code in "<name>.code"
// (0 when that file is missing).
class FakeScripts
{
public:
    FakeScripts()
    {
        // The apostrophe, the space and the dollar sign each change the meaning of an unquoted
        // shell word, so a script that runs from here proves that its path was passed intact.
        m_dir = m_root.path() + QStringLiteral("/it's a $dir");
        QDir().mkpath(m_dir);
        for (const char *name : {"install_bridge.sh", "uninstall_bridge.sh"}) {
            const QString path = m_dir + u'/' + QLatin1String(name);
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            // arg() replaces `%1` with the script name and leaves the shell's `%s` alone, as no
            // digit follows it. `$0` and `$here` stay in double quotes because of the folder name.
            // With 3 in the code file `cat` yields 3; without the file it fails and `echo 0`
            // supplies the code.
            f.write(QStringLiteral("#!/bin/sh\n"
                                   "here=$(dirname \"$0\")\n"
                                   "env > \"$here/%1.env\"\n"
                                   "printf '%s' \"$0\" > \"$here/%1.path\"\n"
                                   "echo '%1 out'\n"
                                   "echo '%1 err' >&2\n"
                                   "exit $(cat \"$here/%1.code\" 2>/dev/null || echo 0)\n")
                        .arg(QLatin1String(name))
                        .toUtf8());
            // Closing flushes the buffered text before the script can be run; the system may also
            // refuse to execute a file that is still open for writing.
            f.close();
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
    }
    QString dir() const { return m_dir; }
    // The script reads the code when it exits, so this affects later runs and holds until it is
    // set again.
    void setExitCode(const QString &name, int code)
    {
        QFile f(m_dir + u'/' + name + QStringLiteral(".code"));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray::number(code));
    }
    // The script writes this file first, so a run that ends with a failure code counts too. The
    // file stays until forget() removes it.
    bool ran(const QString &name) const { return QFile::exists(m_dir + u'/' + name + QStringLiteral(".env")); }
    // The environment of the last run.
    QProcessEnvironment environment(const QString &name) const
    {
        QProcessEnvironment env;
        QFile f(m_dir + u'/' + name + QStringLiteral(".env"));
        // Without a recorded run the result is empty, so call ran() first when a test expects a
        // variable to be absent.
        if (!f.open(QIODevice::ReadOnly))
            return env;
        for (const QString &line : QString::fromUtf8(f.readAll()).split(u'\n')) {
            const qsizetype eq = line.indexOf(u'=');
            if (eq > 0)
                env.insert(line.left(eq), line.mid(eq + 1));
        }
        return env;
    }
    // The path as the script itself saw it in `$0`, after any shell has parsed the command.
    QString ranAs(const QString &name) const
    {
        QFile f(m_dir + u'/' + name + QStringLiteral(".path"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // Resets ran() and environment(), while the recorded path and the exit code stay in place.
    void forget(const QString &name) { QFile::remove(m_dir + u'/' + name + QStringLiteral(".env")); }

private:
    QTemporaryDir m_root;
    QString m_dir;
};

// The stand-in gateway's tool on GRAVLO_BIN with its own state (GRAVLO_HOME) and port; the daemon
// that a test starts through service control is stopped at the end.
class StandInGateway
{
public:
    StandInGateway()
        : m_bin("GRAVLO_BIN", gravlo_test::gravloBinary().toUtf8()), m_home("GRAVLO_HOME", m_state.path().toUtf8()),
          m_token("GRAVLO_TOKEN", QByteArray())
    {
        // Removes the variable outright, so the tool processes started below do not inherit it.
        qunsetenv("GRAVLO_TOKEN");
        m_port = gravlo_test::freePort();
        // The port is stored in the tool's configuration before a test can start the daemon, so
        // the daemon and the two URL methods agree on it.
        tool({"config", "set", "gateway.port", QString::number(m_port)});
        tool({"config", "set", "assistant.chunkDelayMs", "0"});
    }
    // A destructor's body runs before the members are destroyed, so the state folder still exists
    // when the daemon is told to stop.
    ~StandInGateway() { tool({"daemon", "stop"}); }
    gravlo_test::ToolResult tool(const QStringList &args) { return gravlo_test::runGravlo(m_state.path(), args); }
    QString healthUrl() const { return QStringLiteral("http://127.0.0.1:%1/health").arg(m_port); }
    QString wsUrl() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_port); }
    quint16 port() const { return m_port; }

private:
    // Has to stay above m_home: members are initialised in declaration order, and m_home takes
    // this folder's path.
    QTemporaryDir m_state;
    ScopedEnv m_bin;
    ScopedEnv m_home;
    ScopedEnv m_token;
    quint16 m_port = 0;
};

// The argument changes the base URL alone; relayWsUrl stays fixed. The tests write the same URL,
// label and tunnel id by hand into a bridge environment file, so a change here needs one there
// too.
inline RelayBridgeCredentials sampleCredentials(const QString &relayBaseUrl = QStringLiteral("http://127.0.0.1:9"))
{
    RelayBridgeCredentials c;
    c.relayBaseUrl = relayBaseUrl;
    c.username = QStringLiteral("ada@example.test");
    c.sessionToken = QStringLiteral("vst_session_secret_1");
    c.tunnelId = QStringLiteral("tun_1");
    c.bridgeToken = QStringLiteral("vbt_bridge_secret_1");
    c.relayWsUrl = QStringLiteral("ws://127.0.0.1:9/bridge?bridgeToken=vbt_bridge_secret_1");
    c.gravloToken = QStringLiteral("ot_gateway_secret_1");
    c.label = QStringLiteral("Ada's Mac");
    return c;
}

class MacControlTest : public ::testing::Test
{
protected:
    // The credential cache belongs to the process and not to the fixture, so without a reset one
    // test could see the account that another one saved.
    void SetUp() override { RelayBridgeCredentialStore::resetProcessCache(); }
    void TearDown() override { RelayBridgeCredentialStore::resetProcessCache(); }

    // The service under test; `gatewayHealthUrl` defaults to a closed port.
    MacControlService &service(QString gatewayHealthUrl = QStringLiteral("http://127.0.0.1:9/health"),
                               UrlOpener *opener = nullptr)
    {
        // A second call destroys the service from the first, so references to that one become
        // invalid. The stores and fakes keep their state.
        m_service = std::make_unique<MacControlService>(serviceOptions(std::move(gatewayHealthUrl), opener));
        return *m_service;
    }
    // What service() builds the service from: the fixture's stores, clock, fakes and scripts.
    MacControlServiceOptions serviceOptions(QString gatewayHealthUrl, UrlOpener *opener)
    {
        MacControlServiceOptions o;
        o.secureStore = &secure;
        o.preferences = &prefs;
        o.clock = &clock;
        o.processRunner = &runner;
        o.serviceManager = &serviceManager;
        o.opener = opener;
        o.embeddedBridge = &bridge;
        o.gatewayHealthUrl = std::move(gatewayHealthUrl);
        o.scriptDirs = QStringList{scripts.dir()};
        o.hostName = [] { return QStringLiteral("test-host"); };
        o.cliProgram = QStringLiteral("/opt/veltrio/bin/veltrio-cli");
        return o;
    }

    void saveCredentials(const RelayBridgeCredentials &c)
    {
        // Works on the same `secure` store that the service gets, so the service finds the account
        // saved here.
        RelayBridgeCredentialStore store(secure);
        runTask(store.save(c));
    }
    std::optional<RelayBridgeCredentials> loadCredentials()
    {
        RelayBridgeCredentialStore store(secure);
        return runTask(store.load());
    }
    void writeFile(const QString &path, const QByteArray &text)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        // A failed assertion returns from this helper but not from its caller; the test is marked
        // as failed and carries on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }

    // Declared first, so the fresh HOME is in place before the other members are built and
    // outlasts them.
    testing_support::ScopedHome home;
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    ManualClock clock;
    ProcessRunner runner;
    FakeServiceManager serviceManager;
    FakeEmbeddedBridge bridge;
    FakeScripts scripts;
    testing_support::LogCapture logs;
    // Declared last and therefore destroyed first, while the objects it points to still exist.
    std::unique_ptr<MacControlService> m_service;
};

} // namespace mac_control_testing
