/*
 * Turns a chat's messages into what the transcript shows, with functions that keep no data between
 * calls. Messages are first folded into turns, then a turn's parts become renderable parts in
 * which a tool call carries its result, and Markdown text is cut into prose and code blocks. A
 * separate group looks at the last turn and the scroll position to decide on a placeholder reply
 * and on scrolling. Those functions take the end of the list as the newest turn, so messages must
 * come oldest first.
 */
#include "screens/chat/transcript_rules.h"

#include "screens/chat/transcript_texts.h"

#include <QMap>
#include <QRegularExpression>
#include <QSet>

namespace transcript {

namespace {

// Any role other than "user" counts as the reply side, so a tool message folds into the turn
// around it.
bool isUser(const MobileChatMessage &m) { return m.role.compare(u"user", Qt::CaseInsensitive) == 0; }

// Cuts to `max` characters without splitting a surrogate pair.
QString cutTo(const QString &text, qsizetype max)
{
    qsizetype n = std::min(max, text.size());
    // The unit at n - 1 is the last one kept; when it is a high surrogate its partner would be
    // lost, so both go. A max of 3 on two letters and an emoji (4 units) keeps just the letters.
    if (n > 0 && n < text.size() && text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n);
}

// A missing part, a missing title and a blank title all give an empty string, so callers need one
// test for their fallback.
QString titleOf(const std::optional<MobileChatPart> &part)
{
    if (!part || !part->title)
        return {};
    return part->title->trimmed();
}

} // namespace

// Joins each unbroken run of non-user messages into one: user, assistant, tool, user gives three
// messages. A run of one is passed on unchanged.
QList<MobileChatMessage> foldAssistantTurnMessages(const QList<MobileChatMessage> &messages)
{
    QList<MobileChatMessage> out;
    out.reserve(messages.size());
    qsizetype i = 0;
    while (i < messages.size()) {
        if (isUser(messages[i])) {
            out << messages[i++];
            continue;
        }
        qsizetype end = i + 1;
        while (end < messages.size() && !isUser(messages[end]))
            ++end;
        if (end - i == 1) {
            out << messages[i++];
            continue;
        }
        // The copy keeps the first message's id and role for the whole turn. The fields cleared
        // here are gathered again by the loop, which starts at that same first message; without
        // the clearing its parts would appear twice.
        MobileChatMessage merged = messages[i];
        merged.parts.clear();
        merged.isStreaming = false;
        merged.seq.reset();
        merged.finishReason.reset();
        for (qsizetype k = i; k < end; ++k) {
            const MobileChatMessage &m = messages[k];
            merged.parts << m.parts;
            merged.isStreaming = merged.isStreaming || m.isStreaming;
            // The latest message that has a value wins, and a later one without it does not erase
            // it.
            if (m.seq)
                merged.seq = m.seq;
            if (m.finishReason)
                merged.finishReason = m.finishReason;
        }
        out << merged;
        i = end;
    }
    return out;
}

// Gives the message a full fold would end with, while folding just the last turn. An empty result
// means something before the last message differs, or the lists cannot be matched one to one, and
// the caller has to fold everything.
std::optional<MobileChatMessage> refoldLastTurn(const QList<MobileChatMessage> &before, const QList<MobileChatMessage> &after,
                                                const std::function<bool(const MobileChatMessage &, const MobileChatMessage &)> &same)
{
    const qsizetype n = after.size();
    // A last message that changed sides would join or leave the run before it, which alters the
    // turns themselves and not just the content of the last one.
    if (n == 0 || before.size() != n || isUser(before[n - 1]) != isUser(after[n - 1]))
        return std::nullopt;
    for (qsizetype i = 0; i + 1 < n; ++i) {
        if (!same(before[i], after[i]))
            return std::nullopt;
    }
    // The last turn: the user's message alone, or the run of assistant messages it ends.
    qsizetype start = n - 1;
    if (!isUser(after[n - 1])) {
        while (start > 0 && !isUser(after[start - 1]))
            --start;
    }
    const QList<MobileChatMessage> tail = foldAssistantTurnMessages(after.mid(start));
    if (tail.size() != 1)
        return std::nullopt;
    return tail.first();
}

// The placeholder stands in just while the user's message is last. It gives way as soon as a reply
// message exists or anything is streaming, so it is not shown beside the real reply.
bool shouldShowPendingAssistant(const QList<MobileChatMessage> &visible, bool awaitingResponse)
{
    if (!awaitingResponse || visible.isEmpty())
        return false;
    if (std::any_of(visible.begin(), visible.end(), [](const MobileChatMessage &m) { return m.isStreaming; }))
        return false;
    return isUser(visible.last());
}

// A cheap fingerprint of the last turn. Just the end of its text is included, so the string stays
// short for a long reply and still changes as text is appended.
QString tailSignature(const QList<MobileChatMessage> &visible)
{
    if (visible.isEmpty())
        return {};
    const MobileChatMessage &m = visible.last();
    const QString text = m.text();
    return QStringList{m.id.value_or(QString()), m.role, m.isStreaming ? QStringLiteral("true") : QStringLiteral("false"),
                       m.seq ? QString::number(*m.seq) : QString(), text.right(kSignatureTail)}
        .join(u'|');
}

// An unknown position, or content too short to scroll, counts as being at the bottom.
bool shouldFollowStreaming(const ScrollMetrics &metrics)
{
    return !metrics.hasPosition || metrics.maxExtent <= 0 || metrics.offsetFromBottom < kFollowDistance;
}

// A scroll needs a changed count and a view near the bottom. A delta that merely lengthens the
// last message changes the signature alone and gives none, and a reader who has scrolled away is
// left in place.
FollowAction followAction(bool countChanged, bool signatureChanged, bool awaitingResponse, const ScrollMetrics &metrics)
{
    if (!countChanged && !signatureChanged && !awaitingResponse)
        return FollowAction::none;
    if (!shouldFollowStreaming(metrics) || !countChanged)
        return FollowAction::none;
    return signatureChanged ? FollowAction::immediate : FollowAction::animated;
}

QString displayRole(const QString &role, MacLanguage language)
{
    return transcript_texts::role(role, language);
}

// Trimming first skips leading blank lines, so the result is the first line with content. The dots
// come on top of kFirstLineMax.
QString firstLine(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    QString line = trimmed.section(u'\n', 0, 0);
    if (line.endsWith(u'\r'))
        line.chop(1);
    line = line.trimmed();
    if (line.size() > kFirstLineMax)
        return cutTo(line, kFirstLineMax) + QStringLiteral("...");
    return line;
}

// Valid JSON that is not an object, such as an array or a bare number, is refused too, and callers
// then treat it as plain text.
std::optional<Json> tryJsonMap(const QString &text)
{
    const auto parsed = json::tryParse(text.trimmed().toUtf8());
    if (parsed && parsed->is_object())
        return parsed;
    return std::nullopt;
}

QString prettyToolText(const QString &text)
{
    if (const auto map = tryJsonMap(text))
        return json::dump(*map, 2);
    return text.trimmed();
}

QString toolSummary(const QString &text)
{
    if (const auto map = tryJsonMap(text)) {
        // The order is the priority: with both "path" and "query" filled, the query is shown.
        // Blank values are passed over.
        for (const char *key : {"query", "path", "command", "summary", "title"}) {
            const QString value = json::textOr(json::at(*map, key)).trimmed();
            if (!value.isEmpty())
                return value;
        }
        for (const char *key : {"count", "total", "resultCount"}) {
            if (const auto value = json::textOf(json::at(*map, key)))
                return *value + QStringLiteral(" results");
        }
    }
    return firstLine(text);
}

// Two parts without a title are not the same tool, so untitled parts can pair only by standing
// next to each other.
bool sameToolName(const MobileChatPart &call, const MobileChatPart &result)
{
    const QString a = call.title.value_or(QString()).trimmed().toLower();
    const QString b = result.title.value_or(QString()).trimmed().toLower();
    return !a.isEmpty() && a == b;
}

// Works in two passes: pair calls with results, then emit parts in their order, each paired result
// at the place of its call. For call A, call B, result A, result B, the first call finds A by
// name; the second sees that its neighbour is taken and finds B, so two entries come out.
QList<RenderablePart> renderableParts(const QList<MobileChatPart> &parts, bool isStreaming)
{
    // Each call's result, decided first: a copy of a result shown with a call is then recognised
    // wherever in the turn it stands, before or after that call.
    QMap<qsizetype, qsizetype> resultOfCall;
    QSet<qsizetype> paired;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (parts[i].kind != MobileChatPartKind::toolCall)
            continue;
        std::optional<qsizetype> result;
        // A result directly after the call is taken without comparing names, unless an earlier
        // call already claimed it.
        if (i + 1 < parts.size() && parts[i + 1].kind == MobileChatPartKind::toolResult && !paired.contains(i + 1)) {
            result = i + 1;
        } else {
            // The first result of the same tool not yet shown with another call; it belongs to
            // this call only when it comes after it.
            for (qsizetype j = 0; j < parts.size(); ++j) {
                if (parts[j].kind != MobileChatPartKind::toolResult || paired.contains(j) || !sameToolName(parts[i], parts[j]))
                    continue;
                if (j > i)
                    result = j;
                break;
            }
        }
        if (result) {
            resultOfCall.insert(i, *result);
            paired.insert(*result);
        }
    }

