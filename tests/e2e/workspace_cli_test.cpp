// veltrio-cli workspace, end to end: a session's workspace chosen and shown with its language
// services (pyright played by the scripted language server, dart missing), and pyright stopped,
// started and restarted in the LSP front that `veltrio-cli lsp serve` runs.
#include "core/json.h"
#include "support/program_run.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using testing_support::ProgramOutcome;

namespace {

const QString &kCli = testing_support::kCliBinary;

// Each test gets a throwaway home holding a project, a private bin directory and a port number.
// Tests drive the program through cli() and read the result back with statuses(). Every cli() call
// is a new process, so a selected workspace reaches the next call only if the program saved it.
class WorkspaceCli : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(home.filePath("bin")));
        // The link's name is what a PATH lookup finds, so the script stands in for the real
        // language server. The bin directory has to exist first.
        ASSERT_TRUE(QFile::link(QStringLiteral(VELTRIO_TEST_DATA_DIR "/workspace_lsp/fake-lsp-server.sh"), home.filePath("bin/pyright-langserver")));
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
        env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
        // The private bin comes first, so the scripted pyright-langserver wins over an installed
        // one; the rest of PATH stays available to the programs started.
        env.insert("PATH", home.filePath("bin") + ":" + env.value("PATH"));
        project = home.filePath("code/sensor");
        QDir().mkpath(project + "/.gravlo");
        // These two files give the project both a Python and a Dart side; the tests expect exactly
        // the services pyright and dart from them.
        write(project + "/requirements.txt", "requests\n");
        write(project + "/pubspec.yaml", "name: sensor\n");
        write(project + "/.gravlo/AGENTS.md", "# Sensor: reads the thermometer every minute\n");
        {
            // Port 0 lets the system pick a free port. The probe closes at the end of this block,
            // leaving the port unoccupied: one test needs nobody listening there, the other has
            // the front bind it.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            port = QString::number(probe.serverPort());
        }
    }

    void TearDown() override
    {
        // Also reached when an assertion ended the test early, or when serve was never started.
        // The front gets ten seconds to exit before it is killed.
        if (serve.state() != QProcess::NotRunning) {
            serve.terminate();
            if (!serve.waitForFinished(10000))
                serve.kill();
        }
    }

    static void write(const QString &path, const QByteArray &text)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }

    ProgramOutcome cli(const QStringList &args) { return testing_support::runProgram(kCli, args, env, {.limitMs = 60000}); }

    // The status of each service in `workspace --json`, "id=status".
    QStringList statuses()
    {
        // Always asks about session "lab". The check below is an EXPECT because ASSERT macros
        // cannot be used in a function that returns a value.
        const ProgramOutcome r = cli({"workspace", "--session", "lab", "--port", port, "--json"});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        const auto doc = json::tryParse(r.out.toUtf8());
        QStringList out;
        // Unreadable output gives an empty list, so the caller's comparison fails instead of the
        // test crashing.
        if (!doc)
            return out;
        // Output order is kept and compared too: dart has to come before pyright.
        for (const Json &s : json::at(json::at(*doc, "workspace"), "languageServices"))
            out << json::textOr(s["serverId"]) + "=" + json::textOr(s["status"]);
        return out;
    }

    // Declared before serve, so destroyed after it: the directory outlives the process object that
    // uses it.
    QTemporaryDir home;
    QProcessEnvironment env;
    QString project;
    QString port;
    QProcess serve;
};

TEST_F(WorkspaceCli, ASessionWorkspaceIsChosenAndShown)
{
    ProgramOutcome r = cli({"workspace", "--session", "lab"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Session: lab\nNo workspace selected for this session")) << r.out.toStdString();

    r = cli({"workspace", "select", home.filePath("code/nowhere"), "--session", "lab"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("Workspace folder not found")) << r.err.toStdString();

    // The padded name must mean the same session as "lab", which the later calls use without
    // spaces.
    r = cli({"workspace", "select", project, "--session", " lab ", "--port", port});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Workspace: sensor (~/code/sensor)")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Agent context: # Sensor: reads the thermometer every minute")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("dart (Dart): notInstalled - ")) << "a missing server shows its install hint\n" << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("pyright (Pyright): stopped")) << r.out.toStdString();

    // Another session keeps its own (none); the main session too.
    r = cli({"workspace"});
    EXPECT_TRUE(r.out.contains("No workspace selected for this session")) << r.out.toStdString();
    EXPECT_EQ(statuses(), (QStringList{"dart=notInstalled", "pyright=stopped"}));

    r = cli({"workspace", "start", "pyright", "--session", "lab", "--port", port});
    EXPECT_EQ(r.code, 1) << "no LSP front to start it in";
    EXPECT_TRUE(r.err.contains("No LSP front listens on 127.0.0.1:" + port)) << r.err.toStdString();
    // There is still no front on the port, yet the missing installation is what gets reported; the
    // unknown gopls below likewise.
    r = cli({"workspace", "start", "dart", "--session", "lab", "--port", port});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.startsWith("dart is not installed: ")) << r.err.toStdString();
    r = cli({"workspace", "start", "gopls", "--session", "lab", "--port", port});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("sensor has no language service gopls (it has: dart, pyright)")) << r.err.toStdString();
    // Wrong usage exits with 2, while the refused requests above exit with 1.
    r = cli({"workspace", "restart"});
    EXPECT_EQ(r.code, 2) << "a server id is required";
}

TEST_F(WorkspaceCli, StartStopAndRestartInTheLspFront)
{
    ASSERT_EQ(cli({"workspace", "select", project, "--session", "lab"}).code, 0);
    serve.setProcessEnvironment(env);
    serve.start(kCli, {"lsp", "serve", "--workspace", project, "--port", port});
    QByteArray served;
    // Waits up to 100 times 200 ms, about 20 seconds. Output is accumulated because the message
    // may arrive in pieces.
    for (int i = 0; i < 100 && !served.contains("LSP front listening"); ++i) {
        serve.waitForReadyRead(200);
        served += serve.readAllStandardOutput();
    }
    ASSERT_TRUE(served.contains("LSP front listening")) << served.toStdString() << serve.readAllStandardError().toStdString();
    EXPECT_EQ(statuses(), (QStringList{"dart=notInstalled", "pyright=running"})) << "the front started pyright for its workspace";

    ProgramOutcome r = cli({"workspace", "stop", "pyright", "--session", "lab", "--port", port});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "pyright: stopped\n");
    // A fresh process asks again, so this checks the state itself and not just the line that stop
    // printed.
    EXPECT_EQ(statuses(), (QStringList{"dart=notInstalled", "pyright=stopped"}));

    r = cli({"workspace", "start", "pyright", "--session", "lab", "--port", port});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.startsWith("pyright: running on port " + port)) << r.out.toStdString();
    EXPECT_EQ(statuses(), (QStringList{"dart=notInstalled", "pyright=running"}));

    r = cli({"workspace", "restart", "pyright", "--session", "lab", "--port", port});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // Restart reports both halves in order, the stop line and then the start line, on the front's
    // unchanged port.
    EXPECT_TRUE(r.out.startsWith("pyright: stopped\npyright: running on port " + port)) << r.out.toStdString();
    EXPECT_EQ(statuses(), (QStringList{"dart=notInstalled", "pyright=running"}));
}

} // namespace
