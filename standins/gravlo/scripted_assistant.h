#pragma once
// The stand-in's assistant: a deterministic reply for a user message, shaped by directives in the
// message (words starting with "!"):
//   !think        a thinking block before the answer
//   !tool[:NAME]  a tool call with its result (NAME defaults to read_file)
//   !long         a long answer (many paragraphs)
//   !slow         the answer streams slower (assistant.slowFactor times the chunk delay)
//   !markdown     a table and a code block in the answer
//   !error        the reply breaks off with a chat error
// The answer quotes the user's prompt; a workspace preamble ("... User message:\n<prompt>") and an
// attachment block ("\n\nAttached context:\n...") are left out of the quote.
#include "core/json.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace gravlo {

struct ScriptedToolUse
{
    QString id;
    QString name;
    Json arguments;
    QString result;
};

struct ScriptedReply
{
    QString thinking;
    std::optional<ScriptedToolUse> tool;
    QString text;
    bool slow = false;
    // Set for !error: the message of the chat error that ends the reply half way.
    std::optional<QString> failure;
};

// The user's own prompt: the text after a workspace preamble, without the attachment block and
// without directives, trimmed.
QString scriptedPrompt(const QString &message);
QStringList scriptedDirectives(const QString &message);

// `imageNames` are the names of image attachments (already checked against the image model).
ScriptedReply planScriptedReply(const QString &message, const QStringList &imageNames, const QString &imageModel);

// The content blocks of the reply after each streaming step, the last being the whole reply.
// Text is cut into pieces of `chunkChars` characters.
std::vector<Json> scriptedContentSteps(const ScriptedReply &reply, int chunkChars);

} // namespace gravlo
