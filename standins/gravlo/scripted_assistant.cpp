/*
 * Plans a predictable reply to a user message, then serves it as growing snapshots for streaming.
 * Planning strips the wrapping around the user's text, reads its directives in the order written
 * and turns them into paragraphs, a tool call, an approval or a failure. ScriptedContentSteps
 * copies the parts it streams and counts its steps up front, in the order thinking, tool, text.
 * Any step can then be built on request, without the ones before it.
 */
#include "gravlo/scripted_assistant.h"

#include <QRegularExpression>

namespace standin {

namespace {

const QRegularExpression &directivePattern()
{
    // The look-around checks leave the surrounding white space unconsumed, so both words of
    // "!think !long" match. A directive must stand alone: neither "a!think" nor "!thinking"
    // counts.
    static const QRegularExpression re(
        QStringLiteral("(?:^|(?<=\\s))!(think|tool|long|slow|markdown|error|plugin)(?::([\\w.-]+))?(?=\\s|$)"));
    return re;
}

// "!exec" and the rest of its line.
const QRegularExpression &execPattern()
{
    // The gap before the command may hold spaces and tabs only, so "!exec" at the end of a line
    // has no command and does not pick up the next line.
    static const QRegularExpression re(QStringLiteral("(?:^|(?<=\\s))!exec(?:[ \\t]+([^\\n]*))?(?=\\n|$)"));
    return re;
}

QString userPart(const QString &message)
{
    QString text = message;
    const QString marker = QStringLiteral("\nUser message:\n");
    if (text.startsWith(QStringLiteral("System context for this chat session:"))) {
        // The last marker is the one that counts, so an earlier one inside the preamble is dropped
        // along with it.
        const qsizetype at = text.lastIndexOf(marker);
        if (at >= 0)
            text = text.mid(at + marker.size());
    }
    const qsizetype attached = text.indexOf(QStringLiteral("Attached context:\n"));
    if (attached >= 0)
        text = text.left(attached);
    return text;
}

} // namespace

QStringList scriptedDirectives(const QString &message)
{
    QString text = userPart(message);
    // Two passes fill this list, so each directive is kept with its position and sorted
    // afterwards. Blanking a command with as many spaces as it had characters keeps the later
    // positions valid. "!exec ls !tool" followed by a line "!think" yields exec and think, not
    // tool.
    std::vector<std::pair<qsizetype, QString>> found;
    auto exec = execPattern().globalMatch(text);
    while (exec.hasNext()) {
        const auto m = exec.next();
        found.emplace_back(m.capturedStart(), QStringLiteral("exec"));
        // A command is not read for directives.
        text.replace(m.capturedStart(), m.capturedLength(), QString(m.capturedLength(), u' '));
    }
    auto it = directivePattern().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        found.emplace_back(m.capturedStart(), m.captured(2).isEmpty() ? m.captured(1) : m.captured(1) + u':' + m.captured(2));
    }
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList out;
    for (const auto &[at, directive] : found)
        out << directive;
    return out;
}

// No value means there is no !exec at all, while an empty string means one without a command. With
// several, the first is used.
std::optional<QString> scriptedExecCommand(const QString &message)
{
    const auto m = execPattern().match(userPart(message));
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).trimmed();
}

QString scriptedExecOutput(const QString &command)
{
    return QStringLiteral("$ %1\n(stand-in gateway: the command was approved; this output is scripted)\nexit code 0").arg(command);
}

QString scriptedPrompt(const QString &message)
{
    QString text = userPart(message);
    text.replace(execPattern(), QString());
    text.replace(directivePattern(), QString());
    // Also closes the gaps that removed directives leave: "a !think b" becomes "a b". Line breaks
    // in the prompt turn into single spaces too.
    return text.simplified();
}

