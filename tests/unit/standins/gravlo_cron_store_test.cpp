// The stand-in's job file and its scheduler, on a manual clock over a temporary state directory.
#include "gravlo/cron_scheduler.h"
#include "gravlo/cron_store.h"

#include "core/app_paths.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace standin;

namespace {

// The valid starting point the tests change: a job with a one-minute interval and no other
// schedule. A schedule takes just one of `every`, `cron` and `at`, so callers that want another
// kind clear `every` first.
CronJobInput everyMinute(const QString &message = QStringLiteral("ping"))
{
    CronJobInput in;
    in.name = QStringLiteral("pinger");
    in.message = message;
    in.every = QStringLiteral("1m");
    return in;
}

// Gives a test its own temporary state directory and a store over it. googletest builds a new
// fixture for each test, so jobs and files from one test are not seen by the next.
class GravloCronStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        state.ensure();
    }
    QString id(const Json &job) const { return json::textOr(job["id"]); }

    // The order of these members matters: `state` takes its path from `m_dir`, and `store` is
    // built on `state`. Destruction goes the other way, so the directory is removed after the
    // objects that work in it.
    QTemporaryDir m_dir;
    StateDir state{m_dir.path()};
    CronStore store{state};
    // Stands still until a test calls `advance`, so the times below can be compared exactly and
    // nothing has to wait.
    ManualClock clock;
};

