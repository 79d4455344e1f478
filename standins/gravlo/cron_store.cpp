/*
 * Keeps jobs and their run history in one JSON document. Changes go through modify, which reads
 * the file, lets a callback edit the copy and writes it back under one lock; a callback that
 * throws or returns false causes no write. A job row holds its settings, its schedule and a state
 * object; when the schedule or the enabled flag changes, plan sets the next run time and
 * refreshDerived then copies it to the listing fields. beginRun and finishRun bracket a run, tied
 * together by its run id.
 */
#include "gravlo/cron_store.h"

#include "gravlo/gateway_helpers.h"

#include "core/app_paths.h"

#include <QFile>
#include <QRegularExpression>

namespace standin {

namespace {

QString quoted(const QString &text) { return u'"' + text + u'"'; }

ScheduleError unknownJob(const QString &id) { return ScheduleError(QStringLiteral("id"), QStringLiteral("unknown job id ") + quoted(id)); }

// The limit applies to the trimmed text. An empty result is left to the caller, which knows
// whether the field may be empty.
QString checkedText(const QString &field, const QString &value, int maxChars)
{
    const QString t = value.trimmed();
    if (t.size() > maxChars)
        throw ScheduleError(field, QStringLiteral("longer than %1 characters").arg(maxChars));
    return t;
}

// The id becomes a part of the session key, where colons separate the parts, so a colon in it
// would shift them. An empty id is refused; add puts in "main" before it calls this.
QString checkedAgent(const QString &agent)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    if (!re.match(agent).hasMatch())
        throw ScheduleError(QStringLiteral("agent"), QStringLiteral("%1 is not an agent id (letters, digits, - and _)").arg(quoted(agent)));
    return agent;
}

// A delivery object with its mode checked and lower-cased.
Json checkedDelivery(const Json &delivery)
{
    if (!delivery.is_object())
        throw ScheduleError(QStringLiteral("delivery"), QStringLiteral("must be an object such as {\"mode\": \"none\"}"));
    Json out = delivery;
    const QString mode = json::textOr(json::at(delivery, "mode"), QStringLiteral("announce")).trimmed().toLower();
    static const QStringList modes{QStringLiteral("none"), QStringLiteral("announce"), QStringLiteral("deliver"), QStringLiteral("webhook")};
    if (!modes.contains(mode))
        throw ScheduleError(QStringLiteral("delivery.mode"),
                            QStringLiteral("%1 is not one of none, announce, deliver, webhook").arg(quoted(mode)));
    out["mode"] = mode;
    return out;
}

Json deliveryFromInput(const CronJobInput &in)
{
    // An explicit delivery object wins over noDeliver, and noDeliver over bestEffortDeliver, which
    // counts only for the default announce delivery.
    if (in.delivery)
        return checkedDelivery(*in.delivery);
    if (in.noDeliver)
        return Json{{"mode", "none"}};
    Json d = {{"mode", "announce"}, {"channel", "last"}};
    if (in.bestEffortDeliver)
        d["bestEffort"] = true;
    return d;
}

// The schedule fields of a job row: the schedule as given under its kind's name, its zone.
void setSchedule(Json &job, const JobSchedule &s, qint64 anchorMs)
{
    // All four are removed first, so that a job changed from "every" to "cron" does not keep both,
    // nor a zone that was dropped.
    job.erase("every");
    job.erase("cron");
    job.erase("at");
    job.erase("tz");
    job[s.kindName().toStdString()] = s.text;
    if (!s.tz.isEmpty())
        job["tz"] = s.tz;
    job["schedule"] = s.toJson();
    // Interval slots count from here, so each call starts the count anew. plan reads this value
    // and has to run afterwards.
    job["state"]["anchorMs"] = anchorMs;
}

// Stores null for a disabled job and for a one-time job whose time has passed. An interval keeps
// to its anchor: every 10 minutes from 12:00, planned at 12:34, gives 12:40 and not 12:44.
void plan(Json &job, const JobSchedule &s, qint64 nowMs)
{
    Json &state = job["state"];
    const bool enabled = json::readFlag(json::at(job, "enabled"));
    const qint64 anchor = json::readInt(json::at(state, "anchorMs")).value_or(nowMs);
    const auto next = enabled ? s.nextAfter(nowMs, anchor) : std::nullopt;
    state["nextRunAtMs"] = next ? Json(*next) : Json();
}

QString newId() { return gateway::newUuid(); }

} // namespace

