/*
 * Drives the HTTP front over real loopback sockets from inside the test process, so the helpers
 * spin the event loop that the front itself runs on. The first tests need no language server and
 * check routing, status codes, the Host and Origin rules, malformed bodies and a port already in
 * use. The later ones put the scripted server on PATH and follow a request through the front and
 * its manager to a child process. They then read the log of received methods to prove what was
 * started and stopped. That log is complete only after the stop has finished, so it is read last.
 */
#include "fake_server_fixture.h"
#include "lsp/lsp_http_server.h"
#include "support/log_capture.h"
#include "workspace/workspace_service.h"

#include <gtest/gtest.h>

using namespace testing_support;
using lsp_it::http;

namespace {

class LspHttpFrontTest : public ::testing::Test
{
protected:
    // The port is known only once start() has finished, so the tests can connect as soon as the
    // fixture exists.
    LspHttpFrontTest() { port = runTask(front.start()); }
    ~LspHttpFrontTest() override { runTask(front.stop()); }
    ProcessRunner runner;
    LspHttpServer front{runner, Clock::system(), 0};
    quint16 port = 0;
};

TEST_F(LspHttpFrontTest, RoutesAndStatusCodes)
{
    struct Case
    {
        QByteArray method, path, body;
        int status;
        QString json;
    };
    // None of these cases initializes a workspace first, which is why the lsp commands answer 200
    // with an error in the body, even for an unknown command such as nope. Slashes and dots in a
    // path are equivalent: /lsp.shutdown is accepted, and /files/read is reported as files.read.
    // The query string plays no part in the routing.
    const Case cases[] = {
        {"GET", "/workspace/context", {}, 404, R"({"ok":false,"error":"workspace unavailable"})"},
        {"POST", "/lsp/hover", R"({"file":"/a.py","line":0,"character":0})", 200, R"({"ok":false,"error":"LSP not initialized"})"},
        {"GET", "/lsp.shutdown?x=1", {}, 200, R"({"ok":true,"result":{"stopped":true}})"},
        {"POST", "/lsp/nope", {}, 200, R"({"ok":false,"error":"LSP not initialized"})"},
        {"POST", "/files/read", {}, 400, R"({"error":"invalid path: files.read"})"},
        {"GET", "/", {}, 400, R"({"error":"invalid path: "})"},
    };
    for (const auto &c : cases) {
        const auto reply = http(port, c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path.constData();
        // Compared as dumped text, so the order of the keys counts too.
        EXPECT_EQ(json::dump(reply.json()).toStdString(), c.json.toStdString()) << c.path.constData();
        EXPECT_TRUE(reply.head.contains("Content-Type: application/json; charset=utf-8"));
    }

    // The source is set on a running front, and the route that answered 404 above now answers 200
    // with the object unchanged.
    front.setContextSource([] { return Json{{"ok", true}, {"sessionKey", "main"}}; });
    const auto context = http(port, "GET", "/workspace/context");
    EXPECT_EQ(context.status, 200);
    EXPECT_EQ(json::dump(context.json()), R"({"ok":true,"sessionKey":"main"})");

    // A body over the cap is cut and fails as malformed JSON.
    QByteArray big = R"({"pad":")" + QByteArray(LspHttpServer::kMaxBodyBytes + 10, 'x') + R"("})";
    const auto oversized = http(port, "POST", "/lsp/list", big);
    EXPECT_EQ(oversized.status, 200);
    EXPECT_EQ(oversized.json()["ok"], false);
}

TEST_F(LspHttpFrontTest, OnlyLoopbackHostsAndNoForeignPages)
{
    LogCapture logs;
    const QByteArray p = QByteArray::number(port);
    // Host must name the loopback address or localhost, in upper or lower case, together with the
    // front's own port. With port 40123, a missing port and 140123 are both refused. A name that
    // merely begins with localhost is refused as well, so a prefix comparison would not do.
    const std::pair<QByteArray, int> hosts[] = {
        {"127.0.0.1:" + p, 200}, {"LOCALHOST:" + p, 200}, {"attacker.example:" + p, 403},
        {"127.0.0.1", 403},      {"127.0.0.1:1" + p, 403}, {"localhost.attacker.example:" + p, 403},
    };
    for (const auto &[host, status] : hosts)
        EXPECT_EQ(http(port, "GET", "/lsp/list", {}, host).status, status) << host.constData();
    EXPECT_TRUE(logs.contains("[LSP error] refused a request for host \"attacker.example:" + QString::number(port) + "\""));

    // The Host header keeps its accepted default in both requests, so Origin alone decides the
    // outcome.
    EXPECT_EQ(http(port, "POST", "/lsp/list", {}, {}, {"Origin: https://attacker.example"}).status, 403);
    EXPECT_EQ(http(port, "POST", "/lsp/list", {}, {}, {"Origin: http://127.0.0.1:" + p}).status, 200);
}

TEST_F(LspHttpFrontTest, DeeplyNestedBodyIsMalformedAndTheFrontKeepsServing)
{
    QTemporaryDir workspace;
    // Without a workspace the hover could be answered with "LSP not initialized", and the nested
    // body would not be what is tested.
    ASSERT_EQ(http(port, "POST", "/lsp/initialize", json::dumpBytes(Json{{"workspacePath", workspace.path()}})).status, 200);
    // 120 KB nested 60,000 levels deep, where a text is expected.
    const QByteArray deep = R"({"file":)" + QByteArray(60000, '[') + QByteArray(60000, ']') + R"(,"line":0,"character":0})";
    const auto reply = http(port, "POST", "/lsp/hover", deep);
    // Like any malformed body of an lsp command: answered, not failed.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["ok"], false);
    // The prefix shows that the request failed on the form of its body and not for some other
    // reason.
    EXPECT_TRUE(json::textOr(reply.json()["error"]).startsWith("FormatException")) << reply.body.constData();

    const auto after = http(port, "GET", "/lsp/list");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.json()["ok"], true);
}

TEST(LspHttpFrontBinding, TakenPortFailsStart)
{
    // Keeps the port taken for the whole test, so the front cannot bind it.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    ProcessRunner runner;
    LspHttpServer front(runner, Clock::system(), holder.serverPort());
    auto started = startTask(front.start());
    // Checked with no wait in between: the failure to listen is reported before start() first
    // suspends.
    ASSERT_TRUE(started->done);
    EXPECT_TRUE(errorText(started->error).startsWith("Cannot listen on 127.0.0.1:" + QString::number(holder.serverPort())));
}

using lsp_it::FakeServerTest;

TEST_F(FakeServerTest, WorkspaceServiceRunsServersBehindTheFront)
{
    lsp_it::PathPrefix path({bin.path()});
    MemoryPreferenceStore prefs;
    ProcessRunner runner;
    // The port must be known in advance, because the front is handed over to the service and the
    // status text checked below contains the number.
    const quint16 port = lsp_it::freePort();
    auto front = std::make_unique<LspHttpServer>(runner, Clock::system(), port);
    WorkspaceService service(prefs, std::move(front), runner);
    const QString root = work.path() + "/app";

    runTask(service.selectWorkspace(root), 30000);
    ASSERT_TRUE(service.current());
    // The fixture's folder has both a pubspec.yaml and a Cargo.toml, hence one service for dart
    // and one for rust-analyzer.
    ASSERT_EQ(service.current()->languageServices.size(), 2u);
    for (const auto &s : service.current()->languageServices) {
        EXPECT_EQ(s.status, WorkspaceLspStatus::running) << s.serverId.toStdString() << " " << s.detail.value_or("").toStdString();
        EXPECT_EQ(s.detail, "Running on port " + QString::number(port));
    }

    // Dumped as a JSON string, quotes and escapes included, so it can be spliced into the request
    // bodies as it is.
    const QByteArray file = json::dumpBytes(Json(root + "/lib/main.dart"));
    const auto hover = http(port, "POST", "/lsp/hover", R"({"file":)" + file + R"(,"line":0,"character":5})");
    EXPECT_EQ(json::dump(hover.json()), R"({"ok":true,"result":{"contents":"fake hover – 悬停"}})");

    const QByteArray query = R"({"serverId":"dart","file":)" + file + "}";
    // Gives an empty text while no diagnostics have arrived, so it can be polled without a special
    // case.
    auto diagnosticMessage = [&] {
        const Json list = http(port, "POST", "/lsp/diagnostics", query).json()["result"]["diagnostics"];
        return list.empty() ? QString() : json::textOr(list[0]["message"]);
    };
    EXPECT_TRUE(waitUntil([&] { return diagnosticMessage() == "opened – ✓ 问题"; }, 10000)) << diagnosticMessage().toStdString();
    // The file on disk has not changed, yet a further hover makes the server report version 2 of
    // the document.
    http(port, "POST", "/lsp/hover", R"({"file":)" + file + R"(,"line":0,"character":5})");
    EXPECT_TRUE(waitUntil([&] { return diagnosticMessage() == "changed to version 2 – ✓ 问题"; }, 10000))
        << diagnosticMessage().toStdString();

    const Json list = http(port, "GET", "/lsp/list").json();
    EXPECT_EQ(json::dump(list["result"]["installed"][0]), R"({"id":"dart","displayName":"Dart","installed":true,"running":true})");

    runTask(service.dispose(), 30000);
    const QString seen = methods();
    EXPECT_TRUE(seen.contains("response 0")) << seen.toStdString(); // the configuration request was answered
    // One shutdown and one exit for each of the two servers.
    EXPECT_EQ(seen.count("shutdown"), 2) << seen.toStdString();
    EXPECT_EQ(seen.count("exit"), 2) << seen.toStdString();
    // dispose() also stopped the front, so the helper cannot connect and throws.
    EXPECT_THROW(http(port, "GET", "/lsp/list"), std::runtime_error);
}

} // namespace

