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
                          .arg(imageNames.size())
                          .arg(imageModel, imageNames.join(QStringLiteral(", ")));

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

std::vector<Json> scriptedContentSteps(const ScriptedReply &reply, int chunkChars)
{
    std::vector<Json> steps;
    Json blocks = Json::array();
    const int n = std::max(1, chunkChars);
    auto streamText = [&](const QString &text, const char *type, const char *key) {
        const size_t index = blocks.size();
        for (qsizetype at = 0; at < text.size(); at += n) {
            Json block = {{"type", type}, {key, json::ss(text.left(at + n))}};
            if (blocks.size() == index)
                blocks.push_back(block);
            else
                blocks[index] = block;
            steps.push_back(blocks);
        }
    };
    if (!reply.thinking.isEmpty())
        streamText(reply.thinking, "thinking", "thinking");
    if (reply.tool) {
        blocks.push_back(Json{{"type", "toolCall"},
                              {"id", json::ss(reply.tool->id)},
                              {"name", json::ss(reply.tool->name)},
                              {"arguments", reply.tool->arguments}});
        steps.push_back(blocks);
        blocks.push_back(Json{{"type", "toolResult"},
                              {"toolCallId", json::ss(reply.tool->id)},
                              {"name", json::ss(reply.tool->name)},
                              {"content", json::ss(reply.tool->result)}});
        steps.push_back(blocks);
    }
    streamText(reply.text, "text", "text");
    if (steps.empty())
        steps.push_back(blocks);
    return steps;
}

} // namespace gravlo
