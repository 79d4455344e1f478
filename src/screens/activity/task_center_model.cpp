/*
 * Projects a snapshot of the gateway controller's task state into two row lists, a banner and the
 * state of a create form, and sends the page's operations back to the controller. Each change of
 * the controller replaces m_state whole through apply(), and reload() then rebuilds both lists and
 * emits changed(). Operations run as detached coroutines that check the model still exists after
 * waiting; they leave the rows alone, which follow from the controller's next change. List
 * refreshes, row operations and the form share one task error, so m_formOwnsTaskError decides
 * where it is shown and m_operationErrorKey how it is worded.
 */
#include "screens/activity/task_center_model.h"

#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "screens/activity/activity_texts.h"
#include "screens/screen_texts.h"
#include "screens/user_error.h"

#include <QRegularExpression>

using namespace scheduled_task_utils;

namespace {

// Whether the gateway reports the job's run as still going on.
bool gatewayRunning(const std::optional<QString> &status)
{
    // A job without a status counts as not running; case and outer blanks do not matter, so "
    // Active " is running.
    const QString s = status.value_or(QString()).trimmed().toLower();
    return s == u"running" || s == u"active";
}

// A background run's status: its text key and tone.
std::pair<const char *, const char *> runStatusOf(const QString &status)
{
    const QString s = status.trimmed().toLower();
    if (s == u"running" || s == u"active")
        return {"runStatusRunning", "running"};
    if (s == u"queued" || s == u"pending")
        return {"runStatusQueued", "other"};
    if (s == u"succeeded" || s == u"ok" || s == u"done" || s == u"completed")
        return {"runStatusSucceeded", "done"};
    if (s == u"failed" || s == u"error")
        return {"runStatusFailed", "failed"};
    if (s == u"cancelled" || s == u"canceled" || s == u"aborted")
        return {"runStatusCancelled", "other"};
    // The null key tells reload() to show the gateway's own word, as there is no translation for
    // it.
    return {nullptr, "other"};
}

} // namespace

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
    // A delegate binds to these names. `taskId` and `taskEnabled` keep clear of `id`, which QML
    // reserves, and of `enabled`, which an Item already has.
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
    return {{TitleRole, "title"}, {StatusRole, "status"}, {StatusToneRole, "statusTone"}, {TimeTextRole, "timeText"}};
}

QVariant BackgroundTaskListModel::roleData(const BackgroundTaskRow &row, int role) const
{
    switch (role) {
    case TitleRole:
        return row.title;
    case StatusRole:
        return row.status;
    case StatusToneRole:
        return row.statusTone;
    case TimeTextRole:
        return row.timeText;
    }
    return {};
}

// ---- the page's model ----

