// veltrio-cli tasks ...: scheduled and background tasks of the local gateway, through the same
// controller the task center uses.
#include "cli.h"
#include "gateway_front.h"

#include "features/gateway/gateway_models.h"
#include "features/gateway/scheduled_task_utils.h"

#include <QObject>

using namespace scheduled_task_utils;

namespace {

// Lists, creates and runs gateway tasks. Each handler checks its options before connecting, so a
// usage error (2) costs no connection; then it builds a GatewayFront, connects, and works with the
// front's controller. Results are read from the controller's own task lists after the awaited
// call, and a failed operation prints the controller's last task error and yields 1.
constexpr int kDefaultNameLength = 40;

// An absent value becomes an empty Json, so the key stays in the object and readers can count on
// it.
Json optionalText(const std::optional<QString> &value) { return value ? Json(*value) : Json(); }
Json optionalInt(const std::optional<qint64> &value) { return value ? Json(*value) : Json(); }

// Only an absent time gives "-"; 0 is a real value and prints as the start of 1970 in UTC.
QString timeText(const std::optional<qint64> &ms)
{
    return ms ? isoText(QDateTime::fromMSecsSinceEpoch(*ms, Qt::UTC)) : QStringLiteral("-");
}

// Times stay raw milliseconds here, unlike the text listing, which formats them through
// timeText().
Json scheduledTaskJson(const MobileScheduledTask &t)
{
    Json o = Json::object();
    o["id"] = t.id;
    o["name"] = t.name;
    o["message"] = t.message;
    o["schedule"] = t.schedule;
    o["enabled"] = t.enabled;
    o["description"] = optionalText(t.description);
    o["nextRunAtMs"] = optionalInt(t.nextRunAtMs);
    o["lastRunAtMs"] = optionalInt(t.lastRunAtMs);
    o["status"] = optionalText(t.status);
    o["lastRunStatus"] = optionalText(t.lastRunStatus);
    o["lastError"] = optionalText(t.lastError);
    o["lastSummary"] = optionalText(t.lastSummary);
    o["lastSessionKey"] = optionalText(t.lastSessionKey);
    o["lastRunId"] = optionalText(t.lastRunId);
    return o;
}

// Prints the error of the last task operation (or `fallback`) and yields 1.
int taskFailure(const MacGatewayController &controller, const QString &fallback)
{
    // Returning the exit code along with the message lets handlers end with a single co_return.
    cli::err(controller.taskError().value_or(fallback) + u'\n');
    return 1;
}

QCoro::Task<int> tasksList(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("json"), QStringLiteral("verbose")}, {QStringLiteral("url")}});
    if (options.reportError(QStringLiteral("tasks")))
        co_return 2;
    if (!options.positional().isEmpty()) {
        cli::err(QStringLiteral("tasks: unknown command ") + options.positional().first() + u'\n');
        co_return 2;
    }
    cli::GatewayFront::routeLog(options.flag(QStringLiteral("verbose")));
    // Without --url the front receives an empty optional.
    cli::GatewayFront front(options.value(QStringLiteral("url")));
    if (!co_await front.connect())
        co_return 1;
    const MacGatewayController &controller = front.controller;
    // Asked before taskError(), so a gateway that cannot serve tasks is reported with that message
    // and not with the error of an operation.
    if (const auto message = controller.taskCapabilityMessage()) {
        cli::err(*message + u'\n');
        co_return 1;
    }
    // The fallback can be empty, as an error is known to be present.
    if (controller.taskError())
        co_return taskFailure(controller, QString());

    if (options.flag(QStringLiteral("json"))) {
        Json scheduled = Json::array();
        for (const auto &t : controller.scheduledTasks())
            scheduled.push_back(scheduledTaskJson(t));
        Json background = Json::array();
        for (const auto &t : controller.tasks())
            background.push_back(Json{{"title", t.title}, {"status", t.status}});
        Json out = Json::object();
        out["scheduledTasks"] = scheduled;
        out["tasks"] = background;
        // Lets a reader tell an empty "tasks" list from a gateway that does not offer one.
        out["supportsTasksList"] = controller.supportsTasksList();
        cli::out(json::dump(out, 2) + u'\n');
        co_return 0;
    }

    cli::out(QStringLiteral("Scheduled tasks:\n"));
    if (controller.scheduledTasks().isEmpty())
        cli::out(QStringLiteral("  (none)\n"));
    for (const auto &t : controller.scheduledTasks()) {
        cli::out(QStringLiteral("  %1  %2  schedule: %3  %4\n")
                     .arg(t.id, t.name, t.schedule.isEmpty() ? QStringLiteral("-") : t.schedule,
                          t.enabled ? QStringLiteral("enabled") : QStringLiteral("disabled")));
        // The last run shows as status, then time. A task without a next time or a last run prints
        // "next: -  last: - -".
        cli::out(QStringLiteral("      next: %1  last: %2 %3\n")
                     .arg(timeText(t.nextRunAtMs), t.lastRunStatus.value_or(QStringLiteral("-")), timeText(t.lastRunAtMs)));
        if (const auto summary = scheduledTaskResultSummary(t))
            cli::out(QStringLiteral("      %1\n").arg(*summary));
    }
    cli::out(QStringLiteral("Background tasks:\n"));
    // Tells "not offered" apart from "none", the same distinction the JSON makes with
    // supportsTasksList.
    if (!controller.supportsTasksList())
        cli::out(QStringLiteral("  (not offered by this gateway)\n"));
    else if (controller.tasks().isEmpty())
        cli::out(QStringLiteral("  (none)\n"));
    for (const auto &t : controller.tasks())
        cli::out(QStringLiteral("  %1  %2\n").arg(t.title, t.status));
    co_return 0;
}

