#pragma once
// The scheduler's clock: the daemon's clock sped up by a factor (`scheduler.timeScale`), so a job
// due in a minute runs after a second when the factor is 60. It starts at a given time and then
// runs `scale` times as fast as the clock below it; changing the factor keeps the time where it
// is and only changes its pace. Timers wait the scaled-down real delay.
#include "core/clock.h"

namespace standin {

class ScaledClock : public Clock
{
public:
    // Starts at `startMs` (the base clock's time when none).
    explicit ScaledClock(Clock &base, double scale = 1.0, std::optional<qint64> startMs = std::nullopt);

    QDateTime now() const override;
    TimerHandle singleShot(Millis delay, std::function<void()> fn) override;

    double scale() const { return m_scale; }
    // Factors below 1 (or not numbers) count as 1.
    void setScale(double scale);
    // Sets the time to `ms` from now on, at the same pace.
    void setTime(qint64 ms);
    // The base clock's delay for a delay on this clock (never shorter than 1 ms when `delay` > 0).
    Millis baseDelay(Millis delay) const;
    // This clock's time at the base clock's `baseMs`.
    qint64 at(qint64 baseMs) const;

    Clock &base() const { return m_base; }

private:
    Clock &m_base;
    double m_scale = 1.0;
    qint64 m_baseAnchor = 0;
    qint64 m_anchor = 0;
};

} // namespace standin
