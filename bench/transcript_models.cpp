// The transcript's model work, without any view: opening a 3,000-message session (fold, keys,
// rows, and the items of the turns a view first shows), one streamed delta of a reply growing into
// a 1,000-line code block, and cutting a long Markdown text into blocks.
#include "screens/chat/transcript_model.h"
#include "transcript_corpus.h"
#include "bench_support.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace {

using namespace transcript_bench;

void BM_OpenLongSession(benchmark::State &state)
{
    const QList<MobileChatMessage> session = longSession(3000);
    for (auto _ : state) {
        TranscriptModel model;
        model.sync(session, false);
        // The turns a view lays out first (a screenful and its cache).
        for (int row = 0; row < 12; ++row)
            benchmark::DoNotOptimize(model.itemsAt(row));
    }
    state.counters["rows"] = 0;
    TranscriptModel model;
    model.sync(session, false);
    state.counters["rows"] = model.count();
}
BENCHMARK(BM_OpenLongSession)->Unit(benchmark::kMillisecond);

// One delta of a 1,000-line code block at the given line: the controller's list with the reply
// replaced, synced into a model whose newest turn already shows its items.
void BM_StreamDeltaIntoCodeBlock(benchmark::State &state)
{
    const int line = int(state.range(0));
    QList<MobileChatMessage> session = longSession(3000);
    MobileChatMessage reply;
    reply.id = QStringLiteral("run-live");
    reply.role = QStringLiteral("assistant");
    reply.isStreaming = true;
    reply.createdAt = QDateTime::currentDateTimeUtc();
    reply.parts = {part(MobileChatPartKind::text, growingCode(line))};
    session << reply;
    TranscriptModel model;
    model.sync(session, false);
    model.itemsAt(0);
    const QString shorter = growingCode(line);
    const QString longer = growingCode(line + 1);
    bool flip = false;
    for (auto _ : state) {
        QList<MobileChatMessage> next = session;
        next.last().parts = {part(MobileChatPartKind::text, flip ? shorter : longer)};
        flip = !flip;
        model.sync(next, false);
    }
}
BENCHMARK(BM_StreamDeltaIntoCodeBlock)->Arg(100)->Arg(500)->Arg(999)->Unit(benchmark::kMicrosecond);

void BM_MarkdownBlocks(benchmark::State &state)
{
    QString text;
    for (int i = 0; i < 40; ++i)
        text += markdownAnswer(i) + QStringLiteral("\n\n");
    for (auto _ : state)
        benchmark::DoNotOptimize(transcript::markdownBlocks(text));
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_MarkdownBlocks)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return bench_support::runBenchmarks(argc, argv);
}
