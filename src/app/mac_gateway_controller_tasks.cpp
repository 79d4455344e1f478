// Background tasks and scheduled tasks of the chat controller: the lists, delivery repair, the
// latest run of each job, create / delete / enable / disable, run-now with its progress labels, and
// the dashboard refresh that brings every list up to date together.
#include "app/mac_gateway_controller.h"

#include "core/errors.h"
#include "core/log.h"
#include "protocol/gateway_session.h"

#include <QRegularExpression>

using namespace scheduled_task_utils;

namespace {
// A run shows the first label until cron.run answers; after that the other two alternate, one
// while the poll sleeps and one while it fetches the list.
const QString kSendingRunRequest = QStringLiteral("Sending run request");
const QString kRunningTask = QStringLiteral("Running task");
const QString kCheckingResult = QStringLiteral("Checking result");

Json idParams(const QString &id)
{
    Json params = Json::object();
    params["id"] = id;
    return params;
}

Json limitParams(int limit)
{
    Json params = Json::object();
    params["limit"] = limit;
    return params;
}

using CreateKind = MacGatewayController::ScheduledTaskCreateOutcome::Kind;

// A cron.add refused for its timing: an INVALID_REQUEST whose details name the field, or whose
// message starts with it ("every: must be at least 1m", also after the method, "cron.add: every:
// ..."), when that field is the timing that was sent. Only the start counts: the rest of the
// message may quote what the user typed.
CreateKind createRefusalKind(const std::exception_ptr &failure, const Json &params)
{
    // An exception_ptr can only be looked at by throwing it again, so the handlers do the sorting:
    // a GatewayError is examined, anything else ends as `failed`.
    try {
        std::rethrow_exception(failure);
    } catch (const GatewayError &e) {
        if (e.code() != u"INVALID_REQUEST")
            return CreateKind::failed;
        QString field;
        if (e.details())
            field = json::textOr(json::at(*e.details(), "field")).trimmed();
        // The structured field wins over the text. For the message "cron.add: at: in the past"
        // without details, the pattern skips the method prefix and captures "at"; a message that
        // does not match captures an empty string and ends as `failed`.
        if (field.isEmpty()) {
            static const QRegularExpression leading(QStringLiteral("^\\s*(?:cron\\.add:\\s*)?(every|cron|at|tz)\\s*:"));
            field = leading.match(e.message()).captured(1);
        }
        // A field the request did not carry is no verdict on the timing that was sent: `tz` named
        // in the details, with no `tz` key in `params`, gives `failed`.
        if (field.isEmpty() || !params.contains(field.toStdString()))
            return CreateKind::failed;
        if (field == u"every")
            return CreateKind::invalidInterval;
        if (field == u"cron")
            return CreateKind::invalidCron;
        if (field == u"at")
            return CreateKind::invalidTime;
        if (field == u"tz")
            return CreateKind::invalidTimeZone;
    } catch (...) {
    }
    return CreateKind::failed;
}

// The failure in a few words: the gateway's own message (its "message: ..." part when it has one),
// else the error's text.
QString createFailureDetail(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const GatewayError &e) {
        return taskErrorMessage(e.message());
    } catch (...) {
    }
    return taskErrorMessage(failure);
}
} // namespace

bool MacGatewayController::gatewaySupportsTasksList(const GatewayHelloOk &hello)
{
    // One hit in any place is enough: three spellings in the capability set, then the `methods`
    // and `rpc` arrays of the raw hello, where a value that is no array is skipped.
    for (const char *name : {"rpc:tasks.list", "method:tasks.list", "tasks.list"})
        if (hello.capabilities.contains(QString::fromLatin1(name)))
            return true;
    for (const char *key : {"methods", "rpc"}) {
        const Json &list = json::at(hello.raw, key);
        if (!list.is_array())
            continue;
        for (const Json &item : list)
            if (json::textOr(item) == u"tasks.list")
                return true;
    }
    return false;
}

