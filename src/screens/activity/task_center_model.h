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

// One background run: its title, its status in the shown language and when it began.
struct BackgroundTaskRow
{
    QString key; // the task id (its title when the gateway gave none)
    QString title;
    QString status;
    // "running", "failed", "done" or "other"
    QString statusTone;
    // "MM-dd HH:mm:ss" of its start, empty when the gateway named no time
    QString timeText;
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
    enum Role { TitleRole = Qt::UserRole + 1, StatusRole, StatusToneRole, TimeTextRole };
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
    // What the banner's "Details" disclose: the gateway's own words (empty when there are none).
    Q_PROPERTY(QString bannerDetail READ bannerDetail NOTIFY changed)
    Q_PROPERTY(bool creating READ creating NOTIFY changed)
    // Why the last create failed, as a sentence in the shown language (empty when it did not); the
    // form shows it, with createErrorDetail behind its "Details".
    Q_PROPERTY(QString createError READ createError NOTIFY changed)
    Q_PROPERTY(QString createErrorDetail READ createErrorDetail NOTIFY changed)
    // The zone the form offers for a cron expression or a time: this computer's.
    Q_PROPERTY(QString defaultTimeZone READ defaultTimeZone CONSTANT)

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
    // The task error as a sentence in the shown language (what failed: loading, a run, switching,
    // deleting), else the capability message when connected without task management; else empty.
    QString bannerText() const;
    QString bannerDetail() const;
    bool creating() const { return m_creating; }
    QString createError() const;
    QString createErrorDetail() const;
    QString defaultTimeZone() const;
    // Background runs shown at most (the newest).
    static constexpr int kBackgroundRunsShown = 50;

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
    // The create form: `kind` "every", "cron" or "at" picks which schedule field counts (`timeZone`
    // goes with a cron expression or a time). Fields are trimmed. A missing name, message or
    // schedule creates nothing and yields false with a createError saying what to fill in; else
    // true, and the form stays open with its input until created() or a createError.
    Q_INVOKABLE bool create(const QString &kind, const QString &name, const QString &every, const QString &cron,
                            const QString &timeZone, const QString &at, const QString &message, const QString &description);
    // One timing text read as an interval, a cron expression or a time (as the command line's
    // scripts and older forms give it).
    bool create(const QString &name, const QString &timing, const QString &message, const QString &description);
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
    // Runs a task operation; a task error it leaves is worded by `errorKey`, and with `toast` it is
    // also shown as a transient message.
    void runOperation(QCoro::Task<bool> task, const char *errorKey, bool toast);
    // The sentence for a task error: the controller's own messages translated, any other by what
    // the page was doing when it came.
    QString errorSentence(const QString &error) const;
    QCoro::Task<void> createTask(QCoro::Task<MacGatewayController::ScheduledTaskCreateOutcome> create);

    QPointer<MacGatewayController> m_controller;
    QPointer<MacI18n> m_i18n;
    ScreenTexts *m_texts;
    ScheduledTaskListModel *m_scheduled;
    BackgroundTaskListModel *m_background;
    TaskCenterState m_state;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
    bool m_creating = false;
    // A form field left empty: the text key of what to fill in.
    const char *m_createMissing = nullptr;
    // The task error an operation of this page left, and the key of its sentence.
    std::optional<QString> m_operationError;
    const char *m_operationErrorKey = nullptr;
    // The last create's failure (none after a success or a fresh form).
    std::optional<MacGatewayController::ScheduledTaskCreateOutcome> m_createFailure;
    // The form speaks for the task error a create left (the banner does not repeat it) until the
    // controller's task error changes.
    bool m_formOwnsTaskError = false;
    std::optional<QString> m_ownedTaskError;
    LifetimeGuard m_guard;
};
