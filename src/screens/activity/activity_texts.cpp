/*
 * Supplies the wording of the activity pages: bilingual tables looked up by key, and functions
 * that turn errors, run states, missing skill dependencies and notification bodies into text for
 * display. The functions keep no state beyond constant static tables and patterns, so the caller
 * passes the language wherever wording depends on it. For a task error, one function gives the
 * sentence and another the detail to show beneath it. A notification body is first unpacked from
 * JSON if it is JSON, then stripped of request ids, then reduced from Markdown line by line.
 */
#include "screens/activity/activity_texts.h"

#include "app/mac_gateway_controller.h"
#include "core/json.h"
#include "screens/user_error.h"

#include <QRegularExpression>

namespace activity_texts {

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Each row is key, English, Chinese. The functions below look rows up by literal key, so a
// renamed key must be renamed there too, for example "createBadCron" in createFailureText.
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
        {"fieldSchedule", "Schedule", "计划"},
        {"kindEvery", "Every", "间隔"},
        {"kindCron", "Cron", "Cron 表达式"},
        {"kindAt", "One time", "单次"},
        {"fieldEvery", "Every, e.g. 1h / 30m", "间隔，例如 1h / 30m"},
        {"fieldCron", "Cron expression: minute hour day month weekday", "Cron 表达式：分 时 日 月 星期"},
        {"hintCron", "0 9 * * 1-5", "0 9 * * 1-5"},
        {"fieldTimeZone", "Time zone", "时区"},
        {"hintTimeZone", "Europe/Berlin", "Asia/Shanghai"},
        {"fieldAt", "Date and time, or a delay such as +10m", "日期和时间，或延后时间，例如 +10m"},
        {"hintAt", "2031-05-01 09:00", "2031-05-01 09:00"},
        {"needName", "Enter a name for the task.", "请输入任务名称。"},
        {"needMessage", "Enter the message the task sends.", "请输入任务内容。"},
        {"needEvery", "Enter an interval, such as 30m or 1h.", "请输入间隔，例如 30m 或 1h。"},
        {"needCron", "Enter a cron expression, such as 0 9 * * 1-5.", "请输入 cron 表达式，例如 0 9 * * 1-5。"},
        {"needAt", "Enter a date and time, such as 2031-05-01 09:00, or a delay such as +10m.",
         "请输入日期和时间，例如 2031-05-01 09:00，或延后时间，例如 +10m。"},
        {"createBadTimeZone", "The gateway does not know this time zone. Enter a zone name such as Europe/Berlin or Asia/Shanghai.",
         "网关不认识这个时区。请输入时区名称，例如 Asia/Shanghai 或 Europe/Berlin。"},
        {"errorList", "Could not load the scheduled tasks.", "无法读取定时任务。"},
        {"errorRun", "The task did not run to the end.", "任务没有顺利运行完成。"},
        {"errorToggle", "Could not switch the task on or off.", "无法启用或停用这个任务。"},
        {"errorDelete", "Could not delete the task.", "无法删除这个任务。"},
        {"runStatusRunning", "running", "运行中"},
        {"runStatusQueued", "queued", "排队中"},
        {"runStatusSucceeded", "succeeded", "已完成"},
        {"runStatusFailed", "failed", "失败"},
        {"runStatusCancelled", "cancelled", "已取消"},
        {"fieldMessage", "Task message", "任务内容"},
        {"fieldDescription", "Description (optional)", "描述（可选）"},
        {"cancel", "Cancel", "取消"},
        {"create", "Create", "创建"},
        {"creating", "Creating…", "正在创建…"},
        {"createFailedSentence", "Could not create the task.", "无法创建这个任务。"},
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

// The "%1" in a setup row is filled by skillSetupSteps with the joined names. Both languages must
// keep the marker, because QString::arg drops its argument with a warning when there is none.
const QList<ScreenText> &skillsTable()
{
    static const QList<ScreenText> table = {
        {"loading", "Loading skills…", "正在读取技能…"},
        {"setupBins", "Needs the program %1 on PATH: install it, then press Refresh.", "需要程序 %1：请安装它并确保它在 PATH 中，然后点“刷新”。"},
        {"setupBinsMany", "Needs the programs %1 on PATH: install them, then press Refresh.", "需要程序 %1：请安装它们并确保它们在 PATH 中，然后点“刷新”。"},
        {"setupEnv", "Needs the environment variable %1: set it in the environment the local AI service starts with, restart the service, then press Refresh.",
         "需要环境变量 %1：请在本地 AI 服务启动时的环境中设置它，重启服务后点“刷新”。"},
        {"setupEnvMany", "Needs the environment variables %1: set them in the environment the local AI service starts with, restart the service, then press Refresh.",
         "需要环境变量 %1：请在本地 AI 服务启动时的环境中设置它们，重启服务后点“刷新”。"},
        {"setupConfig", "Needs the setting %1 in the gateway configuration.", "需要在网关配置中设置 %1。"},
        {"setupOs", "Runs only on %1.", "仅支持 %1。"},
        {"setupOther", "Needs %1.", "需要 %1。"},
    };
    return table;
}

// Keys are read as Latin-1, which suits the plain ASCII keys of these tables.
QString text(const QList<ScreenText> &table, const char *key, MacLanguage language)
{
    return ScreenTexts::text(table, QString::fromLatin1(key), language);
}

// Compares the whole string, so a message with a prefix or stray blanks does not count;
// createFailureText trims before it asks. The three messages here must match the branches of
// taskErrorText, or a message accepted here would come back from there untranslated.
bool isOwnTaskError(const QString &error)
{
    return error == MacGatewayController::kTaskNotConnectedMessage || error == MacGatewayController::kTaskCapabilityMessage
           || error == MacGatewayController::kRunOutcomeUnknownMessage;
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
    // Unknown text, including an empty string, goes back unchanged.
    return error;
}

// Returns an empty string for a created task, so a caller can take empty as nothing to report. A
// refusal with a kind of its own gets a fixed hint on what to change, and the outcome's detail is
// not read for it.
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
    case Kind::invalidTimeZone:
        return text(table, "createBadTimeZone", language);
    case Kind::failed:
        // Only this case leaves the switch; its sentence depends on the detail examined below.
        break;
    }
    // The controller's own reasons are sentences already; the gateway's go to the details.
    const QString detail = outcome.detail.trimmed();
    if (isOwnTaskError(detail))
        return taskErrorText(detail, language);
    return text(table, "createFailedSentence", language);
}