// Made from the agent id and the job id alone, so runs of a job share one key while these stay the
// same. The job's own sessionKey field is not used here.
QString cronSessionKey(const Json &job)
{
    const QString agent = json::textOr(json::at(job, "agentId"), QStringLiteral("main"));
    return QStringLiteral("agent:%1:cron:%2").arg(agent, json::textOr(json::at(job, "id")));
}

// Mode "none" is the one case without a failure. The default delivery, announce to channel "last",
// names no real channel and gets the "channel is required" text, while a named channel such as
// "news" is reported as not configured.
std::optional<QString> cronDeliveryFailure(const Json &delivery)
{
    const QString mode = json::textOr(json::at(delivery, "mode"), QStringLiteral("announce")).trimmed().toLower();
    if (mode == u"none")
        return std::nullopt;
    if (mode == u"webhook")
        return QStringLiteral("delivery failed: webhook delivery is not available on this gateway");
    const QString channel = json::textOr(json::at(delivery, "channel")).trimmed();
    if (!channel.isEmpty() && channel.toLower() != u"last")
        return QStringLiteral("delivery failed: channel %1 is not configured").arg(quoted(channel));
    return QStringLiteral("delivery failed: channel is required (no messaging channel is configured for delivery mode %1; "
                          "set delivery.mode to \"none\" for runs kept in chat)")
        .arg(quoted(mode));
}

// ---- The file --------------------------------------------------------------------------------

Json CronStore::readDocument() const
{
    // Both callers hold the state lock. A blank file counts as an empty job list and not as
    // damage.
    const QString file = path();
    auto bytes = AppPaths::readFile(file);
    Json doc;
    if (bytes && !bytes->trimmed().isEmpty()) {
        auto parsed = json::tryParse(*bytes);
        const bool sound = parsed && parsed->is_object() && json::at(*parsed, "jobs").is_array()
                           && (json::at(*parsed, "runs").is_null() || json::at(*parsed, "runs").is_object());
        if (!sound) {
            // Never replaced by an empty list behind the user's back: kept aside and reported.
            const QString aside = file + QStringLiteral(".damaged-") + QString::number(QDateTime::currentMSecsSinceEpoch());
            QFile::rename(file, aside);
            throw VeltrioError(QStringLiteral("%1 is damaged (not a job list); it was kept as %2 and a new one is started")
                                   .arg(file, aside));
        }
        doc = std::move(*parsed);
    } else {
        doc = Json{{"jobs", Json::array()}};
    }
    // Makes sure the key exists before callers take references into jobs: adding "runs" later,
    // while such a reference is held, could move the jobs.
    if (!doc["runs"].is_object())
        doc["runs"] = Json::object();
    return doc;
}

