// SIGTERM and SIGINT reach the current watcher from the event loop, once per burst; a later watch
// replaces the earlier one, and a watcher whose owner is gone is not called.
#include "platform/stop_signals.h"
#include "support/run_task.h"

#include <QObject>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>

TEST(StopSignals, ReachTheCurrentWatcherFromTheEventLoop)
{
    auto first = std::make_unique<QObject>();
    int firstCalls = 0;
    ASSERT_TRUE(stop_signals::watch(first.get(), [&] { ++firstCalls; }));

    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(firstCalls, 0) << "nothing runs inside the signal handler";
    testing_support::drainEvents();
    EXPECT_EQ(firstCalls, 1);

    // Two signals before the loop turns make one call.
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    testing_support::drainEvents();
    EXPECT_EQ(firstCalls, 2);

    QObject second;
    int secondCalls = 0;
    ASSERT_TRUE(stop_signals::watch(&second, [&] { ++secondCalls; }));
    ASSERT_EQ(::raise(SIGTERM), 0);
    testing_support::drainEvents();
    EXPECT_EQ(firstCalls, 2) << "the later watch replaced the first";
    EXPECT_EQ(secondCalls, 1);

    // The current watcher's owner is gone: the signal is taken and nothing is called.
    {
        auto owner = std::make_unique<QObject>();
        int calls = 0;
        ASSERT_TRUE(stop_signals::watch(owner.get(), [&] { ++calls; }));
        owner.reset();
        ASSERT_EQ(::raise(SIGTERM), 0);
        testing_support::drainEvents();
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(secondCalls, 1);
}
