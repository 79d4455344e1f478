// 1,000 streaming deltas of a 20 KB reply through the chat controller: parse, upsert in place,
// throttled notification and debounced cache persistence, on a manual clock advanced 20 ms a delta.
#include "app/local_gateway_access.h"
#include "app/mac_gateway_controller.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "bench_support.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace {

using bench_support::NoAccess;

// Replays one growing reply through a fresh controller per iteration and counts the change signals
// and preference writes it causes. The events are built beforehand, and the stores and controller
// are set up while the timer is paused. The controller is declared last, so it is destroyed before
// the stores it was given.
void BM_StreamReply(benchmark::State &state)
{
    const int deltas = 1000;
    const QString full(20 * 1024, u'x');
    std::vector<Json> events;
    for (int i = 1; i <= deltas; ++i) {
        // Each delta carries the whole text so far, not just the new piece: 20 characters at i =
        // 1, 10,240 at i = 500 and all 20,480 at i = 1000.
        const QString text = full.left(full.size() * i / deltas);
        events.push_back(Json{{"state", "delta"}, {"sessionKey", "main"}, {"runId", "run-1"}, {"seq", i},
                              {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}});
    }
    int writes = 0;
    int notifications = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ManualClock clock;
        MemorySecureStore secure;
        MemoryPreferenceStore prefs;
        DeviceIdentityStore identity(secure, clock);
        DeviceAuthStore auth(secure, clock);
        NoAccess access;
        MacGatewayController controller(identity, auth, access, prefs, clock, MacGatewayController::Options{});
        int notified = 0;
        QObject::connect(&controller, &MacGatewayController::changed, [&] { ++notified; });
        state.ResumeTiming();
        for (const auto &e : events) {
            controller.handleEventForTest(QStringLiteral("chat"), e);
            clock.advance(std::chrono::milliseconds(20));
        }
        // The deltas cover 20 seconds of manual time; these 400 ms more let delayed work that is
        // still due run before the counts are read.
        clock.advance(std::chrono::milliseconds(400));
        state.PauseTiming();
        // Copied out because the store and the counter end with the iteration; the reported values
        // are those of the last one.
        writes = prefs.writeCount();
        notifications = notified;
        state.ResumeTiming();
    }
    state.counters["cacheWrites"] = writes;
    state.counters["notifications"] = notifications;
}

} // namespace

BENCHMARK(BM_StreamReply)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return bench_support::runBenchmarks(argc, argv);
}
