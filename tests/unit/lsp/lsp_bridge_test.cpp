/*
 * Drives the language server manager and the bridge above it without starting a real server. A
 * fake runner answers the process calls, and a test peer records what the client sends, so a test
 * can reply as the server would. The manager is tested alone first, for server choice, start
 * failures and stored diagnostics. The bridge tests then send named commands with JSON text and
 * compare the JSON answers, covering errors, the workspace boundary, document versions and
 * destruction in mid-command. For queries to reach the peer, the bridge has to be initialised and
 * the client registered after that.
 */
#include "lsp/lsp_bridge.h"
#include "lsp_test_peer.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace testing_support;
using lsp_test::frame;

namespace {

// Starts no process. A which call for a name in installed exits with 0, and everything else exits
// with 1, so by default no server is found.
class FakeRunner : public ProcessRunner
{
public:
    QStringList installed;
    // While set, every run waits for it.
    std::optional<Completer<Done>> gate;
    QCoro::Task<ProcessResult> run(ProcessRequest request) override
    {
        if (gate) {
            // The copy lives in the coroutine and shares its completion with the member, so
            // completing gate wakes a run that is already waiting here.
            const Completer<Done> wait = *gate;
            co_await wait.wait();
        }
        ProcessResult r;
        // Read after the wait, so it is the content of installed when the gate opens that counts.
        // value(0) gives an empty string for a request without arguments, where indexing would be
        // out of range.
        r.exitCode = request.program == "which" && installed.contains(request.arguments.value(0)) ? 0 : 1;
        co_return r;
    }
};

// Creates missing parent folders and replaces an existing file. The destructor closes the file on
// return, so the content is on disk before the next command reads it. A failed ASSERT leaves just
// this function, not the calling test.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// Diagnostics are passed as JSON text, so a test can include elements that are malformed on
// purpose.
Json publish(const QString &uri, const char *diagnostics)
{
    return Json{{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"},
                {"params", {{"uri", uri}, {"diagnostics", json::parse(diagnostics)}}}};
}

TEST(LspManagerTest, ServerForExtension)
{
    // The extension is matched without regard to case, as TSX shows. Makefile is also taken whole
    // as an extension, but no server is known by it.
    const std::pair<const char *, std::optional<QString>> cases[] = {
        {"/src/App.TSX", QString("typescript")}, {"main.py", QString("pyright")}, {"lib/a.dart", QString("dart")},
        {"x.jsx", QString("typescript")},        {"Makefile", std::nullopt},      {"notes.txt", std::nullopt},
        {"go", QString("gopls")}, // no dot: the whole path is taken as the extension
    };
    for (const auto &[path, expected] : cases)
        EXPECT_EQ(LspManager::detectServerForExtension(path), expected) << path;
}

TEST(LspManagerTest, StartFailuresNameTheProblem)
{
    FakeRunner runner;
    LspManager manager(runner);
    // The error is read without waiting: an unknown name has to be refused before the first
    // suspension.
    EXPECT_EQ(errorText(startTask(manager.startServer("cobol", "/tmp"))->error), "Unknown server: cobol");
    auto missing = startTask(manager.startServer("rust-analyzer", "/tmp"));
    // This start may suspend on its way through the runner, so the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return missing->done; }));
    EXPECT_EQ(errorText(missing->error), "rust-analyzer is not installed. rustup component add rust-analyzer");
    // A failed start must leave no entry behind.
    EXPECT_TRUE(manager.runningServers().isEmpty());
}

TEST(LspManagerTest, StoresPublishedDiagnostics)
{
    FakeRunner runner;
    LspManager manager(runner);
    // Feeds the manager directly, with no client registered and no server started; diagnostics are
    // stored under the server id all the same.
    auto note = [&](const Json &message) {
        manager.handleNotification("pyright", LspNotification{message["method"].get<QString>(), message["params"]});
    };
    const char *range = R"({"start":{"line":1,"character":0},"end":{"line":1,"character":4}})";
    // Two elements arrive and one is stored: the string is skipped, and the object next to it is
    // kept.
    note(publish("file:///a.py", (QByteArray(R"([{"range":)") + range + R"(,"message":"bad","severity":1},"skip-me"])").constData()));
    ASSERT_EQ(manager.diagnosticsFor("pyright", "file:///a.py").size(), 1u);
    EXPECT_EQ(manager.diagnosticsFor("pyright", "file:///a.py")[0].message, QString("bad"));

    // A malformed element leaves the stored list as it was.
    note(publish("file:///a.py", R"([{"message":"no range"}])"));
    EXPECT_EQ(manager.diagnosticsFor("pyright", "file:///a.py").size(), 1u);
    note(publish("file:///a.py", "[]"));
    EXPECT_TRUE(manager.diagnosticsFor("pyright", "file:///a.py").empty());
    // An empty list clears the diagnostics but keeps the document known, so the server still has
    // one entry.
    EXPECT_EQ(manager.diagnosticsForServer("pyright").size(), 1);
    EXPECT_TRUE(manager.diagnosticsForServer("gopls").isEmpty());
}

// Holds a bridge, a client that is not yet registered and a temporary directory with a workspace
// and a folder beside it. Members are destroyed in reverse order, so runner and clock, declared
// before the bridge that is built on them, outlive it.
class LspBridgeTest : public ::testing::Test
{
protected:
    LspBridgeTest()
    {
        workspace = QDir(root.path()).filePath("ws");
        outside = QDir(root.path()).filePath("outside");
        writeFile(workspace + "/app/main.py", "x: int = 1\n");
        writeFile(outside + "/secret.py", "password = 1\n");
        // The link sits inside the workspace and points out of it. The file written first has
        // already created the workspace folder that the link needs.
        QFile::link(outside, workspace + "/link");
        peer.attach(*client);
    }

    // Runs one command to its end and plays the server meanwhile. Events are drained first, so
    // that a query has been sent by the time the peer is looked at. A last message with an id is a
    // request and is answered: hover gets a document, anything else an empty list.
    Json command(const QString &name, const std::optional<QString> &params = std::nullopt)
    {
        auto state = startTask(bridge.handleCommand(name, params));
        drainEvents();
        // Answer whatever query the client sent meanwhile.
        if (!state->done && !peer.sent.empty() && json::field(peer.sent.back(), "id")) {
            const Json &request = peer.sent.back();
            client->receive(frame(Json{{"jsonrpc", "2.0"}, {"id", request["id"]},
                                       {"result", request["method"] == "textDocument/hover" ? Json{{"contents", "doc"}} : Json::array()}}));
        }
        // Throws because the method returns a value, and ASSERT works only in functions returning
        // void.
        if (!waitUntil([&] { return state->done; }))
            throw std::runtime_error("command did not finish");
        return *state->value;
    }
    Json initialize()
    {
        return command("lsp.initialize", json::dump(Json{{"workspacePath", workspace}}));
    }
    static Json params(const QString &file, int line = 0, int character = 0)
    {
        return Json{{"file", file}, {"line", line}, {"character", character}};
    }

    QTemporaryDir root;
    QString workspace, outside;
    FakeRunner runner;
    ManualClock clock;
    LspBridge bridge{runner, clock};
    // Carries the id that Python files map to, so once registered under it, this client serves the
    // queries for main.py.
    std::shared_ptr<LspProtocolClient> client = std::make_shared<LspProtocolClient>("pyright", clock);
    lsp_test::Peer peer;
};

TEST_F(LspBridgeTest, CommandErrors)
{
    EXPECT_EQ(json::dump(command("lsp.hover", json::dump(params(workspace + "/app/main.py")))),
              R"({"ok":false,"error":"LSP not initialized"})");
    // list and shutdown work before initialisation.
    EXPECT_EQ(json::dump(command("lsp.list")), R"({"ok":true,"result":{"installed":[]}})");
    // Listing servers must not initialise the bridge as a side effect.
    EXPECT_FALSE(bridge.isInitialized());

    // Initialising without a path succeeds and leaves the workspace null, which is why lsp.start
    // below still asks for one.
    EXPECT_EQ(json::dump(command("lsp.initialize")), R"({"ok":true,"result":{"servers":[],"workspacePath":null}})");
    struct Case
    {
        const char *name;
        std::optional<QString> params;
        QString error;
    };
    // The first missing piece is the one reported: the server id, then the workspace, then an
    // unknown name. A line given as text is refused, not converted. Parameters that are not an
    // object fail even for lsp.list, which needs none.
    const Case errors[] = {
        {"lsp.start", std::nullopt, "serverId is required"},
        {"lsp.start", R"({"serverId":"pyright"})", "workspacePath is required"},
        {"lsp.start", R"({"serverId":"nope","workspacePath":"/tmp"})", "Unknown server: nope"},
        {"lsp.hover", R"({"file":"/a.py","line":"1","character":0})", "file, line, and character are required"},
        {"lsp.hover", R"({"line":1,"character":0})", "file, line, and character are required"},
        {"lsp.definition", R"({"file":"/tmp/Makefile","line":1,"character":0})", "No LSP server found for file: /tmp/Makefile"},
        {"lsp.frobnicate", std::nullopt, "unknown command: lsp.frobnicate"},
        {"lsp.list", "[1]", "Parameters must be a JSON object"},
    };
    for (const auto &c : errors) {
        const Json result = command(c.name, c.params);
        EXPECT_EQ(result["ok"], false) << c.name;
        EXPECT_EQ(json::textOr(result["error"]), c.error) << c.name;
    }
    EXPECT_EQ(json::dump(command("lsp.diagnostics")),
              R"({"ok":true,"result":{"note":"Pass serverId, or serverId and file, to query cached diagnostics."}})");
    // Blank parameter text is treated like no parameters and not as broken JSON.
    EXPECT_EQ(json::dump(command("lsp.shutdown", "  ")), R"({"ok":true,"result":{"stopped":true}})");
}

TEST_F(LspBridgeTest, FilesOutsideTheWorkspaceAreRefused)
{
    initialize();
    // The fourth path shows why links have to be resolved before the dots. Read as plain text it
    // ends at ws/outside/secret.py, inside the workspace; followed on disk, link leads to outside,
    // its parent is the root, and the path ends at the secret file.
    const QString refused[] = {
        outside + "/secret.py",
        workspace + "/app/../../outside/secret.py",
        workspace + "/link/secret.py",
        workspace + "/app/../link/../ws/../outside/secret.py",
        workspace + "x/main.py", // a sibling whose name starts with the workspace's
    };
    for (const auto &file : refused) {
        for (const char *name : {"lsp.hover", "lsp.diagnostics"}) {
            Json p = params(file);
            // Added because lsp.diagnostics reads a server id with the file; both commands can
            // then share the parameters.
            p["serverId"] = "pyright";
            const Json result = command(name, json::dump(p));
            // The error repeats the path as it was given, not as resolved.
            EXPECT_EQ(json::textOr(result["error"]), "File is outside current workspace: " + file) << name;
        }
    }
    // The path is checked before a server is started for the file.
    EXPECT_TRUE(bridge.manager().runningServers().isEmpty());

    // The last path does not exist; a file that is still to be created must be accepted when its
    // place is inside the workspace.
    const QString allowed[] = {workspace + "/app/main.py", workspace + "/app/./../app/main.py", workspace + "/new/file.py"};
    for (const auto &file : allowed) {
        const Json result = command("lsp.diagnostics", json::dump(Json{{"serverId", "pyright"}, {"file", file}}));
        EXPECT_EQ(result["ok"], true) << file.toStdString() << json::dump(result).toStdString();
    }
}

TEST_F(LspBridgeTest, OpensThenChangesDocumentsAndServesDiagnostics)
{
    initialize();
    bridge.manager().registerClient("pyright", client);
    const QString file = workspace + "/app/main.py";
    const QString uri = LspBridge::fileUri(file);

    // The first query for a document opens it, with its text read from disk as version 1.
    const Json hover = command("lsp.hover", json::dump(params(file, 0, 1)));
    EXPECT_EQ(json::dump(hover), R"({"ok":true,"result":{"contents":"doc"}})");
    const Json *open = peer.last("textDocument/didOpen");
    ASSERT_TRUE(open);
    EXPECT_EQ(json::dump((*open)["params"]),
              QString(R"({"textDocument":{"uri":"%1","languageId":"python","version":1,"text":"x: int = 1\n"}})").arg(uri));

    // The file is changed on disk, and the bridge is not told. The next query has to notice, and
    // sends the whole new text as version 2.
    writeFile(file, "x: int = 'two'\n");
    command("lsp.definition", json::dump(params(file)));
    const Json *change = peer.last("textDocument/didChange");
    ASSERT_TRUE(change);
    EXPECT_EQ(json::dump((*change)["params"]),
              QString(R"({"textDocument":{"uri":"%1","version":2},"contentChanges":[{"text":"x: int = 'two'\n"}]})").arg(uri));

    // The second diagnostic has nothing but a range. It is kept, and its other fields come back
    // below as null with the label unknown, while severity 1 is labelled error.
    client->receive(frame(publish(uri, R"([{"range":{"start":{"line":0,"character":9},"end":{"line":0,"character":14}},"message":"bad","severity":1,"source":"Pyright"},)"
                                       R"({"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}}}])")));
    EXPECT_EQ(json::dump(command("lsp.diagnostics", json::dump(Json{{"serverId", "pyright"}, {"file", file}}))),
              QString(R"({"ok":true,"result":{"uri":"%1","diagnostics":[)"
                      R"({"range":{"start":{"line":0,"character":9},"end":{"line":0,"character":14}},"message":"bad","severity":1,"severityLabel":"error","source":"Pyright"},)"
                      R"({"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"message":null,"severity":null,"severityLabel":"unknown","source":null}]}})")
                  .arg(uri));
    const Json byServer = command("lsp.diagnostics", R"({"serverId":"pyright"})");
    EXPECT_EQ(byServer["result"]["diagnosticsByUri"][uri.toStdString()].size(), 2u);

    // Re-initialising forgets the versions: the next query opens the document again.
    initialize();
    bridge.manager().registerClient("pyright", client);
    // Without this, the didOpen from the first query would satisfy the check below.
    peer.sent.clear();
    command("lsp.hover", json::dump(params(file)));
    EXPECT_TRUE(peer.last("textDocument/didOpen"));
}

