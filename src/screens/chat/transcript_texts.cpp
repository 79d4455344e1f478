/*
 * Holds the transcript's words in two constant tables, one for interface texts and one for roles,
 * with a key, an English and a Chinese form in each row. Both public functions leave picking the
 * language to ScreenTexts::text.
 */
#include "screens/chat/transcript_texts.h"

#include "screens/screen_texts.h"

namespace transcript_texts {
namespace {

const QList<ScreenText> &texts()
{
    static const QList<ScreenText> table = {
        {"thinking", "Thinking", "思考中"},
        {"processed", "Processed", "已处理"},
        {"thinkingTitle", "Thinking", "思考过程"},
        {"rawBlock", "Raw block", "原始内容"},
        {"tool", "Tool", "工具"},
        {"running", "Running %1", "正在运行 %1"},
        {"used", "Used %1", "已使用 %1"},
        {"failed", "%1 failed", "%1 失败"},
        {"working", "Working...", "处理中…"},
        {"input", "Input", "输入"},
        {"output", "Output", "输出"},
        {"noResult", "No result was attached to this tool call.", "这次工具调用没有附带结果。"},
        {"noDetails", "No details.", "没有详情。"},
    };
    return table;
}

// Keyed by the role as the gateway sends it (lower case).
const QList<ScreenText> &roles()
{
    static const QList<ScreenText> table = {
        {"assistant", "Assistant", "助手"},
        {"user", "User", "用户"},
        {"system", "System", "系统"},
        {"tool", "Tool", "工具"},
    };
    return table;
}

} // namespace

QString text(const char *key, MacLanguage language)
{
    // No tool name is passed in, so filling the %1 of "running", "used" and "failed" is left to
    // the caller.
    return ScreenTexts::text(texts(), QString::fromLatin1(key), language);
}

QString role(const QString &role, MacLanguage language)
{
    const QString r = role.trimmed();
    if (r.isEmpty())
        return QStringLiteral("Gravlo");
    // Matching ignores case and surrounding blanks, so " USER " finds "user"; the lookup then uses
    // the table's own spelling of the key.
    for (const ScreenText &t : roles())
        if (r.compare(QString::fromLatin1(t.key), Qt::CaseInsensitive) == 0)
            return ScreenTexts::text(roles(), QString::fromLatin1(t.key), language);
    // Only the first letter changes: "toolBot" becomes "ToolBot".
    return role.left(1).toUpper() + role.mid(1);
}

} // namespace transcript_texts
