#include "gravlo/scripted_assistant.h"

#include <QRegularExpression>

namespace gravlo {

namespace {

const QRegularExpression &directivePattern()
{
    static const QRegularExpression re(QStringLiteral("(?:^|(?<=\\s))!(think|tool|long|slow|markdown|error)(?::([\\w.-]+))?(?=\\s|$)"));
    return re;
}

QString userPart(const QString &message)
{
    QString text = message;
    const QString marker = QStringLiteral("\nUser message:\n");
    if (text.startsWith(QStringLiteral("System context for this chat session:"))) {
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
    QStringList out;
    auto it = directivePattern().globalMatch(userPart(message));
    while (it.hasNext()) {
        const auto m = it.next();
        out << (m.captured(2).isEmpty() ? m.captured(1) : m.captured(1) + u':' + m.captured(2));
    }
    return out;
}

QString scriptedPrompt(const QString &message)
{
    QString text = userPart(message);
    text.replace(directivePattern(), QString());
    return text.simplified();
}

ScriptedReply planScriptedReply(const QString &message, const QStringList &imageNames, const QString &imageModel)
{
    ScriptedReply reply;
    const QString prompt = scriptedPrompt(message);
    QStringList paragraphs;
    if (prompt.isEmpty() && imageNames.isEmpty())
        paragraphs << QStringLiteral("Hello! I am the scripted assistant of the local stand-in gateway. "
                                     "Add !think, !tool, !long, !slow, !markdown or !error to a message to see more.");
    else if (!prompt.isEmpty())
        paragraphs << QStringLiteral("You said: \"%1\"").arg(prompt);
    if (!imageNames.isEmpty())
        paragraphs << QStringLiteral("I looked at %1 image(s) with %2: %3.")
                          .arg(QString::number(imageNames.size()), imageModel, imageNames.join(QStringLiteral(", ")));

    for (const QString &d : scriptedDirectives(message)) {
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
            reply.failure = QStringLiteral("scripted failure requested by !error");
        }
    }
    reply.text = paragraphs.join(QStringLiteral("\n\n"));
    return reply;
}

ScriptedContentSteps::ScriptedContentSteps(const ScriptedReply &reply, int chunkChars)
    : m_thinking(reply.thinking), m_tool(reply.tool), m_text(reply.text), m_chunk(std::max(1, chunkChars))
{
    auto pieces = [this](const QString &text) { return size_t((text.size() + m_chunk - 1) / m_chunk); };
    m_thinkingSteps = pieces(m_thinking);
    m_toolSteps = m_tool ? 2 : 0;
    m_textSteps = pieces(m_text);
}

Json ScriptedContentSteps::at(size_t index) const
{
    Json blocks = Json::array();
    // The first `pieces` pieces of a text.
    auto piecesOf = [this](const QString &text, size_t pieces) { return json::ss(text.left(qsizetype(pieces) * m_chunk)); };
    if (m_thinkingSteps > 0) {
        const size_t pieces = std::min(index + 1, m_thinkingSteps);
        blocks.push_back(Json{{"type", "thinking"}, {"thinking", piecesOf(m_thinking, pieces)}});
        if (index < m_thinkingSteps)
            return blocks;
        index -= m_thinkingSteps;
    }
    if (m_tool) {
        blocks.push_back(Json{{"type", "toolCall"},
                              {"id", json::ss(m_tool->id)},
                              {"name", json::ss(m_tool->name)},
                              {"arguments", m_tool->arguments}});
        if (index == 0)
            return blocks;
        blocks.push_back(Json{{"type", "toolResult"},
                              {"toolCallId", json::ss(m_tool->id)},
                              {"name", json::ss(m_tool->name)},
                              {"content", json::ss(m_tool->result)}});
        if (index == 1)
            return blocks;
        index -= 2;
    }
    if (m_textSteps > 0)
        blocks.push_back(Json{{"type", "text"}, {"text", piecesOf(m_text, std::min(index + 1, m_textSteps))}});
    return blocks;
}

} // namespace gravlo