TaskCenterModel::TaskCenterModel(MacGatewayController *controller, MacI18n *i18n, QObject *parent)
    : QObject(parent),
      m_controller(controller),
      m_i18n(i18n),
      m_texts(new ScreenTexts(activity_texts::taskCenterTable() + user_error::screenTexts(), i18n, this)),
      m_scheduled(new ScheduledTaskListModel(this)),
      m_background(new BackgroundTaskListModel(this))
{
    if (controller) {
        connect(controller, &MacGatewayController::changed, this, [this] {
            if (m_controller)
                apply(TaskCenterState::of(*m_controller));
        });
        // Set directly and not through apply(), because the reload() at the end builds the rows
        // once for everything.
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
    // Enabled tasks over all tasks, such as "2/5", and "0/0" for an empty list.
    return QStringLiteral("%1/%2").arg(enabled).arg(m_state.scheduledTasks.size());
}

bool TaskCenterModel::allEnabled() const
{
    // Without this test the loop below would call an empty list fully enabled.
    if (m_state.scheduledTasks.isEmpty())
        return false;
    for (const auto &task : m_state.scheduledTasks)
        if (!task.enabled)
            return false;
    return true;
}

// An operation's wording lasts only while the error it left is still the current one. If a failed
// delete leaves error X, the sentence is built with "errorDelete"; once a refresh leaves error Y,
// it falls back to "errorList".
QString TaskCenterModel::errorSentence(const QString &error) const
{
    if (activity_texts::isOwnTaskError(error))
        return activity_texts::taskErrorText(error, language());
    // Whose error it is: an operation of this page that left it, else the list's refresh.
    const char *key = m_operationErrorKey && m_operationError == m_state.taskError ? m_operationErrorKey : "errorList";
    return activity_texts::taskErrorSentence(t(key), error, language());
}

QString TaskCenterModel::bannerText() const
{
    const QString error = m_state.taskError.value_or(QString()).trimmed();
    // An error owned by the create form is not repeated here, but the notice about missing
    // permission below can still appear. That notice needs a connection, so a disconnected page
    // does not show it.
    if (!error.isEmpty() && !m_formOwnsTaskError)
        return errorSentence(error);
    if (m_state.connected && !m_state.canManageTasks)
        return activity_texts::taskErrorText(MacGatewayController::kTaskCapabilityMessage, language());
    return {};
}

QString TaskCenterModel::bannerDetail() const
{
    const QString error = m_state.taskError.value_or(QString()).trimmed();
    if (error.isEmpty() || m_formOwnsTaskError || activity_texts::isOwnTaskError(error))
        return {};
    return activity_texts::taskErrorDetail(error);
}

QString TaskCenterModel::defaultTimeZone() const
{
    return QString::fromUtf8(QTimeZone::systemTimeZoneId());
}

void TaskCenterModel::apply(TaskCenterState state)
{
    m_state = std::move(state);
    // While a create runs, each change of the error belongs to the form. Afterwards the form keeps
    // only the error noted at the end: if that was "A" and the state now holds "B" or none, the
    // banner takes over. This has to come before reload(), whose changed() makes the page read the
    // banner again.
    if (m_formOwnsTaskError && !m_creating && m_state.taskError != m_ownedTaskError)
        m_formOwnsTaskError = false;
    reload();
}

void TaskCenterModel::setTimeZone(const QTimeZone &zone)
{
    // Times are formatted into the rows, so a new zone shows only after a rebuild.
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

    // Newest first (runs without a time after the others, in the gateway's order), at most
    // kBackgroundRunsShown of them.
    QList<MobileTaskCard> runs = m_state.tasks;
    // Two runs without a time compare as equal, which lets the stable sort keep their order. Times
    // 5, none, 9 come out as 9, 5, none.
    std::stable_sort(runs.begin(), runs.end(), [](const MobileTaskCard &a, const MobileTaskCard &b) {
        if (a.atMs.has_value() != b.atMs.has_value())
            return a.atMs.has_value();
        return a.atMs && *a.atMs > *b.atMs;
    });
    QList<BackgroundTaskRow> background;
    // The cut comes after the sort, so it is the oldest and the undated runs that drop out.
    for (const auto &task : runs.mid(0, kBackgroundRunsShown)) {
        const auto [statusKey, tone] = runStatusOf(task.status);
        BackgroundTaskRow row;
        // A run without an id is keyed by its title, which may repeat; makeKeysUnique() below
        // deals with that.
        row.key = task.id.isEmpty() ? task.title : task.id;
        row.title = task.title;
        row.status = statusKey ? t(statusKey) : task.status;
        row.statusTone = QString::fromLatin1(tone);
        if (task.atMs)
            row.timeText = QDateTime::fromMSecsSinceEpoch(*task.atMs, m_zone).toString(QStringLiteral("MM-dd HH:mm:ss"));
        background << row;
    }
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
    // Running while this app follows a run of it, or while the gateway says a run of it goes on
    // (one the scheduler or another client started); the list is refreshed when the run ends.
    const auto progress = m_state.runProgress.constFind(task.id.trimmed());
    // The progress map is looked up by the trimmed id, here and in runNow(), while findTask()
    // compares the id as it stands.
    const bool following = progress != m_state.runProgress.constEnd();
    row.running = following || gatewayRunning(task.status);
    // Running wins over enabled and disabled, so a disabled task that is being run shows as
    // running. The text below must choose in the same order as the tone.
    row.statusTone = row.running ? QStringLiteral("running") : task.enabled ? QStringLiteral("enabled") : QStringLiteral("disabled");
    row.statusText = t(row.running ? "running" : task.enabled ? "enabled" : "disabled");
    // Only a run this app follows has progress. For one the gateway merely reports, the text stays
    // empty, the progress chip is left out and the tooltip says just that it is running.
    if (following)
        row.progress = activity_texts::runProgressLabel(*progress, language());

    auto chip = [](const QString &text, const QString &caption) {
        return QVariantMap{{QStringLiteral("text"), text}, {QStringLiteral("caption"), caption}};
    };
    // A task without a schedule text shows its id in this chip instead.
    row.chips << chip(task.schedule.isEmpty() ? task.id : task.schedule, t("captionSchedule"));
    // The last run's outcome; a run still going on is said by the pill, not as an outcome.
    if (const QString last = task.lastRunStatus.value_or(QString()).trimmed(); !last.isEmpty() && !gatewayRunning(last))
        row.chips << chip(last, t("captionLast"));
    if (task.nextRunAtMs)
        row.chips << chip(activity_texts::shortDateTime(*task.nextRunAtMs, m_zone), t("captionNext"));
    if (following)
        row.chips << chip(row.progress, t("captionProgress"));

    row.message = task.message.trimmed();
    row.error = task.lastError.value_or(QString()).trimmed();
    // A summary that only repeats the error is left out, so the row does not say it twice;
    // row.error must be set before this.
    if (const auto summary = scheduledTaskResultSummary(task); summary && *summary != row.error)
        row.result = *summary;

    row.runTooltip = following ? row.progress : row.running ? t("running") : t("runNow");
    // A running task cannot be started again, yet it can still be switched or deleted.
    row.canRun = may && !row.running;
    // Names what a click will do, which is the opposite of the current state.
    row.toggleTooltip = t(task.enabled ? "disable" : "enable");
    row.canToggle = may;
    row.canDelete = may;
    return row;
}

// The pointer leads into m_state.scheduledTasks and is good only until apply() replaces the state,
// so do not keep it across a wait. Null when no task has the id.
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
    // Both lists are fetched independently and without the permission checks that refresh() and
    // refreshBackground() make.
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
    // The same test for a running task as in rowFor(); if the two differed, a button could be
    // enabled and do nothing.
    if (const auto *task = findTask(id); !task || m_state.runProgress.contains(task->id.trimmed()) || gatewayRunning(task->status))
        return;
    runOperation(m_controller->runScheduledTaskNow(id), "errorRun", false);
}