// Throws when the write fails, so a caller of modify learns that its change was not stored. The
// owner-only permissions are set after each write, since it may have put a new file in place.
void CronStore::writeDocument(const Json &doc) const
{
    QString error;
    if (!AppPaths::writeFileAtomic(path(), json::dumpBytes(doc, 2) + '\n', &error))
        throw VeltrioError(QStringLiteral("Cannot write %1: %2").arg(path(), error));
    QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// The copy can be out of date once the lock is released, so it serves for reading; a change based
// on it has to go through modify.
Json CronStore::document() const
{
    Json doc;
    m_state.withLock([&] { doc = readDocument(); });
    return doc;
}

// One lock spans reading and writing, so two writers do not lose each other's changes. fn must not
// call modify again, because the outer copy would then overwrite what the inner call wrote.
void CronStore::modify(const std::function<bool(Json &)> &fn) const
{
    m_state.withLock([&] {
        Json doc = readDocument();
        if (fn(doc))
            writeDocument(doc);
    });
}

// The pointer leads into doc, so it holds only while the jobs array keeps its elements in place;
// null when no job has the id.
Json *CronStore::findJob(Json &doc, const QString &id)
{
    for (auto &job : doc["jobs"]) {
        if (json::textOr(json::at(job, "id")) == id)
            return &job;
    }
    return nullptr;
}

void CronStore::appendRun(Json &doc, const QString &jobId, const Json &run)
{
    Json &list = doc["runs"][jobId.toStdString()];
    if (!list.is_array())
        list = Json::array();
    list.push_back(run);
    // The oldest runs go from the front, so the newest kCronRunsKeptPerJob stay, in the order they
    // were added.
    while (list.size() > size_t(kCronRunsKeptPerJob))
        list.erase(list.begin());
}

// Running outranks disabled: a disabled job started by hand shows status "running" with disabled
// true. Keys may be added to the job, so earlier references to its members must not be used
// afterwards.
void CronStore::refreshDerived(Json &job)
{
    // Copies first: adding a key to an ordered object moves its members.
    const bool enabled = json::readFlag(json::at(job, "enabled"));
    const Json state = json::at(job, "state");
    job["disabled"] = !enabled;
    job["status"] = json::readFlag(json::at(state, "running")) ? "running" : enabled ? "scheduled" : "disabled";
    job["nextRunAtMs"] = json::at(state, "nextRunAtMs");
    job["lastRunAtMs"] = json::at(state, "lastRunAtMs");
}

// ---- Jobs ------------------------------------------------------------------------------------

Json CronStore::jobs() const { return document()["jobs"]; }

Json CronStore::job(const QString &id) const
{
    Json doc = document();
    if (Json *job = findJob(doc, id))
        return *job;
    throw unknownJob(id);
}

Json CronStore::runs(const QString &id, int limit) const
{
    Json doc = document();
    if (!findJob(doc, id))
        throw unknownJob(id);
    const Json &list = json::at(doc["runs"], id.toStdString());
    Json out = Json::array();
    if (list.is_array()) {
        // Runs are appended at the end, so walking backwards gives the newest first: of runs 1, 2
        // and 3, a limit of 2 returns 3 and 2. A limit of 0 or less returns all that are kept.
        for (auto it = list.rbegin(); it != list.rend() && (limit <= 0 || qint64(out.size()) < limit); ++it)
            out.push_back(*it);
    }
    return out;
}

Json CronStore::add(const CronJobInput &in, qint64 nowMs) const
{
    // Everything is checked before the lock is taken; nothing is stored when a field is wrong.
    const QString message = checkedText(QStringLiteral("message"), in.message, kCronMessageMaxChars);
    if (message.isEmpty())
        throw ScheduleError(QStringLiteral("message"), QStringLiteral("a job needs a message to send"));
    QString name = checkedText(QStringLiteral("name"), in.name, kCronNameMaxChars);
    // Falls back on the start of the message, with line breaks and repeated spaces squeezed to
    // single spaces.
    if (name.isEmpty())
        name = message.simplified().left(40);
    const QString description = checkedText(QStringLiteral("description"), in.description, kCronDescriptionMaxChars);
    const JobSchedule schedule = JobSchedule::fromInput(in.every, in.cron, in.at, in.tz, nowMs);
    const QString sessionKey = checkedText(QStringLiteral("sessionKey"), in.sessionKey, 256);
    QString agent = in.agentId.trimmed();
    // An agent given outright wins; otherwise a session key such as "agent:helper:chat" gives
    // "helper". A key without that prefix, or with nothing after it, leads to "main".
    if (agent.isEmpty() && sessionKey.startsWith(QStringLiteral("agent:")))
        agent = sessionKey.section(u':', 1, 1).trimmed();
    agent = checkedAgent(agent.isEmpty() ? QStringLiteral("main") : agent);
    const Json delivery = deliveryFromInput(in);

    Json job = {{"id", newId()}, {"name", name}};
    if (!description.isEmpty())
        job["description"] = description;
    job["agentId"] = agent;
    job["sessionKey"] = sessionKey.isEmpty() ? Json() : Json(sessionKey);
    job["enabled"] = !in.disabled;
    job["message"] = message;
    job["payload"] = Json{{"kind", "agentTurn"}, {"message", message}};
    job["sessionTarget"] = "isolated";
    job["delivery"] = delivery;
    job["createdAtMs"] = nowMs;
    job["updatedAtMs"] = nowMs;
    job["state"] = Json{{"nextRunAtMs", nullptr}, {"lastRunAtMs", nullptr}, {"running", false}};
    // The order counts: setSchedule stores the anchor that plan counts from, and refreshDerived
    // copies the next run that plan finds.
    setSchedule(job, schedule, nowMs);
    plan(job, schedule, nowMs);
    refreshDerived(job);
    modify([&](Json &doc) {
        doc["jobs"].push_back(job);
        return true;
    });
    return job;
}

Json CronStore::update(const QString &id, const Json &patch, qint64 nowMs) const
{
    if (!patch.is_object() || patch.empty())
        throw ScheduleError(QStringLiteral("patch"), QStringLiteral("must be an object with the fields to change"));
    static const QStringList known{QStringLiteral("name"),  QStringLiteral("message"), QStringLiteral("description"),
                                   QStringLiteral("enabled"), QStringLiteral("delivery"), QStringLiteral("every"),
                                   QStringLiteral("cron"),  QStringLiteral("at"),      QStringLiteral("tz")};
    // A misspelt field is refused here, before the lock is taken, and not silently passed over.
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (!known.contains(QString::fromStdString(it.key())))
            throw ScheduleError(QStringLiteral("patch"), QStringLiteral("unknown field %1").arg(quoted(QString::fromStdString(it.key()))));
    }
    Json updated;
    modify([&](Json &doc) {
        Json *found = findJob(doc, id);
        if (!found)
            throw unknownJob(id);
        // Changes go to a copy, stored only when every field is right.
        Json job = *found;
        if (patch.contains("name")) {
            const QString name = checkedText(QStringLiteral("name"), json::textOr(patch["name"]), kCronNameMaxChars);
            if (name.isEmpty())
                throw ScheduleError(QStringLiteral("name"), QStringLiteral("must not be empty"));
            job["name"] = name;
        }
        if (patch.contains("message")) {
            const QString message = checkedText(QStringLiteral("message"), json::textOr(patch["message"]), kCronMessageMaxChars);
            if (message.isEmpty())
                throw ScheduleError(QStringLiteral("message"), QStringLiteral("a job needs a message to send"));
            job["message"] = message;
            // The message is stored twice in a job, and both copies have to agree.
            job["payload"]["message"] = message;
        }
        if (patch.contains("description"))
            job["description"] = checkedText(QStringLiteral("description"), json::textOr(patch["description"]),
                                                      kCronDescriptionMaxChars);
        if (patch.contains("delivery")) {
            if (!patch["delivery"].is_object())
                throw ScheduleError(QStringLiteral("delivery"), QStringLiteral("must be an object such as {\"mode\": \"none\"}"));
            // Merged key by key, with null removing a key. If the stored channel is "last", a
            // patch that holds just the mode "none" keeps that channel; removing the mode itself
            // brings back "announce".
            Json delivery = json::at(job, "delivery").is_object() ? job["delivery"] : Json::object();
            for (auto it = patch["delivery"].begin(); it != patch["delivery"].end(); ++it) {
                if (it.value().is_null())
                    delivery.erase(it.key());
                else
                    delivery[it.key()] = it.value();
            }
            job["delivery"] = checkedDelivery(delivery);
        }
        const JobSchedule current = JobSchedule::fromJson(json::at(job, "schedule"));
        JobSchedule schedule = current;
        const bool newSchedule = patch.contains("every") || patch.contains("cron") || patch.contains("at");
        if (newSchedule || patch.contains("tz")) {
            const QString tz = patch.contains("tz") ? json::textOr(patch["tz"]) : current.tz;
            if (newSchedule) {
                schedule = JobSchedule::fromInput(json::textOr(json::at(patch, "every")), json::textOr(json::at(patch, "cron")),
                                                  json::textOr(json::at(patch, "at")), tz, nowMs);
            } else {
                // A relative time such as "+10m" was resolved when it was given. Reading it again
                // would count from now and move the run, so its text is blanked here and just the
                // zone changes, with atMs left alone.
                const QString text = current.kind == JobSchedule::Kind::At && current.text.startsWith(u'+') ? QString() : current.text;
                // Called for its exception alone, since the branch for a relative time does not go
                // through fromInput.
                parseTimeZone(tz);
                if (current.kind == JobSchedule::Kind::At && text.isEmpty()) {
                    schedule.tz = tz.trimmed();
                } else {
                    // Reads the same text in the new zone: 09:00 without an offset becomes a
                    // different moment, and a one-time schedule that then lies in the past is
                    // refused.
                    schedule = JobSchedule::fromInput(current.kind == JobSchedule::Kind::Every ? text : QString(),
                                                      current.kind == JobSchedule::Kind::Cron ? text : QString(),
                                                      current.kind == JobSchedule::Kind::At ? text : QString(), tz, nowMs);
                }
            }
            setSchedule(job, schedule, nowMs);
        }
        if (patch.contains("enabled"))
            job["enabled"] = json::readFlag(patch["enabled"]);
        job["updatedAtMs"] = nowMs;
        // Other changes, such as a new name, leave the planned time alone. When only enabled
        // changes, the anchor stays too, so an interval resumes on its old slots.
        if (newSchedule || patch.contains("tz") || patch.contains("enabled"))
            plan(job, schedule, nowMs);
        refreshDerived(job);
        *found = job;
        updated = job;
        return true;
    });
    return updated;
}

