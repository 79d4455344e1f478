#pragma once
// Every "now", delay, timer and time limit goes through a Clock, so tests can run a 90-second
// loop in microseconds with a ManualClock.
#include <QDateTime>
#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>

using Millis = std::chrono::milliseconds;

// A cancellable single-shot timer. Copies share the timer; cancelling an expired or cancelled
// timer does nothing. Destroying the handle does not cancel.
class TimerHandle
{
public:
    struct State
    {
        bool active = true;
        std::function<void()> cancelFn;
    };
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void cancel();
    bool isActive() const { return m_state && m_state->active; }

private:
    std::shared_ptr<State> m_state;
};

class Clock
{
public:
    virtual ~Clock() = default;
    // Wall-clock time (UTC).
    virtual QDateTime now() const = 0;
    qint64 nowMs() const { return now().toMSecsSinceEpoch(); }
    // Runs `fn` once after `delay` on the event loop.
    virtual TimerHandle singleShot(Millis delay, std::function<void()> fn) = 0;

    // `co_await clock.sleepFor(ms)` resumes the coroutine after the delay.
    struct SleepAwaiter
    {
        Clock *clock;
        Millis delay;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { clock->singleShot(delay, [h] { h.resume(); }); }
        void await_resume() const noexcept {}
    };
    SleepAwaiter sleepFor(Millis delay) { return SleepAwaiter{this, delay}; }

    // The process-wide real clock.
    static Clock &system();
};

class RealClock : public Clock
{
public:
    QDateTime now() const override;
    TimerHandle singleShot(Millis delay, std::function<void()> fn) override;
};

// A clock that moves only when told to. Timers fire in order of their due time (then of creation)
// during advance(); timers created while firing fire too when they fall due within the advance.
class ManualClock : public Clock
{
public:
    explicit ManualClock(QDateTime start = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC));
    QDateTime now() const override { return m_now; }
    TimerHandle singleShot(Millis delay, std::function<void()> fn) override;
    void advance(Millis by);
    void setNow(QDateTime now) { m_now = std::move(now); }
    // Number of timers still waiting.
    int pendingTimers() const;

private:
    struct Entry
    {
        std::function<void()> fn;
        std::shared_ptr<TimerHandle::State> state;
    };
    QDateTime m_now;
    std::multimap<std::pair<qint64, quint64>, Entry> m_timers;
    quint64 m_seq = 0;
};
