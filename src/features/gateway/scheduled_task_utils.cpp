/*
 * Turns the gateway's loosely shaped JSON for cron jobs, their runs and background tasks into
 * typed records, and builds the JSON for creating or patching a job. Rows come out of a payload
 * through a list reader, are mapped field by field with fallback keys, and a job record can then
 * be overlaid with its latest run. The settled, current, failed and summary functions read that
 * record. A separate rule looks at the raw row, not the record, to choose jobs whose delivery is
 * to be turned off. The functions keep no state between calls apart from constants built once.
 */
#include "features/gateway/scheduled_task_utils.h"

#include "core/errors.h"
#include "features/gateway/gateway_models.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace scheduled_task_utils {

namespace {

// The object is static so that callers can hold the returned reference; a temporary null would
// dangle.
const Json &nullJson()
{
    static const Json null;
    return null;
}

// The first of the values that is present (not null); null when none is: the "A ?? B" of the rows.
const Json &firstPresent(std::initializer_list<const Json *> values)
{
    // Only a missing field or a JSON null is passed over. An empty string, false or 0 counts as
    // present and ends the search. The result refers into the caller's payload, so it must not
    // outlive it.
    for (const Json *v : values)
        if (v && !v->is_null())
            return *v;
    return nullJson();
}

// Picks the value first and converts it afterwards, so later keys are not tried when the chosen
// one is empty. For example, {"id": "", "jobId": "x"} gives the empty text, not "x".
std::optional<QString> textOfFirst(std::initializer_list<const Json *> values)
{
    return json::textOf(firstPresent(values));
}

QString trimmedText(const Json &value) { return json::textOr(value).trimmed(); }

// A channel of "last" names no fixed destination, so it does not count by itself; with a non-blank
// "to", "accountId" or "threadId" beside it the target is still explicit.
bool hasExplicitDeliveryTarget(const Json &delivery)
{
    const QString channel = trimmedText(json::at(delivery, "channel")).toLower();
    if (!channel.isEmpty() && channel != u"last")
        return true;
    for (const char *key : {"to", "accountId", "threadId"})
        if (!trimmedText(json::at(delivery, key)).isEmpty())
            return true;
    return false;
}

// An explicit kind decides first and must be "agentTurn", case included. Without a kind, a
// non-blank message in the payload or the row is enough evidence.
bool isLikelyLocalAgentTurnTask(const Json &row)
{
    const Json &payloadField = json::at(row, "payload");
    const Json &payload = payloadField.is_object() ? payloadField : nullJson();
    const std::optional<QString> kind = json::textOf(json::at(payload, "kind"));
    const bool hasMessage = !trimmedText(json::at(payload, "message")).isEmpty() || !trimmedText(json::at(row, "message")).isEmpty();
    if (kind && kind->trimmed() != u"agentTurn")
        return false;
    if (!kind && !hasMessage)
        return false;
    // A missing target passes, as do "isolated", "current" and anything starting with "session:".
    // Another value, such as "main", rules the row out.
    const QString target = trimmedText(json::at(row, "sessionTarget"));
    if (!target.isEmpty() && target != u"isolated" && target != u"current")
        return target.startsWith(QStringLiteral("session:"));
    return true;
}

// Recognises a job by the failure it has already had: the phrase is searched without regard to
// case in the row's own error and in the two texts kept under its state.
bool hasChannelRequiredError(const Json &row)
{
    const Json &state = json::at(row, "state");
    for (const Json *v : {&json::at(row, "lastError"), &json::at(state, "lastError"), &json::at(state, "lastDiagnosticSummary")})
        if (json::textOr(*v).toLower().contains(QStringLiteral("channel is required")))
            return true;
    return false;
}

// Folds blank text into "none", so callers need a single test for a value worth using.
std::optional<QString> nonBlankTrimmed(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    const QString t = value->trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

} // namespace

QList<Json> objectListFromPayload(const Json &payload, std::string_view key)
{
    const Json *list = &payload;
    // The first non-null key wins even when it holds no list: {"jobs": {}, "items": [...]} gives
    // an empty result. A payload that is itself a list skips this lookup.
    if (payload.is_object())
        list = &firstPresent({json::field(payload, key), json::field(payload, "items"), json::field(payload, "tasks")});
    QList<Json> out;
    if (!list->is_array())
        return out;
    for (const Json &item : *list)
        if (item.is_object())
            out << item;
    return out;
}

QList<Json> scheduledTaskRawRowsFromPayload(const Json &payload)
{
    return objectListFromPayload(payload, "jobs");
}

std::optional<QString> scheduledTaskIdFromPayload(const Json &row)
{
    return nonBlankTrimmed(textOfFirst({json::field(row, "id"), json::field(row, "jobId")}));
}

std::optional<MobileScheduledTask> scheduledTaskFromPayload(const Json &row)
{
    // Only an empty id is refused here, and the text is stored as it came;
    // scheduledTaskIdFromPayload also trims it.
    const auto id = textOfFirst({json::field(row, "id"), json::field(row, "jobId")});
    if (!id || id->isEmpty())
        return std::nullopt;
    // A state that is not an object is treated as null, so the lookups below find nothing in it
    // and the row's own fields still count.
    const Json &stateField = json::at(row, "state");
    const Json &state = stateField.is_object() ? stateField : nullJson();
    auto f = [](const Json &obj, std::string_view key) { return json::field(obj, key); };

    MobileScheduledTask t;
    t.id = *id;
    t.name = textOfFirst({f(row, "name"), f(row, "title")}).value_or(*id);
    t.message = textOfFirst({f(row, "message"), f(row, "systemEvent")}).value_or(QString());
    t.schedule = textOfFirst({f(row, "every"), f(row, "cron"), f(row, "at"), f(row, "schedule")}).value_or(QString());
    t.enabled = !json::readFlag(json::at(row, "disabled"));
    t.description = json::textOf(json::at(row, "description"));
    // One value is chosen before it is parsed. If nextRunAt is present but unreadable, the time is
    // none and the state's value is not consulted.
    t.nextRunAtMs = timeMsFromPayload(firstPresent({f(row, "nextRunAt"), f(row, "nextAt"), f(state, "nextRunAtMs")}));
    t.lastRunAtMs = timeMsFromPayload(firstPresent({f(row, "lastRunAt"), f(row, "lastAt"), f(state, "lastRunAtMs")}));
    t.status = textOfFirst({f(row, "status"), f(state, "lastStatus")});
    t.lastRunStatus = json::textOf(json::at(state, "lastRunStatus"));
    // For the error, summary, session key and run id the nested state takes precedence over the
    // row, the reverse of the times and status above.
    t.lastError = textOfFirst({f(state, "lastError"), f(state, "lastDiagnosticSummary"), f(row, "lastError")});
    t.lastSummary = textOfFirst({f(state, "lastSummary"), f(state, "lastRunSummary"), f(row, "summary")});
    t.lastSessionKey = textOfFirst({f(state, "lastSessionKey"), f(state, "lastRunSessionKey"), f(row, "sessionKey")});
    t.lastRunId = textOfFirst({f(state, "lastRunId"), f(state, "runId"), f(row, "runId")});
    return t;
}

std::optional<MobileScheduledTaskRunResult> scheduledTaskLatestRunFromPayload(const Json &payload)
{
    const QList<Json> entries = objectListFromPayload(payload, "entries");
    if (entries.isEmpty())
        return std::nullopt;
    // Falls back to the first entry when none carries a result. Entries are not sorted or compared
    // by time, so the payload's order decides: with a "started" entry followed by a "finished"
    // one, the second is chosen.
    const Json *chosen = &entries.first();
    for (const Json &e : entries) {
        if (trimmedText(json::at(e, "action")) == u"finished" || !trimmedText(json::at(e, "summary")).isEmpty()
            || !trimmedText(json::at(e, "error")).isEmpty()) {
            chosen = &e;
            break;
        }
    }
    const Json &e = *chosen;
    // Blank texts become none here so that scheduledTaskWithRunResult keeps the task's own value
    // instead of overwriting it with an empty one.
    auto trimmedOrNone = [&](const char *key) { return nonBlankTrimmed(json::textOf(json::at(e, key))); };
    MobileScheduledTaskRunResult r;
    r.status = json::textOf(json::at(e, "status"));
    r.summary = trimmedOrNone("summary");
    r.error = trimmedOrNone("error");
    r.sessionKey = trimmedOrNone("sessionKey");
    r.runId = trimmedOrNone("runId");
    r.runAtMs = timeMsFromPayload(firstPresent({json::field(e, "runAtMs"), json::field(e, "ts")}));
    return r;
}

// The run's status goes into both status fields. A task still marked "running" that is completed
// with a run status of "ok" therefore holds "ok" twice, and scheduledTaskRunSettled then returns
// true.
MobileScheduledTask scheduledTaskWithRunResult(const MobileScheduledTask &task, const MobileScheduledTaskRunResult &run)
{
    MobileScheduledTask t = task;
    t.lastRunAtMs = run.runAtMs ? run.runAtMs : task.lastRunAtMs;
    t.status = run.status ? run.status : task.status;
    t.lastRunStatus = run.status ? run.status : task.lastRunStatus;
    t.lastError = run.error ? run.error : task.lastError;
    t.lastSummary = run.summary ? run.summary : task.lastSummary;
    t.lastSessionKey = run.sessionKey ? run.sessionKey : task.lastSessionKey;
    t.lastRunId = run.runId ? run.runId : task.lastRunId;
    return t;
}

std::optional<qint64> intFromPayload(const Json &value)
{
    // An unsigned number counts as an integer too: it is looked at first.
    if (value.is_number_unsigned()) {
        const quint64 u = value.get<quint64>();
        // Values from 2^63 upwards do not fit the signed result and would turn negative in the
        // cast.
        if (u > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(u);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        // Only what a 64-bit integer can hold (converting anything else is undefined).
        const double d = std::trunc(value.get<double>());
        // The bounds are uneven on purpose: -2^63 is a valid qint64, while 2^63 is one past the
        // largest. That largest value has no exact double, hence the >= against 2^63. Truncation
        // goes toward zero, so -1.9 gives -1.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<qint64>(d);
    }
    if (value.is_string()) {
        bool ok = false;
        // The whole trimmed text must be a base-10 integer: " 42 " gives 42, while "12.5" and
        // "1e3" give none.
        const qint64 n = value.get<QString>().trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    return std::nullopt;
}

std::optional<qint64> timeMsFromPayload(const Json &value)
{
    // Numbers come first and are taken as milliseconds without scaling, so the text "2024" means
    // 2024 ms after the epoch, not the year.
    if (auto n = intFromPayload(value))
        return n;
    const auto text = json::textOf(value);
    // Other JSON kinds may also have a text form; only real strings are tried as dates.
    if (!text || !value.is_string())
        return std::nullopt;
    const QDateTime dt = parseIso(*text);
    if (!dt.isValid())
        return std::nullopt;
    return dt.toMSecsSinceEpoch();
}

// The delivery settings can only veto; what is left is decided by the kind of job or by its
// recorded channel error. An agentTurn job with mode "announce" and channel "last" gives true, and
// adding a non-blank "to" makes it false.
bool scheduledTaskNeedsLocalDeliveryPatch(const Json &row)
{
    if (!scheduledTaskIdFromPayload(row))
        return false;
    const Json &delivery = json::at(row, "delivery");
    if (delivery.is_object()) {
        const auto modeText = json::textOf(json::at(delivery, "mode"));
        const QString mode = modeText ? modeText->trimmed().toLower() : QString();
        if (mode == u"none" || mode == u"webhook")
            return false;
        if (hasExplicitDeliveryTarget(delivery))
            return false;
        // An empty mode, "announce" and "deliver" go on to the job tests. An unfamiliar mode is
        // left alone, even if the row shows a channel error.
        if (!mode.isEmpty() && mode != u"announce" && mode != u"deliver")
            return false;
    }
    return isLikelyLocalAgentTurnTask(row) || hasChannelRequiredError(row);
}

Json scheduledTaskLocalDeliveryPatch()
{
    Json delivery = Json::object();
    delivery["mode"] = "none";
    Json patch = Json::object();
    patch["delivery"] = delivery;
    return patch;
}

Json scheduledTaskCreateParams(const std::optional<QString> &at, const std::optional<QString> &cron,
                               const std::optional<QString> &description, const std::optional<QString> &every,
                               const QString &message, const QString &name, const QString &sessionKey)
{
    return scheduledTaskCreateParams(at, cron, description, every, message, name, sessionKey, std::nullopt);
}

Json scheduledTaskCreateParams(const std::optional<QString> &at, const std::optional<QString> &cron,
                               const std::optional<QString> &description, const std::optional<QString> &every,
                               const QString &message, const QString &name, const QString &sessionKey,
                               const std::optional<QString> &tz)
{
    Json params = Json::object();
    params["name"] = name;
    params["message"] = message;
    const std::pair<const char *, const std::optional<QString> *> fields[] = {
        {"every", &every}, {"cron", &cron}, {"at", &at}, {"tz", &tz}, {"description", &description}};
    // Blank options are left out of the request entirely. Nothing here stops several of every,
    // cron and at from being sent together; scheduledTaskTimingFromInput sets just one.
    for (const auto &[key, value] : fields)
        if (auto t = nonBlankTrimmed(*value))
            params[key] = *t;
    params["sessionKey"] = sessionKey;
    params["noDeliver"] = true;
    // Taken from the patch builder so that new and patched jobs get the same delivery object. It
    // is copied before the temporary patch is destroyed.
    params["delivery"] = scheduledTaskLocalDeliveryPatch()["delivery"];
    return params;
}

ScheduledTaskTiming scheduledTaskTimingFromInput(const QString &input)
{
    const QString text = input.trimmed();
    ScheduledTaskTiming timing;
    // This test must precede the whitespace test, otherwise "+1 h" would be read as cron. "+20m"
    // goes to at, "0 9 * * *" to cron and "30m" to every. Empty input sets every to an empty text,
    // which scheduledTaskCreateParams then drops.
    if (text.startsWith(u'+') || parseIso(text).isValid())
        timing.at = text;
    else if (std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); }))
        timing.cron = text;
    else
        timing.every = text;
    return timing;
}

