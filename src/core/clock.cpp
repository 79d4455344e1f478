/*
 * Drives timers in two ways: from Qt's event loop, or by hand from a map sorted by due time. Each
 * singleShot() shares one State between the returned handle and the pending callback. Whichever
 * comes first, firing or cancelling, clears active, and the other then does nothing.
 */
#include "core/clock.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

void TimerHandle::cancel()
{
    if (!m_state || !m_state->active)
        return;
    m_state->active = false;
    if (m_state->cancelFn)
        m_state->cancelFn();
    m_state->cancelFn = nullptr;
}

Clock &Clock::system()
{
    static RealClock clock;
    return clock;
}

QDateTime RealClock::now() const
{
    return QDateTime::currentDateTimeUtc();
}

TimerHandle RealClock::singleShot(Millis delay, std::function<void()> fn)
{
    auto state = std::make_shared<TimerHandle::State>();
    // On the application's thread the timer goes with the application object, so one still pending
    // when the process ends is deleted, not leaked.
    QCoreApplication *app = QCoreApplication::instance();
    auto *timer = new QTimer(app && QThread::currentThread() == app->thread() ? app : nullptr);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QPointer<QTimer> guard(timer);
    // The lambda holds the state, so the timer still fires when the caller drops its handle.
    QObject::connect(timer, &QTimer::timeout, timer, [state, timer, fn = std::move(fn)] {
        timer->deleteLater();
        if (!state->active)
            return;
        state->active = false;
        state->cancelFn = nullptr;
        fn();
    });
    state->cancelFn = [guard] {
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    };
    timer->start(std::max<qint64>(0, delay.count()));
    return TimerHandle(state);
}

ManualClock::ManualClock(QDateTime start) : m_now(std::move(start)) {}

TimerHandle ManualClock::singleShot(Millis delay, std::function<void()> fn)
{
    auto state = std::make_shared<TimerHandle::State>();
    const qint64 due = m_now.toMSecsSinceEpoch() + std::max<qint64>(0, delay.count());
    m_timers.emplace(std::make_pair(due, m_seq++), Entry{std::move(fn), state});
    return TimerHandle(state);
}

void ManualClock::advance(Millis by)
{
    const qint64 target = m_now.toMSecsSinceEpoch() + by.count();
    while (!m_timers.empty()) {
        auto it = m_timers.begin();
        if (it->first.first > target)
            break;
        // Taken out of the map before it runs, because the callback may add timers; the loop then
        // looks at the new first entry.
        Entry entry = std::move(it->second);
        const qint64 due = it->first.first;
        m_timers.erase(it);
        if (!entry.state->active)
            continue;
        entry.state->active = false;
        // With timers due at +30 and +70, advance(100) shows their callbacks +30 and +70 and ends
        // at +100. An overdue timer does not move the time back.
        if (due > m_now.toMSecsSinceEpoch())
            m_now = QDateTime::fromMSecsSinceEpoch(due, Qt::UTC);
        entry.fn();
    }
    m_now = QDateTime::fromMSecsSinceEpoch(target, Qt::UTC);
}

int ManualClock::pendingTimers() const
{
    int n = 0;
    // Cancelled entries stay in the map until advance() reaches them, so its size alone would
    // count too many.
    for (const auto &[key, entry] : m_timers)
        n += entry.state->active ? 1 : 0;
    return n;
}