// Works in two passes, the shared reading first and the method name second. For "cron.add: no such
// job" the result is "no such job", while "error: no such job" stays whole because the pattern
// asks for a dotted name.
QString taskErrorDetail(const QString &error)
{
    // The shared reading takes out the protocol, log prefixes and request ids; the name of the job
    // method the gateway puts before its own words ("cron.add: ") goes too.
    static const QRegularExpression method(QStringLiteral("^(?:[a-z]+(?:\\.[A-Za-z]+)+:\\s*)+"));
    // Has to come before the removal: the pattern is anchored at the start, so a method name still
    // behind a wrapper would not match.
    QString out = user_error::cleanDetail(error);
    out.remove(method);
    return out.trimmed();
}

// `what` must be a complete sentence with its own closing punctuation, as nothing but a space is
// put between it and the reason. It comes back alone when the reason would add nothing.
QString taskErrorSentence(const QString &what, const QString &error, MacLanguage language)
{
    using user_error::Kind;
    const Kind kind = user_error::read(error).kind;
    // A refusal or an error of the job itself says no more than `what`; the details hold its words.
    if (kind == Kind::none || kind == Kind::generic || kind == Kind::gatewayInvalid || kind == Kind::gatewayOther
        || kind == Kind::unreadable)
        return what;
    const QString why = user_error::sentence(kind, language);
    // Chinese sentences end in a full-width stop and follow each other without a space; English
    // ones need it.
    return language == MacLanguage::zh ? what + why : what + u' ' + why;
}

QString shortDateTime(qint64 ms, const QTimeZone &zone)
{
    // "MM" is the month and "mm" the minutes, so the case matters. Instant 0 in UTC gives "01-01
    // 00:00"; the year is not shown.
    return QDateTime::fromMSecsSinceEpoch(ms, zone).toString(QStringLiteral("MM-dd HH:mm"));
}

// The controller's labels arrive in English and serve as keys here, compared as a whole. If their
// wording changes at the source, these literals must follow, or the English label is shown in both
// languages.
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

// Several states borrow strings from other features, for example localChatConnecting for a
// starting service, so rewording those strings changes this line as well.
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
    // Reached only by a value outside the cases above, which then shows as an empty line.
    return {};
}