bool scheduledTaskRunSettled(const MobileScheduledTask &task)
{
    const QString s = task.status.value_or(QString()).trimmed().toLower();
    const QString l = task.lastRunStatus.value_or(QString()).trimmed().toLower();
    // A task in progress is not settled even when lastRunStatus says "ok", since that value may
    // belong to an earlier run.
    if (s == u"running" || s == u"active")
        return false;
    // An empty or unfamiliar last status counts as not settled.
    return l == u"ok" || l == u"error" || l == u"failed" || l == u"skipped";
}

bool scheduledTaskRunIsCurrent(const MobileScheduledTask &task, qint64 pressedAtMs, const std::optional<QString> &runId)
{
    // The run id is exact; times are compared only when there is no id to compare (the gateway's
    // scheduler may keep a clock of its own).
    const QString wanted = runId.value_or(QString()).trimmed();
    const QString recorded = task.lastRunId.value_or(QString()).trimmed();
    if (!wanted.isEmpty() && !recorded.isEmpty())
        return recorded == wanted;
    // The bound is inclusive: pressed at 1000, a run at 1000 matches and one at 999 does not.
    // Without a recorded run time the answer is false.
    return task.lastRunAtMs && *task.lastRunAtMs >= pressedAtMs;
}

bool scheduledTaskRunFailed(const std::optional<MobileScheduledTask> &task)
{
    if (!task)
        return false;
    // Either field is enough, and a task in progress is not excluded: "running" with a last status
    // of "failed" still gives true.
    for (const auto &value : {task->lastRunStatus, task->status}) {
        const QString v = value.value_or(QString()).toLower();
        if (v == u"error" || v == u"failed")
            return true;
    }
    return false;
}

