// Remote clients exchanging request/response frames with a fast echo gateway, directly and through
// the stand-in relay and the bridge (`veltrio-cli bridge run`), side by side in one run; and 100
// clients x 1,000 pipelined frames through the tunnel checked for loss, duplicates and order.
//
// The relay and the bridge run as their own processes, the echo gateway on its own thread, the
// clients on the benchmark's thread.
#include "core/http_client.h"
#include "core/json.h"
#include "relay_bridge/relay_api_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>
#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>

namespace {

// Drives WebSocket clients against an echo server, straight or through a relay and bridge, and
// reports latency, throughput and delivery counts. Setup starts the parts in order, since each
// needs a port, URL or session from an earlier one. openClients then hands connected sockets to
// the two benchmarks, whose signal handlers run on this same thread while spin pumps its event
// loop. Waits on the network go through spin with a time limit, so a stall shows up as an
// exception or in the counters instead of a hang.
const QString kBin = QStringLiteral(VELTRIO_BENCH_BINARY_DIR);

// Polls done() between passes of the event loop and returns its final answer, so a condition met
// in the last pass still counts as success. done() runs many times and may do work itself, such as
// collecting process output or starting a nested spin through await.
bool spin(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return done();
}

// Turns a coroutine into a blocking call: a small wrapper coroutine stores the result or the
// exception, and spin runs the event loop until one of them is there. An exception is rethrown to
// the caller, and 20 seconds without either throws "timed out".
template<typename T>
T await(QCoro::Task<T> task)
{
    std::optional<T> value;
    std::exception_ptr error;
    // The task and the pointers are parameters, not captures: parameters live in the coroutine's
    // frame, while the closure itself is gone at the end of this statement, possibly before the
    // coroutine resumes.
    [](QCoro::Task<T> t, std::optional<T> *v, std::exception_ptr *e) -> QCoro::Task<void> {
        try {
            v->emplace(co_await t);
        } catch (...) {
            *e = std::current_exception();
        }
    }(std::move(task), &value, &error);
    spin([&] { return value.has_value() || error; }, 20000);
    if (error)
        std::rethrow_exception(error);
    if (!value)
        throw std::runtime_error("timed out");
    return std::move(*value);
}

// Answers every text with itself, on a thread of its own.
class EchoThread : public QThread
{
public:
    // Reads 0 until the server listens. It is polled from another thread, hence the atomic.
    quint16 port() const { return m_port.load(); }

protected:
    // The server is created in here, not as a member, so that it and its sockets belong to this
    // thread and are served by the exec() loop below.
    void run() override
    {
        QWebSocketServer server(QStringLiteral("echo"), QWebSocketServer::NonSecureMode);
        QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&server] {
            while (QWebSocket *s = server.nextPendingConnection()) {
                s->setParent(&server);
                s->setMaxAllowedIncomingFrameSize(16 * 1024 * 1024);
                s->setMaxAllowedIncomingMessageSize(16 * 1024 * 1024);
                QObject::connect(s, &QWebSocket::textMessageReceived, s, [s](const QString &t) { s->sendTextMessage(t); });
                QObject::connect(s, &QWebSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        server.listen(QHostAddress::LocalHost, 0);
        // Port 0 above lets the system pick a free port. It is published only after listen(), so a
        // non-zero value tells the waiting thread that clients can connect.
        m_port.store(server.serverPort());
        exec();
    }

private:
    std::atomic<quint16> m_port{0};
};

// The relay and bridge processes and the echo gateway, started once for the whole run.
struct Setup
{
    // Declared first and so destroyed last: the directory is removed after the process objects
    // that use it are gone.
    QTemporaryDir dir;
    EchoThread echo;
    QProcess relay;
    QProcess bridge;
    QString relayUrl;
    QString tunnelId;
    QString session;

    Setup()
    {
        echo.start();
        spin([&] { return echo.port() != 0; }, 5000);
        relay.start(kBin + QStringLiteral("/standins/relay/veltrio-relay"),
                    {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--state-dir"), dir.filePath(QStringLiteral("relay"))});
        QByteArray out;
        // Output may arrive in pieces, so it is gathered until the first line is complete; that
        // line carries the address the relay chose.
        spin([&] { out += relay.readAllStandardOutput(); return out.contains('\n'); }, 10000);
        // Cuts the fixed 27-character prefix off by length, without comparing it; a change to the
        // relay's greeting has to be matched here.
        relayUrl = QString::fromUtf8(out.left(out.indexOf('\n')).mid(QByteArray("veltrio-relay listening on ").size())).trimmed();
        relay.setStandardErrorFile(QProcess::nullDevice());
        const RelayBridgeApiClient api(relayUrl);
        // The session token is used twice: to register the tunnel and, in client(), as the bearer
        // token of each relayed client.
        session = await(api.registerAccount(QStringLiteral("pw"), QStringLiteral("bench@example.com"))).token;
        const RelaySelfRegisterResult reg = await(api.selfRegister(QStringLiteral("bench"), QStringLiteral("t"), session, std::nullopt));
        tunnelId = reg.tunnelId;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With HOME inside the temporary directory, whatever the bridge keeps under it stays apart
        // from the user's own files. The environment has to be set before start().
        env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        bridge.setProcessEnvironment(env);
        bridge.setStandardOutputFile(QProcess::nullDevice());
        bridge.start(kBin + QStringLiteral("/src/veltrio-cli"),
                     {QStringLiteral("bridge"), QStringLiteral("run"), QStringLiteral("--relay-url"), reg.relayWsUrl,
                      QStringLiteral("--gateway-url"), QStringLiteral("ws://127.0.0.1:%1").arg(echo.port())});
        // A started bridge is not yet a connected one, so the relay's health answer is polled. The
        // match is on the exact text, with no space after the colon.
        spin([&] {
            const HttpResponse h = await(HttpClient().get(QUrl(relayUrl + QStringLiteral("/health"))));
            return h.body.contains("\"connected\":true");
        }, 20000);
    }
    ~Setup()
    {
        ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
        // The bridge goes first, while both its ends are still up, then the relay. The echo thread
        // is last: quit() ends its exec(), and wait() is needed because a QThread must not be
        // destroyed while it runs.
        bridge.waitForFinished(10000);
        relay.terminate();
        relay.waitForFinished(10000);
        echo.quit();
        echo.wait();
    }

    // Returns a socket that is still connecting, as open() does not wait; openClients does the
    // waiting.
    std::unique_ptr<QWebSocket> client(bool relayed) const
    {
        auto ws = std::make_unique<QWebSocket>();
        ws->setMaxAllowedIncomingFrameSize(16 * 1024 * 1024);
        ws->setMaxAllowedIncomingMessageSize(16 * 1024 * 1024);
        if (relayed) {
            QString url = relayUrl;
            url.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
            QNetworkRequest request(QUrl(url + QStringLiteral("/client?tunnelId=") + tunnelId));
            request.setRawHeader("Authorization", "Bearer " + session.toUtf8());
            ws->open(request);
        } else {
            ws->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(echo.port())));
        }
        return ws;
    }
};

// Built on the first call, which needs the application object to exist because the constructor
// runs the event loop. main calls it before the benchmarks run to keep the start-up out of them.
Setup &setup()
{
    static Setup s;
    return s;
}

std::vector<std::unique_ptr<QWebSocket>> openClients(int n, bool relayed)
{
    // In batches: the relay's listener holds at most 64 connections in their HTTP phase at once.
    std::vector<std::unique_ptr<QWebSocket>> clients;
    while (int(clients.size()) < n) {
        // For 100 clients this makes five batches of 20, and the next batch starts once all
        // sockets so far are connected or 20 seconds have passed.
        const int batch = std::min<int>(20, n - int(clients.size()));
        for (int i = 0; i < batch; ++i)
            clients.push_back(setup().client(relayed));
        spin([&] {
            return std::all_of(clients.begin(), clients.end(),
                               [](const auto &c) { return c->state() == QAbstractSocket::ConnectedState; });
        }, 20000);
    }
    const auto open = std::count_if(clients.begin(), clients.end(),
                                    [](const auto &c) { return c->state() == QAbstractSocket::ConnectedState; });
    if (open != n)
        throw std::runtime_error("only " + std::to_string(open) + " clients connected");
    // The bridge opens its local connection on the relay's open frame; give it a moment.
    QElapsedTimer t;
    t.start();
    spin([&] { return t.elapsed() > 200; }, 300);
    return clients;
}

// Each client sends a request and the next one when its answer arrives, until `total` round trips.
void BM_RoundTrips(benchmark::State &state)
{
    const bool relayed = state.range(0) == 1;
    const int n = static_cast<int>(state.range(1));
    const int total = 20000;
    const QString request = QStringLiteral(R"({"type":"req","id":"%1","method":"ping","params":{"text":"hello"}})");
    for (auto _ : state) {
        auto clients = openClients(n, relayed);
        std::vector<qint64> latencies;
        latencies.reserve(total);
        // One slot per client is enough, because a client has at most one request in flight.
        std::vector<qint64> sentAt(n, 0);
        int sent = 0;
        int received = 0;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < n; ++i) {
            QWebSocket *ws = clients[i].get();
            // i and ws are copied because they end with the loop pass; the counters are shared by
            // reference. Since `sent` is common to all clients, faster ones take more of the
            // 20,000 turns.
            QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [&, i, ws](const QString &) {
                latencies.push_back(clock.nsecsElapsed() - sentAt[i]);
                ++received;
                if (sent < total) {
                    ++sent;
                    sentAt[i] = clock.nsecsElapsed();
                    ws->sendTextMessage(request.arg(sent));
                }
            });
        }
        const qint64 start = clock.nsecsElapsed();
        // Puts one request per client in flight; from then on each answer triggers the next send.
        // With 100 clients, 100 requests start here and 19,900 in the handlers.
        for (int i = 0; i < n && sent < total; ++i) {
            ++sent;
            sentAt[i] = clock.nsecsElapsed();
            clients[i]->sendTextMessage(request.arg(sent));
        }
        spin([&] { return received >= total; }, 120000);
        const double seconds = double(clock.nsecsElapsed() - start) / 1e9;
        state.SetIterationTime(seconds);
        std::sort(latencies.begin(), latencies.end());
        // Picks a sorted sample by truncated index and converts nanoseconds to microseconds. With
        // 20,000 samples p50 is index 9,999 and p99 index 19,799.
        const auto pct = [&](double p) { return latencies.empty() ? 0.0 : double(latencies[size_t(p * double(latencies.size() - 1))]) / 1000.0; };
        state.counters["round_trips_per_s"] = double(received) / seconds;
        state.counters["p50_us"] = pct(0.50);
        state.counters["p99_us"] = pct(0.99);
        state.counters["lost"] = total - received;
        for (auto &c : clients)
            c->close();
        // A condition that stays false simply runs the event loop for 100 ms, giving the closing
        // handshakes time before the sockets are destroyed.
        spin([] { return false; }, 100);
    }
}
// One iteration is a whole run of 20,000 round trips, and manual time leaves connecting and
// closing out of the result.
BENCHMARK(BM_RoundTrips)
    ->ArgNames({"relayed", "clients"})
    ->ArgsProduct({{0, 1}, {1, 10, 100}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 100 clients each pipelining 1,000 numbered frames through the tunnel: every echo must come back
// once, in order.
void BM_PipelinedIntegrity(benchmark::State &state)
{
    const int n = 100;
    const int frames = 1000;
    for (auto _ : state) {
        auto clients = openClients(n, true);
        // next[i] is one more than the highest number client i has seen. For 0, 1, 3 it goes 1, 2,
        // 4, and the jump to 3 adds one to outOfOrder.
        std::vector<int> next(n, 0);
        int lost = 0, duplicated = 0, outOfOrder = 0, received = 0;
        for (int i = 0; i < n; ++i) {
            QWebSocket *ws = clients[i].get();
            QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [&, i](const QString &text) {
                ++received;
                const int seq = text.section(u':', 1).toInt();
                if (seq < next[i])
                    ++duplicated;
                else if (seq > next[i])
                    ++outOfOrder;
                next[i] = std::max(next[i], seq + 1);
            });
        }
        QElapsedTimer clock;
        clock.start();
        // Sends round by round across the clients, so that the streams of all 100 are interleaved
        // in the tunnel instead of following one another.
        for (int f = 0; f < frames; ++f)
            for (int i = 0; i < n; ++i)
                clients[i]->sendTextMessage(QStringLiteral("c%1:%2").arg(i).arg(f));
        spin([&] { return received >= n * frames; }, 120000);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        // Counts the numbers missing at the end of each stream: a client whose highest number is
        // 989 adds 10. Gaps further up appear in outOfOrder.
        for (int i = 0; i < n; ++i)
            lost += frames - next[i];
        state.counters["frames"] = received;
        state.counters["lost"] = lost;
        state.counters["duplicated"] = duplicated;
        state.counters["out_of_order"] = outOfOrder;
        for (auto &c : clients)
            c->close();
        spin([] { return false; }, 100);
    }
}
BENCHMARK(BM_PipelinedIntegrity)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    setup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
