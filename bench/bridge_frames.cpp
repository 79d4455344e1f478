// The bridge's work per frame, without sockets: a relay data frame decoded and its gateway frame
// looked at (request? connect?), and a gateway message wrapped into a data frame for the relay.
#include "relay_bridge/cron_compat_args.h"
#include "relay_bridge/frame_protocol.h"

#include <benchmark/benchmark.h>

namespace {

QString gatewayEvent(int textBytes)
{
    Json payload = Json::object();
    payload["runId"] = "run-1";
    payload["state"] = "delta";
    payload["message"] = Json{{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", std::string(size_t(textBytes), 'x')}}})}};
    return json::dump(Json{{"type", "event"}, {"event", "chat"}, {"payload", payload}});
}

// Relay -> gateway: parse the relay frame, and decode the gateway frame when it may be a request.
void BM_RelayToLocal(benchmark::State &state)
{
    const bool request = state.range(1) == 1;
    const QString inner = request ? QStringLiteral(R"({"type":"req","id":"1","method":"chat.send","params":{"message":"%1"}})")
                                        .arg(QString(int(state.range(0)), u'x'))
                                  : gatewayEvent(int(state.range(0)));
    const QString frame = BridgeDataFrame(QStringLiteral("c_0123456789abcdef"), inner).toJsonString();
    for (auto _ : state) {
        auto parsed = BridgeFrame::parse(frame);
        const auto &data = std::get<BridgeDataFrame>(*parsed).data();
        std::optional<Json> gateway;
        if (mayBeRequest(data))
            gateway = json::tryParse(data.toUtf8());
        benchmark::DoNotOptimize(gateway ? compatRequestFrom(*gateway).has_value() : false);
    }
    state.SetBytesProcessed(state.iterations() * frame.size() * 2);
}
BENCHMARK(BM_RelayToLocal)->ArgNames({"bytes", "request"})->ArgsProduct({{100, 4096, 65536}, {0, 1}});

// Gateway -> relay: wrap one gateway message into a data frame.
void BM_LocalToRelay(benchmark::State &state)
{
    const QString message = gatewayEvent(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(BridgeDataFrame(QStringLiteral("c_0123456789abcdef"), message).toJsonString());
    state.SetBytesProcessed(state.iterations() * message.size() * 2);
}
BENCHMARK(BM_LocalToRelay)->ArgName("bytes")->Arg(100)->Arg(4096)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