std::optional<QString> MacGatewayController::taskCapabilityMessage() const
{
    // Outside the connected status the answer is nullopt even while m_canManageTasks is false, so
    // a missing connection is not reported as a missing capability.
    if (m_status == MacGatewayStatus::connected && !m_canManageTasks)
        return kTaskCapabilityMessage;
    return std::nullopt;
}

std::optional<QString> MacGatewayController::scheduledTaskRunProgressLabel(const QString &id) const
{
    auto it = m_scheduledTaskRunProgress.constFind(id.trimmed());
    if (it == m_scheduledTaskRunProgress.constEnd())
        return std::nullopt;
    return *it;
}

// A blank label removes the entry, which is how runScheduledTaskNow ends the display. A blank id
// returns before notify().
void MacGatewayController::setScheduledTaskRunProgress(const QString &id, const QString &label)
{
    const QString key = id.trimmed();
    if (key.isEmpty())
        return;
    const QString value = label.trimmed();
    if (value.isEmpty())
        m_scheduledTaskRunProgress.remove(key);
    else
        m_scheduledTaskRunProgress.insert(key, value);
    notify();
}

void MacGatewayController::handleCronEvent(const Json &payload)
{
    if (!m_canManageTasks)
        return;
    const QString action = json::textOr(json::at(payload, "action")).trimmed().toLower();
    // A run that started or finished, and every change of a job, can move its next run.
    startDetached(refreshScheduledTasks(), vlog::kMacGateway);
    if (m_supportsTasksList && (action == u"started" || action == u"finished"))
        startDetached(refreshTasks(), vlog::kMacGateway);
}

void MacGatewayController::clearActivityOnDisconnect()
{
    m_scheduledTasks.clear();
    m_taskError.reset();
    m_notifications.clear();
}

// ---- the dashboard ----