    QList<RenderablePart> out;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const MobileChatPart &p = parts[i];
        RenderablePart r;
        // This is the position in the input, not in the output, so a result absorbed by its call
        // leaves a gap and does not renumber later parts.
        r.index = i;
        r.streaming = isStreaming;
        switch (p.kind) {
        case MobileChatPartKind::toolCall:
            r.kind = RenderableKind::toolInvocation;
            r.call = p;
            if (const auto result = resultOfCall.constFind(i); result != resultOfCall.constEnd())
                r.result = parts[*result];
            out << r;
            break;
        case MobileChatPartKind::toolResult:
            if (paired.contains(i))
                break;
            // The same result delivered twice in one turn (in the reply and again as a tool
            // message, in either order) is shown once, with its call.
            if (std::any_of(paired.begin(), paired.end(), [&](qsizetype j) {
                    return sameToolName(parts[j], p) && parts[j].text.trimmed() == p.text.trimmed();
                }))
                break;
            r.kind = RenderableKind::toolInvocation;
            r.result = p;
            out << r;
            break;
        case MobileChatPartKind::thinking:
            r.kind = RenderableKind::thinking;
            r.part = p;
            out << r;
            break;
        case MobileChatPartKind::text:
            r.kind = RenderableKind::text;
            r.part = p;
            out << r;
            break;
        case MobileChatPartKind::unknown:
            r.kind = RenderableKind::raw;
            r.part = p;
            out << r;
            break;
        }
    }
    return out;
}

