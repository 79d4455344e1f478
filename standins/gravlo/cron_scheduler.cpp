/*
 * A timer that re-arms itself drives the runs: tick goes through the job file in one
 * CronStore::modify call, collects what is due and plans the next times, then starts the collected
 * runs. startRun marks the job in m_running and in the file before it calls the starter, and
 * finished clears both when the gateway reports back. m_running lives in memory only, so start
 * first closes runs that the file still shows as going on. Times in the file come from the scaled
 * clock, while the timer waits in real time.
 */
#include "gravlo/cron_scheduler.h"

#include "gravlo/gateway_helpers.h"

#include "core/log.h"

#include <QCoreApplication>

namespace standin {

using gateway::kTag;

namespace {

// The newest time the job file records: the scheduler's clock never starts before it.
qint64 newestRecordedTime(const Json &doc)
{
    // Planned times such as nextRunAtMs and scheduledForMs are left out, since one that lies ahead
    // would push the clock past it. Missing times count as 0, so a file without jobs leaves start
    // with the base clock's time.
    qint64 newest = 0;
    for (const auto &job : json::at(doc, "jobs")) {
        for (const char *key : {"createdAtMs", "updatedAtMs"})
            newest = std::max(newest, json::readInt(json::at(job, key)).value_or(0));
        newest = std::max(newest, json::readInt(json::at(json::at(job, "state"), "lastRunAtMs")).value_or(0));
    }
    const Json &runs = json::at(doc, "runs");
    if (runs.is_object()) {
        for (auto it = runs.begin(); it != runs.end(); ++it) {
            for (const auto &run : it.value()) {
                for (const char *key : {"runAtMs", "endedAtMs"})
                    newest = std::max(newest, json::readInt(json::at(run, key)).value_or(0));
            }
        }
    }
    return newest;
}

} // namespace

CronScheduler::CronScheduler(StateDir state, Clock &base, Starter starter)
    : m_state(state), m_store(state), m_clock(base), m_starter(std::move(starter))
{
}

CronScheduler::~CronScheduler() { m_timer.cancel(); }

// The scale and the time are set first, because the end times written here and the first tick rely
// on them. When the jobs cannot be loaded, the timer loop starts all the same.
void CronScheduler::start()
{
    m_started = true;
    m_clock.setScale(m_state.settings().timeScale);
    try {
        const qint64 baseNow = m_clock.base().nowMs();
        m_store.modify([&](Json &doc) {
            // At a fast scale recorded times run ahead of real time. If the base clock says 12:00
            // and the last run ended at 15:00, the clock resumes at 15:00; otherwise new runs
            // would be dated before old ones.
            m_clock.setTime(std::max(baseNow, newestRecordedTime(doc)));
            const qint64 now = m_clock.nowMs();
            bool changed = false;
            // Runs that a stopped daemon left behind end with an error.
            for (auto it = doc["runs"].begin(); it != doc["runs"].end(); ++it) {
                for (auto &run : it.value()) {
                    if (json::textOr(json::at(run, "action")) != u"started")
                        continue;
                    run["action"] = "finished";
                    run["status"] = "error";
                    run["error"] = "the gateway stopped during this run";
                    run["endedAtMs"] = now;
                    changed = true;
                }
            }
            // The job's own running flag is stored apart from its run records, so it has to be
            // cleared as well.
            for (auto &job : doc["jobs"]) {
                Json &state = job["state"];
                if (json::readFlag(json::at(state, "running"))) {
                    state["running"] = false;
                    state["lastStatus"] = "error";
                    state["lastRunStatus"] = "error";
                    state["lastError"] = "the gateway stopped during this run";
                    CronStore::refreshDerived(job);
                    changed = true;
                }
            }
            return changed;
        });
    } catch (const std::exception &e) {
        vlog::line(kTag, QStringLiteral("scheduled jobs not loaded: ") + errorText(e));
    }
    publishClock();
    tick();
}

void CronScheduler::publishClock()
{
    try {
        publishSchedulerClock(m_state, QCoreApplication::applicationPid(), m_clock.base().nowMs(), m_clock.nowMs(), m_clock.scale());
    } catch (const std::exception &e) {
        vlog::line(kTag, QStringLiteral("scheduler clock not published: ") + errorText(e));
    }
}

void CronScheduler::applyScale()
{
    double scale = m_clock.scale();
    try {
        scale = m_state.settings().timeScale;
    } catch (const std::exception &) {
        return; // an unreadable configuration keeps the pace
    }
    // Readers of the published clock extrapolate with the scale stored beside it, so a new scale
    // has to be published at once.
    if (scale != m_clock.scale()) {
        m_clock.setScale(scale);
        publishClock();
    }
}

// Does nothing before start, which makes the first look itself. The pending timer is replaced, so
// that only one is armed.
void CronScheduler::poke()
{
    if (!m_started)
        return;
    m_timer.cancel();
    m_timer = m_clock.base().singleShot(Millis(0), [this] { tick(); });
}

CronScheduler::Run CronScheduler::makeRun(const Json &job, const QString &trigger, qint64 nowMs, qint64 scheduledForMs) const
{
    return Run{job, gateway::newUuid(), cronSessionKey(job), trigger, nowMs, scheduledForMs};
}

void CronScheduler::tick()
{
    m_timer.cancel();
    applyScale();
    const qint64 now = m_clock.nowMs();
    std::vector<Run> due;
    std::optional<qint64> earliest;
    try {
        m_store.modify([&](Json &doc) {
            bool changed = false;
            // A job picked in this look enters m_running only in startRun, so this set keeps it
            // from being picked twice.
            QSet<QString> starting;
            for (auto &job : doc["jobs"]) {
                const QString id = json::textOr(json::at(job, "id"));
                Json &state = job["state"];
                const bool busy = m_running.contains(id) || starting.contains(id);
                // The mark is removed even when the job is busy, so a request made during a run is
                // dropped, not queued. This comes before the enabled check, which lets a disabled
                // job run by hand.
                if (!json::at(state, "runRequestedAtMs").is_null()) {
                    state.erase("runRequestedAtMs");
                    changed = true;
                    if (!busy) {
                        due.push_back(makeRun(job, QStringLiteral("manual"), now, now));
                        starting.insert(id);
                    }
                }
                if (!json::readFlag(json::at(job, "enabled")))
                    continue;
                JobSchedule schedule;
                try {
                    schedule = JobSchedule::fromJson(json::at(job, "schedule"));
                } catch (const std::exception &) {
                    continue; // a job the file damaged stays as it is; listing shows it
                }
                const qint64 anchor = json::readInt(json::at(state, "anchorMs"))
                                          .value_or(json::readInt(json::at(job, "createdAtMs")).value_or(now));
                // Counted from now and not from the missed slot, so several missed slots give one
                // run. Every 10 minutes from 12:00, with 12:10 stored and the clock at 12:47: one
                // run for 12:10, then 12:50 is next.
                const auto planned = schedule.nextAfter(now, anchor);
                const auto next = json::readInt(json::at(state, "nextRunAtMs"));
                if (next && *next <= now) {
                    // A manual request and a due slot met in the same look also end here: the
                    // manual run starts and the slot is recorded as skipped.
                    if (m_running.contains(id) || starting.contains(id)) {
                        CronStore::appendRun(doc, id, Json{{"runId", gateway::newUuid()},
                                                           {"jobId", id},
                                                           {"action", "skipped"},
                                                           {"status", "skipped"},
                                                           {"summary", "the previous run was still going on"},
                                                           {"trigger", "schedule"},
                                                           {"runAtMs", now},
                                                           {"scheduledForMs", *next}});
                    } else {
                        due.push_back(makeRun(job, QStringLiteral("schedule"), now, *next));
                        starting.insert(id);
                    }
                    state["nextRunAtMs"] = planned ? Json(*planned) : Json();
                    // Applies to a skipped slot too, so the one time is used up either way.
                    if (schedule.kind == JobSchedule::Kind::At)
                        job["enabled"] = false;
                    changed = true;
                } else if (!next && planned) {
                    state["nextRunAtMs"] = *planned;
                    changed = true;
                } else if (next && planned && *next > *planned) {
                    // The clock went back (a restart at a slower pace): the next slot from now.
                    state["nextRunAtMs"] = *planned;
                    changed = true;
                }
                // Comes last because it can add keys to the job, after which the state reference
                // must not be used.
                CronStore::refreshDerived(job);
                if (auto n = json::readInt(json::at(job, "nextRunAtMs")); n && json::readFlag(json::at(job, "enabled")))
                    earliest = earliest ? std::min(*earliest, *n) : *n;
            }
            return changed;
        });
    } catch (const std::exception &e) {
        vlog::line(kTag, QStringLiteral("scheduled jobs not read: ") + errorText(e));
    }
    // Must stay outside modify: startRun writes through modify itself, and an outer call would
    // then save its older copy of the document over the new run.
    for (const Run &run : due)
        startRun(run);
    // A run 10 minutes away still gets a look within 500 ms of real time, and a nearer one
    // shortens the wait. The gap is in scheduler time, so it is turned into real time before the
    // two are compared.
    Millis wait = kPollInterval;
    if (earliest)
        wait = std::min(wait, m_clock.baseDelay(Millis(std::max<qint64>(0, *earliest - now))));
    m_timer = m_clock.base().singleShot(wait, [this] { tick(); });
}

void CronScheduler::startRun(const Run &run)
{
    const QString id = json::textOr(json::at(run.job, "id"));
    // Marked before the starter is called, so that a starter which reports the end at once has its
    // mark cleared by finished and not set afterwards.
    m_running.insert(id);
    try {
        m_store.beginRun(id, Json{{"runId", run.runId},
                                  {"jobId", id},
                                  {"action", "started"},
                                  {"status", "running"},
                                  {"summary", nullptr},
                                  {"error", nullptr},
                                  {"sessionKey", run.sessionKey},
                                  {"trigger", run.trigger},
                                  {"runAtMs", run.runAtMs},
                                  {"scheduledForMs", run.scheduledForMs}});
        vlog::line(kTag, QStringLiteral("cron run %1 of job %2 (%3)").arg(run.runId, id, run.trigger));
        m_starter(run);
    } catch (const std::exception &e) {
        // Without this the job would stay in m_running and count as busy until a restart.
        finished(id, run.runId, QStringLiteral("error"), QString(), QStringLiteral("the run could not start: ") + errorText(e), QString());
    }
}

Json CronScheduler::runNow(const QString &id)
{
    const Json job = m_store.job(id);
    if (m_running.contains(id))
        return Json{{"ok", true}, {"ran", false}, {"id", id}, {"reason", "already-running"}};
    const qint64 now = m_clock.nowMs();
    const Run run = makeRun(job, QStringLiteral("manual"), now, now);
    startRun(run);
    return Json{{"ok", true}, {"ran", true}, {"id", id}, {"runId", run.runId}, {"sessionKey", run.sessionKey}};
}

void CronScheduler::finished(const QString &jobId, const QString &runId, const QString &status, const QString &summary,
                             const QString &error, const QString &diagnostic)
{
    // Cleared before the write, so a failed write is logged but does not block the job's later
    // runs.
    m_running.remove(jobId);
    try {
        m_store.finishRun(jobId, runId, status, summary, error, diagnostic, m_clock.nowMs());
    } catch (const std::exception &e) {
        vlog::line(kTag, QStringLiteral("cron run %1 not recorded: %2").arg(runId, errorText(e)));
    }
}

} // namespace standin
