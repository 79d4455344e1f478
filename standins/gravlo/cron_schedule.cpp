/*
 * Turns written intervals, cron expressions and points in time into checked schedules, and
 * computes when a job runs next. JobSchedule::fromInput takes exactly one of the three forms and
 * hands it to parseEvery, CronExpression::parse or parseAt; bad text ends in a ScheduleError that
 * names the argument at fault. A parsed cron expression is one bit set per field plus two flags
 * for the day rule, which nextAfter tests against calendar days, hours and minutes. toJson stores
 * the text beside the computed values, and fromJson rebuilds the schedule from them. Times are
 * milliseconds since the epoch.
 */
#include "gravlo/cron_schedule.h"

#include <QRegularExpression>

namespace standin {

namespace {

// No interval or relative time beyond this (a typo such as "9999999d" is refused, not obeyed).
constexpr qint64 kMaxDurationMs = 3650LL * 24 * 3600 * 1000;
// How far ahead a cron expression is searched for its next minute: long enough for "29 2" (leap
// days, eight years apart around a century).
constexpr int kCronSearchDays = 366 * 9;

QString quoted(const QString &text) { return u'"' + text + u'"'; }

// Limits and names of one cron field. Names stand in order from min, so "mar" at index 2 gives 1 +
// 2 = 3. Just the first namedCount slots are filled; the others are null and must not be read.
struct FieldSpec
{
    const char *name;
    int min;
    int max;
    std::array<const char *, 12> names; // value min + i, for fields known by name
    int namedCount;
};

const FieldSpec kMinute{"minute", 0, 59, {}, 0};
const FieldSpec kHour{"hour", 0, 23, {}, 0};
const FieldSpec kDay{"day-of-month", 1, 31, {}, 0};
const FieldSpec kMonth{"month", 1, 12, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}, 12};
// 7 is Sunday too.
const FieldSpec kWeekday{"day-of-week", 0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}, 7};

// Reads one number or name, ignoring case in names. `item` serves the error text alone.
int fieldValue(const FieldSpec &spec, const QString &token, const QString &item)
{
    bool ok = false;
    int value = token.toInt(&ok);
    if (!ok) {
        const QString lower = token.toLower();
        for (int i = 0; i < spec.namedCount; ++i) {
            if (lower == QLatin1String(spec.names[size_t(i)])) {
                value = spec.min + i;
                ok = true;
            }
        }
    }
    // toInt accepts a sign, so "+5" and "-5" need their own refusal here.
    if (!ok || token.isEmpty() || token.startsWith(u'+') || token.startsWith(u'-'))
        throw ScheduleError(QStringLiteral("cron"), QStringLiteral("%1 field: %2 is not a value in %3")
                                                        .arg(QLatin1String(spec.name), quoted(token), quoted(item)));
    if (value < spec.min || value > spec.max)
        throw ScheduleError(QStringLiteral("cron"), QStringLiteral("%1 value %2 is out of range %3-%4")
                                                        .arg(QLatin1String(spec.name), token, QString::number(spec.min),
                                                             QString::number(spec.max)));
    return value;
}

// The values of one field; `star` tells whether the field begins with "*".
std::vector<int> fieldValues(const FieldSpec &spec, const QString &text)
{
    std::vector<int> values;
    for (const QString &item : text.split(u',')) {
        // split keeps empty parts, so "1,,2" and a trailing comma end up here.
        if (item.isEmpty())
            throw ScheduleError(QStringLiteral("cron"), QStringLiteral("%1 field %2 has an empty list item")
                                                            .arg(QLatin1String(spec.name), quoted(text)));
        const QStringList stepParts = item.split(u'/');
        if (stepParts.size() > 2)
            throw ScheduleError(QStringLiteral("cron"), QStringLiteral("%1 field: %2 has more than one step")
                                                            .arg(QLatin1String(spec.name), quoted(item)));
        int step = 1;
        if (stepParts.size() == 2) {
            bool ok = false;
            step = stepParts[1].toInt(&ok);
            if (!ok || step <= 0 || stepParts[1].startsWith(u'+'))
                throw ScheduleError(QStringLiteral("cron"), QStringLiteral("%1 field: step %2 must be a whole number above zero")
                                                                .arg(QLatin1String(spec.name), quoted(stepParts[1])));
        }
        const QString base = stepParts[0];
        int lo = spec.min;
        int hi = spec.max;
        if (base == u"*") {
            // every value
        } else if (const qsizetype dash = base.indexOf(u'-'); dash > 0) {
            // A dash at position 0 makes no range; such text goes to fieldValue, which refuses the
            // sign.
            lo = fieldValue(spec, base.left(dash), item);
            hi = fieldValue(spec, base.mid(dash + 1), item);
            // In the weekday field "fri-7" is accepted as 5 to 7, while "fri-sun" becomes 5 to 0
            // and is refused.
            if (lo > hi)
                throw ScheduleError(QStringLiteral("cron"), QStringLiteral("%1 range %2 runs backwards")
                                                                .arg(QLatin1String(spec.name), quoted(base)));
        } else {
            lo = fieldValue(spec, base, item);
            // "5/15" means from 5 to the end in steps of 15; a bare value is just itself.
            hi = stepParts.size() == 2 ? spec.max : lo;
        }
        for (int v = lo; v <= hi; v += step)
            values.push_back(v);
    }
    return values;
}