void CronStore::remove(const QString &id) const
{
    modify([&](Json &doc) {
        Json &list = doc["jobs"];
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (json::textOr(json::at(*it, "id")) == id) {
                // The run history goes with the job. Erasing makes the iterator invalid, so the
                // loop has to end here.
                list.erase(it);
                doc["runs"].erase(id.toStdString());
                return true;
            }
        }
        throw unknownJob(id);
    });
}

Json CronStore::setEnabled(const QString &id, bool enabled, qint64 nowMs) const
{
    Json updated;
    modify([&](Json &doc) {
        Json *job = findJob(doc, id);
        if (!job)
            throw unknownJob(id);
        (*job)["enabled"] = enabled;
        (*job)["updatedAtMs"] = nowMs;
        // Throws for a damaged schedule; the two changes above are then lost with the copy and the
        // stored job stays as it was.
        plan(*job, JobSchedule::fromJson(json::at(*job, "schedule")), nowMs);
        refreshDerived(*job);
        updated = *job;
        return true;
    });
    return updated;
}

// Leaves a mark that the scheduler's next look removes. That look asks whether the mark is there
// and not for its time, so two requests before it give one run.
Json CronStore::requestRun(const QString &id, qint64 nowMs) const
{
    modify([&](Json &doc) {
        Json *job = findJob(doc, id);
        if (!job)
            throw unknownJob(id);
        (*job)["state"]["runRequestedAtMs"] = nowMs;
        return true;
    });
    return Json{{"ok", true}, {"id", id}, {"enqueued", true}};
}

