// The gateway's background tasks: tasks.list and the session.tool event.
#include "gravlo/gateway_server.h"

namespace standin {

namespace {

constexpr int kDefaultTasksLimit = 50;

} // namespace

void GatewayServer::registerTaskMethods()
{
    m_methods[QStringLiteral("tasks.list")] = {QStringLiteral("operator.read"), [this](Connection &, const Json &p) {
        const qint64 limit = json::readInt(json::at(p, "limit")).value_or(kDefaultTasksLimit);
        // The clamp runs on the 64-bit value before the cast to int, so a huge limit becomes
        // kTasksKept instead of wrapping, and 0 or -5 becomes 1.
        const Json tasks = m_tasks.list(int(std::clamp<qint64>(limit, 1, TaskBoard::kTasksKept)));
        return Json{{"tasks", tasks}, {"count", tasks.size()}};
    }};
}

void GatewayServer::taskChanged(const Json &task)
{
    Json payload = {{"taskId", json::at(task, "id")},
                    {"kind", json::at(task, "kind")},
                    {"status", json::at(task, "status")},
                    {"title", json::at(task, "title")}};
    // A field the task has no value for is left out of the payload instead of being sent as null;
    // the whole task still travels under "task".
    for (const char *key : {"sessionKey", "runId", "toolCallId", "name", "jobId"}) {
        if (!json::at(task, key).is_null())
            payload[key] = json::at(task, key);
    }
    payload["task"] = task;
    payload["ts"] = m_clock.nowMs();
    broadcast(QStringLiteral("session.tool"), payload);
}

} // namespace standin
