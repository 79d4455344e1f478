#pragma once
// What the chat transcript shows, as pure functions of the controller's messages: assistant turns
// folded into one card, the pending placeholder, the tail signature and the scroll-follow rule, the
// renderable parts of a message (tool calls paired with their results), the texts of process rows,
// the fence-closing rule and the split of a long streaming text into a Markdown head and a plain
// tail, and the blocks a Markdown text is shown in (prose and code, cut into bounded chunks so that
// a growing reply only ever re-lays out its last chunk).
#include "app/mac_strings.h"
#include "core/json.h"
#include "features/gateway/gateway_models.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace transcript {

inline constexpr double kFollowDistance = 160;
inline constexpr int kScrollAnimationMs = 220;
inline constexpr qsizetype kSplitMinLength = 700;
inline constexpr qsizetype kSplitTailWindow = 220;
inline constexpr qsizetype kSplitMinIndex = 240;
inline constexpr qsizetype kSplitMinTail = 24;
inline constexpr qsizetype kFirstLineMax = 90;
inline constexpr qsizetype kSignatureTail = 160;
inline const QString kPendingKey = QStringLiteral("awaiting-assistant-response");

// Merges every run of consecutive non-user messages into one: the first message's role, id,
// idempotency key and time; all parts in order; streaming when any is; seq and finish reason of the
// latest message that has one. A run of one message is kept as it is.
QList<MobileChatMessage> foldAssistantTurnMessages(const QList<MobileChatMessage> &messages);

// When `after` is `before` with only its last message changed (the same count, that message still on
// the same side of the user / assistant divide, `same` true for every other pair): the last entry of
// foldAssistantTurnMessages(after), folded from the tail alone. None when more than that changed.
std::optional<MobileChatMessage> refoldLastTurn(const QList<MobileChatMessage> &before, const QList<MobileChatMessage> &after,
                                                const std::function<bool(const MobileChatMessage &, const MobileChatMessage &)> &same);

// The placeholder reply shows while a reply is awaited, nothing streams, and the last message is
// the user's.
bool shouldShowPendingAssistant(const QList<MobileChatMessage> &visible, bool awaitingResponse);

// "id|role|streaming|seq|last 160 characters of the text" of the last message; empty for none.
QString tailSignature(const QList<MobileChatMessage> &visible);

// Where the view is: whether it has a position yet, how far it can scroll, and how far it is from
// the bottom.
struct ScrollMetrics
{
    bool hasPosition = false;
    double maxExtent = 0;
    double offsetFromBottom = 0;
};
bool shouldFollowStreaming(const ScrollMetrics &metrics);

enum class FollowAction { none, animated, immediate };
// What a new build does to the scroll position: nothing when neither the count nor the signature
// changed and no reply is awaited, or when the user is scrolled away; otherwise, when the count
// changed, scroll to the bottom (animated when the last message kept its signature, at once when
// it did not). A growing last message needs no scroll: the list is anchored at the bottom.
FollowAction followAction(bool countChanged, bool signatureChanged, bool awaitingResponse, const ScrollMetrics &metrics);

// "Assistant" for "assistant" (in the language); "Gravlo" for an empty or blank role.
QString displayRole(const QString &role, MacLanguage language = MacLanguage::en);
// The first line of the trimmed text, trimmed, cut to 90 characters followed by "...".
QString firstLine(const QString &text);
// The text parsed as a JSON object, or none.
std::optional<Json> tryJsonMap(const QString &text);
// A JSON object indented by two blanks, else the text trimmed.
QString prettyToolText(const QString &text);
// query, path, command, summary or title of a JSON object; else its count, total or resultCount
// followed by " results"; else the first line.
QString toolSummary(const QString &text);
// Both titles, trimmed and lower-cased, are equal and the call's is not empty.
bool sameToolName(const MobileChatPart &call, const MobileChatPart &result);

enum class RenderableKind { text, thinking, toolInvocation, raw };
struct RenderablePart
{
    RenderableKind kind = RenderableKind::text;
    // The part (text, thinking, raw) and its index in the message.
    std::optional<MobileChatPart> part;
    std::optional<MobileChatPart> call;
    std::optional<MobileChatPart> result;
    qsizetype index = 0;
    bool streaming = false;
};
// A call is paired with the next part when that is a result, else with the first later result of
// the same tool not shown with another call. A result is not shown again on its own: neither the
// very part paired with a call, nor a copy of it (same tool, same text) that arrived separately,
// before or after the call.
QList<RenderablePart> renderableParts(const QList<MobileChatPart> &parts, bool isStreaming);

// The header and details of a tool invocation row.
struct ToolInvocationView
{
    QString title;
    QString summary;
    QString details;
    bool running = false;
    // The result is marked as failed: "NAME failed", never "Used NAME".
    bool failed = false;
};
// In the language: "Running NAME", "Used NAME", "NAME failed" and the details' headings.
ToolInvocationView toolInvocationView(const RenderablePart &part, MacLanguage language = MacLanguage::en);

// While streaming, an odd number of fence openers (``` or ~~~ at the start of a line) gets a
// closing fence appended; otherwise the text is unchanged.
QString stableMarkdown(const QString &text, bool streaming);

struct StreamingSplit
{
    QString stable;
    QString tail;
};
// A long streaming text as a Markdown head and a plain tail; none when it is not split.
std::optional<StreamingSplit> splitStreamingTail(const QString &text);

// A piece of a Markdown text as shown: prose rendered as Markdown, or lines of one fenced code
// block. Long prose is cut at paragraph breaks and long code every kCodeChunkLines lines; the cuts
// depend only on the text before them, so text appended later never moves an earlier cut.
struct MarkdownBlock
{
    enum class Kind { markdown, code };
    Kind kind = Kind::markdown;
    QString text;
    // Code: the fence's info word, the block this chunk belongs to (index among code blocks), and
    // whether the chunk opens or closes the block.
    QString language;
    int codeBlock = -1;
    bool codeFirst = false;
    bool codeLast = false;
    bool operator==(const MarkdownBlock &) const = default;
};
inline constexpr qsizetype kProseChunkChars = 1200;
inline constexpr int kCodeChunkLines = 40;
QList<MarkdownBlock> markdownBlocks(const QString &text);
// Whether the text ends inside a fenced code block.
bool endsInsideCodeFence(const QString &text);
// Single line breaks of prose made hard breaks (a user's own line breaks stay), code untouched.
QString withHardLineBreaks(const QString &markdown);

} // namespace transcript