namespace {

TEST_F(FakeServerTest, OverlappingStartsShareOneProcessAndAStopWins)
{
    lsp_it::PathPrefix path({bin.path()});
    ProcessRunner runner;
    LspManager manager(runner);
    const QString root = work.path() + "/app";

    auto first = startTask(manager.startServer("rust-analyzer", root));
    // Called before the event loop has run again, so the first start is still open. Both must
    // yield the same client object.
    auto second = startTask(manager.startServer("rust-analyzer", root));
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }, 30000));
    ASSERT_FALSE(first->error);
    EXPECT_EQ(first->value->get(), second->value->get());
    EXPECT_EQ(first->value->get()->serverVersion(), QString("0.9-fake"));
    EXPECT_EQ(manager.runningServers(), QStringList{"rust-analyzer"});

    // A start overtaken by a stop (a switch to another workspace, say) is not registered; stopped
    // while it still looks for its program, it does not even launch it.
    auto late = startTask(manager.startServer("dart", root));
    runTask(manager.stopAll(), 30000);
    ASSERT_TRUE(waitUntil([&] { return late->done; }, 30000));
    EXPECT_EQ(errorText(late->error), "LSP server dart shut down");
    EXPECT_TRUE(manager.runningServers().isEmpty());
    // The newline in the pattern keeps "initialized" from being counted. The single match belongs
    // to rust-analyzer, so dart never received a request.
    EXPECT_EQ(methods().count("initialize\n"), 1);
    EXPECT_EQ(methods().count("exit"), 1);
}

} // namespace