void TaskCenterModel::toggleEnabled(const QString &id)
{
    if (!m_controller || !mayManage())
        return;
    const auto *task = findTask(id);
    if (!task)
        return;
    // The new value is the opposite of the last known state, so two calls before m_state changes
    // ask for the same value.
    runOperation(m_controller->setScheduledTaskEnabled(id, !task->enabled), "errorToggle", false);
}

void TaskCenterModel::deleteTask(const QString &id)
{
    if (!m_controller || !mayManage() || !findTask(id))
        return;
    // A deletion that fails is also announced by transientMessage(), unlike a failed run or
    // switch, which only changes the banner.
    runOperation(m_controller->deleteScheduledTask(id), "errorDelete", true);
}

bool TaskCenterModel::create(const QString &name, const QString &timing, const QString &message, const QString &description)
{
    const ScheduledTaskTiming split = scheduledTaskTimingFromInput(timing);
    // The one timing text decides the kind: cron if it was read as such, then a point in time, and
    // an interval for everything else.
    const QString kind = split.cron ? QStringLiteral("cron") : split.at ? QStringLiteral("at") : QStringLiteral("every");
    const QString when = timing.trimmed();
    // The same text fills all three timing places, since the full create() reads only the one that
    // the kind names. The zone is left empty.
    return create(kind, name, when, when, QString(), when, message, description);
}

bool TaskCenterModel::create(const QString &kind, const QString &name, const QString &every, const QString &cron, const QString &timeZone,
                             const QString &at, const QString &message, const QString &description)
{
    // A second submit during a create is swallowed and reported as accepted, so it neither starts
    // another task nor looks like a failure.
    if (m_creating)
        return true;
    if (!m_controller)
        return false;
    const QString n = name.trimmed();
    const QString m = message.trimmed();
    const QString d = description.trimmed();
    const QString zone = timeZone.trimmed();
    std::optional<QString> everyValue;
    std::optional<QString> cronValue;
    std::optional<QString> atValue;
    const char *missingTiming = nullptr;
    if (kind == u"cron") {
        // Also collapses inner blanks, so "0  9 * * *" becomes "0 9 * * *".
        cronValue = cron.simplified();
        missingTiming = "needCron";
    } else if (kind == u"at") {
        // "2031-05-01 09:00" as a person writes it is the ISO form with a "T".
        static const QRegularExpression dateSpaceTime(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2})\\s+(\\d{1,2}:\\d{2}.*)$"));
        QString text = at.trimmed();
        // Only a date followed by blanks and a time is rewritten: "2031-05-01  9:30" becomes
        // "2031-05-01T9:30". Other text, including one that already has the "T", goes on
        // unchanged.
        if (const auto match = dateSpaceTime.match(text); match.hasMatch())
            text = match.captured(1) + u'T' + match.captured(2);
        atValue = text;
        missingTiming = "needAt";
    } else {
        // Any kind other than "cron" and "at" is treated as an interval.
        everyValue = every.trimmed();
        missingTiming = "needEvery";
    }
    // Exactly one of the three values is set, and the nested fallbacks pick it out. A blank cron
    // field is set but empty, so it counts as not given.
    const bool timingGiven = !everyValue.value_or(cronValue.value_or(atValue.value_or(QString()))).isEmpty();
    // Only the first gap is reported, in the order name, timing, message. Null means complete, and
    // storing it below also clears the previous complaint.
    const char *missing = n.isEmpty() ? "needName" : !timingGiven ? missingTiming : m.isEmpty() ? "needMessage" : nullptr;
    m_createFailure.reset();
    m_createMissing = missing;
    if (missing) {
        emit changed();
        return false;
    }
    // A blank description is passed as absent, not as an empty text.
    const std::optional<QString> desc = d.isEmpty() ? std::nullopt : std::optional<QString>(d);
    // The zone goes with what is read in one: a cron expression or a local time.
    const std::optional<QString> tz = !everyValue && !zone.isEmpty() ? std::optional<QString>(zone) : std::nullopt;
    // Both flags must be up before the controller is called. A QCoro task starts running at the
    // call, so a change may reach apply() before createTask() waits, and apply() would otherwise
    // take the error away from the form.
    m_creating = true;
    // Whatever task error this create leaves is the form's to show.
    m_formOwnsTaskError = true;
    emit changed();
    startDetached(createTask(m_controller->createScheduledTaskOutcome(atValue, cronValue, desc, everyValue, m, n, tz)), "[TaskCenter]");
    // True means the request was accepted, not that the task exists; the end is told by created()
    // or by createError().
    return true;
}

