#pragma once
// Records of background and scheduled tasks and the pure functions around them: readers of the
// gateway's task and cron payloads, the rule that decides which jobs get their delivery switched
// off, the split of the user's timing input, the parameters of a new job and the texts shown for a
// run's result. No state, no I/O.
#include "core/json.h"

#include <QList>
#include <QString>
#include <exception>
#include <optional>
#include <string_view>

// One background task of `tasks.list`: an entry without id does not count.
struct MobileTaskCard
{
    QString title;
    QString status;
    QString id{};
    // When the run began (`startedAt`, else `createdAt`, else `updatedAt`, each also as `...Ms`;
    // else `ts`), milliseconds since the epoch; none when the entry names no time.
    std::optional<qint64> atMs{};
    bool operator==(const MobileTaskCard &) const = default;
};

// One scheduled task (cron job): a `cron.list` row, completed from its latest run.
struct MobileScheduledTask
{
    QString id;
    QString name;
    QString message{};
    // As the gateway gave it, in text form (an object schedule is compact JSON).
    QString schedule{};
    bool enabled = true;
    std::optional<QString> description{};
    std::optional<qint64> nextRunAtMs{};
    std::optional<qint64> lastRunAtMs{};
    std::optional<QString> status{};
    std::optional<QString> lastRunStatus{};
    std::optional<QString> lastError{};
    std::optional<QString> lastSummary{};
    std::optional<QString> lastSessionKey{};
    std::optional<QString> lastRunId{};
    bool operator==(const MobileScheduledTask &) const = default;
};

// The latest entry of a job's run history.
struct MobileScheduledTaskRunResult
{
    std::optional<QString> status{};
    std::optional<QString> summary{};
    std::optional<QString> error{};
    std::optional<QString> sessionKey{};
    std::optional<QString> runId{};
    std::optional<qint64> runAtMs{};
    bool operator==(const MobileScheduledTaskRunResult &) const = default;
};

// The user's timing input split by kind; exactly one is set.
struct ScheduledTaskTiming
{
    std::optional<QString> every{};
    std::optional<QString> cron{};
    std::optional<QString> at{};
    bool operator==(const ScheduledTaskTiming &) const = default;
};

namespace scheduled_task_utils {

// The job rows of a `cron.list` payload: a list's map items, else objectListFromPayload(payload, "jobs").
QList<Json> scheduledTaskRawRowsFromPayload(const Json &payload);
// A list as it is; a map's `key`, else its `items`, else its `tasks`. Only map items are kept.
QList<Json> objectListFromPayload(const Json &payload, std::string_view key);
// None for a row without id (`id` ?? `jobId`, empty text included).
std::optional<MobileScheduledTask> scheduledTaskFromPayload(const Json &row);
// The trimmed id (`id` ?? `jobId`), none when empty.
std::optional<QString> scheduledTaskIdFromPayload(const Json &row);
// The entry of a `cron.runs` payload that describes the latest result, none without entries.
std::optional<MobileScheduledTaskRunResult> scheduledTaskLatestRunFromPayload(const Json &payload);
// The task completed from its latest run: every field the run knows replaces the task's own.
MobileScheduledTask scheduledTaskWithRunResult(const MobileScheduledTask &task, const MobileScheduledTaskRunResult &run);

// An integer as it is, another number truncated, a decimal integer text; else none.
std::optional<qint64> intFromPayload(const Json &value);
// intFromPayload, else an ISO 8601 text as milliseconds since the epoch; else none.
std::optional<qint64> timeMsFromPayload(const Json &value);

// Whether a job made for local chat use would be delivered to a messaging channel.
bool scheduledTaskNeedsLocalDeliveryPatch(const Json &row);
// {"delivery": {"mode": "none"}}
Json scheduledTaskLocalDeliveryPatch();

// The params of `cron.add`: name, message, then every/cron/at/description when non-blank (trimmed),
// then sessionKey, noDeliver true and delivery {"mode": "none"}.
Json scheduledTaskCreateParams(const std::optional<QString> &at, const std::optional<QString> &cron,
                               const std::optional<QString> &description, const std::optional<QString> &every,
                               const QString &message, const QString &name, const QString &sessionKey);
// The same with the time zone a cron expression or a local time is read in (`tz`, after `at`,
// when non-blank).
Json scheduledTaskCreateParams(const std::optional<QString> &at, const std::optional<QString> &cron,
                               const std::optional<QString> &description, const std::optional<QString> &every,
                               const QString &message, const QString &name, const QString &sessionKey,
                               const std::optional<QString> &tz);
// "+..." or an ISO 8601 date(-time) -> at; text with whitespace -> cron; anything else -> every.
ScheduledTaskTiming scheduledTaskTimingFromInput(const QString &input);

// Whether the task's run has ended: the task is not running or active and its last run ended ok,
// with an error, failed or was skipped.
bool scheduledTaskRunSettled(const MobileScheduledTask &task);
// Whether the task's last run is the one started at `pressedAtMs`: it carries the run id the gateway
// returned for it, or, when either id is missing, its run record is not older than that moment.
bool scheduledTaskRunIsCurrent(const MobileScheduledTask &task, qint64 pressedAtMs, const std::optional<QString> &runId);
bool scheduledTaskRunFailed(const std::optional<MobileScheduledTask> &task);
std::optional<QString> scheduledTaskFailureSummary(const std::optional<MobileScheduledTask> &task);
std::optional<QString> scheduledTaskResultSummary(const MobileScheduledTask &task);

// The phrase after "message:" when there is one, else the whole text; never empty; at most 242
// characters.
QString taskErrorMessage(const QString &errorText);
QString taskErrorMessage(std::exception_ptr error);
// Trimmed; longer than 240 characters: the first 239 and "...".
QString truncateTaskError(const QString &text);

// The map items of payload[key] when the payload is a map and that is a list; else nothing.
QList<Json> extractObjectList(const Json &payload, std::string_view key);
// None for an entry without id (`id` ?? `taskId`).
std::optional<MobileTaskCard> taskFromPayload(const Json &row);

} // namespace scheduled_task_utils
