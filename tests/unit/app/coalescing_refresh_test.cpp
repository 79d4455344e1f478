// One refresh at a time: calls during a pass coalesce into one more pass, and a pass whose owner
// went away while it waited ends the run without touching the owner.
#include "app/mac_gateway_controller.h"
#include "core/errors.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// Counts its passes; each one waits on the current gate (none: ends at once) and may fail.
struct Passes
{
    int count = 0;
    int openChecks = 0;
    bool open = true;
    std::shared_ptr<Completer<Done>> gate;
    bool fail = false;
};

QCoro::Task<void> onePass(std::shared_ptr<Passes> p)
{
    ++p->count;
    if (auto gate = std::exchange(p->gate, nullptr))
        co_await gate->wait();
    if (p->fail)
        throw VeltrioError(QStringLiteral("history failed"));
}

QCoro::Task<void> runOn(CoalescingRefresh &refresh, const std::shared_ptr<Passes> &p)
{
    return refresh.run([p] { return onePass(p); },
                       [p] {
                           ++p->openChecks;
                           return p->open;
                       });
}

TEST(CoalescingRefresh, CallsDuringAPassBecomeOneMorePass)
{
    struct Case
    {
        const char *name;
        int callsDuringPass;
        bool open;
        int passes;
    };
    const Case cases[] = {
        {"alone", 0, true, 1},
        {"one call", 1, true, 2},
        {"three calls", 3, true, 2},
        {"closed meanwhile", 3, false, 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        CoalescingRefresh refresh;
        auto p = std::make_shared<Passes>();
        auto gate = std::make_shared<Completer<Done>>();
        p->gate = gate;
        p->open = tc.open;
        auto first = startTask(runOn(refresh, p));
        EXPECT_TRUE(refresh.running());
        for (int i = 0; i < tc.callsDuringPass; ++i) {
            auto extra = startTask(runOn(refresh, p));
            EXPECT_TRUE(extra->done) << "a call during a pass returns at once";
        }
        gate->complete(Done{});
        ASSERT_TRUE(waitUntil([&] { return first->done; }));
        EXPECT_FALSE(first->error);
        EXPECT_EQ(p->count, tc.passes);
        EXPECT_FALSE(refresh.running());
    }
}

TEST(CoalescingRefresh, FailingPassReachesTheCallerAndFreesTheNextRun)
{
    CoalescingRefresh refresh;
    auto p = std::make_shared<Passes>();
    p->fail = true;
    EXPECT_THROW(runTask(runOn(refresh, p)), VeltrioError);
    EXPECT_FALSE(refresh.running());
    p->fail = false;
    runTask(runOn(refresh, p));
    EXPECT_EQ(p->count, 2);
}

TEST(CoalescingRefresh, OwnerGoneDuringAPassEndsTheRunWithoutTouchingIt)
{
    // The refresh lives in storage that stays readable after it is destroyed, as a member of a
    // deleted controller would until the memory is reused.
    std::optional<CoalescingRefresh> refresh(std::in_place);
    auto p = std::make_shared<Passes>();
    auto gate = std::make_shared<Completer<Done>>();
    p->gate = gate;
    auto first = startTask(runOn(*refresh, p));
    auto queued = startTask(runOn(*refresh, p));
    ASSERT_TRUE(queued->done);

    refresh.reset();
    gate->complete(Done{});
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_FALSE(first->error);
    EXPECT_EQ(p->count, 1) << "no pass once the owner is gone";
    EXPECT_EQ(p->openChecks, 0) << "the owner is not asked whether it is still open";
}

} // namespace
