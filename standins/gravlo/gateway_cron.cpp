// The gateway's scheduled-job methods (cron.*) and the runs of scheduled jobs.
#include "gravlo/gateway_server.h"

#include "gravlo/gateway_helpers.h"

#include "core/log.h"

namespace standin {

using gateway::kTag;

namespace {

// A run's summary in the history is the reply cut to this length.
constexpr int kRunSummaryChars = 500;
// Used by cron.runs when the request gives no readable limit; a given limit is clamped there
// instead.
constexpr int kDefaultRunsLimit = 20;

// Takes the id under either key and trims it, so a blank id counts as missing. The ScheduleError
// thrown then is turned by onText into an INVALID_REQUEST reply that starts with the method's
// name, so callers need no check of their own.
QString jobIdOf(const Json &params)
{
    const QString id = json::firstText(params, {"id", "jobId"}).value_or(QString()).trimmed();
    if (id.isEmpty())
        throw ScheduleError(QStringLiteral("id"), QStringLiteral("a job id is required"));
    return id;
}

QString textParam(const Json &params, std::initializer_list<std::string_view> keys)
{
    return json::firstText(params, keys).value_or(QString()).trimmed();
}

// Only copies and trims, and judges nothing: a missing text becomes an empty string, and several
// of every, cron and at may be filled at once. Where a field has two names, both are passed to one
// lookup.
CronJobInput inputFromParams(const Json &p)
{
    CronJobInput in;
    in.name = textParam(p, {"name", "title"});
    in.message = textParam(p, {"message", "prompt"});
    in.description = textParam(p, {"description"});
    in.every = textParam(p, {"every"});
    in.cron = textParam(p, {"cron"});
    in.at = textParam(p, {"at"});
    in.tz = textParam(p, {"tz", "timezone"});
    in.agentId = textParam(p, {"agentId", "agent"});
    in.sessionKey = textParam(p, {"sessionKey"});
    // Without a word about delivery a job announces its result, as the real gateway's jobs do.
    in.noDeliver = json::readFlag(json::at(p, "noDeliver"));
    in.bestEffortDeliver = json::readFlag(json::at(p, "bestEffortDeliver"));
    // Only a JSON false under "enabled" disables the job; leaving the key out, or sending the text
    // "false" there, does not.
    in.disabled = json::readFlag(json::at(p, "disabled")) || json::at(p, "enabled") == Json(false);
    if (const Json &delivery = json::at(p, "delivery"); !delivery.is_null())
        in.delivery = delivery;
    return in;
}

// Joins the text blocks with newlines and skips blocks of other types. Unlike contentText in the
// helpers it trims the result and gives an empty string for content that is plain text rather than
// an array.
QString replyText(const Json &content)
{
    QStringList parts;
    if (content.is_array()) {
        for (const auto &block : content) {
            if (json::textOr(json::at(block, "type")) == u"text")
                parts << json::textOr(json::at(block, "text"));
        }
    }
    return parts.join(u'\n').trimmed();
}

} // namespace

// Fills m_methods with a scope and a handler for each method. onText checks the scope before it
// calls the handler, sends the returned Json as the reply's payload and turns exceptions into
// error replies, so the handlers neither check rights nor answer by themselves.
void GatewayServer::registerCronMethods()
{
    const QString read = QStringLiteral("operator.read");
    const QString admin = QStringLiteral("operator.admin");

    m_methods[QStringLiteral("cron.list")] = {read, [this](Connection &, const Json &) {
        const Json jobs = m_scheduler->store().jobs();
        return Json{{"jobs", jobs}, {"total", jobs.size()}};
    }};
    m_methods[QStringLiteral("cron.runs")] = {read, [this](Connection &, const Json &p) {
        const QString id = jobIdOf(p);
        const qint64 limit = json::readInt(json::at(p, "limit")).value_or(kDefaultRunsLimit);
        // Clamped as 64 bits before the cast to int, so a huge limit cannot wrap around: 0 or -5
        // gives 1, and anything above kCronRunsKeptPerJob gives that constant.
        const Json entries = m_scheduler->store().runs(id, int(std::clamp<qint64>(limit, 1, kCronRunsKeptPerJob)));
        return Json{{"id", id}, {"entries", entries}};
    }};
    m_methods[QStringLiteral("cron.add")] = {admin, [this](Connection &, const Json &p) {
        const Json job = m_scheduler->store().add(inputFromParams(p), m_scheduler->clock().nowMs());
        m_scheduler->poke();
        // The event is broadcast before the handler returns, so a client that adds a job sees the
        // cron event ahead of the reply to its own request.
        cronEvent(json::textOr(job["id"]), QStringLiteral("added"), Json::object());
        return job;
    }};
    m_methods[QStringLiteral("cron.update")] = {admin, [this](Connection &, const Json &p) {
        const QString id = jobIdOf(p);
        const Json job = m_scheduler->store().update(id, json::at(p, "patch"), m_scheduler->clock().nowMs());
        m_scheduler->poke();
        cronEvent(id, QStringLiteral("updated"), Json::object());
        return job;
    }};
    m_methods[QStringLiteral("cron.remove")] = {admin, [this](Connection &, const Json &p) {
        const QString id = jobIdOf(p);
        m_scheduler->store().remove(id);
        cronEvent(id, QStringLiteral("removed"), Json::object());
        return Json{{"ok", true}, {"id", id}, {"removed", true}};
    }};
    // One loop registers both methods. The lambda takes enable by value because it outlives the
    // loop variable.
    for (const bool enable : {true, false}) {
        m_methods[enable ? QStringLiteral("cron.enable") : QStringLiteral("cron.disable")] = {admin, [this, enable](Connection &, const Json &p) {
            const QString id = jobIdOf(p);
            const Json job = m_scheduler->store().setEnabled(id, enable, m_scheduler->clock().nowMs());
            m_scheduler->poke();
            cronEvent(id, enable ? QStringLiteral("enabled") : QStringLiteral("disabled"), Json::object());
            return job;
        }};
    }
    m_methods[QStringLiteral("cron.run")] = {admin, [this](Connection &, const Json &p) { return m_scheduler->runNow(jobIdOf(p)); }};
}

// Keys in extra replace jobId and action if they have the same name, while ts is set last and so
// always holds the gateway's clock.
void GatewayServer::cronEvent(const QString &jobId, const QString &action, const Json &extra)
{
    Json payload = {{"jobId", jobId}, {"action", action}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        payload[it.key()] = it.value();
    payload["ts"] = m_scheduler->clock().nowMs();
    broadcast(QStringLiteral("cron"), payload);
}

// Called by the scheduler for a run that is due or asked for. It marks the session as a cron
// session, adds a task and hands the job's message to beginRun; the outcome comes back later
// through onFinish.
void GatewayServer::startCronRun(const CronScheduler::Run &run)
{
    const QString jobId = json::textOr(json::at(run.job, "id"));
    const QString runId = run.runId;
    const Json delivery = json::at(run.job, "delivery");
    Json &s = session(run.sessionKey);
    s["kind"] = "cron";
    s["cronJobId"] = jobId;
    s["displayName"] = QStringLiteral("Cron: ") + json::textOr(json::at(run.job, "name"), jobId);

    // The run is a background task of its own.
    const QString taskId = m_tasks.add(QStringLiteral("Cron: ") + json::textOr(json::at(run.job, "name"), jobId), QStringLiteral("cron"),
                                       Json{{"jobId", jobId}, {"runId", runId}, {"sessionKey", run.sessionKey}});
    m_tasks.setStatus(taskId, QStringLiteral("running"));

    RunStart start;
    start.runId = runId;
    start.sessionKey = run.sessionKey;
    start.message = json::textOr(json::at(run.job, "message"));
    // A run with id r1 gets the key cron:r1, so runs with different ids never share a key.
    start.idempotencyKey = QStringLiteral("cron:") + runId;
    // Captures copies, since run is only a reference and the reply may end long after this method
    // has returned. The delivery is therefore the one the job had when the run started, even if
    // the job is changed meanwhile.
    start.onFinish = [this, jobId, runId, delivery, taskId](const QString &state, const QString &detail, const Json &content) {
        const QString summary = replyText(content).left(kRunSummaryChars);
        QString status = QStringLiteral("ok");
        QString error;
        QString diagnostic;
        if (state == u"final") {
            // A complete reply can still fail at delivery. Without best effort that makes the
            // whole run an error; the summary is kept either way.
            if (auto failure = cronDeliveryFailure(delivery)) {
                // Best effort: the run counts, and what went wrong stays as a diagnostic.
                if (json::readFlag(json::at(delivery, "bestEffort")))
                    diagnostic = *failure;
                else {
                    status = QStringLiteral("error");
                    error = *failure;
                }
            }
        } else {
            status = QStringLiteral("error");
            // Only an error brings its own detail; every state other than final and error is
            // recorded as an abort.
            error = state == u"error" ? detail : QStringLiteral("the run was aborted");
        }
        m_scheduler->finished(jobId, runId, status, summary, error, diagnostic);
        // The scheduler was told just ok or error, but the task keeps an aborted run apart as
        // cancelled.
        if (state == u"aborted")
            m_tasks.setStatus(taskId, QStringLiteral("cancelled"), error);
        else
            m_tasks.setStatus(taskId, status == u"ok" ? QStringLiteral("succeeded") : QStringLiteral("failed"), error);
        vlog::line(kTag, QStringLiteral("cron run %1 of job %2: %3%4").arg(runId, jobId, status, error.isEmpty() ? QString() : u' ' + error));
        cronEvent(jobId, QStringLiteral("finished"), Json{{"runId", runId}, {"status", status}});
    };
    beginRun(std::move(start));
    // Sent once beginRun has returned, so a run that beginRun refuses with an exception is not
    // announced as started.
    cronEvent(jobId, QStringLiteral("started"), Json{{"runId", runId}, {"sessionKey", run.sessionKey}});
}

} // namespace standin
