/*
 * Maps the base clock's time onto a faster one through two anchors: a base time and the scaled
 * time that belongs to it. Base time elapsed since the anchor is multiplied by the factor and
 * added.
 */
#include "gravlo/scaled_clock.h"

#include <cmath>

namespace standin {

namespace {

double sane(double scale) { return std::isfinite(scale) && scale > 1.0 ? scale : 1.0; }

} // namespace

ScaledClock::ScaledClock(Clock &base, double scale, std::optional<qint64> startMs)
    : m_base(base), m_scale(sane(scale)), m_baseAnchor(base.nowMs()), m_anchor(startMs.value_or(m_baseAnchor))
{
}

qint64 ScaledClock::at(qint64 baseMs) const
{
    return m_anchor + qint64(std::llround(double(baseMs - m_baseAnchor) * m_scale));
}

QDateTime ScaledClock::now() const { return QDateTime::fromMSecsSinceEpoch(at(m_base.nowMs()), Qt::UTC); }

void ScaledClock::setScale(double scale)
{
    scale = sane(scale);
    if (scale == m_scale)
        return;
    const qint64 baseNow = m_base.nowMs();
    // Computed with the old factor, so it has to precede the change of m_scale; otherwise the time
    // already elapsed would be rescaled and the clock would jump.
    m_anchor = at(baseNow);
    m_baseAnchor = baseNow;
    m_scale = scale;
}

void ScaledClock::setTime(qint64 ms)
{
    m_baseAnchor = m_base.nowMs();
    m_anchor = ms;
}

Millis ScaledClock::baseDelay(Millis delay) const
{
    if (delay.count() <= 0)
        return Millis(0);
    // Rounded up so the timer does not fire early: 100 ms at factor 60 waits 2 ms.
    return Millis(std::max<qint64>(1, qint64(std::ceil(double(delay.count()) / m_scale))));
}

TimerHandle ScaledClock::singleShot(Millis delay, std::function<void()> fn)
{
    return m_base.singleShot(baseDelay(delay), std::move(fn));
}

} // namespace standin
