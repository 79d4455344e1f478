#pragma once
// Runs asynchronous code to completion inside a test.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace testing_support {

// Processes pending events (queued resumptions included) until none are left, a few rounds.
inline void drainEvents(int rounds = 5)
{
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Spins the event loop until `done()` is true or `limitMs` passes; returns done().
inline bool waitUntil(const std::function<bool()> &done, int limitMs = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return done();
}

template<typename T>
struct TaskState
{
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};
template<>
struct TaskState<void>
{
    bool done = false;
    std::exception_ptr error;
};

// Starts `task` and lets it run in the background; the returned state fills in when it ends.
template<typename T>
std::shared_ptr<TaskState<T>> startTask(QCoro::Task<T> task)
{
    auto state = std::make_shared<TaskState<T>>();
    [](QCoro::Task<T> t, std::shared_ptr<TaskState<T>> s) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await t;
            else
                s->value.emplace(co_await t);
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
    }(std::move(task), state);
    return state;
}

// Runs `task` to completion in a local event loop and returns its value or rethrows its failure.
// Fails the test run with std::runtime_error when it does not end within `limitMs` of real time.
template<typename T>
T runTask(QCoro::Task<T> task, int limitMs = 10000)
{
    auto state = startTask(std::move(task));
    if (!waitUntil([&] { return state->done; }, limitMs))
        throw std::runtime_error("task did not finish in time");
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

} // namespace testing_support
