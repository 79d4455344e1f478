#pragma once
// Shared pieces of the fuzz targets: the one QCoreApplication, invariant checks that stop the run
// with a message, a way to run a coroutine to its end without a real event loop wait, input
// splitting, and access to the private entry points of the classes whose message handling is
// private (their socket handlers call them; the targets call them without a socket).
#include "core/clock.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QList>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>

namespace fuzz {

// The process's QCoreApplication (Completer resumes waiters through its event queue; QObjects
// are deleted through it). Created on first use; lives until exit.
inline QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "veltrio-fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *instance = [] {
        qputenv("QT_LOGGING_RULES", "*.debug=false;*.warning=false");
        // Log lines of the code under test would slow every run down.
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
            if (type == QtFatalMsg) {
                std::fprintf(stderr, "qFatal: %s\n", qPrintable(text));
                std::abort();
            }
        });
        return new QCoreApplication(argc, argv);
    }();
    return *instance;
}

// Delivers queued calls (waiters a Completer resumes) and deferred deletions, a bounded number of
// rounds so a handler that keeps posting cannot hang a run.
inline void drainEvents(int rounds = 8)
{
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

[[noreturn]] inline void fail(const char *file, int line, const char *condition, const QString &detail)
{
    std::fprintf(stderr, "\n*** invariant broken at %s:%d: %s\n%s\n", file, line, condition, qPrintable(detail));
    std::fflush(stderr);
    std::abort();
}

// An invariant of the code under test. A broken one aborts, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition, detail)                                                                                  \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::fuzz::fail(__FILE__, __LINE__, #condition, (detail));                                                    \
    } while (false)

// The outcome of a task run to its end.
template<typename T>
struct Outcome
{
    bool finished = false;
    std::optional<T> value;
    std::exception_ptr error;
};

// Starts the task and delivers events (and advances `clock` by `step`, when given) until it has
// finished or `rounds` rounds have passed.
template<typename T>
Outcome<T> runTask(QCoro::Task<T> task, ManualClock *clock = nullptr, Millis step = Millis(1000), int rounds = 64)
{
    auto outcome = std::make_shared<Outcome<T>>();
    auto wrapper = [](QCoro::Task<T> inner, std::shared_ptr<Outcome<T>> out) -> QCoro::Task<void> {
        try {
            out->value.emplace(co_await inner);
        } catch (...) {
            out->error = std::current_exception();
        }
        out->finished = true;
    };
    auto running = wrapper(std::move(task), outcome);
    for (int i = 0; i < rounds && !outcome->finished; ++i) {
        drainEvents();
        if (!outcome->finished && clock)
            clock->advance(step);
    }
    drainEvents();
    return *outcome;
}

// For tasks of void: `value` holds true once finished without an error.
inline Outcome<bool> runVoidTask(QCoro::Task<void> task, ManualClock *clock = nullptr, Millis step = Millis(1000),
                                 int rounds = 64)
{
    auto asBool = [](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await inner;
        co_return true;
    };
    return runTask(asBool(std::move(task)), clock, step, rounds);
}

// The input cut at every '\n' (frames of the line-based corpora); empty pieces are kept.
inline QList<QByteArray> lines(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)).split('\n');
}

// A small cursor over the input for targets that take several values from it.
class Input
{
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_pos >= m_size; }
    uint8_t byte()
    {
        return m_pos < m_size ? m_data[m_pos++] : 0;
    }
    // Up to the next NUL byte (or the end), without it.
    QByteArray part()
    {
        const size_t start = m_pos;
        while (m_pos < m_size && m_data[m_pos] != 0)
            ++m_pos;
        QByteArray out(reinterpret_cast<const char *>(m_data + start), qsizetype(m_pos - start));
        if (m_pos < m_size)
            ++m_pos;
        return out;
    }
    QByteArray rest()
    {
        QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), qsizetype(m_size - m_pos));
        m_pos = m_size;
        return out;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Access to a private member without touching the class: an explicit instantiation may name
// private members (the standard exempts it from access checks), and the friend function it
// defines hands the member pointer out.
//   FUZZ_PRIVATE(SessionFrame, &GatewaySession::handleFrame)
//   (session.*fuzz::privateMember<fuzz::SessionFrame>())(text);
template<auto Member, typename Tag>
struct PrivateMember
{
    friend constexpr auto member(Tag) { return Member; }
};

// The member pointer a FUZZ_PRIVATE tag stands for (found by argument-dependent lookup).
template<typename Tag>
constexpr auto privateMember()
{
    return member(Tag{});
}

} // namespace fuzz

#define FUZZ_PRIVATE(Tag, pointer)                                                                                     \
    namespace fuzz {                                                                                                   \
    struct Tag                                                                                                         \
    {                                                                                                                  \
        friend constexpr auto member(Tag);                                                                             \
    };                                                                                                                 \
    template struct PrivateMember<pointer, Tag>;                                                                       \
    }
