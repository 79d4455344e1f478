#include "screens/activity/task_center_model.h"

#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "screens/activity/activity_texts.h"
#include "screens/screen_texts.h"

using namespace scheduled_task_utils;

TaskCenterState TaskCenterState::of(const MacGatewayController &controller)
{
    TaskCenterState s;
    s.connected = controller.status() == MacGatewayStatus::connected;
    s.canManageTasks = controller.canManageTasks();
    s.supportsTasksList = controller.supportsTasksList();
    s.taskError = controller.taskError();
    s.scheduledTasks = controller.scheduledTasks();
    s.tasks = controller.tasks();
    s.runProgress = controller.scheduledTaskRunProgress();
    return s;
}

// ---- list models ----

QHash<int, QByteArray> ScheduledTaskListModel::roleNames() const
{
    return {
        {IdRole, "taskId"},
        {NameRole, "name"},
        {EnabledRole, "taskEnabled"},
        {RunningRole, "running"},
        {StatusToneRole, "statusTone"},
        {StatusTextRole, "statusText"},
        {ChipsRole, "chips"},
        {MessageRole, "message"},
        {ErrorRole, "error"},
        {ResultRole, "result"},
        {ProgressRole, "progress"},
        {RunTooltipRole, "runTooltip"},
        {CanRunRole, "canRun"},
        {ToggleTooltipRole, "toggleTooltip"},
        {CanToggleRole, "canToggle"},
        {CanDeleteRole, "canDelete"},
    };
}

QVariant ScheduledTaskListModel::roleData(const ScheduledTaskRow &row, int role) const
{
    switch (role) {
    case IdRole:
        return row.id;
    case NameRole:
        return row.name;
    case EnabledRole:
        return row.enabled;
    case RunningRole:
        return row.running;
    case StatusToneRole:
        return row.statusTone;
    case StatusTextRole:
        return row.statusText;
    case ChipsRole:
        return row.chips;
    case MessageRole:
        return row.message;
    case ErrorRole:
        return row.error;
    case ResultRole:
        return row.result;
    case ProgressRole:
        return row.progress;
    case RunTooltipRole:
        return row.runTooltip;
    case CanRunRole:
        return row.canRun;
    case ToggleTooltipRole:
        return row.toggleTooltip;
    case CanToggleRole:
        return row.canToggle;
    case CanDeleteRole:
        return row.canDelete;
    }
    return {};
}

QHash<int, QByteArray> BackgroundTaskListModel::roleNames() const
{
    return {{TitleRole, "title"}, {StatusRole, "status"}};
}

QVariant BackgroundTaskListModel::roleData(const BackgroundTaskRow &row, int role) const
{
    switch (role) {
    case TitleRole:
        return row.title;
    case StatusRole:
        return row.status;
    }
    return {};
}

// ---- the page's model ----

TaskCenterModel::TaskCenterModel(MacGatewayController *controller, MacI18n *i18n, QObject *parent)
    : QObject(parent),
      m_controller(controller),
      m_i18n(i18n),
      m_texts(new ScreenTexts(activity_texts::taskCenterTable(), i18n, this)),
      m_scheduled(new ScheduledTaskListModel(this)),
      m_background(new BackgroundTaskListModel(this))
{
    if (controller) {
        connect(controller, &MacGatewayController::changed, this, [this] {
            if (m_controller)
                apply(TaskCenterState::of(*m_controller));
        });
        m_state = TaskCenterState::of(*controller);
    }
    if (i18n)
        connect(i18n, &MacI18n::changed, this, &TaskCenterModel::reload);
    reload();
}

TaskCenterModel::~TaskCenterModel() = default;

QObject *TaskCenterModel::texts() const
{
    return m_texts;
}

MacLanguage TaskCenterModel::language() const
{
    return m_i18n ? m_i18n->language() : MacLanguage::en;
}

QString TaskCenterModel::t(const char *key) const
{
    return activity_texts::text(activity_texts::taskCenterTable(), key, language());
}

QString TaskCenterModel::countText() const
{
    int enabled = 0;
    for (const auto &task : m_state.scheduledTasks)
        enabled += task.enabled ? 1 : 0;
    return QStringLiteral("%1/%2").arg(enabled).arg(m_state.scheduledTasks.size());
}

