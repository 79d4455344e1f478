/*
 * Holds the daemon's tasks in memory as JSON records, oldest at the front, and hands each change
 * to a listener. Status changes are checked against the current status and made in place; readers
 * get copies.
 */
#include "gravlo/task_board.h"

#include "gravlo/gateway_helpers.h"

namespace standin {

bool TaskBoard::isEnded(const QString &status)
{
    return status == u"succeeded" || status == u"failed" || status == u"cancelled";
}

QString TaskBoard::add(const QString &title, const QString &kind, const Json &extra)
{
    const QString id = QStringLiteral("task-") + gateway::newUuid();
    const qint64 now = m_clock.nowMs();
    Json task = {{"id", id},
                 {"taskId", id},
                 {"title", title},
                 {"kind", kind},
                 {"status", "queued"},
                 {"createdAtMs", now},
                 {"updatedAtMs", now},
                 {"startedAtMs", nullptr},
                 {"endedAtMs", nullptr}};
    // Copied last, so members of `extra` replace defaults of the same name. It must not carry
    // "id", or the returned id would not find the task.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        task[it.key()] = it.value();
    m_tasks.push_back(task);
    // Drops the oldest task whatever its status; a later setStatus() for it returns false.
    while (m_tasks.size() > size_t(kTasksKept))
        m_tasks.pop_front();
    if (m_onChange)
        m_onChange(task);
    return id;
}

bool TaskBoard::setStatus(const QString &id, const QString &status, const QString &error)
{
    auto it = std::find_if(m_tasks.begin(), m_tasks.end(), [&](const Json &t) { return json::textOr(json::at(t, "id")) == id; });
    if (it == m_tasks.end())
        return false;
    Json &task = *it;
    const QString from = json::textOr(json::at(task, "status"));
    // A queued task cannot succeed directly, it has to run first. Repeating the current status is
    // refused too.
    const bool allowed = (from == u"queued" && (status == u"running" || status == u"failed" || status == u"cancelled"))
                         || (from == u"running" && isEnded(status));
    if (!allowed)
        return false;
    const qint64 now = m_clock.nowMs();
    task["status"] = status;
    task["updatedAtMs"] = now;
    if (status == u"running")
        task["startedAtMs"] = now;
    if (isEnded(status))
        task["endedAtMs"] = now;
    if (!error.isEmpty())
        task["error"] = error;
    // The listener gets a copy because it may add a task, which can drop this one from the deque
    // and leave `task` dangling.
    const Json copy = task;
    if (m_onChange)
        m_onChange(copy);
    return true;
}

Json TaskBoard::list(int limit) const
{
    Json out = Json::array();
    // A limit of 0 or less lists everything.
    for (auto it = m_tasks.rbegin(); it != m_tasks.rend() && (limit <= 0 || qint64(out.size()) < limit); ++it)
        out.push_back(*it);
    return out;
}

Json TaskBoard::find(const QString &id) const
{
    for (const Json &t : m_tasks) {
        if (json::textOr(json::at(t, "id")) == id)
            return t;
    }
    return Json();
}

} // namespace standin
