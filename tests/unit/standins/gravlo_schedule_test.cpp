// The stand-in scheduler's pure pieces: intervals, cron expressions in a time zone, one-time runs,
// the next-run rule and the sped-up clock.
#include "gravlo/cron_schedule.h"
#include "gravlo/scaled_clock.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace standin;

namespace {

// The texts passed in end in Z. Without it Qt would read them as the local time of the machine,
// and the tests would depend on where they run.
qint64 iso(const char *text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toMSecsSinceEpoch(); }
// The way back, so that a failed comparison shows readable times and not milliseconds.
QString isoUtc(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate); }

// The field and text of the ScheduleError `fn` throws ("" when it throws none).
template<typename Fn>
std::pair<QString, QString> scheduleError(Fn fn)
{
    // Other exception types are let through on purpose of the check: they end the test as failed
    // and can't pass for a schedule error.
    try {
        fn();
    } catch (const ScheduleError &e) {
        return {e.field(), e.text()};
    }
    // An empty field equals none of the expected ones, so a call that should have thrown and
    // didn't fails its case.
    return {};
}

TEST(GravloSchedule, Durations)
{
    // The parts add up: 1h30m is 3'600'000 + 1'800'000. Each number needs its unit, case and outer
    // spaces don't matter, and inner spaces are refused. Zero is a valid duration here; it is
    // `parseEvery` that turns it down. 99999999d is about 8.6e15 ms, which would fit a qint64, but
    // the parser refuses it.
    const std::vector<std::pair<const char *, std::optional<qint64>>> cases = {
        {"30s", 30'000}, {"10m", 600'000}, {"1h", 3'600'000}, {"2d", 172'800'000}, {"1h30m", 5'400'000},
        {"500ms", 500},  {" 10M ", 600'000}, {"0s", 0},
        {"", std::nullopt}, {"10", std::nullopt}, {"5x", std::nullopt}, {"-5m", std::nullopt}, {"1.5h", std::nullopt},
        {"m", std::nullopt}, {"1h 30m", std::nullopt}, {"99999999d", std::nullopt},
    };
    for (const auto &[text, ms] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseDurationMs(QString::fromLatin1(text)), ms);
    }
}

TEST(GravloSchedule, BadInputNamesItsField)
{
    // A fixed time, so that "in the past" doesn't depend on the day the tests run.
    const qint64 now = iso("2030-01-01T00:00:00Z");
    struct Case
    {
        std::function<void()> fn;
        const char *field;
        // A part of the message the user must get to see, mostly the value that was refused or the
        // rule it broke.
        const char *fragment;
    };
    // 59s999ms is one millisecond under the limit. The limit holds for `fromJson` too, so a stored
    // job can't get round it. "0 0 31 2 *" is well formed and parses, but `fromInput` refuses it
    // because 31 February never comes.
    const std::vector<Case> cases = {
        {[] { parseEvery("0m"); }, "every", "greater than zero"},
        {[] { parseEvery("-5m"); }, "every", "greater than zero"},
        {[] { parseEvery("soon"); }, "every", "\"soon\""},
        // Shorter than a minute would keep the scheduler busy without pause.
        {[] { parseEvery("1ms"); }, "every", "at least 1m (one minute), got \"1ms\""},
        {[] { parseEvery("59s999ms"); }, "every", "at least 1m"},
        {[] { JobSchedule::fromJson(Json{{"kind", "every"}, {"every", "1ms"}, {"everyMs", 1}}); }, "every", "at least 1m"},
        {[] { CronExpression::parse("* * * *"); }, "cron", "five fields"},
        {[] { CronExpression::parse("61 * * * *"); }, "cron", "minute value 61 is out of range 0-59"},
        {[] { CronExpression::parse("* 24 * * *"); }, "cron", "hour value 24"},
        {[] { CronExpression::parse("* * 0 * *"); }, "cron", "day-of-month value 0"},
        {[] { CronExpression::parse("* * * 13 *"); }, "cron", "month value 13"},
        {[] { CronExpression::parse("* * * * 8"); }, "cron", "day-of-week value 8"},
        {[] { CronExpression::parse("*/0 * * * *"); }, "cron", "step \"0\""},
        {[] { CronExpression::parse("30-10 * * * *"); }, "cron", "runs backwards"},
        {[] { CronExpression::parse("1,,2 * * * *"); }, "cron", "empty list item"},
        {[] { CronExpression::parse("x * * * *"); }, "cron", "\"x\" is not a value"},
        {[] { CronExpression::parse("*/5/2 * * * *"); }, "cron", "more than one step"},
        {[] { parseTimeZone("Mars/Olympus"); }, "tz", "unknown time zone \"Mars/Olympus\""},
        {[now] { parseAt("2029-12-31T23:59:00Z", now, QTimeZone::utc()); }, "at", "is in the past"},
        {[now] { parseAt("tomorrow", now, QTimeZone::utc()); }, "at", "ISO 8601"},
        {[now] { parseAt("+0s", now, QTimeZone::utc()); }, "at", "+DURATION"},
        {[now] { JobSchedule::fromInput("", "", "", "", now); }, "schedule", "one of every, cron or at"},
        {[now] { JobSchedule::fromInput("1m", "* * * * *", "", "", now); }, "schedule", "every and cron"},
        {[now] { JobSchedule::fromInput("1m", "", "", "Nowhere/City", now); }, "tz", "unknown time zone"},
        {[now] { JobSchedule::fromInput("", "0 0 31 2 *", "", "", now); }, "cron", "never matches"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fragment);
        const auto [field, text] = scheduleError(c.fn);
        EXPECT_EQ(field, QString::fromLatin1(c.field));
        // The message itself begins with the field's name and a colon, so it makes sense where the
        // text alone is shown.
        EXPECT_TRUE(text.startsWith(QString::fromLatin1(c.field) + u':')) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromLatin1(c.fragment))) << text.toStdString();
    }
}