// The whole text has to match, in upper or lower case. Other text comes back unchanged, so an
// unknown macro such as "@often" fails the five-field count in parse().
QString expandMacro(const QString &text)
{
    static const std::pair<const char *, const char *> macros[] = {
        {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},  {"@weekly", "0 0 * * 0"},
        {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"},
    };
    for (const auto &[name, expansion] : macros) {
        if (text.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(expansion);
    }
    return text;
}

} // namespace

// Adds up number and unit pairs written without gaps: "1h30m" gives 3,600,000 + 1,800,000 =
// 5,400,000 ms. nullopt means malformed or above the limit; zero is returned as a value, so
// callers have to refuse it themselves.
std::optional<qint64> parseDurationMs(const QString &text)
{
    // "ms" stands before "m", or "5ms" would match as 5 minutes and leave an "s" that fits
    // nothing.
    static const QRegularExpression piece(QStringLiteral("(\\d{1,10})(ms|s|m|h|d)"), QRegularExpression::CaseInsensitiveOption);
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    qint64 total = 0;
    qsizetype pos = 0;
    while (pos < t.size()) {
        // Anchoring at pos makes a gap or stray character fail instead of being skipped, so "1h
        // 30m" is refused.
        const auto m = piece.match(t, pos, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
        if (!m.hasMatch())
            return std::nullopt;
        const qint64 n = m.captured(1).toLongLong();
        const QString unit = m.captured(2).toLower();
        const qint64 factor = unit == u"ms" ? 1 : unit == u"s" ? 1000 : unit == u"m" ? 60'000 : unit == u"h" ? 3'600'000 : 86'400'000;
        // Dividing the limit checks the size before the product is formed. For days the bound is
        // 3650, so "3650d" passes and "3651d" does not.
        if (n > kMaxDurationMs / factor)
            return std::nullopt;
        total += n * factor;
        // Each piece may fit while the sum does not, as in "3650d1s".
        if (total > kMaxDurationMs)
            return std::nullopt;
        pos += m.capturedLength();
    }
    return total;
}

qint64 parseEvery(const QString &text)
{
    const QString t = text.trimmed();
    if (t.startsWith(u'-') && parseDurationMs(t.mid(1)))
        throw ScheduleError(QStringLiteral("every"), QStringLiteral("must be greater than zero, got ") + quoted(t));
    const auto ms = parseDurationMs(t);
    if (!ms)
        throw ScheduleError(QStringLiteral("every"),
                            QStringLiteral("expected an interval such as 30s, 10m, 1h or 2d (at most 3650d), got ") + quoted(t));
    if (*ms <= 0)
        throw ScheduleError(QStringLiteral("every"), QStringLiteral("must be greater than zero, got ") + quoted(t));
    if (*ms < kMinEveryMs)
        throw ScheduleError(QStringLiteral("every"), QStringLiteral("must be at least 1m (one minute), got ") + quoted(t));
    return *ms;
}

QTimeZone parseTimeZone(const QString &tz)
{
    // Blank means the system zone, so a job saved without a tz follows the zone the machine has
    // when its time is computed.
    const QString t = tz.trimmed();
    if (t.isEmpty())
        return QTimeZone::systemTimeZone();
    const QTimeZone zone(t.toUtf8());
    if (!zone.isValid())
        throw ScheduleError(QStringLiteral("tz"), QStringLiteral("unknown time zone ") + quoted(t));
    return zone;
}

// Accepts "+DURATION" counted from nowMs, an ISO time, or a bare ISO date, which means midnight in
// `zone`. An offset in the text wins over `zone`. The result lies strictly after nowMs.
qint64 parseAt(const QString &text, qint64 nowMs, const QTimeZone &zone)
{
    const QString t = text.trimmed();
    qint64 at = 0;
    if (t.startsWith(u'+')) {
        const auto ms = parseDurationMs(t.mid(1));
        if (!ms || *ms <= 0)
            throw ScheduleError(QStringLiteral("at"), QStringLiteral("expected +DURATION such as +10m, got ") + quoted(t));
        at = nowMs + *ms;
    } else {
        QDateTime parsed = QDateTime::fromString(t, Qt::ISODateWithMs);
        if (!parsed.isValid()) {
            if (const QDate day = QDate::fromString(t, Qt::ISODate); day.isValid())
                parsed = QDateTime(day, QTime(0, 0), Qt::LocalTime);
        }
        if (!parsed.isValid())
            throw ScheduleError(QStringLiteral("at"),
                                QStringLiteral("expected an ISO 8601 time such as 2031-05-01T09:00:00Z or +10m, got ") + quoted(t));
        // Without an offset the time is the job's local time.
        if (parsed.timeSpec() == Qt::LocalTime)
            parsed = QDateTime(parsed.date(), parsed.time(), zone);
        at = parsed.toMSecsSinceEpoch();
    }
    if (at <= nowMs)
        throw ScheduleError(QStringLiteral("at"), QStringLiteral("%1 is in the past").arg(quoted(t)));
    return at;
}

CronExpression CronExpression::parse(const QString &text)
{
    const QString trimmed = text.simplified();
    const QStringList fields = expandMacro(trimmed).split(u' ', Qt::SkipEmptyParts);
    if (fields.size() != 5)
        throw ScheduleError(QStringLiteral("cron"),
                            QStringLiteral("expected five fields (minute hour day-of-month month day-of-week), got %1 in %2")
                                .arg(QString::number(fields.size()), quoted(trimmed)));
    CronExpression e;
    // Macros are kept unexpanded here, so "@daily" is also stored as "@daily" and expanded again
    // at the next parse.
    e.m_text = trimmed;
    for (int v : fieldValues(kMinute, fields[0]))
        e.m_minutes.set(size_t(v));
    for (int v : fieldValues(kHour, fields[1]))
        e.m_hours.set(size_t(v));
    for (int v : fieldValues(kDay, fields[2]))
        e.m_days.set(size_t(v));
    for (int v : fieldValues(kMonth, fields[3]))
        e.m_months.set(size_t(v));
    // 7 folds onto 0, so both spellings of Sunday share one bit.
    for (int v : fieldValues(kWeekday, fields[4]))
        e.m_weekdays.set(size_t(v % 7));
    e.m_daysRestricted = !fields[2].startsWith(u'*');
    e.m_weekdaysRestricted = !fields[4].startsWith(u'*');
    return e;
}

bool CronExpression::dayMatches(const QDate &date) const
{
    const bool day = m_days.test(size_t(date.day()));
    // Qt numbers Monday 1 to Sunday 7; the remainder makes Sunday 0, as in the weekday bits.
    const bool weekday = m_weekdays.test(size_t(date.dayOfWeek() % 7));
    if (m_daysRestricted && m_weekdaysRestricted)
        return day || weekday;
    return day && weekday;
}

bool CronExpression::matches(const QDate &date, const QTime &time) const
{
    return m_months.test(size_t(date.month())) && dayMatches(date) && m_hours.test(size_t(time.hour()))
           && m_minutes.test(size_t(time.minute()));
}

// Walks the calendar days of `zone` from the day of afterMs and returns the first matching minute
// that is strictly later. For "30 9 * * *", asking at 09:30:00 gives 09:30 the next day, so
// passing in the last run time does not return it again. nullopt means the whole search span held
// no match.
std::optional<qint64> CronExpression::nextAfter(qint64 afterMs, const QTimeZone &zone) const
{
    const QDate first = QDateTime::fromMSecsSinceEpoch(afterMs, zone).date();
    for (int i = 0; i < kCronSearchDays; ++i) {
        const QDate date = first.addDays(i);
        if (!m_months.test(size_t(date.month())) || !dayMatches(date))
            continue;
        for (int h = 0; h < 24; ++h) {
            if (!m_hours.test(size_t(h)))
                continue;
            for (int m = 0; m < 60; ++m) {
                if (!m_minutes.test(size_t(m)))
                    continue;
                const QTime time(h, m);
                const QDateTime candidate(date, time, zone);
                // A time the clocks skip comes back moved; it does not exist, so it never matches.
                if (!candidate.isValid() || candidate.date() != date || candidate.time() != time)
                    continue;
                const qint64 ms = candidate.toMSecsSinceEpoch();
                // On the first day, matching times that are already over are passed by here.
                if (ms > afterMs)
                    return ms;
            }
        }
    }
    return std::nullopt;
}

// Blank arguments count as not given. The zone is checked for an interval too, although the
// interval itself does not use it.
JobSchedule JobSchedule::fromInput(const QString &every, const QString &cron, const QString &at, const QString &tz, qint64 nowMs)
{
    QStringList given;
    if (!every.trimmed().isEmpty())
        given << QStringLiteral("every");
    if (!cron.trimmed().isEmpty())
        given << QStringLiteral("cron");
    if (!at.trimmed().isEmpty())
        given << QStringLiteral("at");
    if (given.isEmpty())
        throw ScheduleError(QStringLiteral("schedule"), QStringLiteral("give one of every, cron or at"));
    if (given.size() > 1)
        throw ScheduleError(QStringLiteral("schedule"),
                            QStringLiteral("give only one of every, cron or at (got %1)").arg(given.join(QStringLiteral(" and "))));
    JobSchedule s;
    s.tz = tz.trimmed();
    const QTimeZone zone = parseTimeZone(s.tz);
    if (given.first() == u"every") {
        s.kind = Kind::Every;
        s.text = every.trimmed();
        s.everyMs = parseEvery(s.text);
    } else if (given.first() == u"cron") {
        s.kind = Kind::Cron;
        const CronExpression expr = CronExpression::parse(cron);
        s.text = expr.text();
        // Each field can be valid while the date never comes, as in "0 0 30 2 *", so the
        // expression is tried out before it is accepted.
        if (!expr.nextAfter(nowMs, zone))
            throw ScheduleError(QStringLiteral("cron"), QStringLiteral("%1 never matches a date").arg(quoted(s.text)));
    } else {
        s.kind = Kind::At;
        s.text = at.trimmed();
        s.atMs = parseAt(s.text, nowMs, zone);
    }
    return s;
}

JobSchedule JobSchedule::fromJson(const Json &schedule)
{
    const QString kind = json::textOr(json::at(schedule, "kind"));
    JobSchedule s;
    s.tz = json::textOr(json::at(schedule, "tz")).trimmed();
    // Called for its exception alone: an unknown zone fails here at load and not when the next run
    // is computed.
    parseTimeZone(s.tz);
    if (kind == u"every") {
        s.kind = Kind::Every;
        s.text = json::textOr(json::at(schedule, "every"));
        s.everyMs = json::readInt(json::at(schedule, "everyMs")).value_or(0);
        // A stored interval is held to the same rule as a new one (the file may have been edited).
        if (s.everyMs < kMinEveryMs)
            s.everyMs = parseEvery(s.text);
    } else if (kind == u"cron") {
        s.kind = Kind::Cron;
        s.text = CronExpression::parse(json::textOr(json::at(schedule, "expr"))).text();
    } else if (kind == u"at") {
        s.kind = Kind::At;
        s.text = json::textOr(json::at(schedule, "at"));
        // Unlike in fromInput, a time in the past is accepted; nextAfter then has no run to offer.
        s.atMs = json::readInt(json::at(schedule, "atMs")).value_or(0);
    } else {
        throw ScheduleError(QStringLiteral("schedule"), QStringLiteral("unknown kind ") + quoted(kind));
    }
    return s;
}

QString JobSchedule::kindName() const
{
    switch (kind) {
    case Kind::Every:
        return QStringLiteral("every");
    case Kind::Cron:
        return QStringLiteral("cron");
    case Kind::At:
        return QStringLiteral("at");
    }
    return QString();
}

// Uses the keys that fromJson reads. An interval or a time is stored as text and as milliseconds,
// a cron expression as text alone. A blank tz is left out, which reads back as the system zone.
Json JobSchedule::toJson() const
{
    Json out = {{"kind", kindName()}};
    switch (kind) {
    case Kind::Every:
        out["every"] = text;
        out["everyMs"] = everyMs;
        break;
    case Kind::Cron:
        out["expr"] = text;
        break;
    case Kind::At:
        out["at"] = text;
        out["atMs"] = atMs;
        break;
    }
    if (!tz.isEmpty())
        out["tz"] = tz;
    return out;
}

std::optional<qint64> JobSchedule::nextAfter(qint64 afterMs, qint64 anchorMs) const
{
    switch (kind) {
    case Kind::Every: {
        // Before the first slot the answer is that slot; the anchor itself is not a run.
        if (afterMs < anchorMs + everyMs)
            return anchorMs + everyMs;
        // Whole intervals passed plus one gives the next slot, so missed runs are skipped and the
        // grid stays tied to the anchor. With anchor 1,000, interval 60,000 and afterMs 150,000,
        // 149,000 / 60,000 is 2, plus 1 is 3, giving 181,000. At exactly 61,000 the result is
        // 121,000.
        const qint64 passed = (afterMs - anchorMs) / everyMs + 1;
        return anchorMs + passed * everyMs;
    }
    case Kind::Cron:
        // The text is parsed anew at each call, so an invalid expression or zone throws
        // ScheduleError from here.
        return CronExpression::parse(text).nextAfter(afterMs, parseTimeZone(tz));
    case Kind::At:
        // Runs once: from its own time onwards there is no next run.
        if (atMs > afterMs)
            return atMs;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace standin