// The bridge goes away (the front is torn down on quit) while commands wait: each still answers,
// with a failure, and touches nothing of the bridge after its wait.
TEST_F(LspBridgeTest, TeardownWithCommandsInFlight)
{
    const QString file = workspace + "/app/main.py";
    // On the heap, so the test can destroy it early. The runner, clock and client belong to the
    // fixture and live on.
    auto doomed = std::make_unique<LspBridge>(runner, clock);
    runTask(doomed->handleCommand("lsp.initialize", json::dump(Json{{"workspacePath", workspace}})));
    doomed->manager().registerClient("pyright", client);

    // Started directly, since command() would answer the query, and it has to stay open here.
    auto hover = startTask(doomed->handleCommand("lsp.hover", json::dump(params(file))));
    drainEvents();
    ASSERT_TRUE(peer.last("textDocument/hover"));
    runner.installed = QStringList{"gopls", "pyright-langserver"};
    // Set once the hover query is out, so the gate holds just the two commands that follow. With
    // both programs installed, they would carry on after it opens if the bridge still existed.
    runner.gate = Completer<Done>();
    auto list = startTask(doomed->handleCommand("lsp.list", std::nullopt));
    // A Go file needs gopls, for which no client is registered, so this query has to start the
    // server and waits in the runner. The file itself does not exist.
    auto start = startTask(doomed->handleCommand("lsp.hover", json::dump(Json{{"file", workspace + "/app/x.go"},
                                                                              {"line", 0}, {"character", 0}})));
    drainEvents();
    EXPECT_FALSE(list->done || start->done);

    doomed.reset();
    // The query waiting for its answer fails at once; its client is not left waiting 300 seconds.
    ASSERT_TRUE(waitUntil([&] { return hover->done; }));
    // The clock is never advanced, so this answer cannot come from a timeout.
    EXPECT_EQ(json::dump(*hover->value), R"({"ok":false,"error":"LSP server pyright shut down"})");
    // The client is stopped although the fixture still holds a pointer to it.
    EXPECT_FALSE(client->isRunning());

    // Opened after the destruction on purpose: both commands now resume without a bridge, and have
    // to answer from what they kept themselves.
    runner.gate->complete(Done{});
    ASSERT_TRUE(waitUntil([&] { return list->done && start->done; }));
    EXPECT_EQ(json::dump(*list->value), R"({"ok":false,"error":"LSP manager shut down"})");
    EXPECT_EQ(json::dump(*start->value), R"({"ok":false,"error":"LSP server gopls shut down"})");
}

} // namespace