// The fields are matched against the local time of the job's zone, and the result is given in UTC.
// Berlin has no 02:30 on 2030-03-31, so that day is left out and the run comes on 1 April at 02:30
// summer time, 00:30 UTC.
TEST(GravloSchedule, CronNextRunInTheJobsZone)
{
    struct Case
    {
        // "5/20" starts at 5 and goes on in steps of 20: 5, 25, 45. When both day fields are
        // restricted, either one is enough: "13 * FRI" first matches Friday 4 January, well before
        // the 13th.
        const char *expr;
        const char *tz;
        // The search is strictly after this time. A scheduler that asks again at the very moment
        // of a run must get the following one, or it would run the same slot twice.
        const char *after;
        const char *next; // UTC; "" for none
    };
    // 2030-01-01 is a Tuesday; 2030-03-31 is the Sunday Berlin skips 02:00-03:00.
    const std::vector<Case> cases = {
        {"*/15 * * * *", "UTC", "2030-01-01T10:07:30Z", "2030-01-01T10:15:00Z"},
        {"5/20 * * * *", "UTC", "2030-01-01T10:06:00Z", "2030-01-01T10:25:00Z"},
        {"0,30 8-9 * * *", "UTC", "2030-01-01T09:30:00Z", "2030-01-02T08:00:00Z"},  // strictly after
        {"0 9 * * 1-5", "Europe/Berlin", "2030-01-04T08:00:00Z", "2030-01-07T08:00:00Z"}, // Friday's run is not after itself
        {"0 9 * * *", "America/New_York", "2030-06-01T00:00:00Z", "2030-06-01T13:00:00Z"},
        {"30 2 * * *", "Europe/Berlin", "2030-03-30T12:00:00Z", "2030-04-01T00:30:00Z"},   // skipped local time
        {"0 0 29 2 *", "UTC", "2030-03-01T00:00:00Z", "2032-02-29T00:00:00Z"},
        {"0 12 13 * FRI", "UTC", "2030-01-01T00:00:00Z", "2030-01-04T12:00:00Z"},         // either day field
        {"0 12 13 * *", "UTC", "2030-01-01T00:00:00Z", "2030-01-13T12:00:00Z"},
        {"0 8 * * 7", "UTC", "2030-01-01T00:00:00Z", "2030-01-06T08:00:00Z"},            // 7 is Sunday
        {"0 0 1 jan,JUL *", "UTC", "2030-02-01T00:00:00Z", "2030-07-01T00:00:00Z"},
        {"@hourly", "UTC", "2030-01-01T10:07:00Z", "2030-01-01T11:00:00Z"},
        {"0 0 31 2 *", "UTC", "2030-01-01T00:00:00Z", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.expr) + " " + c.tz + " after " + c.after);
        const auto next = CronExpression::parse(QString::fromLatin1(c.expr)).nextAfter(iso(c.after), parseTimeZone(c.tz));
        // Tests for an empty text. An expression that can never match has to end with no result
        // and must not search on forever; 29 February shows that the search still has to reach
        // almost two years ahead.
        if (*c.next == 0)
            EXPECT_FALSE(next.has_value());
        else
            EXPECT_EQ(next ? isoUtc(*next) : QString(), QString::fromLatin1(c.next));
    }
}