ScriptedReply planScriptedReply(const QString &message, const QStringList &imageNames, const QString &imageModel)
{
    ScriptedReply reply;
    const QString prompt = scriptedPrompt(message);
    QStringList paragraphs;
    // The greeting needs both an empty prompt and no images. A message with images alone gets just
    // the image paragraph.
    if (prompt.isEmpty() && imageNames.isEmpty())
        paragraphs << QStringLiteral("Hello! I am the scripted assistant of the local stand-in gateway. "
                                     "Add !think, !tool, !long, !slow, !markdown, !error, !exec or !plugin to a message to see more.");
    else if (!prompt.isEmpty())
        paragraphs << QStringLiteral("You said: \"%1\"").arg(prompt);
    if (!imageNames.isEmpty())
        paragraphs << QStringLiteral("I looked at %1 image(s) with %2: %3.")
                          .arg(QString::number(imageNames.size()), imageModel, imageNames.join(QStringLiteral(", ")));

    // The reply has room for one tool call, so a later tool directive replaces the call of an
    // earlier one.
    for (const QString &d : scriptedDirectives(message)) {
        // "tool:web.search" splits into "tool" and "web.search"; without a colon the argument is
        // empty and the branch falls back to its default.
        const QString name = d.section(u':', 0, 0);
        const QString arg = d.section(u':', 1);
        if (name == u"think") {
            reply.thinking = QStringLiteral("The user wrote %1 characters. A short, friendly answer that quotes them fits best.")
                                 .arg(prompt.size());
        } else if (name == u"tool") {
            const QString tool = arg.isEmpty() ? QStringLiteral("read_file") : arg;
            reply.tool = ScriptedToolUse{QStringLiteral("call-1"), tool, Json{{"path", "README.md"}},
                                         QStringLiteral("%1 finished: 3 lines read.").arg(tool)};
            paragraphs << QStringLiteral("I used the %1 tool once.").arg(tool);
        } else if (name == u"long") {
            for (int i = 1; i <= 40; ++i)
                paragraphs << QStringLiteral("Paragraph %1. The stand-in gateway streams this long answer in small pieces "
                                             "so that scrolling, streaming and history merges can be watched at length.")
                                  .arg(i);
        } else if (name == u"slow") {
            reply.slow = true;
        } else if (name == u"markdown") {
            paragraphs << QStringLiteral("| Item | Value |\n|---|---|\n| streamed | yes |\n| scripted | yes |")
                       << QStringLiteral("```cpp\nint answer() { return 42; }\n```");
        } else if (name == u"error") {
            // Recorded only; the text is still planned in full.
            reply.failure = QStringLiteral("scripted failure requested by !error");
        } else if (name == u"exec") {
            QString command = scriptedExecCommand(message).value_or(QString());
            if (command.isEmpty())
                command = QStringLiteral("ls -la");
            reply.tool = ScriptedToolUse{QStringLiteral("call-1"), QStringLiteral("exec"), Json{{"command", command}},
                                         scriptedExecOutput(command)};
            reply.approval = ScriptedApproval{QStringLiteral("exec"), command, QString()};
            paragraphs << QStringLiteral("The command `%1` ran after it was approved.").arg(command);
        } else if (name == u"plugin") {
            const QString plugin = arg.isEmpty() ? QStringLiteral("calendar") : arg;
            reply.tool = ScriptedToolUse{QStringLiteral("call-1"), plugin, Json{{"action", "create_event"}},
                                         QStringLiteral("%1: the action finished.").arg(plugin)};
            reply.approval = ScriptedApproval{QStringLiteral("plugin"), QString(), plugin};
            paragraphs << QStringLiteral("The %1 plug-in acted after it was approved.").arg(plugin);
        }
    }
    reply.text = paragraphs.join(QStringLiteral("\n\n"));
    return reply;
}

// The piece size is raised to at least 1, since the step counts divide by it and a zero would
// crash.
ScriptedContentSteps::ScriptedContentSteps(const ScriptedReply &reply, int chunkChars)
    : m_thinking(reply.thinking), m_tool(reply.tool), m_text(reply.text), m_chunk(std::max(1, chunkChars))
{
    // Rounds up, so 10 characters in pieces of 4 make 3 steps, and an empty text makes none.
    auto pieces = [this](const QString &text) { return size_t((text.size() + m_chunk - 1) / m_chunk); };
    m_thinkingSteps = pieces(m_thinking);
    m_toolSteps = m_tool ? 2 : 0;
    m_textSteps = pieces(m_text);
}

// Walks through the phases, subtracting the steps of each finished one from `index`. With 2
// thinking, 2 tool and 3 text steps, index 3 becomes 1 after thinking and shows the call with its
// result; index 4 becomes 2, then 0, and adds the first piece of text. An index past the end
// yields the whole reply.
Json ScriptedContentSteps::at(size_t index) const
{
    Json blocks = Json::array();
    // The first `pieces` pieces of a text.
    auto piecesOf = [this](const QString &text, size_t pieces) { return text.left(qsizetype(pieces) * m_chunk); };
    if (m_thinkingSteps > 0) {
        const size_t pieces = std::min(index + 1, m_thinkingSteps);
        blocks.push_back(Json{{"type", "thinking"}, {"thinking", piecesOf(m_thinking, pieces)}});
        if (index < m_thinkingSteps)
            return blocks;
        index -= m_thinkingSteps;
    }
    if (m_tool) {
        blocks.push_back(Json{{"type", "toolCall"},
                              {"id", m_tool->id},
                              {"name", m_tool->name},
                              {"arguments", m_tool->arguments}});
        // The call appears alone for one step, which leaves a point at which its approval can be
        // awaited before the result shows.
        if (index == 0)
            return blocks;
        blocks.push_back(Json{{"type", "toolResult"},
                              {"toolCallId", m_tool->id},
                              {"name", m_tool->name},
                              {"content", m_tool->result}});
        if (m_tool->isError)
            blocks.back()["isError"] = true;
        if (index == 1)
            return blocks;
        index -= 2;
    }
    // A reply with no content still has size() 1, and its single step is an empty array.
    if (m_textSteps > 0)
        blocks.push_back(Json{{"type", "text"}, {"text", piecesOf(m_text, std::min(index + 1, m_textSteps))}});
    return blocks;
}

} // namespace standin
