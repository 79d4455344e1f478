// Merging a fresh history with the live list: 5,000 history rows against 5,000 live messages.
#include "features/gateway/history_merge.h"

#include <benchmark/benchmark.h>

namespace {

const QDateTime kNow = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);

MobileChatMessage make(int i, const QString &prefix, bool withId, int minutesAgo)
{
    MobileChatMessage m;
    m.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
    if (withId)
        m.id = prefix + QString::number(i);
    else
        m.idempotencyKey = prefix + QStringLiteral("key") + QString::number(i);
    m.parts = {MobileChatPart{MobileChatPartKind::text,
                              QStringLiteral("%1 message %2: some ordinary text of a chat turn,\n  with  spacing and a little more to read.").arg(prefix).arg(i)}};
    m.createdAt = kNow.addSecs(-60 * minutesAgo);
    return m;
}

QList<MobileChatMessage> history(int n)
{
    QList<MobileChatMessage> out;
    for (int i = 0; i < n; ++i)
        out << make(i, QStringLiteral("h"), true, n - i);
    return out;
}

// The live list is the shown copy of the same history (the common refresh).
void BM_MergeHistoryOverlapping(benchmark::State &state)
{
    const int n = int(state.range(0));
    const auto h = history(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(history_merge::mergeHistoryMessages(h, h, kNow));
}

// Every live message is new to the history: users go in turn order, the rest merge by the rules.
void BM_MergeHistoryDisjoint(benchmark::State &state)
{
    const int n = int(state.range(0));
    const auto h = history(n);
    QList<MobileChatMessage> live;
    for (int i = 0; i < n; ++i)
        live << make(i, QStringLiteral("l"), i % 2 == 1, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(history_merge::mergeHistoryMessages(live, h, kNow));
}

} // namespace

BENCHMARK(BM_MergeHistoryOverlapping)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeHistoryDisjoint)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
