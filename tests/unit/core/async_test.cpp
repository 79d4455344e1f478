/*
 * Checks the timers, one-shot results, shared loads, detached tasks and lifetime tokens that
 * asynchronous code builds on. Most coroutines are started with startTask(), which returns a state
 * with done, value and error. A test then moves a ManualClock or settles a Completer, calls
 * drainEvents() so that waiting coroutines can resume, and looks at the state. Time limits run on
 * the manual clock, so waits of 8 s and 90 s take no real time.
 */
#include "core/async.h"
#include "core/clock.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::drainEvents;
using testing_support::runTask;
using testing_support::startTask;

namespace {

TEST(ManualClock, FiresTimersInDueOrderAndHonoursCancel)
{
    ManualClock clock;
    const qint64 start = clock.nowMs();
    QStringList fired;
    clock.singleShot(300ms, [&] { fired << "c"; });
    clock.singleShot(100ms, [&] { fired << "a"; });
    auto cancelled = clock.singleShot(200ms, [&] { fired << "x"; });
    // A timer set inside a callback counts from the time that callback was due, not from the end
    // of the advance: b runs at 100 ms, so nested is due at 150 ms and still fires within the
    // first advance.
    clock.singleShot(100ms, [&] {
        fired << "b";
        clock.singleShot(50ms, [&] { fired << "nested"; });
    });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isActive());
    clock.advance(150ms);
    EXPECT_EQ(fired, (QStringList{"a", "b", "nested"}));
    EXPECT_EQ(clock.nowMs(), start + 150);
    clock.advance(150ms);
    // c was set first but is due last, at 300 ms, and the cancelled x, due at 200 ms, is absent.
    EXPECT_EQ(fired, (QStringList{"a", "b", "nested", "c"}));
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(ManualClock, SleepResumesOnlyWhenTimeHasPassed)
{
    ManualClock clock;
    // The clock is a parameter and not a capture, because the lambda object is gone after this
    // statement while the coroutine goes on. Parameters live in the coroutine's own frame.
    auto state = startTask([](ManualClock &c) -> QCoro::Task<int> {
        co_await c.sleepFor(90s);
        co_return 7;
    }(clock));
    clock.advance(89s);
    drainEvents();
    EXPECT_FALSE(state->done);
    clock.advance(1s);
    drainEvents();
    ASSERT_TRUE(state->done);
    EXPECT_EQ(*state->value, 7);
}

TEST(RealClock, SingleShotFiresAndCancelStopsIt)
{
    int fired = 0;
    auto keep = Clock::system().singleShot(1ms, [&] { ++fired; });
    // Adding 100 tells a timer that fires despite cancel() apart from the first one firing twice.
    auto stop = Clock::system().singleShot(1ms, [&] { fired += 100; });
    stop.cancel();
    ASSERT_TRUE(testing_support::waitUntil([&] { return fired > 0; }, 2000));
    drainEvents();
    EXPECT_EQ(fired, 1);
}

TEST(Completer, ResumesEveryWaiterWithValueOrError)
{
    Completer<int> c;
    // Copies of a Completer share one state: the coroutine waits on its copy and is resumed by
    // complete() on the original.
    auto a = startTask([](Completer<int> c) -> QCoro::Task<int> { co_return co_await c.wait(); }(c));
    auto b = startTask([](Completer<int> c) -> QCoro::Task<int> { co_return co_await c.wait() * 2; }(c));
    drainEvents();
    EXPECT_FALSE(a->done);
    c.complete(21);
    c.complete(99); // ignored
    drainEvents();
    ASSERT_TRUE(a->done && b->done);
    EXPECT_EQ(*a->value, 21);
    EXPECT_EQ(*b->value, 42);
    // Awaiting a settled completer returns at once.
    EXPECT_EQ(runTask([](Completer<int> c) -> QCoro::Task<int> { co_return co_await c.wait(); }(c)), 21);

    Completer<int> f;
    auto failed = startTask([](Completer<int> c) -> QCoro::Task<int> { co_return co_await c.wait(); }(f));
    f.failWith(StateError("gone"));
    drainEvents();
    ASSERT_TRUE(failed->done);
    EXPECT_THROW(std::rethrow_exception(failed->error), StateError);
}

TEST(Completer, TimeLimitOnInjectedClock)
{
    ManualClock clock;
    Completer<int> c;
    auto waiter = startTask([](Completer<int> c, ManualClock &clock) -> QCoro::Task<int> {
        co_return co_await c.wait(clock, 8s, "no challenge");
    }(c, clock));
    // One millisecond short of the 8000 ms limit, to pin the boundary exactly.
    clock.advance(7999ms);
    drainEvents();
    EXPECT_FALSE(waiter->done);
    clock.advance(1ms);
    drainEvents();
    ASSERT_TRUE(waiter->done);
    try {
        std::rethrow_exception(waiter->error);
    } catch (const TimeoutError &e) {
        EXPECT_EQ(e.text(), QStringLiteral("no challenge"));
    }
    // A late value neither resumes the timed-out waiter again nor crashes.
    c.complete(5);
    drainEvents();
    // A value in time cancels the timer.
    Completer<int> d;
    auto ok = startTask([](Completer<int> c, ManualClock &clock) -> QCoro::Task<int> {
        co_return co_await c.wait(clock, 8s);
    }(d, clock));
    d.complete(3);
    drainEvents();
    ASSERT_TRUE(ok->done);
    EXPECT_EQ(*ok->value, 3);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(SharedLoad, ConcurrentCallersShareOneLoadAndReplaceStartsAnother)
{
    SharedLoad<int> load;
    int starts = 0;
    // The gate keeps the first load open until both callers have asked, so the second has
    // something to join.
    Completer<int> gate;
    auto loader = [&]() -> QCoro::Task<int> {
        ++starts;
        co_return co_await gate.wait();
    };
    auto a = startTask(load.run(loader));
    auto b = startTask(load.run(loader));
    EXPECT_TRUE(load.inProgress());
    gate.complete(10);
    drainEvents();
    ASSERT_TRUE(a->done && b->done);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(*a->value, 10);
    EXPECT_EQ(*b->value, 10);
    EXPECT_FALSE(load.inProgress());

    // A forced load replaces the one in progress; later callers join the forced one.
    Completer<int> slow, fast;
    auto first = startTask(load.run([&]() -> QCoro::Task<int> { co_return co_await slow.wait(); }));
    auto forced = startTask(load.replace([&]() -> QCoro::Task<int> { co_return co_await fast.wait(); }));
    // This loader would give -1, so the 2 read from joiner proves that the forced load was joined
    // and this one's result not used.
    auto joiner = startTask(load.run([&]() -> QCoro::Task<int> { co_return -1; }));
    fast.complete(2);
    drainEvents();
    ASSERT_TRUE(forced->done && joiner->done);
    EXPECT_EQ(*joiner->value, 2);
    // The replaced load isn't cancelled: its own caller still gets 1, and its late end must not
    // leave the loader marked as in progress.
    slow.complete(1);
    drainEvents();
    EXPECT_EQ(*first->value, 1);
    EXPECT_FALSE(load.inProgress());
}

TEST(SharedLoad, FailureReachesEveryCallerAndClears)
{
    SharedLoad<int> load;
    Completer<int> gate;
    auto loader = [&]() -> QCoro::Task<int> { co_return co_await gate.wait(); };
    auto a = startTask(load.run(loader));
    auto b = startTask(load.run(loader));
    gate.failWith(VeltrioError("boom"));
    drainEvents();
    ASSERT_TRUE(a->error && b->error);
    EXPECT_FALSE(load.inProgress());
}

TEST(StartDetached, CatchesAndLogsFailures)
{
    testing_support::LogCapture capture;
    QString seen;
    // The co_return after the throw is never reached, but without it the lambda would be an
    // ordinary function and throw before startDetached() was entered.
    startDetached([]() -> QCoro::Task<void> {
        throw StateError("detached failure token=abc");
        co_return;
    }(), vlog::kMacGateway, [&](const QString &text) { seen = text; });
    drainEvents();
    EXPECT_TRUE(capture.contains("[MacGateway] background task failed: Bad state: detached failure token=***"));
    // The log line has the token masked, while the callback gets the text as thrown.
    EXPECT_EQ(seen, QStringLiteral("Bad state: detached failure token=abc"));
}

TEST(LifetimeGuard, TokenExpiresWithOwner)
{
    LifetimeGuard::Token token;
    {
        LifetimeGuard guard;
        // The token is held outside the inner scope so that it can be asked about after its guard
        // is gone.
        token = guard.token();
        EXPECT_TRUE(LifetimeGuard::alive(token));
    }
    EXPECT_FALSE(LifetimeGuard::alive(token));
}

} // namespace
