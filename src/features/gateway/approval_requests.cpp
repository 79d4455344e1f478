/*
 * Turns the gateway's approval lists into records and derives what the screens show from them.
 * approvalListFromPayload walks a list and hands each object to approvalFromPayload, which checks
 * the id, request and decisions before it fills in the rest; exec requests get a title,
 * description and severity built here, other kinds bring their own. dedupeApprovals then merges
 * records by id and sorts them. The record's methods choose between description, preview and
 * command for notifications and cards.
 */
#include "features/gateway/approval_requests.h"

#include "features/gateway/gateway_models.h"
#include "features/gateway/scheduled_task_utils.h"

#include <QHash>
#include <algorithm>

QString MobileApprovalRequest::notificationBody() const
{
    if (!description.isEmpty())
        return description;
    if (commandPreview)
        return *commandPreview;
    return command.value_or(QString());
}

bool MobileApprovalRequest::dangerous() const
{
    return severity.compare(u"critical", Qt::CaseInsensitive) == 0;
}

QString MobileApprovalRequest::shownCommand() const
{
    return commandPreview.value_or(command.value_or(QString()));
}

// Works line by line: a line goes only when it equals the shown command in full. With the
// description "Careful\nls -la\nHost: a" and the command "ls -la", "Careful\nHost: a" remains.
QString MobileApprovalRequest::detailWithoutCommand() const
{
    const QString shown = shownCommand();
    QStringList lines = description.split(u'\n');
    if (!shown.isEmpty())
        lines.removeAll(shown);
    return lines.join(u'\n').trimmed();
}

namespace approval_requests {

bool decisionDenies(const QString &decision)
{
    const QString d = decision.toLower();
    return d.contains(u"deny") || d.contains(u"reject");
}

// Both sides are yes or no, so equality covers both cases: "deny" on a dangerous request is true
// == true, "allow-once" on a harmless one is false == false, and both are prominent. "allow-once"
// on a dangerous request is not.
bool decisionIsProminent(const QString &decision, bool dangerous)
{
    return decisionDenies(decision) == dangerous;
}

std::optional<QString> nonEmptyString(const Json &value)
{
    const auto text = json::textOf(value);
    if (!text)
        return std::nullopt;
    const QString t = text->trimmed();
    if (t.isEmpty() || t == u"null")
        return std::nullopt;
    return t;
}

std::optional<QDateTime> dateTimeFromAny(const Json &value)
{
    // Milliseconds are tried first, also for text, so a purely decimal string is read as a time
    // stamp before the ISO parser sees it. A number that gives no integer ends as none below.
    if (value.is_number() || value.is_string()) {
        if (auto ms = scheduled_task_utils::intFromPayload(value))
            return QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime();
    }
    if (!value.is_string())
        return std::nullopt;
    const QDateTime dt = parseIso(value.get<QString>());
    if (!dt.isValid())
        return std::nullopt;
    return dt.toLocalTime();
}

QString execApprovalSeverity(const Json &request)
{
    const QString security = json::textOr(json::at(request, "security")).toLower();
    const QString warning = json::textOr(json::at(request, "warningText")).trimmed();
    // Substring tests, so a longer value that contains "danger" or "critical" matches too. A
    // warning text of blanks only does not raise the severity.
    if (security.contains(QStringLiteral("danger")) || security.contains(QStringLiteral("critical")) || !warning.isEmpty())
        return QStringLiteral("critical");
    return QStringLiteral("warning");
}

std::optional<MobileApprovalRequest> approvalFromPayload(const Json &entry, const QString &kind)
{
    const QString id = json::textOr(json::at(entry, "id"));
    const Json &request = json::at(entry, "request");
    if (id.isEmpty() || !request.is_object())
        return std::nullopt;

    MobileApprovalRequest r;
    r.id = id;
    r.kind = kind;
    const Json &decisions = json::at(request, "allowedDecisions");
    // No decisions given means the default pair. A given list is taken as it is: items that are
    // not strings are skipped, and an empty list stays empty instead of getting the defaults.
    if (decisions.is_null()) {
        r.allowedDecisions = {QStringLiteral("allow-once"), QStringLiteral("deny")};
    } else if (decisions.is_array()) {
        for (const Json &d : decisions)
            if (d.is_string())
                r.allowedDecisions << d.get<QString>();
    } else {
        // Decisions that cannot be read: the request could not be answered correctly.
        return std::nullopt;
    }
    r.createdAt = dateTimeFromAny(json::at(entry, "createdAtMs"));

    if (kind == u"exec") {
        r.command = nonEmptyString(json::at(request, "command"));
        r.commandPreview = nonEmptyString(json::at(request, "commandPreview"));
        r.resolvedPath = nonEmptyString(json::at(request, "resolvedPath"));
        r.warningText = nonEmptyString(json::at(request, "warningText"));
        r.host = nonEmptyString(json::at(request, "host"));
        const auto &resolvedPath = r.resolvedPath;
        const auto &warningText = r.warningText;
        const auto &host = r.host;
        // A resolved path decides the title even when there is a command as well; the neutral
        // title is left for requests that name neither.
        if (resolvedPath)
            r.title = QStringLiteral("Approve file access");
        else if (!r.commandPreview && !r.command)
            r.title = QStringLiteral("Approval requested");
        else
            r.title = QStringLiteral("Approve command");
        QStringList lines;
        if (warningText)
            lines << *warningText;
        if (resolvedPath)
            lines << QStringLiteral("Path: ") + *resolvedPath;
        // The same preference as in shownCommand(), preview before command, so
        // detailWithoutCommand() can find this line again and take it out.
        if (r.commandPreview)
            lines << *r.commandPreview;
        else if (r.command)
            lines << *r.command;
        if (host)
            lines << QStringLiteral("Host: ") + *host;
        r.description = lines.join(u'\n');
        r.severity = execApprovalSeverity(request);
    } else {
        r.title = json::textOr(json::at(request, "title"), QStringLiteral("Approval requested"));
        r.description = json::textOr(json::at(request, "description"));
        r.severity = json::textOr(json::at(request, "severity"), QStringLiteral("warning"));
    }
    return r;
}

QList<MobileApprovalRequest> approvalListFromPayload(const Json &payload, const QString &kind)
{
    QList<MobileApprovalRequest> out;
    if (!payload.is_array())
        return out;
    for (const Json &entry : payload)
        if (entry.is_object())
            if (auto r = approvalFromPayload(entry, kind))
                out << *r;
    return out;
}

QList<MobileApprovalRequest> dedupeApprovals(const QList<MobileApprovalRequest> &list)
{
    // Insertion order of the first occurrence, value of the last: ties keep that order.
    QList<MobileApprovalRequest> unique;
    QHash<QString, qsizetype> indexById;
    for (const auto &r : list) {
        // A repeated id overwrites the record in its first slot, so the indexes already stored
        // stay valid. For a(old), b, a(new) the result before sorting is a(new), b.
        auto it = indexById.constFind(r.id);
        if (it != indexById.constEnd()) {
            unique[*it] = r;
        } else {
            indexById.insert(r.id, unique.size());
            unique << r;
        }
    }
    auto ms = [](const MobileApprovalRequest &r) { return r.createdAt ? r.createdAt->toMSecsSinceEpoch() : qint64(0); };
    // Descending by time. The sort must be stable to keep the insertion order among equal times,
    // which includes all requests without a time, as they count as 0 and come last.
    std::stable_sort(unique.begin(), unique.end(), [&](const auto &a, const auto &b) { return ms(a) > ms(b); });
    return unique;
}

} // namespace approval_requests
