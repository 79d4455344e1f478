#pragma once
// Scheduled jobs and their run history in the state directory (`cron.json`), shared by the daemon
// and the `gravlo cron` commands: every call reads the file, and every change is a read-modify-write
// under the state directory's lock. A file that cannot be read is moved aside
// (`cron.json.damaged-<ms>`) and the call fails saying so; the next call starts a new file.
//
// A job as stored (and listed):
//   id, name, description, agentId, sessionKey, enabled, disabled, status,
//   every | cron | at (the schedule as given), tz, schedule {kind, ...},
//   message, payload {kind: "agentTurn", message}, sessionTarget, delivery {mode, channel, bestEffort},
//   createdAtMs, updatedAtMs, nextRunAtMs, lastRunAtMs,
//   state {nextRunAtMs, lastRunAtMs, lastStatus, lastRunStatus, lastError, lastSummary,
//          lastSessionKey, lastRunId, running, anchorMs, runRequestedAtMs}
// A run: runId, jobId, action ("started" / "finished" / "skipped"), status ("running", "ok",
// "error", "skipped"), summary, error, sessionKey, trigger ("schedule" / "manual"), runAtMs,
// scheduledForMs, endedAtMs, durationMs.
// Times are on the scheduler's clock (see ScaledClock).
#include "gravlo/cron_schedule.h"
#include "gravlo/gravlo_state.h"

#include <functional>

namespace standin {

inline constexpr int kCronRunsKeptPerJob = 50;
inline constexpr int kCronNameMaxChars = 200;
inline constexpr int kCronMessageMaxChars = 20'000;
inline constexpr int kCronDescriptionMaxChars = 2000;

// What `cron.add` and `gravlo cron add` ask for.
struct CronJobInput
{
    QString name;
    QString message;
    QString description;
    QString every;
    QString cron;
    QString at;
    QString tz;
    QString agentId;
    QString sessionKey;
    bool noDeliver = true;
    bool bestEffortDeliver = false;
    bool disabled = false;
    // An explicit delivery object (the gateway's `delivery` param); wins over the flags.
    std::optional<Json> delivery;
};

// The chat session of a job's runs: "agent:<agent>:cron:<job id>".
QString cronSessionKey(const Json &job);
// Why delivering a run's result fails with these delivery settings (the stand-in has no messaging
// channel); none for delivery mode "none". The text names delivery.
std::optional<QString> cronDeliveryFailure(const Json &delivery);

class CronStore
{
public:
    explicit CronStore(StateDir state) : m_state(std::move(state)) {}

    QString path() const { return m_state.file(QStringLiteral("cron.json")); }

    Json jobs() const;
    // Throws ScheduleError("id") for an unknown id.
    Json job(const QString &id) const;
    // The runs of a job, newest first, at most `limit` (all when <= 0).
    Json runs(const QString &id, int limit) const;

    // Each throws ScheduleError naming the field at fault, and then nothing is stored.
    Json add(const CronJobInput &input, qint64 nowMs) const;
    // Patch fields: name, message, description, enabled, delivery (merged; a null value removes a
    // key), every / cron / at, tz.
    Json update(const QString &id, const Json &patch, qint64 nowMs) const;
    void remove(const QString &id) const;
    Json setEnabled(const QString &id, bool enabled, qint64 nowMs) const;
    // Asks the daemon to run the job at its next look (the tool's `cron run`).
    Json requestRun(const QString &id, qint64 nowMs) const;

    // Read-modify-write of the whole document {"jobs": [...], "runs": {id: [...]}} under the lock.
    // `fn` returns whether it changed anything (then the file is written).
    void modify(const std::function<bool(Json &doc)> &fn) const;
    Json document() const;

    // Daemon side, each under the lock. A run starts, and finishes or is skipped.
    void beginRun(const QString &jobId, const Json &run) const;
    void finishRun(const QString &jobId, const QString &runId, const QString &status, const QString &summary,
                   const QString &error, const QString &diagnostic, qint64 endedAtMs) const;

    // Helpers over a document, for the scheduler.
    static Json *findJob(Json &doc, const QString &id);
    static void appendRun(Json &doc, const QString &jobId, const Json &run);
    // Brings the derived fields of a job up to date (enabled / disabled, status, the mirrors of
    // state.nextRunAtMs and state.lastRunAtMs).
    static void refreshDerived(Json &job);

private:
    Json readDocument() const;
    void writeDocument(const Json &doc) const;

    StateDir m_state;
};

// The scheduler's clock as the daemon last published it (`scheduler-clock.json`): its time at the
// real time `realNowMs`, when the file was written by the process `livePid`; none otherwise.
std::optional<qint64> publishedSchedulerNow(const StateDir &state, qint64 realNowMs, qint64 livePid);
void publishSchedulerClock(const StateDir &state, qint64 pid, qint64 realNowMs, qint64 schedulerNowMs, double scale);

} // namespace standin
