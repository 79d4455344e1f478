#include "screens/activity/activity_texts.h"

#include "app/mac_gateway_controller.h"

namespace activity_texts {

const QList<ScreenText> &taskCenterTable()
{
    static const QList<ScreenText> table = {
        {"title", "Task center", "任务中心"},
        {"subtitle", "Manage scheduled jobs, background tasks, and cron run activity.", "管理定时任务、查看后台运行和 cron 执行记录。"},
        {"scheduledTasks", "Scheduled tasks", "定时任务"},
        {"refresh", "Refresh", "刷新"},
        {"add", "Add", "新增"},
        {"noScheduledTasks", "No scheduled tasks", "暂无定时任务"},
        {"noScheduledTasksDetail", "Created jobs show enable state, recent runs, and errors here.",
         "创建后，任务会在这里显示启用状态、最近运行和错误摘要。"},
        {"backgroundRuns", "Background runs", "后台运行"},
        {"noBackgroundRuns", "No background runs", "暂无后台运行"},
        {"noBackgroundRunsDetail", "Tool execution and background task status appear here.",
         "工具执行、后台任务和运行状态会集中显示在这里。"},
        {"running", "Running", "执行中"},
        {"enabled", "Enabled", "已启用"},
        {"disabled", "Disabled", "已停用"},
        {"captionSchedule", "schedule", "计划"},
        {"captionLast", "last", "最近"},
        {"captionNext", "next", "下次"},
        {"captionProgress", "progress", "进度"},
        {"latestRunResult", "Latest run result", "最近运行结果"},
        {"runNow", "Run now", "立即运行"},
        {"disable", "Disable", "停用"},
        {"enable", "Enable", "启用"},
        {"delete", "Delete", "删除"},
        {"addTitle", "Add scheduled task", "新增定时任务"},
        {"fieldName", "Name", "名称"},
        {"fieldTiming", "Every, e.g. 1h / 30m", "间隔，例如 1h / 30m"},
        {"fieldMessage", "Task message", "任务内容"},
        {"fieldDescription", "Description (optional)", "描述（可选）"},
        {"cancel", "Cancel", "取消"},
        {"create", "Create", "创建"},
        {"createFailed", "Could not create task", "定时任务创建失败"},
        {"creating", "Creating…", "正在创建…"},
        {"createFailedBecause", "Could not create the task: %1", "定时任务创建失败：%1"},
        {"createBadInterval", "The gateway did not accept this interval. Enter one minute or more, such as 30m or 1h.",
         "网关不接受这个间隔。请输入一分钟或更长的间隔，例如 30m 或 1h。"},
        {"createBadCron",
         "The gateway did not accept this cron expression. Use five fields (minute, hour, day of month, month, day of week), "
         "such as 0 9 * * 1-5.",
         "网关不接受这个 cron 表达式。请使用五个字段（分钟、小时、日、月、星期），例如 0 9 * * 1-5。"},
        {"createBadTime", "The gateway did not accept this time. Enter a time in the future, such as +10m or 2031-05-01T09:00:00Z.",
         "网关不接受这个时间。请输入将来的时间，例如 +10m 或 2031-05-01T09:00:00Z。"},
        {"errorNotConnected", "Gateway is not connected.", "网关未连接。"},
        {"errorNoTaskPermission", "Task management requires operator.admin. Reconnect or re-pair this device with task permissions.",
         "管理任务需要 operator.admin 权限。请重新连接，或用带任务权限的配对重新连接这台设备。"},
        {"errorRunOutcomeUnknown", "Could not tell how this run went: the gateway reported no result that belongs to it.",
         "无法确认这次运行的结果：网关没有报告属于这次运行的结果。"},
        {"deleteTitle", "Delete scheduled task?", "删除定时任务？"},
        {"deleteFailed", "Could not delete task", "删除失败"},
    };
    return table;
}

const QList<ScreenText> &messageCenterTable()
{
    static const QList<ScreenText> table = {
        {"title", "Message center", "消息中心"},
        {"subtitle", "Review approvals, background messages, and important notifications.", "集中处理审批请求、后台消息和重要通知。"},
        {"pendingApprovals", "Pending approvals", "待审批"},
        {"refresh", "Refresh", "刷新"},
        {"noApprovals", "No pending approvals", "没有待审批请求"},
        {"noApprovalsDetail", "Command, plugin, and file access approvals appear here.", "命令、插件或文件访问审批会出现在这里。"},
        {"notifications", "Notifications", "通知"},
        {"clear", "Clear", "清空"},
        {"noMessages", "No messages yet", "暂无消息"},
        {"noMessagesDetail", "Reply summaries, approvals, and background activity will appear here.",
         "新的回复摘要、审批和后台活动会进入这里。"},
    };
    return table;
}

const QList<ScreenText> &workspaceTable()
{
    static const QList<ScreenText> table = {
        {"loading", "Loading workspace…", "正在读取工作区…"},
    };
    return table;
}

const QList<ScreenText> &skillsTable()
{
    static const QList<ScreenText> table = {
        {"loading", "Loading skills…", "正在读取技能…"},
    };
    return table;
}

QString text(const QList<ScreenText> &table, const char *key, MacLanguage language)
{
    return ScreenTexts::text(table, QString::fromLatin1(key), language);
}

QString taskErrorText(const QString &error, MacLanguage language)
{
    const auto &table = taskCenterTable();
    if (error == MacGatewayController::kTaskNotConnectedMessage)
        return text(table, "errorNotConnected", language);
    if (error == MacGatewayController::kTaskCapabilityMessage)
        return text(table, "errorNoTaskPermission", language);
    if (error == MacGatewayController::kRunOutcomeUnknownMessage)
        return text(table, "errorRunOutcomeUnknown", language);
    return error;
}

QString createFailureText(const MacGatewayController::ScheduledTaskCreateOutcome &outcome, MacLanguage language)
{
    using Kind = MacGatewayController::ScheduledTaskCreateOutcome::Kind;
    const auto &table = taskCenterTable();
    switch (outcome.kind) {
    case Kind::created:
        return {};
    case Kind::invalidInterval:
        return text(table, "createBadInterval", language);
    case Kind::invalidCron:
        return text(table, "createBadCron", language);
    case Kind::invalidTime:
        return text(table, "createBadTime", language);
    case Kind::failed:
        break;
    }
    const QString detail = outcome.detail.trimmed();
    if (detail.isEmpty())
        return text(table, "createFailed", language);
    return text(table, "createFailedBecause", language).arg(taskErrorText(detail, language));
}

QString shortDateTime(qint64 ms, const QTimeZone &zone)
{
    return QDateTime::fromMSecsSinceEpoch(ms, zone).toString(QStringLiteral("MM-dd HH:mm"));
}

QString runProgressLabel(const QString &label, MacLanguage language)
{
    const MacStrings strings(language);
    if (label == u"Sending run request")
        return strings.runNowSending();
    if (label == u"Running task")
        return strings.runNowRunning();
    if (label == u"Checking result")
        return strings.runNowChecking();
    return label;
}

QString approvalDecisionLabel(const QString &decision)
{
    const QString d = decision.toLower();
    if (d == u"approve" || d == u"allow")
        return QStringLiteral("Allow");
    if (d == u"always_approve" || d == u"always_allow")
        return QStringLiteral("Always allow");
    if (d == u"deny" || d == u"reject")
        return QStringLiteral("Deny");
    return decision;
}

bool approvalDecisionIsSecondary(const QString &decision)
{
    const QString d = decision.toLower();
    return d.contains(u"deny") || d.contains(u"reject");
}

QString lspStatusLabel(WorkspaceLspStatus status, MacLanguage language)
{
    const MacStrings strings(language);
    switch (status) {
    case WorkspaceLspStatus::disabled:
        return strings.offline();
    case WorkspaceLspStatus::notInstalled:
        return strings.missingDependencies();
    case WorkspaceLspStatus::stopped:
        return strings.lspNotStarted();
    case WorkspaceLspStatus::starting:
        return strings.localChatConnecting();
    case WorkspaceLspStatus::running:
        return strings.lspReady();
    case WorkspaceLspStatus::error:
        return strings.needsAttention();
    }
    return {};
}

QString displayPath(const QString &path)
{
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty() && path.startsWith(home))
        return u'~' + path.mid(home.size());
    return path;
}

} // namespace activity_texts
