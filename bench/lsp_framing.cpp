// The language-server receive path: 100 MB of mixed LSP frames (diagnostics with non-ASCII
// messages, answers, server requests, large hover texts, header blocks without a length) fed in
// random chunk sizes, including runs of 1-byte chunks that split frames inside their headers.
#include "lsp/lsp_protocol_client.h"
#include "bench_support.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <random>

namespace {

// Feeds one generated LSP byte stream, cut into irregular chunks, to the full client and to the
// frame reader alone, so that comparing the two shows what the client adds to framing. The stream
// and the chunk sizes come from seeded generators and are kept after first use, so both benchmarks
// see the same bytes cut at the same places. feedAll joins the two and hands out views into the
// stored stream without copying it.
constexpr qsizetype kTotalBytes = 100LL * 1000 * 1000;

// The length is in bytes, not characters, as LSP requires: the two characters 文件 count as six in
// UTF-8. A body of {} gives "Content-Length: 2", a blank line and the body.
QByteArray frame(const QByteArray &body)
{
    return "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

const QByteArray &input()
{
    static const QByteArray data = [] {
        // The output of mt19937 for a given seed is fixed by the standard, and plain % is used
        // instead of the library's distributions, whose results may differ between
        // implementations.
        std::mt19937 rng(8);
        QByteArray out;
        // The loop can pass kTotalBytes by at most one frame. The largest holds about 204,000
        // bytes of hover text, so the extra 300,000 avoid a reallocation of the whole buffer.
        out.reserve(kTotalBytes + 300000);
        int id = 1;
        while (out.size() < kTotalBytes) {
            switch (rng() % 6) {
            case 0: { // diagnostics
                QByteArray list;
                const int n = 1 + rng() % 20;
                for (int i = 0; i < n; ++i)
                    list += QByteArray(i ? "," : "") +
                            R"({"range":{"start":{"line":)" + QByteArray::number(i) + R"(,"character":4},"end":{"line":)" +
                            QByteArray::number(i) + R"(,"character":9}},"message":"类型不匹配 – Type \"str\" is not assignable to \"int\"","severity":1,"source":"Pyright"})";
                out += frame(R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":"file:///w/app/main.py","diagnostics":[)" + list + "]}}");
                break;
            }
            case 1: // an answer nobody waits for any more
                out += frame(R"({"jsonrpc":"2.0","id":)" + QByteArray::number(id++) + R"(,"result":{"contents":{"kind":"markdown","value":"def greet(name: str) -> str"}}})");
                break;
            case 2: // a server request the client answers
                out += frame(R"({"jsonrpc":"2.0","id":0,"method":"workspace/configuration","params":{"items":[{"section":"python"}]}})");
                break;
            case 3: { // a large hover text
                const QByteArray text(4096 + rng() % 200000, 'a');
                out += frame(R"({"jsonrpc":"2.0","id":)" + QByteArray::number(id++) + R"(,"result":{"contents":")" + text + R"("}})");
                break;
            }
            case 4: // a header block without a length, skipped
                out += "X-Noise: 1\r\n\r\n";
                break;
            default:
                out += frame(R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"type":3,"message":"indexing 文件 )" + QByteArray::number(id) + R"("}})");
            }
        }
        return out;
    }();
    return data;
}

// Chunk sizes: mostly up to 64 KiB, with runs of 1-byte chunks.
const std::vector<int> &chunks()
{
    static const std::vector<int> sizes = [] {
        std::mt19937 rng(21);
        std::vector<int> out;
        qsizetype total = 0;
        while (total < input().size()) {
            // About one pick in twenty becomes a run of 64 single bytes; the others are chunks of
            // 1 to 65,536 bytes.
            if (rng() % 20 == 0) {
                for (int i = 0; i < 64; ++i, ++total)
                    out.push_back(1);
            } else {
                const int n = 1 + static_cast<int>(rng() % 65536);
                out.push_back(n);
                total += n;
            }
        }
        return out;
    }();
    return sizes;
}

template<typename Feed>
void feedAll(Feed &&feed)
{
    const QByteArray &data = input();
    qsizetype at = 0;
    for (int n : chunks()) {
        // The sizes may add up to more than the stream, for example when it ends inside a run of
        // single bytes; the sizes left over are ignored.
        if (at >= data.size())
            break;
        // Shortens the last chunk to what is left: with 10 bytes to go, a size of 500 feeds 10.
        const qsizetype take = std::min<qsizetype>(n, data.size() - at);
        feed(QByteArrayView(data.constData() + at, take));
        at += take;
    }
}

void BM_ClientReceive(benchmark::State &state)
{
    // Builds the stream and the sizes before the loop; otherwise the first iteration would also
    // time their generation.
    input();
    chunks();
    for (auto _ : state) {
        LspProtocolClient client("bench");
        qint64 written = 0;
        int notifications = 0;
        // The transport only counts what the client sends, so its answers to the server requests
        // are produced but go nowhere.
        client.attachTransport([&](const QByteArray &bytes) { written += bytes.size(); });
        client.addNotificationListener([&](const LspNotification &) { ++notifications; });
        feedAll([&](QByteArrayView chunk) { client.receive(chunk); });
        benchmark::DoNotOptimize(notifications);
        benchmark::DoNotOptimize(written);
        // The stream ends on a frame boundary, so bytes still buffered mean that the reader lost
        // track of the framing.
        if (client.frameReader().buffered() != 0)
            state.SkipWithError("bytes left over");
    }
    state.SetBytesProcessed(state.iterations() * input().size());
}
BENCHMARK(BM_ClientReceive)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FrameReaderOnly(benchmark::State &state)
{
    input();
    chunks();
    for (auto _ : state) {
        LspFrameReader reader;
        qint64 bodies = 0;
        // Bodies are counted but not parsed, which leaves header scanning and buffering as the
        // work measured.
        feedAll([&](QByteArrayView chunk) { reader.feed(chunk, [&](QByteArrayView) { ++bodies; }); });
        benchmark::DoNotOptimize(bodies);
    }
    state.SetBytesProcessed(state.iterations() * input().size());
}
BENCHMARK(BM_FrameReaderOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return bench_support::runBenchmarks(argc, argv);
}