ToolInvocationView toolInvocationView(const RenderablePart &part, MacLanguage language)
{
    using transcript_texts::text;
    ToolInvocationView v;
    QString name = titleOf(part.call);
    if (name.isEmpty())
        name = titleOf(part.result);
    if (name.isEmpty())
        name = text("tool", language);
    // The streaming flag belongs to the whole turn, so a call without a result reads as running
    // until the turn ends, and after that its details say there was no result.
    v.running = !part.result && part.streaming;
    v.failed = part.result && part.result->isError;
    const QString input = text("input", language) + u'\n';
    const QString output = text("output", language) + u'\n';
    QStringList details;
    if (part.call)
        details << input + prettyToolText(part.call->text);
    if (part.result)
        details << output + prettyToolText(part.result->text);
    if (part.call && !part.result && !v.running)
        details << output + text("noResult", language);
    if (!part.call && !part.result)
        details << text("noDetails", language);
    v.details = details.join(QStringLiteral("\n\n"));
    // A failure needs a result and running needs its absence, so the two cannot both hold.
    v.title = text(v.failed ? "failed" : v.running ? "running" : "used", language).arg(name);
    if (v.running)
        v.summary = text("working", language);
    else
        v.summary = toolSummary(part.result ? part.result->text : part.call ? part.call->text : QString());
    return v;
}