// Sorts the entries into one bucket per kind, then writes one sentence per filled bucket. For
// "bins: jq", "anybins: rg", "env: API_KEY" and a second "bins: jq", the English result is two
// sentences: one for the programs "jq, rg" and one for the variable API_KEY.
QStringList skillSetupSteps(const QStringList &missing, MacLanguage language)
{
    // Kinds in the order their sentences are shown; anything else is named as it is.
    struct Kind
    {
        // Must be lower case, since the prefix of an entry is lowered before it is compared.
        QStringList names;
        const char *one;
        const char *many;
    };
    // The position in this list is also the index into `names` below. The config and os sentences
    // read the same for one name or several, so both of their keys are equal.
    static const QList<Kind> kinds = {
        {{QStringLiteral("bins"), QStringLiteral("anybins")}, "setupBins", "setupBinsMany"},
        {{QStringLiteral("env")}, "setupEnv", "setupEnvMany"},
        {{QStringLiteral("config")}, "setupConfig", "setupConfig"},
        {{QStringLiteral("os")}, "setupOs", "setupOs"},
    };
    // One empty bucket for each kind, at the same index.
    QList<QStringList> names(kinds.size());
    QStringList other;
    for (const QString &entry : missing) {
        // Only the first colon splits, so "config: a:b" keeps the name "a:b". Without a colon, or
        // with one at the very start, the kind is empty and the whole entry counts as the name.
        const qsizetype colon = entry.indexOf(u':');
        const QString kind = colon > 0 ? entry.left(colon).trimmed().toLower() : QString();
        const QString name = colon > 0 ? entry.mid(colon + 1).trimmed() : entry.trimmed();
        // An entry such as "bins:" names nothing and would leave a gap in the sentence.
        if (name.isEmpty())
            continue;
        // Stays -1 when no kind matches, which sends the entry to `other`; the loop ends at the
        // first match.
        qsizetype at = -1;
        for (qsizetype i = 0; i < kinds.size() && at < 0; ++i)
            at = kinds[i].names.contains(kind) ? i : -1;
        QStringList &into = at >= 0 ? names[at] : other;
        // A known kind is expressed by its sentence, so only the name is shown. An unknown kind
        // keeps its prefix, since nothing else would tell the reader what the name refers to.
        const QString shown = at >= 0 ? name : entry.trimmed();
        // Drops repeats while keeping the order in which the names came, which a set would lose.
        if (!into.contains(shown))
            into << shown;
    }
    const QString separator = language == MacLanguage::zh ? QStringLiteral("、") : QStringLiteral(", ");
    QStringList out;
    for (qsizetype i = 0; i < kinds.size(); ++i) {
        // The number of names left after removing repeats picks the singular or plural row. The
        // names go in with a single arg call, so a "%1" inside a name is not replaced in turn.
        if (!names[i].isEmpty())
            out << text(skillsTable(), names[i].size() > 1 ? kinds[i].many : kinds[i].one, language).arg(names[i].join(separator));
    }
    if (!other.isEmpty())
        out << text(skillsTable(), "setupOther", language).arg(other.join(separator));
    return out;
}

namespace {

// The readable text of a JSON payload: the first non-blank text among the usual message fields,
// searched one level into a nested "message"/"payload"; empty when there is none.
QString payloadText(const Json &value, int depth = 0)
{
    // An array or a bare value has no named fields, so a body that is a valid JSON array ends up
    // empty.
    if (!value.is_object())
        return {};
    // The order is the priority: {"title": "Done", "text": "ok"} gives "ok". A blank string does
    // not stop the search.
    for (const char *key : {"text", "message", "summary", "body", "content", "description", "command", "title"}) {
        const Json &field = json::at(value, key);
        if (field.is_string()) {
            const QString text = QString::fromStdString(field.get<std::string>()).trimmed();
            if (!text.isEmpty())
                return text;
        } else if (depth == 0 && field.is_object()) {
            // An object under any of these keys is searched too, but only from the top level:
            // {"message": {"text": "hi"}} gives "hi", while one more level of nesting gives
            // nothing. The limit also bounds the recursion.
            const QString nested = payloadText(field, depth + 1);
            if (!nested.isEmpty())
                return nested;
        }
    }
    return {};
}

// Reduces one line by a fixed series of replacements, each working on the result of the one
// before. "## *Done* [log](u)" becomes "Done log".
QString markdownLine(QString line)
{
    static const QRegularExpression heading(QStringLiteral("^\\s{0,3}#{1,6}\\s+"));
    static const QRegularExpression quote(QStringLiteral("^\\s*>\\s?"));
    static const QRegularExpression bullet(QStringLiteral("^(\\s*)[-*+]\\s+"));
    static const QRegularExpression image(QStringLiteral("!\\[([^\\]]*)\\]\\([^)]*\\)"));
    // Would also match the bracketed part of an image and leave its "!" behind, so images are
    // replaced first.
    static const QRegularExpression link(QStringLiteral("\\[([^\\]]+)\\]\\([^)]*\\)"));
    static const QRegularExpression strong(QStringLiteral("(\\*\\*|__)(.+?)\\1"));
    // Asks for a non-word character before the opening star and none after the closing one, so
    // "2*3*4" keeps its stars.
    static const QRegularExpression em(QStringLiteral("(^|[^*\\w])\\*(?!\\s)([^*]+?)\\*(?!\\w)"));
    static const QRegularExpression strike(QStringLiteral("~~(.+?)~~"));
    static const QRegularExpression code(QStringLiteral("`+([^`]*)`+"));
    line.replace(heading, QString());
    // Runs before the bullet step so that a quoted list item, "> - x", still becomes "• x".
    line.replace(quote, QString());
    line.replace(bullet, QStringLiteral("\\1• "));
    line.replace(image, QStringLiteral("\\1"));
    line.replace(link, QStringLiteral("\\1"));
    // Goes before the single-star step: "***a***" first becomes "*a*" and then "a".
    line.replace(strong, QStringLiteral("\\2"));
    line.replace(em, QStringLiteral("\\1\\2"));
    line.replace(strike, QStringLiteral("\\1"));
    line.replace(code, QStringLiteral("\\1"));
    return line;
}

} // namespace