TEST(GravloSchedule, JobSchedulesPlanTheirRuns)
{
    const qint64 now = iso("2030-01-01T00:00:00Z");

    // `every` counts its slots from the anchor, so a late check does not shift later runs.
    const JobSchedule every = JobSchedule::fromInput(" 1m ", "", "", "", now);
    EXPECT_EQ(every.everyMs, 60'000);
    EXPECT_EQ(every.nextAfter(now, now), now + 60'000);
    EXPECT_EQ(every.nextAfter(now + 59'999, now), now + 60'000);
    EXPECT_EQ(every.nextAfter(now + 60'000, now), now + 120'000);
    // Three slots have passed by 185'000, and the next multiple of 60'000 is 240'000. Counting
    // from the time of the check would give 245'000.
    EXPECT_EQ(every.nextAfter(now + 185'000, now), now + 240'000);

    // "+10m" is turned into a fixed time when the job is made, so asking later doesn't push the
    // run back.
    const JobSchedule relative = JobSchedule::fromInput("", "", "+10m", "", now);
    EXPECT_EQ(relative.nextAfter(now, now), now + 600'000);
    EXPECT_FALSE(relative.nextAfter(now + 600'000, now).has_value()) << "one time only";

    // Without an offset an `at` time is the job's local time; a bare date is its midnight.
    EXPECT_EQ(JobSchedule::fromInput("", "", "2031-01-01T09:00", "Europe/Berlin", now).atMs, iso("2031-01-01T08:00:00Z"));
    // Midnight in Tokyo, nine hours ahead of UTC, is 15:00 UTC on the day before.
    EXPECT_EQ(JobSchedule::fromInput("", "", "2031-01-01", "Asia/Tokyo", now).atMs, iso("2030-12-31T15:00:00Z"));
    // An offset in the text wins over the job's zone: 09:00+02:00 is 07:00 UTC, while Tokyo time
    // would have given 00:00.
    EXPECT_EQ(JobSchedule::fromInput("", "", "2031-01-01T09:00:00+02:00", "Asia/Tokyo", now).atMs, iso("2031-01-01T07:00:00Z"));

    const JobSchedule cron = JobSchedule::fromInput("", "0  9 * * 1-5", "", "Europe/Berlin", now);
    // The spaces between the fields are reduced to one before the text is stored.
    EXPECT_EQ(cron.text, "0 9 * * 1-5");
    EXPECT_EQ(isoUtc(*cron.nextAfter(now, now)), "2030-01-01T08:00:00Z");

    // What is stored reads back the same.
    for (const JobSchedule &s : {every, relative, cron}) {
        SCOPED_TRACE(json::dump(s.toJson()).toStdString());
        const JobSchedule back = JobSchedule::fromJson(s.toJson());
        EXPECT_EQ(back.toJson(), s.toJson());
        // Compares what the two schedules do and not just their JSON, so a field lost on the way
        // that affects planning would show.
        EXPECT_EQ(back.nextAfter(now + 1, now), s.nextAfter(now + 1, now));
    }
    // The expression is parsed again when read, so a bad one in the job file is refused under the
    // same field as bad input.
    EXPECT_EQ(scheduleError([] { JobSchedule::fromJson(Json{{"kind", "cron"}, {"expr", "nope"}}); }).first, "cron");
}

TEST(GravloScaledClock, RunsFasterAndKeepsItsTimeWhenThePaceChanges)
{
    ManualClock base;
    const qint64 start = base.nowMs();
    ScaledClock clock(base, 60.0);
    EXPECT_EQ(clock.nowMs(), start);

    int fired = 0;
    // The delay is in the scaled clock's time: 60'000 ms at pace 60 are 1'000 ms of `base`, so 999
    // is not yet enough.
    clock.singleShot(Millis(60'000), [&] { ++fired; });
    base.advance(Millis(999));
    EXPECT_EQ(fired, 0);
    base.advance(Millis(1));
    EXPECT_EQ(fired, 1) << "a minute passes in a second";
    EXPECT_EQ(clock.nowMs(), start + 60'000);

    // The time reached so far has to be kept. Working it out anew from the start at pace 1 would
    // give `start + 1'000`, a jump back of 59 seconds.
    clock.setScale(1.0);
    EXPECT_EQ(clock.nowMs(), start + 60'000) << "no jump when the pace changes";
    base.advance(Millis(1000));
    EXPECT_EQ(clock.nowMs(), start + 61'000);

    // A pace under 1 is raised to 1.
    clock.setScale(0.25);
    EXPECT_EQ(clock.scale(), 1.0) << "never slower than the daemon";
    // The third argument is the time the clock begins at, whatever `base` shows, even when that is
    // earlier.
    EXPECT_EQ(ScaledClock(base, 2.0, start - 5).nowMs(), start - 5);
}

} // namespace
