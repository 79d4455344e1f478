/*
 * Turns the words of a gateway approval request into the text a card shows in the chosen language.
 * Small tables hold the known words, and lookUp matches against them after the caller has trimmed
 * its input. A word missing from its table falls back by caller: decisionLabel rewrites it as
 * plain words, while severityLabel and title return it untouched. The functions keep no state
 * beyond their constant tables.
 */
#include "screens/approval_texts.h"

#include "screens/screen_texts.h"

#include <optional>

namespace approval_texts {
namespace {

// {gateway word, English, Chinese}; the gateway's words are compared without case.
const QList<ScreenText> &decisions()
{
    static const QList<ScreenText> table = {
        {"allow-once", "Allow once", "允许一次"},
        {"allow-always", "Always allow", "始终允许"},
        {"always_allow", "Always allow", "始终允许"},
        {"always_approve", "Always allow", "始终允许"},
        {"allow", "Allow", "允许"},
        {"approve", "Allow", "允许"},
        {"deny", "Deny", "拒绝"},
        {"reject", "Deny", "拒绝"},
    };
    return table;
}

const QList<ScreenText> &severities()
{
    static const QList<ScreenText> table = {
        {"critical", "Critical", "高危"},
        {"warning", "Warning", "警告"},
        {"info", "Info", "提示"},
    };
    return table;
}

const QList<ScreenText> &titles()
{
    static const QList<ScreenText> table = {
        {"Approve command", "Approve command", "批准运行命令"},
        {"Approve file access", "Approve file access", "批准访问文件"},
        {"Approval requested", "Approval requested", "请求审批"},
    };
    return table;
}

// The labels of an exec request's own lines; %1 is the path or host as the gateway gave it.
const QList<ScreenText> &detailLines()
{
    static const QList<ScreenText> table = {
        {"path", "Path: %1", "路径：%1"},
        {"host", "Host: %1", "主机：%1"},
    };
    return table;
}

// An empty optional means "not in this table" and leaves the fallback to the caller. The text is
// fetched by the row's own key, so "DENY" is looked up as "deny".
std::optional<QString> lookUp(const QList<ScreenText> &table, const QString &word, MacLanguage language)
{
    for (const ScreenText &t : table)
        if (word.compare(QString::fromLatin1(t.key), Qt::CaseInsensitive) == 0)
            return ScreenTexts::text(table, QString::fromLatin1(t.key), language);
    return std::nullopt;
}

} // namespace

QString decisionLabel(const QString &decision, MacLanguage language)
{
    const QString word = decision.trimmed();
    if (const auto known = lookUp(decisions(), word, language))
        return *known;
    // A decision this app does not know yet, in plain words.
    QString plain = word;
    plain.replace(u'-', u' ').replace(u'_', u' ');
    // simplified() folds repeated blanks: "deny--always" becomes "deny  always", then "deny
    // always", and the next step makes it "Deny always".
    plain = plain.simplified().toLower();
    // Indexing an empty string is out of range; a blank decision therefore yields an empty label.
    if (!plain.isEmpty())
        plain[0] = plain[0].toUpper();
    return plain;
}

QString severityLabel(const QString &severity, MacLanguage language)
{
    // The fallback is the untrimmed argument, so an unknown severity keeps its blanks.
    return lookUp(severities(), severity.trimmed(), language).value_or(severity);
}

QString title(const QString &title, MacLanguage language)
{
    return lookUp(titles(), title.trimmed(), language).value_or(title);
}

QString detail(const MobileApprovalRequest &request, MacLanguage language)
{
    if (request.kind != u"exec")
        return request.detailWithoutCommand();
    // Unset fields add no line; with none set the result is empty.
    QStringList lines;
    if (request.warningText)
        lines << *request.warningText;
    if (request.resolvedPath)
        lines << ScreenTexts::text(detailLines(), QStringLiteral("path"), language).arg(*request.resolvedPath);
    if (request.host)
        lines << ScreenTexts::text(detailLines(), QStringLiteral("host"), language).arg(*request.host);
    return lines.join(u'\n');
}

} // namespace approval_texts