namespace {

// A stop cancels a start still in progress; a start after it begins afresh instead of joining the
// cancelled one.
TEST_F(FakeServerTest, StartAfterAStopStartsAfresh)
{
    // rust-analyzer waits for a gate before it becomes the server, so its first start is still in
    // progress when the stop comes.
    const QString gate = bin.path() + "/gate";
    const QString launched = bin.path() + "/launched";
    // The wrapper notes its process id, then loops until the gate file exists. Its final exec
    // keeps that id, so the noted number is also that of the server.
    wrap("rust-analyzer", "echo $$ >> '" + launched.toUtf8() + "'\nwhile [ ! -e '" + gate.toUtf8() + "' ]; do sleep 0.02; done");
    lsp_it::PathPrefix path({bin.path()});
    ProcessRunner runner;
    LspHttpServer front(runner, Clock::system(), 0);
    const quint16 port = runTask(front.start());
    QTemporaryDir other;
    auto initialize = [&](const QString &workspace) {
        return http(port, "POST", "/lsp/initialize", json::dumpBytes(Json{{"workspacePath", workspace}})).json();
    };
    const QByteArray start = R"({"serverId":"rust-analyzer"})";

    ASSERT_EQ(initialize(work.path() + "/app")["ok"], true);
    // Sent without waiting for the answer, which cannot come while the gate is closed.
    lsp_it::PendingHttp first(port, "POST", "/lsp/start", start);
    // The stop must meet a process that has already been launched, unlike the late start in the
    // test above.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(launched); }, 10000));
    EXPECT_EQ(json::dump(http(port, "POST", "/lsp/shutdown").json()), R"({"ok":true,"result":{"stopped":true}})");
    EXPECT_EQ(json::dump(first.finish(10000).json()), R"({"ok":false,"error":"LSP server rust-analyzer shut down"})");

    ASSERT_EQ(initialize(other.path())["ok"], true);
    // Opening for writing creates the file, so the second start's wrapper passes its loop at once.
    QFile(gate).open(QIODevice::WriteOnly);
    const Json second = http(port, "POST", "/lsp/start", start, {}, {}, 30000).json();
    EXPECT_EQ(json::dump(second), R"({"ok":true,"result":{"serverId":"rust-analyzer","serverVersion":"0.9-fake"}})");
    EXPECT_EQ(json::dump(http(port, "GET", "/lsp/list").json()["result"]["installed"][1]),
              R"({"id":"rust-analyzer","displayName":"Rust Analyzer","installed":true,"running":true})");

    // The cancelled start's process was ended, not left to finish starting.
    QFile pids(launched);
    ASSERT_TRUE(pids.open(QIODevice::ReadOnly));
    const QList<QByteArray> started = pids.readAll().trimmed().split('\n');
    ASSERT_EQ(started.size(), 2);
    // An ended process keeps its /proc entry until it is reaped, so a missing entry proves both.
    EXPECT_FALSE(QFileInfo::exists("/proc/" + QString::fromLatin1(started[0])));
    // The first process never got past the gate, so only the second start reached the server.
    EXPECT_EQ(methods().count("initialize\n"), 1);
    runTask(front.stop(), 30000);
}

} // namespace
