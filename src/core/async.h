#pragma once
// The few asynchronous building blocks every module uses:
// - Completer<T>: a one-shot result that any number of coroutines await, optionally with a time
//   limit on the injected clock. It never depends on a QObject staying alive, so a waiter always
//   resumes: with the value, with the failure, or with a TimeoutError.
// - SharedLoad<T>: concurrent callers share one load in progress.
// - startDetached: runs a task without awaiting it; every failure is caught and logged.
// - LifetimeGuard: lets a coroutine check after a wait that its owner still exists.
#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace detail {
// Resumes a coroutine from the event loop, never inside the caller that completed it, so the
// completing code (a socket handler, say) finishes before the waiter runs.
inline void resumeLater(std::coroutine_handle<> h)
{
    if (auto *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [h] { h.resume(); }, Qt::QueuedConnection);
    else
        h.resume();
}
} // namespace detail

template<typename T>
class Completer
{
    struct Waiter
    {
        std::coroutine_handle<> handle;
        bool resumed = false;
        bool timedOut = false;
        TimerHandle timer;
    };
    struct State
    {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<std::shared_ptr<Waiter>> waiters;
    };

public:
    Completer() : m_state(std::make_shared<State>()) {}

    bool isDone() const { return m_state->done; }

    // First completion wins; later calls are ignored.
    void complete(T value)
    {
        if (m_state->done)
            return;
        m_state->value = std::move(value);
        finish();
    }
    void fail(std::exception_ptr error)
    {
        if (m_state->done)
            return;
        m_state->error = std::move(error);
        finish();
    }
    template<typename E>
    void failWith(E error) { fail(std::make_exception_ptr(std::move(error))); }

    class Awaiter
    {
    public:
        Awaiter(std::shared_ptr<State> state, Clock *clock, Millis limit, QString timeoutText)
            : m_state(std::move(state)), m_clock(clock), m_limit(limit), m_timeoutText(std::move(timeoutText)) {}
        bool await_ready() const noexcept { return m_state->done; }
        void await_suspend(std::coroutine_handle<> h)
        {
            m_waiter = std::make_shared<Waiter>();
            m_waiter->handle = h;
            m_state->waiters.push_back(m_waiter);
            if (m_clock) {
                std::weak_ptr<Waiter> weak = m_waiter;
                m_waiter->timer = m_clock->singleShot(m_limit, [weak] {
                    auto w = weak.lock();
                    if (!w || w->resumed)
                        return;
                    w->resumed = true;
                    w->timedOut = true;
                    w->handle.resume();
                });
            }
        }
        T await_resume()
        {
            if (m_waiter && m_waiter->timedOut) {
                std::erase(m_state->waiters, m_waiter);
                throw TimeoutError(m_timeoutText);
            }
            if (m_state->error)
                std::rethrow_exception(m_state->error);
            return *m_state->value;
        }

    private:
        std::shared_ptr<State> m_state;
        Clock *m_clock;
        Millis m_limit;
        QString m_timeoutText;
        std::shared_ptr<Waiter> m_waiter;
    };

    // Awaits the result with no time limit.
    Awaiter wait() const { return Awaiter(m_state, nullptr, Millis(0), {}); }
    // Awaits the result; throws TimeoutError(timeoutText) when `limit` passes first on `clock`.
    Awaiter wait(Clock &clock, Millis limit, QString timeoutText = QStringLiteral("Timed out")) const
    {
        return Awaiter(m_state, &clock, limit, std::move(timeoutText));
    }

private:
    void finish()
    {
        m_state->done = true;
        auto waiters = std::move(m_state->waiters);
        m_state->waiters.clear();
        for (auto &w : waiters) {
            if (w->resumed)
                continue;
            w->resumed = true;
            w->timer.cancel();
            detail::resumeLater(w->handle);
        }
    }

    std::shared_ptr<State> m_state;
};

// A unit value for Completer<Done>.
struct Done
{};

// Concurrent callers share one load in progress; it is cleared when it settles. `replace()`
// starts a new load that later callers share instead (a forced reload).
template<typename T>
class SharedLoad
{
public:
    using Loader = std::function<QCoro::Task<T>()>;

    bool inProgress() const { return m_pending != nullptr; }

    // Joins the load in progress, or starts one with `loader`.
    QCoro::Task<T> run(Loader loader)
    {
        if (auto pending = m_pending)
            co_return co_await pending->wait();
        co_return co_await start(std::move(loader));
    }
    // Starts a new load even when one is in progress; callers from now on share the new one.
    QCoro::Task<T> replace(Loader loader) { return start(std::move(loader)); }

private:
    QCoro::Task<T> start(Loader loader)
    {
        auto completer = std::make_shared<Completer<T>>();
        m_pending = completer;
        std::shared_ptr<bool> alive = m_alive;
        try {
            T value = co_await loader();
            if (*alive && m_pending == completer)
                m_pending.reset();
            completer->complete(value);
            co_return value;
        } catch (...) {
            if (*alive && m_pending == completer)
                m_pending.reset();
            completer->fail(std::current_exception());
            throw;
        }
    }

public:
    ~SharedLoad() { *m_alive = false; }

private:
    std::shared_ptr<Completer<T>> m_pending;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Runs `task` without awaiting it. A failure is logged with `tag` + "failed: " + text and handed
// to `onError` when given; no exception reaches the event loop.
template<typename T>
void startDetached(QCoro::Task<T> &&task, const char *tag = "", std::function<void(const QString &)> onError = {})
{
    [](QCoro::Task<T> t, const char *tag, std::function<void(const QString &)> onError) -> QCoro::Task<void> {
        try {
            co_await t;
        } catch (...) {
            const QString text = errorText(std::current_exception());
            vlog::line(tag, QStringLiteral("background task failed: ") + text);
            if (onError) {
                try {
                    onError(text);
                } catch (...) {
                }
            }
        }
    }(std::move(task), tag, std::move(onError));
}

// Owned by an object whose coroutines may outlive it. A coroutine takes `token()` before a wait and
// checks `LifetimeGuard::alive(token)` after it before touching members.
class LifetimeGuard
{
public:
    using Token = std::weak_ptr<int>;
    Token token() const { return m_alive; }
    static bool alive(const Token &token) { return !token.expired(); }

private:
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
