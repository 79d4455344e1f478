/*
 * Checks HttpClient against servers on the loopback interface, and the strict UTF-8 decoder.
 * FakeHttpServer answers registered routes and records requests, while plain QTcpServer objects
 * serve where a test needs exact bytes or a closed port. Most calls are awaited with runTask().
 * The time-limit tests use startTask() instead, wait until the server holds the connection, then
 * advance the ManualClock; the request travels in real time, so the clock may only move once it
 * has arrived.
 */
#include "core/errors.h"
#include "core/http_client.h"
#include "support/fake_http_server.h"
#include "support/run_task.h"

#include <QTcpServer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::FakeHttpServer;
using testing_support::FakeResponse;
using testing_support::runTask;

namespace {

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsAnyStatus)
{
    FakeHttpServer server;
    server.on("POST", "/echo", [](const testing_support::RecordedRequest &r) {
        return FakeResponse::text(201, "got " + r.body);
    });
    server.on("PUT", "/put", FakeResponse::text(200, ""));
    server.on("GET", "/missing", FakeResponse::json(404, {{"error", "nope"}}));
    HttpClient client;

    const HttpResponse posted = runTask(client.post(QUrl(server.baseUrl() + "/echo?x=1"), "hello", {{"x-one", "1"}, {"accept", "a/b"}}));
    EXPECT_EQ(posted.status, 201);
    EXPECT_EQ(posted.body, "got hello");
    EXPECT_EQ(posted.header("content-type"), "text/plain");
    const auto &post = server.lastRequest();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.query.queryItemValue("x"), "1");
    EXPECT_EQ(post.header("x-one"), "1");
    EXPECT_EQ(post.header("accept"), "a/b");
    // Not set by the caller: the client adds the length of "hello", 5 bytes, and asks for the
    // connection to be closed after the answer.
    EXPECT_EQ(post.header("content-length"), "5");
    EXPECT_EQ(post.header("connection")->toLower(), "close");

    // An empty PUT still says how long it is.
    EXPECT_EQ(runTask(client.put(QUrl(server.baseUrl() + "/put"), QByteArray())).status, 200);
    EXPECT_EQ(server.lastRequest().header("content-length"), "0");

    // A 404 is an answer, not a failure; a GET carries no body headers.
    const HttpResponse missing = runTask(client.get(QUrl(server.baseUrl() + "/missing")));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"nope"})");
    EXPECT_FALSE(server.lastRequest().header("content-length").has_value());
    EXPECT_FALSE(server.lastRequest().header("content-type").has_value());
}

TEST(HttpClient, KeepsNoCookiesBetweenCalls)
{
    // A hand-written server: it answers with a cookie and records what the second call sends.
    HttpClient client;
    QTcpServer raw;
    ASSERT_TRUE(raw.listen(QHostAddress::LocalHost));
    QByteArray secondRequest;
    int connections = 0;
    QObject::connect(&raw, &QTcpServer::newConnection, [&] {
        QTcpSocket *s = raw.nextPendingConnection();
        const int n = ++connections;
        // s and n are copied because they are locals of the outer handler, while secondRequest
        // lives in the test itself. Passing s as the context drops the connection together with
        // the socket.
        QObject::connect(s, &QTcpSocket::readyRead, s, [s, n, &secondRequest] {
            const QByteArray in = s->readAll();
            // Only the second request could carry the cookie back, as the first is sent before one
            // was handed out.
            if (n == 2)
                secondRequest += in;
            s->write("HTTP/1.1 200 OK\r\nSet-Cookie: sid=secret; Path=/\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            s->disconnectFromHost();
        });
    });
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(raw.serverPort());
    EXPECT_EQ(runTask(client.get(QUrl(base + "/one"))).body, "ok");
    EXPECT_EQ(runTask(client.get(QUrl(base + "/two"))).body, "ok");
    EXPECT_EQ(connections, 2) << "every call uses a connection of its own";
    EXPECT_FALSE(secondRequest.toLower().contains("cookie")) << secondRequest.toStdString();
}

TEST(HttpClient, ABodyCutShortIsAFailureNotAnAnswer)
{
    QTcpServer raw;
    ASSERT_TRUE(raw.listen(QHostAddress::LocalHost));
    QObject::connect(&raw, &QTcpServer::newConnection, [&] {
        QTcpSocket *s = raw.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
            s->readAll();
            // Announces 10 bytes and sends 3 before closing, so a status of 200 has already been
            // sent when the body turns out incomplete.
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
            s->disconnectFromHost();
        });
    });
    HttpClient client;
    EXPECT_THROW(runTask(client.get(QUrl(QStringLiteral("http://127.0.0.1:%1/cut").arg(raw.serverPort())))), VeltrioError);
}

