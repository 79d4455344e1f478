#pragma once
// The task center's view model (`Screens.tasks`): the scheduled tasks with their controls and the
// gateway's background runs, read from the chat controller after each of its changes, and the
// operations the page's buttons and dialogs call. It decides every text, tone and enabled state;
// the page only lays them out.
#include "app/mac_gateway_controller.h"
#include "app/mac_strings.h"
#include "core/async.h"
#include "features/gateway/scheduled_task_utils.h"
#include "screens/activity/keyed_list_model.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTimeZone>
#include <QVariantList>
#include <optional>

class MacGatewayController;
class MacI18n;
class ScreenTexts;

// What the task center shows, as the chat controller holds it.
struct TaskCenterState
{
    bool connected = false;
    bool canManageTasks = false;
    bool supportsTasksList = false;
    std::optional<QString> taskError;
    QList<MobileScheduledTask> scheduledTasks;
    QList<MobileTaskCard> tasks;
    // Scheduled-task id -> run progress label (present while the task runs).
    QMap<QString, QString> runProgress;

    static TaskCenterState of(const MacGatewayController &controller);
};

// One scheduled-task card.
struct ScheduledTaskRow
{
    QString key; // the task id
    QString id;
    QString name;
    bool enabled = true;
    bool running = false;
    // "running", "enabled" or "disabled"
    QString statusTone;
    QString statusText;
    // [{text, caption}]: schedule, last run, next run, progress
    QVariantList chips;
    QString message;
    QString error;
    // The latest run's result, empty when it would repeat the error.
    QString result;
    // The translated progress label while running.
    QString progress;
    QString runTooltip;
    bool canRun = false;
    QString toggleTooltip;
    bool canToggle = false;
    bool canDelete = false;
    bool operator==(const ScheduledTaskRow &) const = default;
};

// One background run: its title with its status.
struct BackgroundTaskRow
{
    QString key;
    QString title;
    QString status;
    bool operator==(const BackgroundTaskRow &) const = default;
};

class ScheduledTaskListModel : public KeyedListModel<ScheduledTaskRow>
{
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        EnabledRole,
        RunningRole,
        StatusToneRole,
        StatusTextRole,
        ChipsRole,
        MessageRole,
        ErrorRole,
        ResultRole,
        ProgressRole,
        RunTooltipRole,
        CanRunRole,
        ToggleTooltipRole,
        CanToggleRole,
        CanDeleteRole,
    };
    using KeyedListModel::KeyedListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant roleData(const ScheduledTaskRow &row, int role) const override;
};

class BackgroundTaskListModel : public KeyedListModel<BackgroundTaskRow>
{
    Q_OBJECT
public:
    enum Role { TitleRole = Qt::UserRole + 1, StatusRole };
    using KeyedListModel::KeyedListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant roleData(const BackgroundTaskRow &row, int role) const override;
};

class TaskCenterModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *texts READ texts CONSTANT)
    Q_PROPERTY(QAbstractItemModel *scheduledTasks READ scheduledTasks CONSTANT)
    Q_PROPERTY(QAbstractItemModel *backgroundTasks READ backgroundTasks CONSTANT)
    Q_PROPERTY(bool mayManage READ mayManage NOTIFY changed)
    Q_PROPERTY(bool canRefreshBackground READ canRefreshBackground NOTIFY changed)
    Q_PROPERTY(QString countText READ countText NOTIFY changed)
    Q_PROPERTY(bool allEnabled READ allEnabled NOTIFY changed)
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY changed)
    Q_PROPERTY(bool creating READ creating NOTIFY changed)
    // Why the last create failed, in the shown language (empty when it did not); the form shows it.
    Q_PROPERTY(QString createError READ createError NOTIFY changed)

public:
    // Follows `controller` when given (none: only apply() feeds it, and the operations do nothing).
    TaskCenterModel(MacGatewayController *controller, MacI18n *i18n, QObject *parent = nullptr);
    ~TaskCenterModel() override;

    QObject *texts() const;
    ScheduledTaskListModel *scheduledTasks() const { return m_scheduled; }
    BackgroundTaskListModel *backgroundTasks() const { return m_background; }

    // Connected and allowed to manage tasks: refresh, add and every card action.
    bool mayManage() const { return m_state.connected && m_state.canManageTasks; }
    bool canRefreshBackground() const { return m_state.canManageTasks && m_state.supportsTasksList; }
    // "E/T": enabled tasks over all tasks.
    QString countText() const;
    // Green pill: at least one task and all of them enabled.
    bool allEnabled() const;
    // The task error, else the capability message when connected without task management; else empty.
    QString bannerText() const;
    bool creating() const { return m_creating; }
    QString createError() const;

    // Shows `state` (what the controller's changes call).
    void apply(TaskCenterState state);
    const TaskCenterState &state() const { return m_state; }
    // Dates on the cards are shown in this zone (the system's by default).
    void setTimeZone(const QTimeZone &zone);

    // The page was opened: the scheduled tasks, then the background runs, are refreshed.
    Q_INVOKABLE void opened();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void refreshBackground();
    Q_INVOKABLE void runNow(const QString &id);
    Q_INVOKABLE void toggleEnabled(const QString &id);
    Q_INVOKABLE void deleteTask(const QString &id);
    // The create dialog's four fields. Trimmed; an empty name, message or timing creates nothing
    // (false: the form closes). The timing is read as an interval, a cron expression or a time.
    // Otherwise the form stays open with its input until created() or a createError.
    Q_INVOKABLE bool create(const QString &name, const QString &timing, const QString &message, const QString &description);
    // The form opens afresh: no error from an earlier attempt.
    Q_INVOKABLE void clearCreateError();

signals:
    void changed();
    // A short message for the page to show once (a failed delete).
    void transientMessage(const QString &text);
    // The task the form asked for was created: the form closes.
    void created();

private:
    void reload();
    MacLanguage language() const;
    QString t(const char *key) const;
    ScheduledTaskRow rowFor(const MobileScheduledTask &task) const;
    const MobileScheduledTask *findTask(const QString &id) const;
    // Runs a task operation; a false result shows `fallbackKey`'s text (or the task error).
    void runOperation(QCoro::Task<bool> task, const char *fallbackKey);
    QCoro::Task<void> createTask(QCoro::Task<MacGatewayController::ScheduledTaskCreateOutcome> create);

    QPointer<MacGatewayController> m_controller;
    QPointer<MacI18n> m_i18n;
    ScreenTexts *m_texts;
    ScheduledTaskListModel *m_scheduled;
    BackgroundTaskListModel *m_background;
    TaskCenterState m_state;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
    bool m_creating = false;
    // The last create's failure (none after a success or a fresh form).
    std::optional<MacGatewayController::ScheduledTaskCreateOutcome> m_createFailure;
    // The form speaks for the task error a create left (the banner does not repeat it) until the
    // controller's task error changes.
    bool m_formOwnsTaskError = false;
    std::optional<QString> m_ownedTaskError;
    LifetimeGuard m_guard;
};