bool TaskCenterModel::allEnabled() const
{
    if (m_state.scheduledTasks.isEmpty())
        return false;
    for (const auto &task : m_state.scheduledTasks)
        if (!task.enabled)
            return false;
    return true;
}

QString TaskCenterModel::bannerText() const
{
    const QString error = m_state.taskError.value_or(QString()).trimmed();
    if (!error.isEmpty() && !m_formOwnsTaskError)
        return activity_texts::taskErrorText(error, language());
    if (m_state.connected && !m_state.canManageTasks)
        return activity_texts::taskErrorText(MacGatewayController::kTaskCapabilityMessage, language());
    return {};
}

void TaskCenterModel::apply(TaskCenterState state)
{
    m_state = std::move(state);
    if (m_formOwnsTaskError && !m_creating && m_state.taskError != m_ownedTaskError)
        m_formOwnsTaskError = false;
    reload();
}

void TaskCenterModel::setTimeZone(const QTimeZone &zone)
{
    m_zone = zone;
    reload();
}

void TaskCenterModel::reload()
{
    QList<ScheduledTaskRow> scheduled;
    for (const auto &task : m_state.scheduledTasks)
        scheduled << rowFor(task);
    KeyedListModel<ScheduledTaskRow>::makeKeysUnique(scheduled);
    m_scheduled->sync(scheduled);

    QList<BackgroundTaskRow> background;
    for (const auto &task : m_state.tasks)
        background << BackgroundTaskRow{task.title, task.title, task.status};
    KeyedListModel<BackgroundTaskRow>::makeKeysUnique(background);
    m_background->sync(background);
    emit changed();
}

ScheduledTaskRow TaskCenterModel::rowFor(const MobileScheduledTask &task) const
{
    const bool may = mayManage();
    ScheduledTaskRow row;
    row.key = task.id;
    row.id = task.id;
    row.name = task.name;
    row.enabled = task.enabled;
    const auto progress = m_state.runProgress.constFind(task.id.trimmed());
    row.running = progress != m_state.runProgress.constEnd();
    row.statusTone = row.running ? QStringLiteral("running") : task.enabled ? QStringLiteral("enabled") : QStringLiteral("disabled");
    row.statusText = t(row.running ? "running" : task.enabled ? "enabled" : "disabled");
    if (row.running)
        row.progress = activity_texts::runProgressLabel(*progress, language());

    auto chip = [](const QString &text, const QString &caption) {
        return QVariantMap{{QStringLiteral("text"), text}, {QStringLiteral("caption"), caption}};
    };
    row.chips << chip(task.schedule.isEmpty() ? task.id : task.schedule, t("captionSchedule"));
    if (const QString last = task.lastRunStatus.value_or(QString()).trimmed(); !last.isEmpty())
        row.chips << chip(last, t("captionLast"));
    if (task.nextRunAtMs)
        row.chips << chip(activity_texts::shortDateTime(*task.nextRunAtMs, m_zone), t("captionNext"));
    if (row.running)
        row.chips << chip(row.progress, t("captionProgress"));

    row.message = task.message.trimmed();
    row.error = task.lastError.value_or(QString()).trimmed();
    if (const auto summary = scheduledTaskResultSummary(task); summary && *summary != row.error)
        row.result = *summary;

    row.runTooltip = row.running ? row.progress : t("runNow");
    row.canRun = may && !row.running;
    row.toggleTooltip = t(task.enabled ? "disable" : "enable");
    row.canToggle = may;
    row.canDelete = may;
    return row;
}

const MobileScheduledTask *TaskCenterModel::findTask(const QString &id) const
{
    for (const auto &task : m_state.scheduledTasks)
        if (task.id == id)
            return &task;
    return nullptr;
}

// ---- operations ----

void TaskCenterModel::opened()
{
    if (!m_controller)
        return;
    startDetached(m_controller->refreshScheduledTasks(), "[TaskCenter]");
    startDetached(m_controller->refreshTasks(), "[TaskCenter]");
}

