#pragma once
// When a scheduled job runs. Three kinds of schedule:
//   every  a fixed interval of at least a minute: "1m", "10m", "1h", "2d" (or several, "1h30m")
//   cron   five fields, minute hour day-of-month month day-of-week, each "*", a value, a range
//          "a-b", a list "a,b,c" and a step "*/n" or "a-b/n"; months and weekdays also by name;
//          read in the job's time zone. When both day fields are restricted, either one matching
//          is enough (as classic cron does).
//   at     one time: ISO 8601 ("2031-05-01T09:00:00Z", or local to the job's zone without an
//          offset) or relative to now ("+10m")
// Bad input throws ScheduleError, whose text starts with the field it is about ("cron: ...").
#include "core/errors.h"
#include "core/json.h"

#include <QDateTime>
#include <QTimeZone>
#include <array>
#include <bitset>
#include <optional>

namespace standin {

class ScheduleError : public VeltrioError
{
public:
    ScheduleError(const QString &field, const QString &message)
        : VeltrioError(field + QStringLiteral(": ") + message), m_field(field)
    {
    }
    const QString &field() const { return m_field; }

private:
    QString m_field;
};

// A duration such as "30s", "10m", "1h", "2d", "500ms" or "1h30m", in milliseconds; none when the
// text is not one (a leading "-" included). Zero is a duration ("0s").
std::optional<qint64> parseDurationMs(const QString &text);

// The shortest `every` interval: a job that ran more often would keep the scheduler, the
// assistant and the job file busy without pause.
inline constexpr qint64 kMinEveryMs = 60'000;

// The interval of an `every` schedule; throws ScheduleError("every") unless it is a duration of
// at least kMinEveryMs.
qint64 parseEvery(const QString &text);

// The zone named by an IANA id ("Europe/Berlin", "UTC"); an empty text is the daemon's own zone.
// Throws ScheduleError("tz") for an unknown zone.
QTimeZone parseTimeZone(const QString &tz);

// The time of an `at` schedule in milliseconds since the epoch. "+DURATION" counts from `nowMs`;
// a date-time without an offset (or a bare date, midnight) is read in `zone`. Throws
// ScheduleError("at") for text that is neither, or for a time that is not after `nowMs`.
qint64 parseAt(const QString &text, qint64 nowMs, const QTimeZone &zone);

class CronExpression
{
public:
    // Throws ScheduleError("cron") naming the part that is wrong.
    static CronExpression parse(const QString &text);

    const QString &text() const { return m_text; }
    // Whether the expression matches this wall-clock minute.
    bool matches(const QDate &date, const QTime &time) const;
    // The first matching minute strictly after `afterMs`, read in `zone`, in milliseconds; none when
    // the expression matches no minute within the next few years (say, "0 0 31 2 *"). Local times
    // that a daylight-saving change skips never match.
    std::optional<qint64> nextAfter(qint64 afterMs, const QTimeZone &zone) const;

private:
    bool dayMatches(const QDate &date) const;

    QString m_text;
    std::bitset<60> m_minutes;
    std::bitset<24> m_hours;
    std::bitset<32> m_days;     // 1..31
    std::bitset<13> m_months;   // 1..12
    std::bitset<7> m_weekdays;  // 0 = Sunday
    bool m_daysRestricted = false;
    bool m_weekdaysRestricted = false;
};

// A job's schedule, checked. Built from the user's input (exactly one of every / cron / at) and
// kept in the job record as its `schedule` object.
struct JobSchedule
{
    enum class Kind { Every, Cron, At };
    Kind kind = Kind::Every;
    QString text;        // as given: "1m", "*/5 * * * *", "+10m" / "2031-05-01T09:00:00Z"
    QString tz;          // the zone's id, empty for the daemon's own zone
    qint64 everyMs = 0;  // Every
    qint64 atMs = 0;     // At (resolved once, when the job is made)

    // Throws ScheduleError naming the field: none or several of every / cron / at ("schedule"),
    // a bad value, an unknown zone, an `at` in the past.
    static JobSchedule fromInput(const QString &every, const QString &cron, const QString &at, const QString &tz,
                                 qint64 nowMs);
    // Reads back the `schedule` object of a stored job; throws ScheduleError when it is damaged.
    static JobSchedule fromJson(const Json &schedule);
    Json toJson() const;
    QString kindName() const;

    // The first run strictly after `afterMs`. An `every` schedule counts its slots from `anchorMs`
    // (the time the job was made or last planned), so runs do not drift; an `at` schedule has its
    // one time, or none once that has passed.
    std::optional<qint64> nextAfter(qint64 afterMs, qint64 anchorMs) const;
};

} // namespace standin