QCoro::Task<int> tasksAdd(QStringList args)
{
    // Used twice: to declare the options that take a value, and to count how many timings were
    // given.
    const QStringList timingKeys = {QStringLiteral("every"), QStringLiteral("cron"), QStringLiteral("at")};
    const cli::Options options(args, {{QStringLiteral("verbose")},
                                      timingKeys + QStringList{QStringLiteral("message"), QStringLiteral("name"),
                                                               QStringLiteral("description"), QStringLiteral("tz"), QStringLiteral("url")}});
    if (options.reportError(QStringLiteral("tasks add")))
        co_return 2;
    int timings = 0;
    // The conditional covers the whole && expression. A blank value counts as not given: --every
    // 1h with an empty --at makes 1 and passes, while --every 1h with --at TIME makes 2 and is
    // refused.
    for (const auto &key : timingKeys)
        timings += options.value(key) && !options.value(key)->trimmed().isEmpty() ? 1 : 0;
    const QString message = options.value(QStringLiteral("message")).value_or(QString()).trimmed();
    if (timings != 1 || message.isEmpty() || !options.positional().isEmpty()) {
        cli::err(QStringLiteral("tasks add: one of --every, --cron or --at and a --message are required\n"));
        co_return 2;
    }
    QString name = options.value(QStringLiteral("name")).value_or(QString()).trimmed();
    // simplified() turns line breaks and runs of spaces into single spaces, so the name fits on
    // one line. The cut at 40 can leave a space at the end, which the last trim removes: a space
    // in 40th place gives a name of 39 characters.
    if (name.isEmpty())
        name = message.simplified().left(kDefaultNameLength).trimmed();

    cli::GatewayFront::routeLog(options.flag(QStringLiteral("verbose")));
    cli::GatewayFront front(options.value(QStringLiteral("url")));
    if (!co_await front.connect())
        co_return 1;
    MacGatewayController &controller = front.controller;
    // The arguments go in the order at, cron, description, every, message, name, tz. Several have
    // the same type, so the compiler would not notice two of them swapped.
    auto create = controller.createScheduledTaskOutcome(options.value(QStringLiteral("at")), options.value(QStringLiteral("cron")),
                                                        options.value(QStringLiteral("description")), options.value(QStringLiteral("every")),
                                                        message, name, options.value(QStringLiteral("tz")));
    const auto outcome = co_await create;
    // Any outcome other than created ends here with exit code 1.
    if (outcome.kind != MacGatewayController::ScheduledTaskCreateOutcome::Kind::created)
        co_return taskFailure(controller, QStringLiteral("could not create the task"));
    // The newest job of that name is the one just made.
    const MobileScheduledTask *created = nullptr;
    for (const auto &t : controller.scheduledTasks())
        if (t.name == name)
            created = &t;
    // The task exists even when no entry of that name is found in the list, so the command still
    // succeeds and prints the name alone.
    if (created)
        cli::out(QStringLiteral("Created %1 (%2), schedule: %3\n").arg(created->name, created->id, created->schedule));
    else
        cli::out(QStringLiteral("Created %1\n").arg(name));
    co_return 0;
}