// An odd number of fence markers at line starts is taken as an open fence. While "Hi", "```py",
// "x=1" streams in there is one marker, so a closing line is added and the rest renders as code;
// when the real one arrives the count is two and the text passes unchanged.
QString stableMarkdown(const QString &text, bool streaming)
{
    if (!streaming)
        return text;
    static const QRegularExpression opener(QStringLiteral("(^|\\n)\\s*(```|~~~)"));
    qsizetype count = 0;
    auto it = opener.globalMatch(text);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    if (count % 2 == 1)
        return text + QStringLiteral("\n```");
    return text;
}

// Splits a long streaming text at a line break into a settled head and a still growing tail. White
// space around the cut is dropped from both, so joining them does not restore the text exactly.
std::optional<StreamingSplit> splitStreamingTail(const QString &text)
{
    const qsizetype length = text.size();
    if (length < kSplitMinLength)
        return std::nullopt;
    // The search runs backwards from here, so the break lies at least the tail window before the
    // end. The clamp matters because lastIndexOf reads a negative start as counted from the end.
    const qsizetype start = std::clamp<qsizetype>(length - kSplitTailWindow, 0, length);
    const qsizetype paragraph = text.lastIndexOf(QStringLiteral("\n\n"), start);
    const qsizetype lineFeed = text.lastIndexOf(u'\n', start);
    // A paragraph break is preferred; a plain line break serves when there is none or it lies too
    // near the start.
    const qsizetype split = paragraph > kSplitMinIndex ? paragraph : lineFeed;
    if (split <= kSplitMinIndex || split >= length - kSplitMinTail)
        return std::nullopt;
    QString head = text.left(split);
    while (!head.isEmpty() && head.back().isSpace())
        head.chop(1);
    QString tail = text.mid(split);
    qsizetype lead = 0;
    while (lead < tail.size() && tail.at(lead).isSpace())
        ++lead;
    return StreamingSplit{head, tail.mid(lead)};
}

namespace {

struct Fence
{
    QChar ch;
    qsizetype length = 0;
    QString info;
};

// Accepts any indentation by spaces or tabs. "  ```cpp demo" gives a backtick fence of length 3
// with info "cpp".
std::optional<Fence> fenceOpener(const QString &line)
{
    qsizetype i = 0;
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t'))
        ++i;
    if (i >= line.size() || (line[i] != u'`' && line[i] != u'~'))
        return std::nullopt;
    const QChar ch = line[i];
    qsizetype n = 0;
    while (i + n < line.size() && line[i + n] == ch)
        ++n;
    if (n < 3)
        return std::nullopt;
    const QString info = line.mid(i + n).trimmed();
    // A line such as ```x``` is inline code in Markdown; taking it for an opener would turn all
    // the following text into code.
    if (ch == u'`' && info.contains(u'`'))
        return std::nullopt;
    return Fence{ch, n, info.section(u' ', 0, 0)};
}

// The line must hold nothing but the opener's character, at least as many times. Inside a fence of
// four backticks, a line of three is content, and so is "```cpp".
bool closesFence(const QString &line, const Fence &fence)
{
    const QString t = line.trimmed();
    if (t.size() < fence.length)
        return false;
    return std::all_of(t.begin(), t.end(), [&](QChar c) { return c == fence.ch; });
}

bool isListMarker(const QString &line)
{
    // White space or the line's end must follow the marker, so "1. a" is a list item and "1.5 kg"
    // is not.
    static const QRegularExpression marker(QStringLiteral("^(?:[-*+]|\\d{1,9}[.)])(?:\\s|$)"));
    return marker.match(line).hasMatch();
}

// A paragraph break before `next` may end a prose block: the next line starts at the margin and is
// no list item (a cut there never splits a list, a quote's continuation or an indented block).
bool canCutBefore(const QString &next)
{
    // With several blank lines in a row, this postpones the cut to the last of them.
    if (next.isEmpty() || next.at(0).isSpace())
        return false;
    return !isListMarker(next) && !next.startsWith(u'>');
}

// Reads lines once, in either prose or code state. Its counters and state carry over, so each
// scanner is meant for one text. After the scan, inCode stays true if the last fence was not
// closed.
class BlockScanner
{
public:
    QList<MarkdownBlock> blocks;
    bool inCode = false;

