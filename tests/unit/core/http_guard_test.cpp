// The connection guard of the loopback HTTP servers: request framing without the bodies, and the
// guard in front of a small Qt HTTP server over real loopback sockets, on a manual clock.
#include "core/http_guard.h"
#include "integration/standins/http_load.h"
#include "support/run_task.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QWebSocket>
#include <gtest/gtest.h>

using testing_support::waitUntil;

namespace {

// ---- framing ----------------------------------------------------------------------------------

struct ScanCase
{
    // Names the case in failure output through SCOPED_TRACE.
    const char *name;
    QByteArray stream;
    // Requests expected to finish over the whole stream, added up over the feeds.
    int completed;
    int refusal; // 0: none
    // Expected state after the last byte: true while a head or body is still unfinished. It is
    // false after a refusal too, even when the stream stopped in the middle of a request.
    bool midRequest;
};

// Bodies up to 10 bytes; /big takes 100.
qint64 testLimit(const HttpRequestHead &head) { return head.path() == "/big" ? 100 : 10; }

// Feeds each stream to two fresh scanners, once whole and once byte by byte, and expects the same
// outcome. Any state the scanner loses between two feeds shows up as a difference between the two
// runs.
TEST(HttpRequestScanner, FollowsRequestsWhicheverWayTheBytesAreCut)
{
    // Some cases by their numbers. In the pipelined one, Content-Length 2 takes "hi", so the next
    // head starts at "GET" and stays open: one completed, still in a request. In "chunked over the
    // limit" the sizes 6 + 5 make 11, over 10, so the second size line alone brings the 413. In
    // "chunk data not followed by CRLF" the size 1 takes "a", and "b" stands where the CR is due.
    // The oversized head passes 256 bytes without its blank line.
    const ScanCase cases[] = {
        {"no body", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 1, 0, false},
        {"declared body", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 1, 0, false},
        {"two pipelined, the second half-sent", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET / HTTP/1.1\r\nHo", 1, 0, true},
        {"blank lines before a request and bare LFs", "\r\n\nGET / HTTP/1.0\nX: 1\n\n", 1, 0, false},
        {"body still coming", "POST / HTTP/1.1\r\ncontent-length: 9\r\n\r\nabc", 0, 0, true},
        {"declared length at the limit", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 1, 0, false},
        {"declared length over the limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 0, 413, false},
        {"the route's own limit", "PUT /big?x=1 HTTP/1.1\r\nContent-Length: 100\r\n\r\n", 0, 0, true},
        {"a length beyond any number", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0, 413, false},
        {"repeated equal lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1, 1\r\n\r\nx", 1, 0, false},
        {"differing lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 0, 400, false},
        {"a length that is not a number", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 0, 400, false},
        {"chunked with extension and trailer",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\n3\r\nefg\r\n0\r\nT: 1\r\n\r\n", 1, 0, false},
        {"chunked, the last chunk not yet ended", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n2\r\nab\r\n0\r\n", 0, 0, true},
        {"chunked over the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\n", 0, 413, false},
        {"chunk size that is not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, 400, false},
        {"chunk data not followed by CRLF", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab", 0, 400, false},
        {"chunked but not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 0, 400, false},
        {"both framings", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 0, 400, false},
        {"space before a header's colon", "POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\n", 0, 400, false},
        {"not a request line", "hello\r\n\r\n", 0, 400, false},
        {"head too large", "GET / HTTP/1.1\r\nX: " + QByteArray(300, 'a'), 0, 431, false},
    };
    for (const ScanCase &c : cases) {
        // Whole, and one byte at a time.
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
            // 256 is the head limit, small enough for the 300-byte header to pass it. The scanner
            // carries state from feed to feed, so each run needs a new one.
            HttpRequestScanner scanner(256, testLimit);
            int completed = 0;
            if (bytewise) {
                // Each feed reports only the requests that ended within it, so the counts are
                // summed.
                for (const char ch : c.stream)
                    completed += scanner.feed(QByteArrayView(&ch, 1)).completed;
            } else {
                completed = scanner.feed(c.stream).completed;
            }
            EXPECT_EQ(completed, c.completed);
            EXPECT_EQ(scanner.refusal() ? scanner.refusal()->status : 0, c.refusal);
            EXPECT_EQ(scanner.midRequest(), c.midRequest);
        }
    }
}

// A declared body needs no inspection, so its bytes can be counted without being fed. After an
// upgrade request the scanner stops by itself until resume() tells it that the stream is still
// HTTP.
TEST(HttpRequestScanner, CountsDeclaredBodiesWithoutLookingAndHoldsAfterAnUpgrade)
{
    HttpRequestScanner scanner(1024, testLimit);
    // Of the 60 declared bytes, "ab" arrives together with the head, which leaves 58 that may pass
    // unseen.
    EXPECT_EQ(scanner.feed("PUT /big HTTP/1.1\r\nContent-Length: 60\r\n\r\nab").completed, 0);
    EXPECT_EQ(scanner.blindBytes(), 58);
    // Reports exactly the missing 58 bytes as passed, which ends the request just as feeding them
    // would.
    auto progress = scanner.skipBlind(58);
    EXPECT_EQ(progress.completed, 1);
    EXPECT_TRUE(progress.bodyBytes);
    EXPECT_EQ(scanner.blindBytes(), 0);

    // Whatever follows an upgrade request waits for the owner's word.
    progress = scanner.feed("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(progress.upgradeHead);
    // Zero, though the bytes fed hold two whole requests: neither counts until resume().
    EXPECT_EQ(progress.completed, 0);
    EXPECT_TRUE(scanner.holdingAfterUpgrade());
    EXPECT_EQ(scanner.lastHead().path(), "/ws");
    // It stayed HTTP: the upgrade request and the request held behind it both count.
    EXPECT_EQ(scanner.resume().completed, 2);
    EXPECT_FALSE(scanner.midRequest());
}

// ---- the guard in front of a server ---------------------------------------------------------

class TestServer : public QAbstractHttpServer
{
public:
    // Plain requests that reached the server, held ones included. Upgrade requests return before
    // the count.
    int handled = 0;
    // Requests are kept unanswered while set.
    bool hold = false;
    // A QPointer turns null when its socket is deleted, so a test can see whether a held
    // connection is still there before writing to it.
    std::vector<QPointer<QTcpSocket>> held;
    // Owns the accepted sockets. Without this they would be destroyed at the end of the accepting
    // loop, and the connection with them.
    std::vector<std::unique_ptr<QWebSocket>> webSockets;

    TestServer()
    {
        // One signal may stand for several pending connections, so the loop takes them until none
        // is left.
        connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
            while (hasPendingWebSocketConnections()) {
                auto ws = nextPendingWebSocketConnection();
                // 64 KiB for a frame as well as for a whole message, far below the 16 MiB frame
                // that the WebSocket test sends.
                ws->setMaxAllowedIncomingFrameSize(64 * 1024);
                ws->setMaxAllowedIncomingMessageSize(64 * 1024);
                webSockets.push_back(std::move(ws));
            }
        });
    }

protected:
    // Returns true on every path, so the server takes each request as dealt with, even when no
    // answer was written.
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        if (request.value("Upgrade").toLower() == "websocket")
            return true;
        ++handled;
        // Nothing is written, so for the guard this connection has a complete request that is
        // still being answered.
        if (hold) {
            held.emplace_back(socket);
            return true;
        }
        // Answers with the size of the body, so "ok 100" proves that all 100 bytes came through
        // the guard.
        makeResponder(request, socket).write("ok " + QByteArray::number(request.body().size()), "text/plain");
        return true;
    }
    // The base class requires it. It has nothing to do, since handleRequest() claims every
    // request.
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}
};

// A raw client connection.
struct Client
{
    // Blocks until connected. That works although the server shares this thread, because the
    // system completes the handshake for a listening socket before the server accepts it.
    explicit Client(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected(5000);
    }
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        // Hands the bytes to the system now instead of at the next turn of the event loop.
        socket.flush();
    }
    // Everything the server said until it closed (or `limitMs` passed).
    QByteArray readUntilClosed(int limitMs = 5000)
    {
        waitUntil([&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, limitMs);
        // Takes what is still buffered when the wait ends, also when it ended by its time limit.
        return answer += socket.readAll();
    }
    // Waits until the server said `text`.
    bool waitFor(const QByteArray &text)
    {
        // Searches all that was received so far, so a text split over two reads is found. A text
        // that came earlier matches at once: waiting for the same text twice does not wait for a
        // second answer.
        return waitUntil([&] { return (answer += socket.readAll()).contains(text); });
    }
    // Shows only what the socket has noticed so far, so events must run first, through waitUntil()
    // or settle().
    bool closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }
    QTcpSocket socket;
    QByteArray answer;
};

class HttpGuardTest : public ::testing::Test
{
protected:
    // Must run before any Client is made, since it sets the port. Port 0 lets the system choose a
    // free one.
    void start(HttpGuardLimits limits)
    {
        guard = new HttpConnectionGuard(clock, testLimit, limits, &server);
        ASSERT_TRUE(guard->listen(QHostAddress::LocalHost, 0));
        // Comes after listen(), because bind() expects a server that is already listening. From
        // here on the HTTP server owns the guard.
        server.bind(guard);
        port = guard->serverPort();
    }
    // Lets the sockets of both ends catch up.
    static void settle() { waitUntil([] { return false; }, 50); }

    // Times on the manual clock, which pass only when a test advances it. The default cap of 8
    // stays out of the way of tests that are not about it.
    static HttpGuardLimits limits(int maxConnections = 8)
    {
        HttpGuardLimits l;
        l.idleTimeout = Millis(1000);
        l.lingerTime = Millis(500);
        l.maxConnections = maxConnections;
        return l;
    }

    // Declared before the server so that it is destroyed after it, and after the guard that the
    // server owns.
    ManualClock clock;
    TestServer server;
    // Null until start(); owned by the server afterwards.
    HttpConnectionGuard *guard = nullptr;
    quint16 port = 0;
};

TEST_F(HttpGuardTest, RefusesAnOversizedBodyBeforeTheServerReadsIt)
{
    start(limits());
    Client declared(port);
    // The declared million is far over the 10 bytes allowed for /x, so the head alone decides.
    declared.send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n" + QByteArray(50'000, 'x'));
    ASSERT_TRUE(declared.waitFor("\r\n\r\n"));
    EXPECT_TRUE(declared.answer.startsWith("HTTP/1.1 413 Payload Too Large\r\n")) << declared.answer.constData();
    // The rest of the body is drained, and the connection ends when the client stops.
    declared.send(QByteArray(200'000, 'y'));
    declared.socket.disconnectFromHost();
    // The clock has not moved, so the count drops because the client left and not because the
    // linger time ran out.
    EXPECT_TRUE(waitUntil([&] { return guard->connectionCount() == 0; }));

    Client chunked(port);
    // The first chunk of 8 fits. The second size line makes 16, over 10, and is refused although
    // none of its data was sent.
    chunked.send("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n");
    EXPECT_TRUE(chunked.readUntilClosed().startsWith("HTTP/1.1 413 "));
    EXPECT_EQ(server.handled, 0);

    // Within the limit the server gets the whole body.
    Client fine(port);
    fine.send("POST /big HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + QByteArray(100, 'z'));
    EXPECT_TRUE(fine.waitFor("ok 100"));
    EXPECT_EQ(server.handled, 1);
}

TEST_F(HttpGuardTest, ClosesConnectionsIdleBeforeTheirRequestIsComplete)
{
    start(limits());
    Client silent(port);
    Client halfHead(port);
    halfHead.send("GET / HTTP/1.1\r\nHost");
    Client halfBody(port);
    halfBody.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
    settle();
    server.hold = true;
    Client waiting(port); // its request is complete: the server takes its time
    waiting.send("GET / HTTP/1.1\r\n\r\n");
    // The request must have reached the server before the clock moves, or the connection would
    // still count as incomplete.
    waitUntil([&] { return server.held.size() == 1; });

    // The head's deadline does not move with more head bytes; the body's moves with each byte.
    clock.advance(Millis(600));
    halfHead.send(": x\r\n");
    halfBody.send("cd");
    settle();
    // Now at 1200 ms: past the 1000 ms counted from the start for the two without a whole head,
    // but only 600 ms after the last body byte.
    clock.advance(Millis(600));
    settle();
    EXPECT_TRUE(waitUntil([&] { return silent.closed() && halfHead.closed(); }));
    EXPECT_FALSE(halfBody.closed());
    // Now at 1800 ms, 1200 ms after the last body byte.
    clock.advance(Millis(600));
    EXPECT_TRUE(waitUntil([&] { return halfBody.closed(); }));
    EXPECT_FALSE(waiting.closed());

    // Once answered, the connection waits for its next request no longer than the idle limit.
    ASSERT_TRUE(server.held[0]);
    // Written by hand, past the responder. Content-Length: 0 makes the answer complete with its
    // head.
    server.held[0]->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(waiting.waitFor("HTTP/1.1 200"));
    clock.advance(Millis(1100));
    EXPECT_TRUE(waitUntil([&] { return waiting.closed(); }));
}

TEST_F(HttpGuardTest, AtTheCapTheOldestIncompleteConnectionMakesRoom)
{
    start(limits(3));
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 3; ++i) {
        flood.push_back(std::make_unique<Client>(port));
        // The blank line is missing, so each of these requests stays incomplete.
        flood.back()->send("GET / HTTP/1.1\r\n");
        // Makes the guard take them in this order. The clock stands still, so only the order of
        // arrival makes flood[0] the oldest.
        settle();
    }
    EXPECT_EQ(guard->connectionCount(), 3);
    Client real(port);
    real.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(real.waitFor("ok 0"));
    EXPECT_TRUE(waitUntil([&] { return flood[0]->closed(); }));
    EXPECT_FALSE(flood[1]->closed());
    EXPECT_LE(guard->connectionCount(), 3);

    // When every connection has a request being answered, a new one is refused.
    flood.clear();
    // The connection of "real" is answered but still open, so with a cap of 3 it has to give way
    // before all three busy ones fit.
    server.hold = true;
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(std::make_unique<Client>(port));
        busy.back()->send("GET / HTTP/1.1\r\n\r\n");
    }
    // All three must be with the server before the late client comes, or one of them could still
    // be dropped as incomplete.
    waitUntil([&] { return server.held.size() == 3; });
    Client late(port);
    EXPECT_TRUE(late.readUntilClosed().startsWith("HTTP/1.1 503 "));
    for (const auto &c : busy)
        EXPECT_FALSE(c->closed());
}

TEST_F(HttpGuardTest, AWebSocketLeavesTheWatchAndItsCloseFrameReachesABusySender)
{
    start(limits());
    // One frame far over the server's limit: the server closes with 1009 while the client is
    // still sending, and the client reads that once it has sent everything.
    const int code = load_testing::sendFrameThenReadClose(port, 16 * 1024 * 1024, [&] {
        // The guard no longer counts the connection while the server still holds its WebSocket: it
        // was handed over, not closed.
        EXPECT_TRUE(waitUntil([&] { return !server.webSockets.empty() && guard->connectionCount() == 0; }));
        // Five times the idle limit.
        clock.advance(Millis(5000)); // no idle limit for it
        settle();
        EXPECT_EQ(server.webSockets.size(), 1u);
    });
    EXPECT_EQ(code, int(QWebSocketProtocol::CloseCodeTooMuchData));
}

TEST(HttpGuardSocket, AnAbortNeverLingers)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    ManualClock clock;
    HttpGuardSocket socket(clock);
    socket.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.setLingerOnClose(Millis(60'000));
    // The clock never moves, so a socket that waited out its 60 seconds would still be open at the
    // next line.
    socket.abort();
    EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
}

} // namespace
