// Gateway start/stop/restart commands of one process run one after the other.
#include "core/clock.h"
#include "core/errors.h"
#include "core/serial_queue.h"
#include "core/process_runner.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::drainEvents;
using testing_support::startTask;

namespace {

// Each run takes two seconds on the injected clock and records when it began and ended; a run of
// `fail` ends with an error.
class SlowLifecycleRunner : public ProcessRunner
{
public:
    explicit SlowLifecycleRunner(ManualClock &clock) : ProcessRunner(clock), m_manual(clock) {}
    QCoro::Task<ProcessResult> run(ProcessRequest request) override
    {
        const QString action = request.arguments.join(u' ');
        events << QStringLiteral("begin ") + action;
        co_await m_manual.sleepFor(2s);
        events << QStringLiteral("end ") + action;
        // Thrown after "end" is recorded, so the event list shows the failed run finishing before
        // the next one begins.
        if (action == u"fail")
            throw VeltrioError(QStringLiteral("gateway did not answer"));
        ProcessResult done;
        done.exitCode = 0;
        co_return done;
    }
    QStringList events;

private:
    ManualClock &m_manual;
};

// The queue and the runner are held by reference and must outlive the task. The action is taken by
// value so that the suspended coroutine owns its text.
QCoro::Task<int> lifecycleCall(SerialQueue &lifecycle, ProcessRunner &runner, QString action)
{
    // Held until the coroutine body ends, by return or by exception, so a failed run passes the
    // turn on as well.
    const SerialQueue::Turn turn = co_await lifecycle.turn();
    ProcessRequest request;
    request.program = QStringLiteral("gravlo");
    request.arguments = QStringList{action};
    co_return (co_await runner.run(std::move(request))).exitCode;
}

TEST(GatewayLifecycle, ConcurrentCallsRunOneAfterTheOtherEvenWhenOneFails)
{
    ManualClock clock;
    SlowLifecycleRunner runner(clock);
    SerialQueue lifecycle;

    // All three are started before the clock moves; the order of these lines is the order they
    // queue in.
    auto restart = startTask(lifecycleCall(lifecycle, runner, QStringLiteral("fail")));
    auto start = startTask(lifecycleCall(lifecycle, runner, QStringLiteral("start")));
    auto stop = startTask(lifecycleCall(lifecycle, runner, QStringLiteral("stop")));
    drainEvents();
    EXPECT_EQ(runner.events, QStringList{"begin fail"}) << "the later calls wait for the first";

    // A waiting run begins its own two seconds only once the drain has given it the turn, so
    // advance and drain go in pairs, one pair for each run.
    clock.advance(2s);
    drainEvents();
    EXPECT_TRUE(restart->done);
    EXPECT_TRUE(restart->error) << "the first call's failure stays its own";
    EXPECT_FALSE(start->done);
    clock.advance(2s);
    drainEvents();
    clock.advance(2s);
    drainEvents();
    // Must hold before the values are dereferenced below.
    ASSERT_TRUE(start->done && stop->done);
    EXPECT_EQ(runner.events, (QStringList{"begin fail", "end fail", "begin start", "end start", "begin stop", "end stop"}));
    EXPECT_EQ(*start->value, 0);
    EXPECT_EQ(*stop->value, 0);
}

} // namespace
