#pragma once
// The daemon's scheduler of cron jobs. It looks at the job file when a job falls due and at least
// every kPollInterval (real time), so jobs added or changed by the `gravlo` tool are picked up
// without a restart, and starts each due run through the starter the gateway gives it. Its clock
// is the daemon's clock sped up by `scheduler.timeScale` (read at each look); the time is
// published in `scheduler-clock.json` so the tool plans new jobs on the same clock.
//
// A job that falls due while its previous run still goes on gets a "skipped" run. A one-time
// (`at`) job is disabled after its run. At start the clock resumes no earlier than the newest time
// recorded in the job file, runs left unfinished by a stopped daemon end with an error, and jobs
// whose runs were missed run once at once.
#include "gravlo/cron_store.h"
#include "gravlo/scaled_clock.h"

#include <QSet>

namespace standin {

class CronScheduler
{
public:
    // Real time between two looks at the job file.
    static constexpr Millis kPollInterval{500};

    struct Run
    {
        Json job;
        QString runId;
        QString sessionKey;
        QString trigger;   // "schedule" or "manual"
        qint64 runAtMs = 0;
        qint64 scheduledForMs = 0;
    };
    using Starter = std::function<void(const Run &)>;

    CronScheduler(StateDir state, Clock &base, Starter starter);
    ~CronScheduler();
    CronScheduler(const CronScheduler &) = delete;
    CronScheduler &operator=(const CronScheduler &) = delete;

    void start();
    ScaledClock &clock() { return m_clock; }
    const CronStore &store() const { return m_store; }
    // Looks at the job file now (after a change made here).
    void poke();

    // Starts a run of the job now, enabled or not: {ok, ran, id, runId, sessionKey}, or ran false
    // with a reason when a run of it is still going on. Throws ScheduleError("id") for an unknown id.
    Json runNow(const QString &id);
    // The gateway reports how a run ended: status "ok" or "error".
    void finished(const QString &jobId, const QString &runId, const QString &status, const QString &summary,
                  const QString &error, const QString &diagnostic);
    bool isRunning(const QString &jobId) const { return m_running.contains(jobId); }

private:
    void tick();
    void applyScale();
    void publishClock();
    Run makeRun(const Json &job, const QString &trigger, qint64 nowMs, qint64 scheduledForMs) const;
    void startRun(const Run &run);

    StateDir m_state;
    CronStore m_store;
    ScaledClock m_clock;
    Starter m_starter;
    TimerHandle m_timer;
    QSet<QString> m_running;
    bool m_started = false;
};

} // namespace standin
