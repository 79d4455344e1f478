#pragma once
// Pieces the benchmarks share.
#include "app/local_gateway_access.h"

#include <benchmark/benchmark.h>

namespace bench_support {

// Gateway access with nothing saved and nothing to approve: a chat controller that never connects
// for real.
class NoAccess : public LocalGatewayAccess
{
public:
    QCoro::Task<std::optional<SavedCredentials>> loadCredentials() override { co_return std::nullopt; }
    QCoro::Task<QString> ensureGatewayToken(std::optional<QString>, bool) override { co_return QString(); }
    QCoro::Task<std::optional<QString>> pendingDeviceRequestIdFor(QString) override { co_return std::nullopt; }
    QCoro::Task<void> approveDeviceRequest(QString, std::optional<QString>) override { co_return; }
};

// Runs the benchmarks the command line selects; the caller has made the Qt application.
inline int runBenchmarks(int &argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench_support
