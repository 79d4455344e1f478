// Against the real language servers: pyright through `veltrio-cli lsp serve`, and
// typescript-language-server and gopls through the manager. Each test skips when its server is
// not installed (scripts/install-lsp-servers BUILD_DIR puts the npm ones into the build tree).
#include "lsp/lsp_manager.h"
#include "lsp_integration_support.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace testing_support;
using lsp_it::http;

namespace {

// An upper bound only: the waits return as soon as their condition holds.
constexpr int kServerLimitMs = 90000;

// Runs veltrio-cli as a separate process on a copy of the python_app fixture, so tests can add to
// the folder freely and signal the program as a terminal would.
class CliServeTest : public ::testing::Test
{
protected:
    // Done here and not in the constructor because a skip or a failed assertion in SetUp() keeps
    // the test body from running.
    void SetUp() override
    {
        if (!lsp_it::npmServerPresent("pyright-langserver"))
            GTEST_SKIP() << "pyright-langserver missing; run scripts/install-lsp-servers " VELTRIO_BINARY_DIR;
        workspace = lsp_it::copyFixture("python_app", tmp.path());
        // A link inside the workspace that leads out of it, used by the escape checks.
        QFile::link(QStringLiteral("/etc"), workspace + "/etc-link");
        port = lsp_it::freePort();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", lsp_it::npmBin() + ":" + env.value("PATH"));
        cli.setProcessEnvironment(env);
        // A process group of its own, as in a terminal: Ctrl-C reaches veltrio-cli and pyright alike.
        cli.setChildProcessModifier([] { ::setpgid(0, 0); });
        cli.start(QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli"),
                  {"lsp", "serve", "--workspace", workspace, "--port", QString::number(port)});
        ASSERT_TRUE(waitUntil([&] {
            output += cli.readAllStandardOutput();
            // An early exit ends the wait too, and the check below then prints what the program
            // said.
            return output.contains("LSP front listening") || cli.state() == QProcess::NotRunning;
        }, kServerLimitMs));
        ASSERT_TRUE(output.contains("LSP front listening on http://127.0.0.1:" + QByteArray::number(port)))
            << output.constData() << cli.readAllStandardError().constData();
    }
    void TearDown() override
    {
        // The negative id addresses the whole process group, so pyright goes down with the
        // program. The state check matters: once the process has ended processId() is 0, and
        // kill() with 0 would signal the test's own group.
        if (cli.state() != QProcess::NotRunning) {
            ::kill(-static_cast<pid_t>(cli.processId()), SIGKILL);
            cli.waitForFinished(5000);
        }
    }
    Json post(const QByteArray &path, const Json &body)
    {
        return http(port, "POST", path, json::dumpBytes(body), {}, {}, kServerLimitMs).json();
    }

    QTemporaryDir tmp;
    QString workspace;
    quint16 port = 0;
    QProcess cli;
    QByteArray output;
};

TEST_F(CliServeTest, AnswersFromPyrightAndRefusesEscapes)
{
    EXPECT_TRUE(output.contains("pyright: running")) << output.constData();
    const QString file = workspace + "/main.py";

    // Positions count from zero. The name greet starts at character 4 of the first line, after
    // "def ", so 5 lies inside it.
    const Json hover = post("/lsp/hover", Json{{"file", file}, {"line", 0}, {"character", 5}});
    ASSERT_EQ(hover["ok"], true) << json::dump(hover).toStdString();
    EXPECT_TRUE(json::textOr(hover["result"]["contents"]).contains("def greet(name: str) -> str"));

    const Json definition = post("/lsp/definition", Json{{"file", file}, {"line", 4}, {"character", 16}});
    ASSERT_EQ(definition["ok"], true) << json::dump(definition).toStdString();
    ASSERT_EQ(definition["result"]["locations"].size(), 1u);
    EXPECT_EQ(definition["result"]["locations"][0]["range"]["start"], json::parse(R"({"line":0,"character":4})"));

    // Kept outside the lambda so that the last answer is still there for the checks and the
    // failure message.
    Json diagnostics;
    EXPECT_TRUE(waitUntil([&] {
        diagnostics = post("/lsp/diagnostics", Json{{"serverId", "pyright"}, {"file", file}});
        return !diagnostics["result"]["diagnostics"].empty();
    }, kServerLimitMs));
    ASSERT_FALSE(diagnostics["result"]["diagnostics"].empty()) << json::dump(diagnostics).toStdString();
    const Json &first = diagnostics["result"]["diagnostics"][0];
    EXPECT_EQ(first["severityLabel"], "error");
    EXPECT_EQ(first["range"]["start"]["line"], 5);
    EXPECT_EQ(diagnostics["result"]["uri"], QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded));

    const auto context = http(port, "GET", "/workspace/context");
    EXPECT_EQ(context.status, 200);
    EXPECT_EQ(context.json()["workspace"]["path"], workspace);
    EXPECT_EQ(context.json()["languageServices"][0]["status"], "running");

