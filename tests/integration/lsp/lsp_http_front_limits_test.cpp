// The LSP front under load: bodies far over its cap, connections that never finish their request,
// and a flood of them.
#include "integration/standins/http_load.h"
#include "lsp/lsp_http_server.h"
#include "lsp_integration_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace testing_support;
using lsp_it::http;

namespace {

class LspHttpFrontLimitsTest : public ::testing::Test
{
protected:
    LspHttpFrontLimitsTest()
    {
        HttpGuardLimits limits;
        limits.idleTimeout = Millis(100);
        limits.maxConnections = 16;
        // Set before start(), so no connection is accepted under other limits.
        front.setConnectionLimits(limits);
        port = runTask(front.start());
    }
    ~LspHttpFrontLimitsTest() override { runTask(front.stop()); }
    ProcessRunner runner;
    // Declared after the runner it is given, so it is destroyed first. Port 0 lets the system pick
    // a free port, and start() returns the one in use.
    LspHttpServer front{runner, Clock::system(), 0};
    quint16 port = 0;
};

TEST_F(LspHttpFrontLimitsTest, RefusesABodyFarOverTheCapBeforeReadingIt)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(socket.waitForConnected(5000));
    // Declared, never sent: the answer comes at once.
    socket.write("POST /lsp/hover HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                 + "\r\nContent-Length: 314572800\r\n\r\n{");
    QByteArray answer;
    // The answer may arrive in several pieces, so they are added up until the blank line after the
    // headers and the first byte of a JSON body are in.
    waitUntil([&] { return (answer += socket.readAll()).contains("\r\n\r\n{"); });
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 413 ")) << answer.constData();
    EXPECT_TRUE(answer.contains("\"ok\":false"));
}

TEST_F(LspHttpFrontLimitsTest, HalfSentRequestsAreClosedAndDoNotStarveOthers)
{
    // 200 connections against a limit of 16, each declaring 10 body bytes and sending one. The
    // sockets stay alive in flood, so this side does not close them while the test waits.
    auto flood = load_testing::halfSentRequests(port, 200, "POST /lsp/list HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{");
    // A real request still gets its answer among them.
    EXPECT_EQ(http(port, "POST", "/lsp/list", {}, {}, {}, 5000).status, 200);
    // And every half-sent one is gone after the idle limit.
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(flood.begin(), flood.end(), [](const auto &s) { return s->state() == QAbstractSocket::UnconnectedState; });
    }, 3000));
}

TEST(LspHttpFrontProcess, A300MegabyteBodyLeavesTheFrontSmall)
{
    QTemporaryDir workspace;
    QProcess cli;
    cli.start(QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli"),
              {"lsp", "serve", "--workspace", workspace.path(), "--port", "0"});
    QByteArray out;
    ASSERT_TRUE(waitUntil([&] {
        out += cli.readAllStandardOutput();
        // Stopping also when the process has ended reports a failed launch at once instead of
        // after 20 seconds.
        return out.contains("listening on http://127.0.0.1:") || cli.state() == QProcess::NotRunning;
    }, 20'000)) << out.constData();
    // The searched text is 30 characters long, so this is the index of the first port digit. If
    // the text is missing or no number follows, toUInt() gives 0 and the check below fails.
    const qsizetype at = out.indexOf("listening on http://127.0.0.1:") + 30;
    const quint16 port = quint16(out.mid(at, out.indexOf('\n', at) - at).trimmed().toUInt());
    ASSERT_NE(port, 0) << out.constData();

    // One request before measuring, so memory taken up by the first request counts as idle.
    http(port, "POST", "/lsp/list");
    const qint64 idleKb = load_testing::residentKb(cli.processId());
    // With the host it serves and with one it refuses: neither reads the body.
    for (const QByteArray &host : {"127.0.0.1:" + QByteArray::number(port), QByteArray("attacker.example")}) {
        SCOPED_TRACE(host.constData());
        // 300 * 1024 * 1024 is the 314572800 declared in the header, so the body offered matches
        // its length.
        const auto outcome = load_testing::streamBody(
            port, "POST /lsp/hover HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 314572800\r\n\r\n", 300LL * 1024 * 1024,
            cli.processId());
        EXPECT_TRUE(outcome.answer.startsWith("HTTP/1.1 413 ")) << outcome.answer.left(200).constData();
        // The limit is 30 MB, a tenth of the body, so a front that buffered the body would go far
        // over it.
        EXPECT_LT(outcome.peakKb - idleKb, 30 * 1024) << "idle " << idleKb << " kB, peak " << outcome.peakKb << " kB";
    }
    EXPECT_EQ(http(port, "POST", "/lsp/list").status, 200);
    cli.terminate();
    cli.waitForFinished(10'000);
}

} // namespace