QString notificationPlainText(const QString &text)
{
    // Takes the surrounding brackets, an "id:" label and the space before it along with the UUID,
    // so that "Run done (id: ...)" becomes "Run done" with no empty brackets left over.
    static const QRegularExpression uuid(
        QStringLiteral("\\s*[(\\[]?\\b(?:id[:=#]\\s*)?[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\b[)\\]]?"));
    // Matches the line under a table's header, such as "|---|:--:|"; each cell needs at least two
    // dashes.
    static const QRegularExpression tableRule(QStringLiteral("^\\s*\\|?\\s*:?-{2,}:?\\s*(\\|\\s*:?-{2,}:?\\s*)*\\|?\\s*$"));
    // Matches the fence lines only. The code between them stays and is treated like other text.
    static const QRegularExpression fence(QStringLiteral("^\\s*(```|~~~)"));
    // The same character three times or more, with or without spaces between: "---" or "* * *".
    static const QRegularExpression rule(QStringLiteral("^\\s*([-*_])(\\s*\\1){2,}\\s*$"));
    static const QRegularExpression blankRun(QStringLiteral("\\n{3,}"));

    QString source = text.trimmed();
    if (source.startsWith(u'{') || source.startsWith(u'[')) {
        // Text that only looks like JSON is read as text.
        const Json payload = Json::parse(source.toStdString(), nullptr, false);
        // The parse reports bad input as a discarded value instead of throwing. "[Note] hi" is
        // therefore kept as it stands, while a valid payload with no readable field leaves
        // `source` empty.
        if (!payload.is_discarded())
            source = payloadText(payload);
    }
    // Runs on the whole text before it is split, because the pattern may take a line break as
    // leading space: a line holding only an id disappears together with its break.
    source.replace(uuid, QString());

    QStringList out;
    for (const QString &raw : source.split(u'\n')) {
        // Tested on the raw line, before markdownLine: the bullet step would turn "* * *" into "•
        // * *", which no longer looks like a rule.
        if (fence.match(raw).hasMatch() || tableRule.match(raw).hasMatch() || rule.match(raw).hasMatch())
            continue;
        QString line = raw;
        const QString trimmed = line.trimmed();
        // A lone "|" is not a row and goes on as ordinary text.
        if (trimmed.startsWith(u'|') && trimmed.size() > 1) {
            QStringList cells;
            // Leaves out the outer pipes before splitting; a length of -1 takes everything to the
            // end when the closing pipe is absent. "| a | b |" has 9 characters, so 7 are taken
            // and the row becomes "a · b".
            for (const QString &cell : trimmed.mid(1, trimmed.endsWith(u'|') ? trimmed.size() - 2 : -1).split(u'|')) {
                // Empty cells are skipped, so no separator stands next to nothing.
                if (!cell.trimmed().isEmpty())
                    cells << markdownLine(cell.trimmed());
            }
            out << cells.join(QStringLiteral(" · "));
            continue;
        }
        out << markdownLine(line).trimmed();
    }
    // Blank lines that stood on either side of a dropped line now meet; three or more breaks in a
    // row shrink to one blank line.
    return out.join(u'\n').replace(blankRun, QStringLiteral("\n\n")).trimmed();
}

QString displayPath(const QString &path)
{
    const QString home = qEnvironmentVariable("HOME");
    // An empty HOME would count as the start of every path and put "~" in front of all of them.
    // With HOME set to /home/me, "/home/me/src" becomes "~/src".
    if (!home.isEmpty() && path.startsWith(home))
        return u'~' + path.mid(home.size());
    return path;
}

} // namespace activity_texts