// run must hold runId, runAtMs and sessionKey, which are read directly by key. If the job was
// removed in the meantime, nothing is recorded.
void CronStore::beginRun(const QString &jobId, const Json &run) const
{
    modify([&](Json &doc) {
        Json *job = findJob(doc, jobId);
        if (!job)
            return false;
        Json &state = (*job)["state"];
        state["running"] = true;
        state["lastRunId"] = run["runId"];
        state["lastRunAtMs"] = run["runAtMs"];
        state["lastSessionKey"] = run["sessionKey"];
        refreshDerived(*job);
        appendRun(doc, jobId, run);
        return true;
    });
}

void CronStore::finishRun(const QString &jobId, const QString &runId, const QString &status, const QString &summary,
                          const QString &error, const QString &diagnostic, qint64 endedAtMs) const
{
    modify([&](Json &doc) {
        Json *job = findJob(doc, jobId);
        Json &list = doc["runs"][jobId.toStdString()];
        if (list.is_array()) {
            for (auto &run : list) {
                if (json::textOr(json::at(run, "runId")) != runId)
                    continue;
                run["action"] = "finished";
                run["status"] = status;
                run["summary"] = summary.isEmpty() ? Json() : Json(summary);
                run["error"] = error.isEmpty() ? Json() : Json(error);
                run["endedAtMs"] = endedAtMs;
                // Held at 0 or more even if the clock was set back during the run: from 1000 to
                // 4500 gives 3500, from 1000 to 900 gives 0.
                if (auto started = json::readInt(json::at(run, "runAtMs")))
                    run["durationMs"] = std::max<qint64>(0, endedAtMs - *started);
            }
        }
        if (!job)
            return true;
        Json &state = (*job)["state"];
        // Only the run that began last may change the job's state. A late report of an earlier run
        // completes that run's record but must not clear the running flag of the newer one.
        if (json::textOr(json::at(state, "lastRunId")) == runId) {
            state["running"] = false;
            state["lastStatus"] = status;
            state["lastRunStatus"] = status;
            state["lastSummary"] = summary.isEmpty() ? Json() : Json(summary);
            state["lastError"] = error.isEmpty() ? Json() : Json(error);
            state["lastDiagnosticSummary"] = diagnostic.isEmpty() ? Json() : Json(diagnostic);
        }
        refreshDerived(*job);
        return true;
    });
}