TEST(HttpClient, HeadTimeLimitAbortsTheRequest)
{
    FakeHttpServer server;
    server.on("GET", "/slow", FakeResponse::held());
    ManualClock clock;
    HttpClient client(clock);
    auto state = testing_support::startTask(client.get(QUrl(server.baseUrl() + "/slow?signature=abc"), {}, 15s));
    ASSERT_TRUE(testing_support::waitUntil([&] { return server.openHeldConnections() == 1; }));
    // This is 14999 ms of the 15000 ms limit: the call must still be pending, and one more
    // millisecond ends it.
    clock.advance(14999ms);
    testing_support::drainEvents();
    EXPECT_FALSE(state->done);
    clock.advance(1ms);
    ASSERT_TRUE(testing_support::waitUntil([&] { return state->done; }));
    try {
        std::rethrow_exception(state->error);
    } catch (const TimeoutError &e) {
        // The message names the address without its query, so signature=abc stays out of it, and
        // says that the head was still awaited.
        EXPECT_EQ(e.text(), QStringLiteral("HTTP GET http://127.0.0.1:%1/slow timed out after 15 s waiting for the response").arg(server.port()));
    }
    EXPECT_TRUE(testing_support::waitUntil([&] { return server.openHeldConnections() == 0; }))
        << "the timed-out request is aborted, not left open";
}

TEST(HttpClient, TheTimeLimitCoversTheWholeRequestBodyIncluded)
{
    // The head comes at once, then the body stops half way and the server keeps the connection.
    FakeHttpServer server;
    server.on("GET", "/stall", FakeResponse::stalledBody(200, R"({"ok":)"));
    ManualClock clock;
    HttpClient client(clock);
    auto state = testing_support::startTask(client.get(QUrl(server.baseUrl() + "/stall"), {}, 15s));
    ASSERT_TRUE(testing_support::waitUntil([&] { return server.openHeldConnections() == 1; }));
    // The head reaches the client over loopback (through the network thread) in well under this.
    testing_support::waitUntil([] { return false; }, 100);
    // The head must be in by now. Otherwise the limit would expire in the earlier phase, and the
    // message checked below would read "waiting for the response".
    clock.advance(14999ms);
    testing_support::drainEvents();
    EXPECT_FALSE(state->done);
    clock.advance(1ms);
    ASSERT_TRUE(testing_support::waitUntil([&] { return state->done; }, 2000)) << "a stalled body must not hang the call";
    ASSERT_TRUE(state->error);
    try {
        std::rethrow_exception(state->error);
    } catch (const TimeoutError &e) {
        // The limit is the same as for a missing head, but the ending differs because the body
        // phase had begun.
        EXPECT_EQ(e.text(), QStringLiteral("HTTP GET http://127.0.0.1:%1/stall timed out after 15 s reading the response").arg(server.port()));
    }
    EXPECT_TRUE(testing_support::waitUntil([&] { return server.openHeldConnections() == 0; }))
        << "the timed-out request is aborted, not left open";
}

TEST(HttpClient, ConnectionFailureFailsAtOnceWithoutTheQuery)
{
    QTcpServer probe;
    // Listening without a port number lets the system pick a free one. Closing it again leaves
    // nobody listening there, so the connection attempt fails.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    ManualClock clock; // never advanced: the failure must not wait for the time limit
    HttpClient client(clock);
    try {
        runTask(client.get(QUrl(QStringLiteral("http://127.0.0.1:%1/x?token=secret").arg(port))));
        FAIL() << "expected a failure";
    } catch (const VeltrioError &e) {
        // Only the start is compared; the reason that follows the colon is left open.
        EXPECT_TRUE(e.text().startsWith(QStringLiteral("HTTP GET http://127.0.0.1:%1/x failed: ").arg(port))) << e.text().toStdString();
        EXPECT_FALSE(e.text().contains("secret"));
    }
}

TEST(HttpClient, StrictUtf8)
{
    struct Case
    {
        // Raw bytes, since the failing cases are not valid text: ff can't occur in UTF-8, e4 b8 is
        // a three-byte character without its last byte, and c0 af is a two-byte spelling of "/",
        // which must be written as one byte.
        QByteArray bytes;
        bool ok;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xc3\xa9 \xe4\xb8\xad", true},
        {"bad \xff byte", false},
        {"cut \xe4\xb8", false},
        {"\xc0\xaf overlong", false},
    };
    for (const auto &c : cases) {
        if (c.ok) {
            // For valid input the strict decoder must agree with Qt's own, which puts replacement
            // characters in place of bad bytes instead of failing.
            EXPECT_EQ(decodeUtf8Strict(c.bytes), QString::fromUtf8(c.bytes)) << c.bytes.toStdString();
        } else {
            // The bytes are printed in hex, because a broken sequence can't be shown reliably as
            // text.
            EXPECT_THROW(decodeUtf8Strict(c.bytes), VeltrioError) << c.bytes.toHex().toStdString();
        }
    }
}

} // namespace