QCoro::Task<int> tasksRun(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("verbose")}, {QStringLiteral("url")}});
    if (options.reportError(QStringLiteral("tasks run")))
        co_return 2;
    // A blank id is refused like a missing one, before a connection is made.
    if (options.positional().size() != 1 || options.positional().first().trimmed().isEmpty()) {
        cli::err(QStringLiteral("tasks run: one task id is required\n"));
        co_return 2;
    }
    const QString id = options.positional().first().trimmed();
    cli::GatewayFront::routeLog(options.flag(QStringLiteral("verbose")));
    cli::GatewayFront front(options.value(QStringLiteral("url")));
    if (!co_await front.connect())
        co_return 1;
    MacGatewayController &controller = front.controller;

    // Kept outside the handler so that the last label survives from one signal to the next.
    std::optional<QString> shown;
    // Connected before the run is started: a QCoro task begins running when it is called, so
    // progress could otherwise pass unseen.
    QObject::connect(&controller, &MacGatewayController::changed, &controller, [&] {
        const auto label = controller.scheduledTaskRunProgressLabel(id);
        // changed can fire without a new label, and repeats are dropped: "A", "A", "B" prints two
        // lines. A missing label resets the memory, so "A", none, "A" prints "A" twice.
        if (label && label != shown)
            cli::out(*label + u'\n');
        shown = label;
    });
    auto run = controller.runScheduledTaskNow(id);
    const bool ok = co_await run;
    if (!ok)
        co_return taskFailure(controller, QStringLiteral("Task run failed."));
    // Looked up after the run has ended, so the summary comes from the task entry as the
    // controller holds it then.
    std::optional<QString> summary;
    for (const auto &t : controller.scheduledTasks())
        if (t.id == id)
            summary = scheduledTaskResultSummary(t);
    // A run without a summary, or a task no longer in the list, is still a success with exit code
    // 0.
    cli::out(summary ? QStringLiteral("Result: ") + *summary + u'\n' : QStringLiteral("Finished without a summary.\n"));
    co_return 0;
}

} // namespace

VELTRIO_CLI_COMMAND({"tasks"},
                    "tasks [--json] [--url URL] [--verbose]   lists the scheduled tasks with their last results, and the "
                    "background tasks",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await tasksList(args); });
VELTRIO_CLI_COMMAND({"tasks", "add"},
                    "tasks add --every 1h | --cron EXPR | --at TIME --message TEXT [--tz ZONE] [--name N] [--description D] [--url URL]   "
                    "creates a scheduled task answered in the main chat, without channel delivery; a cron expression or a "
                    "time without offset is read in ZONE (an IANA name such as Europe/Berlin; default: the gateway's)",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await tasksAdd(args); });
VELTRIO_CLI_COMMAND({"tasks", "run"},
                    "tasks run ID [--url URL] [--verbose]   runs a scheduled task now, prints its progress and the result "
                    "of this run",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await tasksRun(args); });