    // An absolute path elsewhere, a climb through "..", and the link made in SetUp(). The last two
    // begin with the workspace path, so comparing the text of the paths would let them through.
    // The error repeats the path as it was sent.
    for (const QString &escape : {QString("/etc/hostname.py"), workspace + "/../outside.py", workspace + "/etc-link/passwd.py"}) {
        const Json refused = post("/lsp/hover", Json{{"file", escape}, {"line", 0}, {"character", 0}});
        EXPECT_EQ(json::textOr(refused["error"]), "File is outside current workspace: " + escape);
    }
    EXPECT_EQ(http(port, "GET", "/workspace/context", {}, "rebind.example:" + QByteArray::number(port)).status, 403);

    // Sends SIGTERM to the program alone, so it has to end pyright itself. The next test signals
    // the whole group instead.
    cli.terminate();
    ASSERT_TRUE(waitUntil([&] { return cli.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(cli.exitCode(), 0);
    EXPECT_TRUE(cli.readAllStandardOutput().contains("LSP front stopped"));
}

TEST_F(CliServeTest, CtrlCAfterAHoverStopsWithinSeconds)
{
    // The hover makes sure pyright has really worked on a request before the interrupt.
    const Json hover = post("/lsp/hover", Json{{"file", workspace + "/main.py"}, {"line", 0}, {"character", 5}});
    ASSERT_EQ(hover["ok"], true) << json::dump(hover).toStdString();

    ::kill(-static_cast<pid_t>(cli.processId()), SIGINT);
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(waitUntil([&] { return cli.state() == QProcess::NotRunning; }, 3000))
        << "still running " << timer.elapsed() << " ms after Ctrl-C";
    // A normal exit means the program handled the signal and was not killed by it.
    EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(cli.exitCode(), 0);
    EXPECT_TRUE(cli.readAllStandardOutput().contains("LSP front stopped"));
}

TEST(RealServers, TypeScriptPublishesDiagnostics)
{
    if (!lsp_it::npmServerPresent("typescript-language-server"))
        GTEST_SKIP() << "typescript-language-server missing; run scripts/install-lsp-servers " VELTRIO_BINARY_DIR;
    lsp_it::PathPrefix path({lsp_it::npmBin()});
    QTemporaryDir dir;
    const QString file = dir.path() + "/index.ts";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("const count: number = \"three\";\nexport { count };\n");
    }
    ProcessRunner runner;
    LspManager manager(runner);
    auto client = runTask(manager.startServer("typescript", dir.path()), kServerLimitMs);
    // The same string must serve for didOpen() and for the lookup of the diagnostics, which are
    // kept per URI.
    const QString uri = QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    client->didOpen("typescript", QString::fromUtf8(f.readAll()), uri);
    EXPECT_TRUE(waitUntil([&] { return !manager.diagnosticsFor("typescript", uri).empty(); }, kServerLimitMs));
    const auto diagnostics = manager.diagnosticsFor("typescript", uri);
    ASSERT_FALSE(diagnostics.empty());
    // Severity 1 is an error in the language server protocol.
    EXPECT_EQ(diagnostics[0].severity, 1);
    EXPECT_TRUE(diagnostics[0].message.value_or("").contains("not assignable"));
    runTask(manager.stopAll(), 30000);
    EXPECT_TRUE(manager.runningServers().isEmpty());
}

TEST(RealServers, GoplsAnswersHover)
{
    if (QStandardPaths::findExecutable("gopls").isEmpty())
        GTEST_SKIP() << "gopls missing (Debian package gopls)";
    QTemporaryDir dir;
    // The go.mod makes the folder a module. Each file is closed at the end of its round, before
    // gopls starts.
    for (const auto &[name, text] : {std::pair{"go.mod", "module example.com/hello\n\ngo 1.19\n"},
                                     std::pair{"main.go", "package main\n\nfunc Greet() string { return \"hi\" }\n\nfunc main() { Greet() }\n"}}) {
        QFile f(dir.path() + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    ProcessRunner runner;
    LspManager manager(runner);
    auto client = runTask(manager.startServer("gopls", dir.path()), kServerLimitMs);
    const QString uri = QUrl::fromLocalFile(dir.path() + "/main.go").toString(QUrl::FullyEncoded);
    QFile f(dir.path() + "/main.go");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    client->didOpen("go", QString::fromUtf8(f.readAll()), uri);
    const auto hover = runTask(client->hover(15, 4, uri), kServerLimitMs);
    ASSERT_TRUE(hover);
    EXPECT_TRUE(hover->contents.value_or("").contains("func Greet() string")) << hover->contents.value_or("").toStdString();
    const auto definition = runTask(client->definition(15, 4, uri), kServerLimitMs);
    ASSERT_EQ(definition.size(), 1u);
    EXPECT_EQ(definition[0].range.start.line, 2);
    runTask(manager.stopAll(), 30000);
}

} // namespace