QCoro::Task<void> MacGatewayController::refreshDashboard()
{
    if (!hasOpenSession())
        co_return;
    // Everything starts before anything is awaited, so the refreshes run side by side.
    std::vector<QCoro::Task<void>> running;
    running.push_back(refreshSessions());
    running.push_back(refreshHistory());
    if (m_canManageTasks && m_supportsTasksList)
        running.push_back(refreshTasks());
    if (m_canManageTasks)
        running.push_back(refreshScheduledTasks());
    if (m_canResolveApprovals)
        running.push_back(refreshApprovals());
    std::exception_ptr failure;
    // Each task is awaited even after one has failed, and only the first failure in list order is
    // thrown on: if sessions and approvals both fail, the caller sees the sessions' error. The
    // loop touches only locals of the coroutine, so it needs no lifetime token.
    for (auto &task : running) {
        try {
            co_await task;
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// ---- background tasks ----

QCoro::Task<void> MacGatewayController::refreshTasks()
{
    if (!m_canManageTasks || !m_supportsTasksList)
        co_return;
    auto run = m_tasksRefresh.run([this] { return refreshTasksOnce(); }, [this] { return hasOpenSession(); });
    co_await run;
}

QCoro::Task<void> MacGatewayController::refreshTasksOnce()
{
    // The copied shared pointer keeps this session alive while the reply is awaited, even if
    // m_session is replaced meanwhile.
    auto session = m_session;
    if (!session || session->closed())
        co_return;
    // Taken before the first suspension: the controller can be destroyed while the coroutine
    // waits, and afterwards only locals such as this token may be touched until alive() has
    // answered.
    const auto token = m_guard.token();
    Json payload;
    std::exception_ptr failure;
    try {
        payload = co_await session->rpc(QStringLiteral("tasks.list"), limitParams(kTasksListLimit));
    } catch (...) {
        // The handler only stores the exception, so that one lifetime check covers success and
        // failure before appendLog or a member is used.
        failure = std::current_exception();
    }
    if (!LifetimeGuard::alive(token))
        co_return;
    // A failed call leaves the earlier m_tasks in place and is only logged; m_taskError stays as
    // it was.
    if (failure) {
        appendLog(QStringLiteral("tasks.list failed: ") + errorText(failure));
        co_return;
    }
    QList<MobileTaskCard> cards;
    for (const Json &row : extractObjectList(payload, "tasks"))
        if (auto card = taskFromPayload(row))
            cards << *card;
    m_tasks = cards;
    notify();
}

// ---- scheduled tasks ----

QCoro::Task<void> MacGatewayController::refreshScheduledTasks()
{
    // A missing capability is shown as an error only while connected; in any other status the old
    // error is cleared instead. m_scheduledTasks is left as it is in both cases.
    if (!m_canManageTasks) {
        m_taskError = m_status == MacGatewayStatus::connected ? std::optional<QString>(kTaskCapabilityMessage) : std::nullopt;
        notify();
        co_return;
    }
    auto run = m_scheduledTasksRefresh.run([this] { return refreshScheduledTasksOnce(); }, [this] { return hasOpenSession(); });
    co_await run;
}

// Used after a write, when the list must be newer than the change. If a refresh was already
// running, its cron.list may have been sent before the change: with cron.remove landing in
// between, the removed job could still be listed. So the method first waits for
// refreshScheduledTasks() and then fetches once more itself. With no refresh running beforehand,
// one fetch is enough.
QCoro::Task<void> MacGatewayController::refreshScheduledTasksAfterChange()
{
    // Read before refreshScheduledTasks() is called, as afterwards running() could report the
    // refresh this method started.
    const bool busy = m_scheduledTasksRefresh.running();
    const auto token = m_guard.token();
    auto refresh = refreshScheduledTasks();
    co_await refresh;
    if (!busy || !LifetimeGuard::alive(token) || !m_canManageTasks)
        co_return;
    // Called directly, not through m_scheduledTasksRefresh, so this fetch is not shared with one
    // begun earlier.
    auto own = refreshScheduledTasksOnce();
    co_await own;
}

// One full pass: list, repair, list again if something was repaired, parse, add the latest runs,
// publish. m_scheduledTasks is assigned only at the end, so listeners see either the old list or
// the finished one.
QCoro::Task<void> MacGatewayController::refreshScheduledTasksOnce()
{
    auto session = m_session;
    if (!session || session->closed())
        co_return;
    const auto token = m_guard.token();
    std::exception_ptr failure;
    try {
        Json payload = co_await session->rpc(QStringLiteral("cron.list"), limitParams(kCronListLimit));
        if (!LifetimeGuard::alive(token))
            co_return;
        QList<Json> rows = scheduledTaskRawRowsFromPayload(payload);
        auto repair = repairScheduledTaskDeliveries(session, rows);
        const int patched = co_await repair;
        if (!LifetimeGuard::alive(token))
            co_return;
        // The rows in hand predate the repair. With two jobs patched the list is fetched again;
        // with none, or when the session has closed meanwhile, the first rows are used.
        if (patched > 0 && !session->closed()) {
            payload = co_await session->rpc(QStringLiteral("cron.list"), limitParams(kCronListLimit));
            if (!LifetimeGuard::alive(token))
                co_return;
            rows = scheduledTaskRawRowsFromPayload(payload);
        }
        QList<MobileScheduledTask> parsed;
        for (const Json &row : rows)
            if (auto task = scheduledTaskFromPayload(row))
                parsed << *task;
        auto hydrate = hydrateScheduledTaskRunResults(parsed);
        QList<MobileScheduledTask> hydrated = co_await hydrate;
        if (!LifetimeGuard::alive(token))
            co_return;
        m_scheduledTasks = hydrated;
        m_taskError.reset();
        notify();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!LifetimeGuard::alive(token))
        co_return;
    // The previous m_scheduledTasks stays in place next to the error. Failures of single repairs
    // or cron.runs calls do not come here; those methods catch and log them.
    m_taskError = taskErrorMessage(failure);
    appendLog(QStringLiteral("cron.list failed: ") + errorText(failure));
    notify();
}

// Parameters are taken by value because the coroutine frame must own them across the awaits. The
// result counts the updates that succeeded, which tells the caller whether its rows are out of
// date: three rows needing the patch with one refused give 2.
QCoro::Task<int> MacGatewayController::repairScheduledTaskDeliveries(std::shared_ptr<GatewaySession> session, QList<Json> rows)
{
    const auto token = m_guard.token();
    int patched = 0;
    for (const Json &row : rows) {
        if (!scheduledTaskNeedsLocalDeliveryPatch(row))
            continue;
        const auto id = scheduledTaskIdFromPayload(row);
        if (!id)
            continue;
        std::exception_ptr failure;
        try {
            Json params = idParams(*id);
            params["patch"] = scheduledTaskLocalDeliveryPatch();
            co_await session->rpc(QStringLiteral("cron.update"), params, kCronWriteTimeout);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!LifetimeGuard::alive(token))
            co_return patched;
        if (failure) {
            appendLog(QStringLiteral("cron.update delivery repair failed id=%1: %2").arg(*id, errorText(failure)));
            continue;
        }
        appendLog(QStringLiteral("cron.update delivery none -> ") + *id);
        ++patched;
    }
    co_return patched;
}

// Asks for the latest run of each job, one call after another, and keeps the order of the list. A
// job whose lookup fails, or for which no run is found, goes into the result unchanged, so trouble
// with cron.runs does not cost the list a job.
QCoro::Task<QList<MobileScheduledTask>> MacGatewayController::hydrateScheduledTaskRunResults(QList<MobileScheduledTask> tasks)
{
    const auto token = m_guard.token();
    QList<MobileScheduledTask> out;
    for (const MobileScheduledTask &task : tasks) {
        // Read again for each job: after a reconnect in mid-loop the remaining calls use the new
        // session, and a job met without an open one is copied as it is.
        auto session = m_session;
        if (!session || session->closed()) {
            out << task;
            continue;
        }
        Json params = idParams(task.id);
        params["limit"] = 1;
        Json payload;
        std::exception_ptr failure;
        try {
            payload = co_await session->rpc(QStringLiteral("cron.runs"), params);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!LifetimeGuard::alive(token))
            co_return out;
        if (failure) {
            appendLog(QStringLiteral("cron.runs failed id=%1: %2").arg(task.id, errorText(failure)));
            out << task;
            continue;
        }
        const auto run = scheduledTaskLatestRunFromPayload(payload);
        out << (run ? scheduledTaskWithRunResult(task, *run) : task);
    }
    co_return out;
}

// Leaves the reason for a refusal in m_taskError: connected without the capability gives the
// capability message, every other case the not-connected one. Callers copy m_session right
// afterwards with no suspension between, so they get the session just checked.
bool MacGatewayController::ensureTaskOperationAllowed()
{
    if (m_canManageTasks && hasOpenSession())
        return true;
    m_taskError = !m_canManageTasks && m_status == MacGatewayStatus::connected ? kTaskCapabilityMessage : kTaskNotConnectedMessage;
    notify();
    return false;
}

QCoro::Task<bool> MacGatewayController::createScheduledTask(std::optional<QString> at, std::optional<QString> cron,
                                                            std::optional<QString> description, std::optional<QString> every,
                                                            QString message, QString name)
{
    auto create = createScheduledTaskOutcome(std::move(at), std::move(cron), std::move(description), std::move(every), std::move(message),
                                             std::move(name), std::nullopt);
    const ScheduledTaskCreateOutcome outcome = co_await create;
    co_return outcome.kind == ScheduledTaskCreateOutcome::Kind::created;
}

QCoro::Task<MacGatewayController::ScheduledTaskCreateOutcome> MacGatewayController::createScheduledTaskOutcome(
    std::optional<QString> at, std::optional<QString> cron, std::optional<QString> description, std::optional<QString> every,
    QString message, QString name, std::optional<QString> tz)
{
    ScheduledTaskCreateOutcome outcome;
    if (!ensureTaskOperationAllowed()) {
        outcome.detail = m_taskError.value_or(QString());
        co_return outcome;
    }
    auto session = m_session;
    const auto token = m_guard.token();
    const Json params = scheduledTaskCreateParams(at, cron, description, every, message, name, m_selectedSessionKey, tz);
    std::exception_ptr failure;
    try {
        co_await session->rpc(QStringLiteral("cron.add"), params, kCronWriteTimeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!LifetimeGuard::alive(token)) {
        outcome.detail = QStringLiteral("chat controller closed");
        co_return outcome;
    }
    if (failure) {
        m_taskError = taskErrorMessage(failure);
        appendLog(QStringLiteral("cron.add failed: ") + errorText(failure));
        outcome.kind = createRefusalKind(failure, params);
        outcome.detail = createFailureDetail(failure);
        notify();
        co_return outcome;
    }
    appendLog(QStringLiteral("cron.add -> ") + name);
    // Cleared before the refresh, not after it, so that an error of the following cron.list stays
    // visible. The outcome is `created` even then, since the gateway accepted the job.
    m_taskError.reset();
    auto refresh = refreshScheduledTasksAfterChange();
    co_await refresh;
    outcome.kind = ScheduledTaskCreateOutcome::Kind::created;
    co_return outcome;
}

QCoro::Task<bool> MacGatewayController::deleteScheduledTask(QString id)
{
    auto command = runScheduledTaskCommand(QStringLiteral("cron.remove"), id);
    co_return co_await command;
}

QCoro::Task<bool> MacGatewayController::setScheduledTaskEnabled(QString id, bool enabled)
{
    auto command = runScheduledTaskCommand(enabled ? QStringLiteral("cron.enable") : QStringLiteral("cron.disable"), id);
    co_return co_await command;
}

// Shared path of remove, enable and disable, which differ only in the method name. A blank id
// gives false without touching m_taskError; a failed call gives false with the error set. True
// means the gateway accepted the command, even if the cron.list afterwards fails.
QCoro::Task<bool> MacGatewayController::runScheduledTaskCommand(QString method, QString id)
{
    const QString jobId = id.trimmed();
    if (jobId.isEmpty())
        co_return false;
    if (!ensureTaskOperationAllowed())
        co_return false;
    auto session = m_session;
    const auto token = m_guard.token();
    std::exception_ptr failure;
    try {
        co_await session->rpc(method, idParams(jobId));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!LifetimeGuard::alive(token))
        co_return false;
    if (failure) {
        m_taskError = taskErrorMessage(failure);
        appendLog(method + QStringLiteral(" failed: ") + errorText(failure));
        notify();
        co_return false;
    }
    appendLog(method + QStringLiteral(" -> ") + jobId);
    m_taskError.reset();
    auto refresh = refreshScheduledTasksAfterChange();
    co_await refresh;
    co_return true;
}

// Starts the job and waits for the record of this very run. After a refused call, an unknown
// outcome or a failed run, m_taskError holds the reason and the answer is false. Those exits also
// clear the progress label, as otherwise the card would go on showing a run.
QCoro::Task<bool> MacGatewayController::runScheduledTaskNow(QString id)
{
    const QString jobId = id.trimmed();
    if (jobId.isEmpty())
        co_return false;
    if (!ensureTaskOperationAllowed())
        co_return false;
    auto session = m_session;
    const auto token = m_guard.token();
    // A run record older than this moment belongs to an earlier run.
    const qint64 pressedAtMs = m_clock.nowMs();
    setScheduledTaskRunProgress(jobId, kSendingRunRequest);

    std::optional<MobileScheduledTask> task;
    std::exception_ptr failure;
    try {
        const Json result = co_await session->rpc(QStringLiteral("cron.run"), idParams(jobId));
        if (!LifetimeGuard::alive(token))
            co_return false;
        appendLog(QStringLiteral("cron.run -> ") + jobId);
        const std::optional<QString> runId = json::nonEmptyText(json::at(result, "runId"));
        setScheduledTaskRunProgress(jobId, kRunningTask);
        auto wait = waitForScheduledTaskRunResult(jobId, pressedAtMs, runId);
        task = co_await wait;
        if (!LifetimeGuard::alive(token))
            co_return false;
        // The run is over: the card stops saying so while the session list catches up.
        setScheduledTaskRunProgress(jobId, QString());
        auto sessions = refreshSessions();
        co_await sessions;
        if (!LifetimeGuard::alive(token))
            co_return false;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!LifetimeGuard::alive(token))
        co_return false;
    if (failure) {
        m_taskError = taskErrorMessage(failure);
        appendLog(QStringLiteral("cron.run failed: ") + errorText(failure));
        setScheduledTaskRunProgress(jobId, QString());
        co_return false;
    }
    if (!task) {
        // No record could be tied to this run: an earlier run's result says nothing about it.
        m_taskError = kRunOutcomeUnknownMessage;
        appendLog(QStringLiteral("cron.run result unknown id=%1: no run record belongs to this run").arg(jobId));
        setScheduledTaskRunProgress(jobId, QString());
        co_return false;
    }
    if (scheduledTaskRunFailed(task)) {
        const QString message = scheduledTaskFailureSummary(task).value_or(QStringLiteral("Task run failed."));
        m_taskError = message;
        appendLog(QStringLiteral("cron.run result error id=%1 -> %2").arg(jobId, message));
        setScheduledTaskRunProgress(jobId, QString());
        co_return false;
    }
    m_taskError.reset();
    setScheduledTaskRunProgress(jobId, QString());
    co_return true;
}

// Polls the refreshed list up to kRunResultPollRounds times. A settled record of this run ends the
// wait early; nullopt means that no record could be tied to the run or that the controller is
// gone, which the caller tells apart with its own token.
QCoro::Task<std::optional<MobileScheduledTask>> MacGatewayController::waitForScheduledTaskRunResult(QString id, qint64 pressedAtMs,
                                                                                                     std::optional<QString> runId)
{
    const auto token = m_guard.token();
    Clock &clock = m_clock;
    std::optional<MobileScheduledTask> candidate;
    for (int round = 0; round < kRunResultPollRounds; ++round) {
        co_await clock.sleepFor(kRunResultPollInterval);
        if (!LifetimeGuard::alive(token))
            co_return std::nullopt;
        setScheduledTaskRunProgress(id, kCheckingResult);
        // A list asked for in this round: a refresh the gateway's run events started may be older.
        auto refresh = refreshScheduledTasksAfterChange();
        co_await refresh;
        if (!LifetimeGuard::alive(token))
            co_return std::nullopt;
        // The candidate outlives the round: if a job found in round 1 is missing from the list in
        // round 2, the copy from round 1 is still the one judged.
        for (const auto &t : m_scheduledTasks) {
            if (t.id == id) {
                candidate = t;
                break;
            }
        }
        // Only this run's record ends the wait: the list may still show an earlier run's result.
        if (candidate && scheduledTaskRunIsCurrent(*candidate, pressedAtMs, runId) && scheduledTaskRunSettled(*candidate)) {
            std::optional<MobileScheduledTask> done = candidate;
            co_return done;
        }
        setScheduledTaskRunProgress(id, kRunningTask);
    }
    // When the rounds run out, an earlier run's record is dropped, while a current one is returned
    // even if it has not settled; the caller then goes by scheduledTaskRunFailed alone.
    if (candidate && !scheduledTaskRunIsCurrent(*candidate, pressedAtMs, runId))
        candidate.reset();
    std::optional<MobileScheduledTask> last = candidate;
    co_return last;
}