QCoro::Task<void> TaskCenterModel::createTask(QCoro::Task<MacGatewayController::ScheduledTaskCreateOutcome> create)
{
    // The coroutine is a member and may outlive the model while it waits, so after the wait
    // nothing of `this` may be used before this pointer is checked.
    QPointer<TaskCenterModel> self(this);
    MacGatewayController::ScheduledTaskCreateOutcome outcome;
    try {
        outcome = co_await create;
    } catch (...) {
        // An exception is turned into an outcome carrying its text, so it takes the same path as a
        // failure the controller reports.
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
    // Noted so that apply() can tell this create's error from a later one.
    m_ownedTaskError = m_state.taskError;
    emit changed();
    // Sent after changed(), when m_creating is already down and the form's failure is cleared.
    if (done)
        emit created();
}

QString TaskCenterModel::createError() const
{
    // A missing field comes before a failed create. What is stored is the text's key, so the
    // message follows the language.
    if (m_createMissing)
        return t(m_createMissing);
    return m_createFailure ? activity_texts::createFailureText(*m_createFailure, language()) : QString();
}

QString TaskCenterModel::createErrorDetail() const
{
    if (!m_createFailure || m_createMissing)
        return {};
    const QString detail = m_createFailure->detail.trimmed();
    // An error with wording of its own gets no extra detail, the same rule as in bannerDetail().
    if (activity_texts::isOwnTaskError(detail))
        return {};
    return activity_texts::taskErrorDetail(detail);
}

void TaskCenterModel::clearCreateError()
{
    if (!m_createFailure && !m_createMissing)
        return;
    // Only the form's message goes. m_formOwnsTaskError stays as it is, so clearing the form does
    // not make the same error pop up in the banner.
    m_createFailure.reset();
    m_createMissing = nullptr;
    emit changed();
}

void TaskCenterModel::runOperation(QCoro::Task<bool> task, const char *errorKey, bool toast)
{
    QPointer<TaskCenterModel> self(this);
    // As the lambda has no captures, the task, the pointer and the key live in the coroutine's
    // frame for the whole wait.
    auto finish = [](QCoro::Task<bool> task, QPointer<TaskCenterModel> self, const char *errorKey, bool toast) -> QCoro::Task<void> {
        bool ok = false;
        try {
            ok = co_await task;
        } catch (...) {
            // An exception counts as a plain failure; its text is not used, as the message is
            // taken from the controller's task error below.
            ok = false;
        }
        // Success needs no signal from here, because the rows are rebuilt when the controller
        // reports its change.
        if (!self || ok)
            co_return;
        const std::optional<QString> error = self->m_controller ? self->m_controller->taskError() : std::nullopt;
        // The error this operation left is worded by what it was doing (while it stays the error).
        self->m_operationError = error;
        // The key is kept as a bare pointer, so callers must pass string literals. It is set along
        // with the error before changed(), since the banner and the message below are worded from
        // both.
        self->m_operationErrorKey = errorKey;
        emit self->changed();
        if (toast)
            emit self->transientMessage(self->errorSentence(error.value_or(QString()).trimmed()));
    };
    startDetached(finish(std::move(task), self, errorKey, toast), "[TaskCenter]");
}