TEST_F(GravloCronStoreTest, JobsAreStoredWithTheirPlanAndDelivery)
{
    const qint64 now = clock.nowMs();
    CronJobInput in = everyMinute();
    // The second part of the key becomes the job's agent, here "ops". The job's runs don't go on
    // in this chat: their key is made from the agent and the job's id.
    in.sessionKey = QStringLiteral("agent:ops:chat-1");
    const Json job = store.add(in, now);
    EXPECT_EQ(job["every"], "1m");
    // The plan is kept both as the text given and as milliseconds, so "1m" is stored with 60000
    // beside it.
    EXPECT_EQ(job["schedule"], Json::parse(R"({"kind":"every","every":"1m","everyMs":60000})"));
    EXPECT_EQ(job["agentId"], "ops") << "the agent of the session the job was made in";
    EXPECT_EQ(job["delivery"], Json::parse(R"({"mode":"none"})"));
    // `enabled` and `disabled` are both stored and must stay opposites.
    EXPECT_EQ(job["enabled"], true);
    EXPECT_EQ(job["disabled"], false);
    EXPECT_EQ(job["nextRunAtMs"], now + 60'000);
    EXPECT_EQ(cronSessionKey(job), "agent:ops:cron:" + id(job));
    EXPECT_EQ(store.jobs(), Json::array({job})) << "the file holds what was returned";
    // The mask keeps just the two bits that would let the group or others read the file, and both
    // must be clear. The owner's bits play no part in the check.
    EXPECT_EQ(QFile::permissions(store.path()) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    CronJobInput announce = everyMinute();
    // With delivery turned on and no channel named, the channel becomes "last".
    announce.noDeliver = false;
    announce.bestEffortDeliver = true;
    announce.disabled = true;
    const Json quiet = store.add(announce, now);
    EXPECT_EQ(quiet["delivery"], Json::parse(R"({"mode":"announce","channel":"last","bestEffort":true})"));
    EXPECT_EQ(quiet["disabled"], true);
    // A job that is switched off has no planned run, and null says so.
    EXPECT_TRUE(quiet["nextRunAtMs"].is_null());

    // Only the fields asked for change; a delivery patch is merged.
    const Json patched = store.update(id(quiet), Json::parse(R"({"delivery":{"mode":"none","bestEffort":null},"enabled":true})"), now + 5);
    // The patch is merged key by key: `mode` is overwritten, null removes `bestEffort`, and
    // `channel`, which the patch doesn't mention, stays.
    EXPECT_EQ(patched["delivery"], Json::parse(R"({"mode":"none","channel":"last"})"));
    // The job was made at `now` and enabled at `now + 5`. Counting from the update would give `now
    // + 60'005`.
    EXPECT_EQ(patched["nextRunAtMs"], now + 60'000) << "slots count from when the job was made";
    EXPECT_EQ(patched["name"], quiet["name"]);

    EXPECT_TRUE(store.setEnabled(id(job), false, now)["nextRunAtMs"].is_null());
    store.remove(id(job));
    EXPECT_EQ(store.jobs().size(), 1u);
}

TEST_F(GravloCronStoreTest, BadInputNamesTheFieldAndStoresNothing)
{
    const qint64 now = clock.nowMs();
    const Json kept = store.add(everyMinute(), now);
    // The raw bytes are compared, so a refused call that merely rewrote the file in another form
    // would be noticed too. The file can be read here because the `add` above has written it.
    const QByteArray before = *AppPaths::readFile(store.path());

    // Gives back a fresh valid input with one change made, so the error a case gets can come from
    // that change alone.
    auto input = [](auto change) {
        CronJobInput in = everyMinute();
        change(in);
        return in;
    };
    // `fn` makes the refused call, and `field` is the name the resulting error must carry. That
    // name is the user's word for the input, so a bad `agentId` is reported as "agent".
    struct Case
    {
        std::function<void()> fn;
        const char *field;
    };
    const QString keptId = id(kept);
    // The patch with the good name "renamed" and the bad interval "-1m" shows that an update is
    // all or nothing: the name must not be stored either. An unknown key such as "colour" is
    // reported against "patch" as a whole.
    const std::vector<Case> cases = {
        {[&] { store.add(input([](CronJobInput &in) { in.every = "0s"; }), now); }, "every"},
        {[&] { store.add(input([](CronJobInput &in) { in.every.clear(); in.cron = "* * *"; }), now); }, "cron"},
        {[&] { store.add(input([](CronJobInput &in) { in.tz = "Nowhere/Town"; }), now); }, "tz"},
        {[&] { store.add(input([](CronJobInput &in) { in.every.clear(); in.at = "2001-01-01T00:00:00Z"; }), now); }, "at"},
        {[&] { store.add(input([](CronJobInput &in) { in.message = "  "; }), now); }, "message"},
        {[&] { store.add(input([](CronJobInput &in) { in.agentId = "no spaces"; }), now); }, "agent"},
        {[&] { store.add(input([](CronJobInput &in) { in.delivery = Json{{"mode", "pigeon"}}; }), now); }, "delivery.mode"},
        {[&] { store.update("nope", Json{{"name", "x"}}, now); }, "id"},
        {[&] { store.update(keptId, Json{{"colour", "red"}}, now); }, "patch"},
        {[&] { store.update(keptId, Json{{"name", "renamed"}, {"every", "-1m"}}, now); }, "every"},
        {[&] { store.update(keptId, Json{{"delivery", Json{{"mode", "pigeon"}}}}, now); }, "delivery.mode"},
        {[&] { store.remove("nope"); }, "id"},
        {[&] { store.setEnabled("nope", true, now); }, "id"},
        {[&] { store.runs("nope", 1); }, "id"},
        {[&] { store.requestRun("nope", now); }, "id"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            cases[i].fn();
            // This failure doesn't end the test, so the file is still compared for a call that
            // wrongly went through. An exception of another type is not caught here and ends the
            // test as failed.
            ADD_FAILURE() << "no error";
        } catch (const ScheduleError &e) {
            EXPECT_EQ(e.field(), QString::fromLatin1(cases[i].field)) << e.text().toStdString();
        }
        // Compared inside the loop, so the traced index points to the call that changed the file.
        EXPECT_EQ(*AppPaths::readFile(store.path()), before) << "nothing stored changed";
    }
}

TEST_F(GravloCronStoreTest, DamagedFileIsKeptAsideAndReported)
{
    // The text breaks off inside a string with its brackets open, as a half-written file would.
    const QByteArray garbage = "{\"jobs\": [ {\"id\": \"half";
    ASSERT_TRUE(AppPaths::writeFileAtomic(store.path(), garbage));
    try {
        store.jobs();
        ADD_FAILURE() << "a damaged file was read as a list";
    } catch (const VeltrioError &e) {
        EXPECT_TRUE(e.text().contains("damaged")) << e.text().toStdString();
        EXPECT_TRUE(e.text().contains("cron.json.damaged-")) << e.text().toStdString();
    }
    // A wildcard is needed because the name goes on after "damaged-" with a part the test doesn't
    // fix.
    const QStringList aside = QDir(m_dir.path()).entryList({QStringLiteral("cron.json.damaged-*")});
    // Must be an ASSERT, since `aside.first()` below needs an entry.
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(*AppPaths::readFile(m_dir.filePath(aside.first())), garbage);
    EXPECT_EQ(store.jobs(), Json::array()) << "the next call starts a new file";
}

// Adds a scheduler that works on the same state directory as `store`, so jobs go in through the
// store and the scheduler's effects are read back from it. No run does real work: the callback
// notes it in `started`, and it stays open until the test calls `finished`.
class GravloCronSchedulerTest : public GravloCronStoreTest
{
protected:
    // May be called a second time to play a daemon that starts again. The old scheduler must be
    // reset first, because the assignment builds the new one before it destroys the old one, and
    // both would be alive on the same files.
    void makeScheduler()
    {
        scheduler = std::make_unique<CronScheduler>(state, clock, [this](const CronScheduler::Run &run) { started.push_back(run); });
        scheduler->start();
    }
    // A limit of 0 does not mean no entries; the tests read several through it. The newest entry
    // comes first.
    Json runs(const QString &jobId) { return store.runs(jobId, 0); }

    // Declared before `scheduler` so that it outlives it, since the scheduler's callback writes
    // here. It also survives a restart within a test, so the runs of both schedulers end up in one
    // list.
    std::vector<CronScheduler::Run> started;
    std::unique_ptr<CronScheduler> scheduler;
};

TEST_F(GravloCronSchedulerTest, EveryJobRunsOnTheSpedUpClockAndSkipsASlotWhileBusy)
{
    Json config = state.readConfig();
    // Written before the scheduler is made. At 60, one millisecond of `clock` is 60 of the job's
    // time.
    ConfigPath::set(config, "scheduler.timeScale", 60);
    state.writeConfig(config);
    makeScheduler();
    // Job times are on the scheduler's own clock. `clock` drives it but shows a different time
    // once the pace is not 1.
    const qint64 t0 = scheduler->clock().nowMs();
    const Json job = store.add(everyMinute(), t0);

    // 990 ms make 59'400 ms of job time, short of the slot at 60'000. The next 20 ms bring it to
    // 60'600, just past it.
    clock.advance(Millis(990));
    EXPECT_TRUE(started.empty());
    clock.advance(Millis(20));
    ASSERT_EQ(started.size(), 1u) << "a minute of the job's time is a second of the daemon's";
    // A reference into a vector that grows: the next `push_back` may move the elements, so `run`
    // must not be used once a second run has started.
    const CronScheduler::Run &run = started[0];
    EXPECT_EQ(run.scheduledForMs, t0 + 60'000);
    EXPECT_EQ(run.sessionKey, "agent:main:cron:" + id(job));
    EXPECT_EQ(run.trigger, "schedule");
    EXPECT_EQ(runs(id(job))[0]["action"], "started");
    EXPECT_EQ(store.job(id(job))["status"], "running");
    // The next slot is planned as soon as the run starts, without waiting for its end.
    EXPECT_EQ(store.job(id(job))["nextRunAtMs"], t0 + 120'000);

    // The next slot comes while the run still goes on: it is skipped, not stacked.
    clock.advance(Millis(1000));
    EXPECT_EQ(started.size(), 1u);
    // The skipped slot gets an entry of its own at the front, which moves the entry of the running
    // one to index 1.
    EXPECT_EQ(runs(id(job))[0]["status"], "skipped");

    scheduler->finished(id(job), run.runId, "ok", "pong", QString(), QString());
    // Finishing changes the run's existing entry, the one that said "started", and adds no new
    // one.
    const Json finished = runs(id(job))[1];
    EXPECT_EQ(finished["action"], "finished");
    EXPECT_EQ(finished["summary"], "pong");
    EXPECT_EQ(store.job(id(job))["state"]["lastRunStatus"], "ok");
    clock.advance(Millis(1000));
    EXPECT_EQ(started.size(), 2u);
    // The skipped slot at 120'000 is not made up for later; the runs keep to the one-minute grid.
    EXPECT_EQ(started[1].scheduledForMs, t0 + 180'000);
}

TEST_F(GravloCronSchedulerTest, OneTimeJobsRunOnceAndToolRequestsAreTaken)
{
    makeScheduler();
    const qint64 t0 = scheduler->clock().nowMs();
    CronJobInput once = everyMinute();
    once.every.clear();
    // Taken relative to the time passed to `add`, so the run is due at `t0 + 2'000`.
    once.at = QStringLiteral("+2s");
    const Json job = store.add(once, t0);
    clock.advance(Millis(2500));
    ASSERT_EQ(started.size(), 1u);
    // Looked at before `finished` is called: the job is switched off when its run starts, so a
    // slow run can't lead to a second one.
    EXPECT_EQ(store.job(id(job))["enabled"], false) << "done after its one run";
    // The run has to end here, or the request below would meet the rule of one run at a time.
    scheduler->finished(id(job), started[0].runId, "ok", "done", QString(), QString());

    // What `gravlo cron run` leaves in the file is run at the next look, enabled or not.
    store.requestRun(id(job), t0);
    // The request is written to the file and the scheduler is not told, so it is seen when the
    // file is next polled.
    clock.advance(CronScheduler::kPollInterval);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].trigger, "manual");
    // The mark is cleared when the request is taken; left in place, it would ask for another run
    // at the next poll.
    EXPECT_TRUE(store.job(id(job))["state"]["runRequestedAtMs"].is_null());
    // The manual run was never finished, so this one is turned down, with an answer and not an
    // exception.
    EXPECT_EQ(scheduler->runNow(id(job))["ran"], false) << "one run of a job at a time";
}

TEST_F(GravloCronSchedulerTest, AStoppedDaemonsRunsEndWithAnErrorAndItsClockDoesNotGoBack)
{
    makeScheduler();
    const qint64 t0 = scheduler->clock().nowMs();
    const Json job = store.add(everyMinute(), t0);
    scheduler->runNow(id(job));
    ASSERT_EQ(started.size(), 1u);
    // The scheduler goes away while its run is open, as when a daemon stops in the middle of one.
    scheduler.reset();

    // The previous daemon ran at a pace that put its clock an hour ahead.
    const qint64 ahead = t0 + 3'600'000;
    // Runs are kept per job id, newest first, so index 0 is the run just started. Its time is now
    // far ahead of `clock`, which has not moved, and the next scheduler has to take its start time
    // from the file.
    store.modify([&](Json &doc) {
        doc["runs"][id(job).toStdString()][0]["runAtMs"] = ahead;
        return true;
    });
    makeScheduler();
    EXPECT_GE(scheduler->clock().nowMs(), ahead);
    const Json history = runs(id(job));
    // Found by its run id, because the run for the missed slot has already put a newer entry into
    // the history.
    const auto old = std::find_if(history.begin(), history.end(), [&](const Json &r) { return r["runId"] == started[0].runId; });
    ASSERT_NE(old, history.end());
    EXPECT_EQ((*old)["action"], "finished");
    EXPECT_EQ((*old)["status"], "error");
    EXPECT_TRUE(json::textOr((*old)["error"]).contains("stopped"));
    ASSERT_EQ(started.size(), 2u) << "the missed slot runs once, at once";
    // Sixty slots, from `t0 + 60'000` to `t0 + 3'600'000`, have passed on the new clock. One run
    // stands for all of them and carries the time of the first.
    EXPECT_EQ(started[1].scheduledForMs, t0 + 60'000);
    EXPECT_EQ(store.job(id(job))["nextRunAtMs"], t0 + 3'660'000) << "then the slots go on from the clock's time";
}

} // namespace
