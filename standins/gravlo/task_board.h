#pragma once
// The daemon's background tasks: every tool call of a chat run and every run of a scheduled job.
// A task is queued, then running, then succeeded, failed or cancelled; an ended task does not
// change again. Tasks live as long as the daemon (the newest kTasksKept of them).
#include "core/clock.h"
#include "core/json.h"

#include <deque>
#include <functional>

namespace standin {

class TaskBoard
{
public:
    static constexpr int kTasksKept = 200;
    // Called with the task after every change (its creation included).
    using Listener = std::function<void(const Json &task)>;

    TaskBoard(Clock &clock, Listener onChange) : m_clock(clock), m_onChange(std::move(onChange)) {}

    // A new queued task: {id, taskId, title, kind, status, createdAtMs, updatedAtMs} and the
    // members of `extra` (sessionKey, runId, toolCallId, jobId, ...). Yields its id.
    QString add(const QString &title, const QString &kind, const Json &extra);
    // Moves a task on (queued -> running -> succeeded / failed; queued or running -> cancelled,
    // queued -> failed). False, and nothing changes, for an unknown task, an ended one or a step
    // backwards.
    bool setStatus(const QString &id, const QString &status, const QString &error = QString());
    // Newest first, at most `limit`.
    Json list(int limit) const;
    // The task, or null.
    Json find(const QString &id) const;

    static bool isEnded(const QString &status);

private:
    Clock &m_clock;
    Listener m_onChange;
    std::deque<Json> m_tasks;
};

} // namespace standin