    void scan(const QString &text)
    {
        const QStringList lines = text.split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString &line = lines[i];
            if (!inCode) {
                if (auto fence = fenceOpener(line)) {
                    // The prose before the fence goes out first, which keeps blocks in document
                    // order.
                    flushProse();
                    inCode = true;
                    m_fence = *fence;
                    m_codeLines.clear();
                    m_chunkInBlock = 0;
                    ++m_codeBlocks;
                    continue;
                }
                if (line.trimmed().isEmpty() && m_proseChars >= kProseChunkChars && i + 1 < lines.size() && canCutBefore(lines[i + 1])) {
                    flushProse();
                    continue;
                }
                m_prose << line;
                m_proseChars += line.size() + 1;
                continue;
            }
            if (closesFence(line, m_fence)) {
                flushCode(true);
                inCode = false;
                continue;
            }
            // Flushing before the next line is added, and not when the limit is reached, means a
            // block of exactly kCodeChunkLines lines stays one chunk marked both first and last,
            // with no empty chunk behind it.
            if (m_codeLines.size() == kCodeChunkLines)
                flushCode(false);
            m_codeLines << line;
        }
        // A fence still open at the end is closed off as a last chunk, so unfinished code is shown
        // too.
        if (inCode)
            flushCode(true);
        else
            flushProse();
    }

private:
    void flushProse()
    {
        const QString text = m_prose.join(u'\n');
        m_prose.clear();
        m_proseChars = 0;
        // Blank lines between two fences make no block of their own.
        if (text.trimmed().isEmpty())
            return;
        MarkdownBlock b;
        b.kind = MarkdownBlock::Kind::markdown;
        b.text = text;
        blocks << b;
    }
    void flushCode(bool last)
    {
        MarkdownBlock b;
        b.kind = MarkdownBlock::Kind::code;
        b.text = m_codeLines.join(u'\n');
        b.language = m_fence.info;
        // The counter was raised at the opener, so this is a zero-based number shared by all
        // chunks of one code block, by which they can be put together again.
        b.codeBlock = m_codeBlocks - 1;
        b.codeFirst = m_chunkInBlock == 0;
        b.codeLast = last;
        blocks << b;
        ++m_chunkInBlock;
        m_codeLines.clear();
    }

    QStringList m_prose;
    qsizetype m_proseChars = 0;
    Fence m_fence;
    QStringList m_codeLines;
    int m_chunkInBlock = 0;
    int m_codeBlocks = 0;
};

} // namespace

QList<MarkdownBlock> markdownBlocks(const QString &text)
{
    BlockScanner scanner;
    scanner.scan(text);
    return scanner.blocks;
}

bool endsInsideCodeFence(const QString &text)
{
    BlockScanner scanner;
    scanner.scan(text);
    return scanner.inCode;
}

// Two trailing spaces are Markdown's hard break. They are added only between two lines with
// content, so "a", "b", blank, "c" changes only "a", and paragraph breaks stay as they are.
QString withHardLineBreaks(const QString &markdown)
{
    QStringList lines = markdown.split(u'\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].trimmed().isEmpty() && !lines[i + 1].trimmed().isEmpty() && !lines[i].endsWith(QStringLiteral("  ")))
            lines[i] += QStringLiteral("  ");
    }
    return lines.join(u'\n');
}

} // namespace transcript
