// Language servers that exit or break their stream while requests wait: the waiting requests fail
// at once, and veltrio-cli lsp serve stops promptly on an interrupt.
#include "fake_server_fixture.h"
#include "lsp/lsp_manager.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QUrl>
#include <csignal>
#include <unistd.h>

using namespace testing_support;
using lsp_it::FakeServerTest;

namespace {

// Whether the kernel has let the process go or holds it as a zombie, without running the event loop
// (which would tell the client).
bool deadWithoutEventLoop(qint64 pid)
{
    for (int i = 0; i < 500; ++i) {
        QFile stat("/proc/" + QString::number(pid) + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        if (close > 0 && line.mid(close + 2, 1) == "Z")
            return true;
        ::usleep(10000);
    }
    return false;
}

TEST_F(FakeServerTest, ServerKilledMidRequest)
{
    lsp_it::PathPrefix path({bin.path()});
    ProcessRunner runner;
    LspManager manager(runner);
    const QString root = work.path() + "/app";
    const QString uri = QUrl::fromLocalFile(root + "/lib/main.dart").toString(QUrl::FullyEncoded);

    // Killed while a hover waits: the event loop learns of the exit and the hover fails then.
    auto rust = runTask(manager.startServer("rust-analyzer", root), 30000);
    ::kill(static_cast<pid_t>(rust->processId()), SIGSTOP);
    auto hover = startTask(rust->hover(0, 0, uri));
    drainEvents();
    ASSERT_FALSE(hover->done);
    ::kill(static_cast<pid_t>(rust->processId()), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return hover->done; }, 5000));
    EXPECT_EQ(errorText(hover->error), "LSP server rust-analyzer is not running");
    EXPECT_FALSE(rust->isRunning());

    // Killed just before a stop, the exit not yet delivered: the stop notices, sends no shutdown and
    // fails the waiting hover.
    auto dart = runTask(manager.startServer("dart", root), 30000);
    const auto dartPid = static_cast<pid_t>(dart->processId());
    ::kill(dartPid, SIGSTOP);
    auto dartHover = startTask(dart->hover(0, 0, uri));
    drainEvents();
    ::kill(dartPid, SIGKILL);
    ASSERT_TRUE(deadWithoutEventLoop(dartPid));
    ASSERT_EQ(dart->pendingCount(), 1u);
    auto stop = startTask(manager.stopAll());
    EXPECT_EQ(dart->pendingCount(), 0u); // no shutdown waiting on a dead process
    ASSERT_TRUE(waitUntil([&] { return stop->done && dartHover->done; }, 5000));
    EXPECT_EQ(errorText(dartHover->error), "LSP server dart is not running");
    EXPECT_TRUE(manager.runningServers().isEmpty());
}

TEST(LspServerStream, OversizedFrameStopsTheServer)
{
    QTemporaryDir dir;
    LspProtocolClient client("fake");
    // Reads the header line of the first request, then declares a frame over the limit and stays up.
    client.start({"-c", "read line; printf 'Content-Length: 67108865\\r\\n\\r\\n'; exec sleep 60"}, "sh", dir.path());
    const auto pid = static_cast<pid_t>(client.processId());
    auto hover = startTask(client.hover(0, 0, "file:///a.py"));
    ASSERT_TRUE(waitUntil([&] { return hover->done; }, 5000));
    EXPECT_EQ(errorText(hover->error), "LSP server fake is not running");
    EXPECT_FALSE(client.isRunning());
    EXPECT_EQ(::kill(pid, 0), -1); // ended and reaped
}

// veltrio-cli lsp serve in a process group of its own, as in a terminal.
class CliInterruptTest : public FakeServerTest
{
protected:
    void startCli(const QString &workspace, const QString &pidFile)
    {
        port = lsp_it::freePort();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", bin.path() + ":" + env.value("PATH"));
        env.insert("FAKE_LSP_PIDS", pidFile);
        cli.setProcessEnvironment(env);
        cli.setChildProcessModifier([] { ::setpgid(0, 0); });
        cli.start(QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli"),
                  {"lsp", "serve", "--workspace", workspace, "--port", QString::number(port)});
        ASSERT_TRUE(waitUntil([&] {
            output += cli.readAllStandardOutput();
            return output.contains("LSP front listening") || cli.state() == QProcess::NotRunning;
        }, 30000));
        ASSERT_TRUE(output.contains("LSP front listening")) << output.constData() << cli.readAllStandardError().constData();
    }
    ~CliInterruptTest() override
    {
        if (cli.state() != QProcess::NotRunning) {
            ::kill(-static_cast<pid_t>(cli.processId()), SIGKILL);
            cli.waitForFinished(5000);
        }
    }

    quint16 port = 0;
    QProcess cli;
    QByteArray output;
};

// Ctrl-C reaches the servers too; they die while the front still has a request and the shutdown
// handshake outstanding with them.
TEST_F(CliInterruptTest, InterruptStopsPromptlyWhenTheServersDie)
{
    const QString pidFile = bin.path() + "/pids";
    for (const char *name : {"dart", "rust-analyzer"})
        wrap(name, "echo $$ >> \"$FAKE_LSP_PIDS\"");
    const QString root = work.path() + "/app";
    startCli(root, pidFile);
    EXPECT_TRUE(output.contains("dart: running")) << output.constData();
    QFile f(pidFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    std::vector<pid_t> servers;
    for (const auto &line : f.readAll().trimmed().split('\n'))
        servers.push_back(static_cast<pid_t>(line.toLongLong()));
    ASSERT_EQ(servers.size(), 2u);

    // Hold the servers so the front is still waiting on them when the interrupt comes.
    for (pid_t pid : servers)
        ::kill(pid, SIGSTOP);
    const QByteArray file = json::dumpBytes(Json(root + "/lib/main.dart"));
    lsp_it::PendingHttp hover(port, "POST", "/lsp/hover", R"({"file":)" + file + R"(,"line":0,"character":5})");
    waitUntil([] { return false; }, 200);
    ::kill(-static_cast<pid_t>(cli.processId()), SIGINT);
    waitUntil([] { return false; }, 200);
    for (pid_t pid : servers)
        ::kill(pid, SIGKILL);

    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(waitUntil([&] { return cli.state() == QProcess::NotRunning; }, 3000))
        << "still running " << timer.elapsed() << " ms after the servers died";
    EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(cli.exitCode(), 0);
    EXPECT_TRUE(cli.readAllStandardOutput().contains("LSP front stopped"));
}

} // namespace