std::optional<QString> scheduledTaskFailureSummary(const std::optional<MobileScheduledTask> &task)
{
    if (!task)
        return std::nullopt;
    // A recorded error is returned whatever the status fields say; they matter only when there is
    // no error text.
    if (task->lastError && !task->lastError->trimmed().isEmpty())
        return truncateTaskError(*task->lastError);
    // The two-argument arg() fills both places in one pass, so a "%2" inside the task id is not
    // replaced.
    if (scheduledTaskRunFailed(task))
        return QStringLiteral("Task %1 finished with %2.").arg(task->id, task->lastRunStatus ? *task->lastRunStatus : task->status.value_or(QString()));
    return std::nullopt;
}

// Prefers the summary and falls back to the error, both trimmed but not shortened.
std::optional<QString> scheduledTaskResultSummary(const MobileScheduledTask &task)
{
    if (auto s = nonBlankTrimmed(task.lastSummary))
        return s;
    return nonBlankTrimmed(task.lastError);
}

QString truncateTaskError(const QString &text)
{
    const QString t = text.trimmed();
    constexpr qsizetype kLimit = 240;
    // Text of exactly 240 UTF-16 units is returned whole; 241 units become 239 plus three dots.
    if (t.size() > kLimit)
        return t.left(kLimit - 1) + QStringLiteral("...");
    return t;
}

