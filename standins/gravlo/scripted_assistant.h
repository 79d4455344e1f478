#pragma once
// The stand-in's assistant: a deterministic reply for a user message, shaped by directives in the
// message (words starting with "!"):
//   !think        a thinking block before the answer
//   !tool[:NAME]  a tool call with its result (NAME defaults to read_file)
//   !long         a long answer (many paragraphs)
//   !slow         the answer streams slower (assistant.slowFactor times the chunk delay)
//   !markdown     a table and a code block in the answer
//   !error        the reply breaks off with a chat error
//   !exec COMMAND the reply "runs" COMMAND (the rest of the line; `ls -la` when none) as a tool call
//                 that waits for an operator's exec approval
//   !plugin[:ID]  a plug-in (ID defaults to calendar) acts as a tool call that waits for a plug-in
//                 approval
// The answer quotes the user's prompt; a workspace preamble ("... User message:\n<prompt>") and an
// attachment block ("\n\nAttached context:\n...") are left out of the quote.
#include "core/json.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <optional>

namespace standin {

struct ScriptedToolUse
{
    QString id;
    QString name;
    Json arguments;
    QString result;
    bool isError = false;
};

// A tool call that needs an operator's approval before it runs.
struct ScriptedApproval
{
    QString kind;     // "exec" or "plugin"
    QString command;  // exec: the command
    QString pluginId; // plugin: the plug-in
};

struct ScriptedReply
{
    QString thinking;
    std::optional<ScriptedToolUse> tool;
    // Set for !exec and !plugin: the tool call waits for this approval before its result.
    std::optional<ScriptedApproval> approval;
    QString text;
    bool slow = false;
    // Set for !error: the message of the chat error that ends the reply half way.
    std::optional<QString> failure;
};

// The user's own prompt: the text after a workspace preamble, without the attachment block and
// without directives, trimmed.
QString scriptedPrompt(const QString &message);
QStringList scriptedDirectives(const QString &message);
// The command of an !exec directive: the rest of its line, trimmed (empty when there is none).
std::optional<QString> scriptedExecCommand(const QString &message);
// What the scripted tool reports for an approved command: the "output" of running it (nothing is
// run).
QString scriptedExecOutput(const QString &command);

// `imageNames` are the names of image attachments (already checked against the image model).
ScriptedReply planScriptedReply(const QString &message, const QStringList &imageNames, const QString &imageModel);

// The content blocks of the reply after each streaming step, the last being the whole reply.
// Text is cut into pieces of `chunkChars` characters. A step is made when asked for: only the
// reply is kept, never a copy of it per step (a long reply has thousands of steps).
class ScriptedContentSteps
{
public:
    ScriptedContentSteps() = default;
    ScriptedContentSteps(const ScriptedReply &reply, int chunkChars);

    size_t size() const { return std::max<size_t>(1, m_thinkingSteps + m_toolSteps + m_textSteps); }
    // The content after step `index` (0 .. size() - 1).
    Json at(size_t index) const;
    Json last() const { return at(size() - 1); }
    // The step that shows the tool call, and the one that adds its result; none without a tool.
    std::optional<size_t> toolCallStep() const { return m_tool ? std::optional<size_t>(m_thinkingSteps) : std::nullopt; }
    std::optional<size_t> toolResultStep() const { return m_tool ? std::optional<size_t>(m_thinkingSteps + 1) : std::nullopt; }

private:
    QString m_thinking;
    std::optional<ScriptedToolUse> m_tool;
    QString m_text;
    qsizetype m_chunk = 1;
    size_t m_thinkingSteps = 0;
    size_t m_toolSteps = 0;
    size_t m_textSteps = 0;
};

} // namespace standin