void TaskCenterModel::refresh()
{
    if (m_controller && mayManage())
        startDetached(m_controller->refreshScheduledTasks(), "[TaskCenter]");
}

void TaskCenterModel::refreshBackground()
{
    if (m_controller && canRefreshBackground())
        startDetached(m_controller->refreshTasks(), "[TaskCenter]");
}

void TaskCenterModel::runNow(const QString &id)
{
    if (!m_controller || !mayManage())
        return;
    if (const auto *task = findTask(id); !task || m_state.runProgress.contains(task->id.trimmed()))
        return;
    runOperation(m_controller->runScheduledTaskNow(id), nullptr);
}

void TaskCenterModel::toggleEnabled(const QString &id)
{
    if (!m_controller || !mayManage())
        return;
    const auto *task = findTask(id);
    if (!task)
        return;
    runOperation(m_controller->setScheduledTaskEnabled(id, !task->enabled), nullptr);
}

void TaskCenterModel::deleteTask(const QString &id)
{
    if (!m_controller || !mayManage() || !findTask(id))
        return;
    runOperation(m_controller->deleteScheduledTask(id), "deleteFailed");
}

bool TaskCenterModel::create(const QString &name, const QString &timing, const QString &message, const QString &description)
{
    const QString n = name.trimmed();
    const QString m = message.trimmed();
    const QString when = timing.trimmed();
    const QString d = description.trimmed();
    if (m_creating)
        return true;
    if (n.isEmpty() || m.isEmpty() || when.isEmpty() || !m_controller)
        return false;
    const ScheduledTaskTiming split = scheduledTaskTimingFromInput(when);
    const std::optional<QString> desc = d.isEmpty() ? std::nullopt : std::optional<QString>(d);
    m_creating = true;
    m_createFailure.reset();
    // Whatever task error this create leaves is the form's to show.
    m_formOwnsTaskError = true;
    emit changed();
    startDetached(createTask(m_controller->createScheduledTaskOutcome(split.at, split.cron, desc, split.every, m, n)), "[TaskCenter]");
    return true;
}

QCoro::Task<void> TaskCenterModel::createTask(QCoro::Task<MacGatewayController::ScheduledTaskCreateOutcome> create)
{
    QPointer<TaskCenterModel> self(this);
    MacGatewayController::ScheduledTaskCreateOutcome outcome;
    try {
        outcome = co_await create;
    } catch (...) {
        outcome.detail = errorText(std::current_exception());
    }
    if (!self)
        co_return;
    m_creating = false;
    const bool done = outcome.kind == MacGatewayController::ScheduledTaskCreateOutcome::Kind::created;
    if (done)
        m_createFailure.reset();
    else
        m_createFailure = outcome;
    m_formOwnsTaskError = !done;
    m_ownedTaskError = m_state.taskError;
    emit changed();
    if (done)
        emit created();
}

QString TaskCenterModel::createError() const
{
    return m_createFailure ? activity_texts::createFailureText(*m_createFailure, language()) : QString();
}

void TaskCenterModel::clearCreateError()
{
    if (!m_createFailure)
        return;
    m_createFailure.reset();
    emit changed();
}

void TaskCenterModel::runOperation(QCoro::Task<bool> task, const char *fallbackKey)
{
    QPointer<TaskCenterModel> self(this);
    const QString fallback = fallbackKey ? t(fallbackKey) : QString();
    const bool showFailure = fallbackKey != nullptr;
    auto finish = [](QCoro::Task<bool> task, QPointer<TaskCenterModel> self, QString fallback, bool showFailure) -> QCoro::Task<void> {
        bool ok = false;
        std::exception_ptr failure;
        try {
            ok = co_await task;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || ok || !showFailure)
            co_return;
        QString text = self->m_controller ? self->m_controller->taskError().value_or(QString()).trimmed() : QString();
        if (text.isEmpty() && failure)
            text = errorText(failure);
        emit self->transientMessage(text.isEmpty() ? fallback : activity_texts::taskErrorText(text, self->language()));
    };
    startDetached(finish(std::move(task), self, fallback, showFailure), "[TaskCenter]");
}