QString taskErrorMessage(const QString &errorText)
{
    QString text = errorText.trimmed();
    if (text.isEmpty())
        text = QStringLiteral("Unknown task error");
    // The capture ends at the first comma or closing brace: "{code: 5, message: disk full, retry:
    // no}" gives "disk full". Compiled once and reused by later calls.
    static const QRegularExpression re(QStringLiteral("message:\\s*([^,}]+)"));
    const auto m = re.match(text);
    if (m.hasMatch())
        text = m.captured(1).trimmed();
    return truncateTaskError(text);
}

QString taskErrorMessage(std::exception_ptr error)
{
    return taskErrorMessage(errorText(error));
}

// Stricter than objectListFromPayload: no other keys are tried, and a payload that is itself a
// list gives nothing.
QList<Json> extractObjectList(const Json &payload, std::string_view key)
{
    QList<Json> out;
    const Json &list = json::at(payload, key);
    if (!payload.is_object() || !list.is_array())
        return out;
    for (const Json &item : list)
        if (item.is_object())
            out << item;
    return out;
}

std::optional<MobileTaskCard> taskFromPayload(const Json &row)
{
    const auto id = textOfFirst({json::field(row, "id"), json::field(row, "taskId")});
    if (!id || id->isEmpty())
        return std::nullopt;
    MobileTaskCard card;
    card.title = textOfFirst({json::field(row, "title"), json::field(row, "name"), json::field(row, "prompt")}).value_or(*id);
    card.status = json::textOf(json::at(row, "status")).value_or(QStringLiteral("unknown"));
    card.id = *id;
    // Unlike the firstPresent lookups, this goes on past a value that cannot be read: with
    // startedAt "soon" and createdAt 1000, atMs is 1000. The order of the keys is the order of
    // preference.
    for (const char *key : {"startedAtMs", "startedAt", "createdAtMs", "createdAt", "updatedAtMs", "updatedAt", "ts"}) {
        if (const auto ms = timeMsFromPayload(json::at(row, key))) {
            card.atMs = ms;
            break;
        }
    }
    return card;
}

} // namespace scheduled_task_utils