// ---- The scheduler's published clock ---------------------------------------------------------

void publishSchedulerClock(const StateDir &state, qint64 pid, qint64 realNowMs, qint64 schedulerNowMs, double scale)
{
    // The two times are the same moment on both clocks; together with the scale they let a reader
    // work out the scheduler's time later on.
    const QString file = state.file(QStringLiteral("scheduler-clock.json"));
    AppPaths::writeFileAtomic(file, json::dumpBytes(Json{{"pid", pid}, {"realMs", realNowMs}, {"schedulerMs", schedulerNowMs},
                                                         {"timeScale", scale}}));
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Extrapolates from the published pair: with realMs 1000000, schedulerMs 5000000 and a scale of
// 10, a real time of 1002000 is 2000 later and gives 5020000. A file written by a process other
// than livePid, or one with a missing value, gives none.
std::optional<qint64> publishedSchedulerNow(const StateDir &state, qint64 realNowMs, qint64 livePid)
{
    auto bytes = AppPaths::readFile(state.file(QStringLiteral("scheduler-clock.json")));
    if (!bytes || livePid <= 0)
        return std::nullopt;
    auto doc = json::tryParse(*bytes);
    if (!doc || json::readInt(json::at(*doc, "pid")) != livePid)
        return std::nullopt;
    const auto real = json::readInt(json::at(*doc, "realMs"));
    const auto scheduler = json::readInt(json::at(*doc, "schedulerMs"));
    const Json &scale = json::at(*doc, "timeScale");
    if (!real || !scheduler || !scale.is_number())
        return std::nullopt;
    // A scale below 1 counts as 1.
    return *scheduler + qint64(double(realNowMs - *real) * std::max(1.0, scale.get<double>()));
}

} // namespace standin
