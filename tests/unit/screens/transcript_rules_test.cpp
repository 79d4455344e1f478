// What the transcript shows, as pure rules: folding, the placeholder, following the bottom, tool
// pairing and summaries, the fence rule, the streaming split and the Markdown blocks.
#include "screens/chat/transcript_rules.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace transcript;

namespace {

// The title stays unset unless a test passes one, which the pairing tests rely on for untitled
// parts. Error state is not a parameter, so failing results set isError on the returned part
// afterwards.
MobileChatPart part(MobileChatPartKind kind, const QString &text, std::optional<QString> title = std::nullopt)
{
    MobileChatPart p;
    p.kind = kind;
    p.text = text;
    p.title = title;
    return p;
}

// Messages built without a time share the same instant, so in those tests only the position in the
// list can give the order. The fields isStreaming, seq and finishReason keep their defaults until
// a test sets them.
MobileChatMessage message(const QString &id, const QString &role, QList<MobileChatPart> parts, qint64 ms = 1'700'000'000'000)
{
    MobileChatMessage m;
    m.id = id;
    m.role = role;
    m.parts = std::move(parts);
    m.createdAt = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    return m;
}

MobileChatMessage text(const QString &id, const QString &role, const QString &t, qint64 ms = 1'700'000'000'000)
{
    return message(id, role, {part(MobileChatPartKind::text, t)}, ms);
}

// The default input is a JSON object with a path, so tests that only care about pairing can leave
// it out. Tests that check summaries or details pass their own text.
const auto call = [](const QString &title, const QString &t = QStringLiteral("{\"path\":\"a.md\"}")) {
    return part(MobileChatPartKind::toolCall, t, title);
};
const auto result = [](const QString &title, const QString &t) { return part(MobileChatPartKind::toolResult, t, title); };

// The six messages fold into four cards: u1, then a1 with t1 and a2, then u2, then a3. A tool
// message joins the assistant run around it instead of ending it.
TEST(TranscriptFolding, AnAssistantTurnOfSeveralMessagesIsOneCard)
{
    MobileChatMessage first = text("a1", "assistant", "Let me look.", 1000);
    MobileChatMessage tool = message("t1", "tool", {result("read_file", "3 lines")}, 2000);
    // Only the middle message gets a seq, so the 7 expected on the card can come neither from the
    // first message nor from the last. It must be searched for among the merged ones.
    tool.seq = 7;
    // The capital A checks that roles are matched without regard to case. The card still shows
    // "assistant", because id, role and time are taken from the first message of the run.
    MobileChatMessage last = text("a2", "Assistant", "Done.", 3000);
    last.isStreaming = true;
    last.finishReason = QStringLiteral("stop");
    const QList<MobileChatMessage> source = {text("u1", "user", "hi"), first, tool, last, text("u2", "USER", "thanks"),
                                             text("a3", "assistant", "ok")};
    const QList<MobileChatMessage> folded = foldAssistantTurnMessages(source);
    // An ASSERT, because the lines below index up to folded[3].
    ASSERT_EQ(folded.size(), 4);
    const MobileChatMessage &turn = folded[1];
    EXPECT_EQ(turn.id, QStringLiteral("a1"));
    EXPECT_EQ(turn.role, QStringLiteral("assistant"));
    EXPECT_EQ(turn.createdAt, first.createdAt);
    EXPECT_EQ(turn.parts.size(), 3) << "three groups of parts in one card";
    EXPECT_TRUE(turn.isStreaming) << "streaming when any merged message is";
    EXPECT_EQ(turn.seq, 7) << "the latest merged message that has a seq";
    EXPECT_EQ(turn.finishReason, QStringLiteral("stop"));
    EXPECT_EQ(folded[2].id, QStringLiteral("u2")) << "a user message (any case) ends the run";
    // QList shares its data until it is written to, so equal data pointers prove that the parts
    // were neither rebuilt nor detached. Comparing contents would miss such a copy.
    EXPECT_EQ(folded[3].parts.constData(), source[5].parts.constData())
        << "a run of one is kept as it is";
}

// refoldLastTurn is the shortcut for a growing reply: it returns the new last card, or nothing
// when the caller has to fold the whole list again. It applies only if the lists have the same
// length, differ in the last message alone, and that message keeps its side.
TEST(TranscriptFolding, OnlyTheLastMessageChangedRefoldsTheTailAlone)
{
    // The caller decides what counts as unchanged. This comparison leaves out the time, seq and
    // streaming flag, so a difference in those would not count as a change here.
    const auto same = [](const MobileChatMessage &a, const MobileChatMessage &b) {
        return a.id == b.id && a.role == b.role && a.parts == b.parts;
    };
    const QList<MobileChatMessage> before = {text("u1", "user", "hi"), text("a1", "assistant", "Let me look."),
                                             message("t1", "tool", {result("read_file", "3 lines")}), text("a2", "assistant", "Do")};
    QList<MobileChatMessage> grown = before;
    grown.last() = text("a2", "assistant", "Done.");
    // Built on grown, so both a1 and a2 differ from before. Although a1 belongs to the same turn
    // as the last message, the shortcut still declines.
    QList<MobileChatMessage> earlier = grown;
    earlier[1] = text("a1", "assistant", "Let me look again.");
    QList<MobileChatMessage> flipped = before;
    // The text is the same and only the role changes, yet the number of cards does: before folds
    // to two (u1 and the assistant run), this list to three, as a2 leaves the run. Replacing just
    // the last card would give a wrong list.
    flipped.last() = text("a2", "user", "Do");
    // User messages are not merged with each other, so the last card here is u2 alone and not u1
    // with u2.
    const QList<MobileChatMessage> userLast = {text("u1", "user", "hi"), text("u2", "user", "and")};
    QList<MobileChatMessage> userGrown = userLast;
    userGrown.last() = text("u2", "user", "and then?");
    struct Case
    {
        const char *name;
        QList<MobileChatMessage> before, after;
        bool refolded;
    };
    const Case cases[] = {
        {"the streaming reply grew", before, grown, true},
        {"the user's last message changed", userLast, userGrown, true},
        {"an earlier message changed too", before, earlier, false},
        {"a message was added", before, before + QList<MobileChatMessage>{text("u3", "user", "x")}, false},
        {"the last message changed sides", before, flipped, false},
        {"empty", {}, {}, false},
    };
    for (const Case &c : cases) {
        const std::optional<MobileChatMessage> last = refoldLastTurn(c.before, c.after, same);
        ASSERT_EQ(last.has_value(), c.refolded) << c.name;
        if (last) {
            // The full fold serves as the reference. For the streaming case both ways must give
            // the three parts "Let me look.", the tool result and "Done.", so the tail has to
            // reach back to the start of the run and not just take the last message.
            const MobileChatMessage whole = foldAssistantTurnMessages(c.after).last();
            EXPECT_EQ(last->id, whole.id) << c.name;
            EXPECT_EQ(last->parts, whole.parts) << c.name << ": the tail folds as the whole list does";
        }
    }
}

// The placeholder needs three things at once: a reply is awaited, the transcript is not empty, and
// its last message is the user's. Once an assistant message is last, streaming or finished, that
// message takes the placeholder's place.
TEST(TranscriptFolding, PendingPlaceholder)
{
    MobileChatMessage streaming = text("a1", "assistant", "Hel");
    streaming.isStreaming = true;
    struct Case
    {
        const char *name;
        QList<MobileChatMessage> visible;
        bool awaiting;
        bool shown;
    };
    const Case cases[] = {
        {"sent, nothing back yet", {text("u1", "user", "hi")}, true, true},
        {"not awaiting", {text("u1", "user", "hi")}, false, false},
        {"empty transcript", {}, true, false},
        {"an answer streams", {text("u1", "user", "hi"), streaming}, true, false},
        {"last is the assistant's", {text("u1", "user", "hi"), text("a1", "assistant", "yo")}, true, false},
        {"role compared lower-cased", {text("u1", "User", "hi")}, true, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(shouldShowPendingAssistant(c.visible, c.awaiting), c.shown) << c.name;
}

// Scrolling starts only when the message count changed; a changed signature then selects a jump,
// and an unchanged one an animation. The reader is left alone from 160 px above the bottom, so
// that new messages do not pull them away from older text.
TEST(TranscriptFollow, FollowsOnlyNearTheBottom)
{
    struct Case
    {
        const char *name;
        bool countChanged, signatureChanged, awaiting;
        // In order: whether a scroll position exists, how far the list can scroll, and the
        // distance from the bottom. The distance counts only if the first two are set, which is
        // why 900 px still follows in the two cases without a position or a scroll range.
        ScrollMetrics metrics;
        FollowAction action;
    };
    const Case cases[] = {
        {"nothing changed", false, false, false, {true, 500, 0}, FollowAction::none},
        {"new message at the bottom", true, true, false, {true, 500, 0}, FollowAction::immediate},
        {"new message, last one unchanged", true, false, false, {true, 500, 100}, FollowAction::animated},
        {"159 px up still follows", true, true, false, {true, 500, 159}, FollowAction::immediate},
        {"160 px up is left alone", true, true, false, {true, 500, 160}, FollowAction::none},
        {"no position yet", true, true, false, {false, 0, 900}, FollowAction::immediate},
        {"nothing to scroll", true, true, false, {true, 0, 900}, FollowAction::immediate},
        {"growing last message needs no scroll", false, true, false, {true, 500, 0}, FollowAction::none},
        {"awaiting, same count", false, false, true, {true, 500, 0}, FollowAction::none},
    };
    // The enum values are compared as int, so that a failed case prints readable numbers.
    for (const Case &c : cases)
        EXPECT_EQ(int(followAction(c.countChanged, c.signatureChanged, c.awaiting, c.metrics)), int(c.action)) << c.name;
}

// The signature joins id, role, streaming flag, seq and the end of the text with bars. It is a
// cheap way to see that the last message changed without comparing whole messages.
TEST(TranscriptFollow, TailSignature)
{
    EXPECT_EQ(tailSignature({}), QString());
    MobileChatMessage m = text("r1", "assistant", QString(200, u'x') + QStringLiteral("END"));
    m.isStreaming = true;
    m.seq = 12;
    // The text has 203 characters and only its last 160 are kept: 157 of the x's plus the three of
    // END. Growth at the end therefore shows even in a very long reply.
    EXPECT_EQ(tailSignature({m}), QStringLiteral("r1|assistant|true|12|") + QString(157, u'x') + QStringLiteral("END"));
    MobileChatMessage bare = text("", "user", "hi");
    // A missing id and a missing seq leave their fields empty but keep the bars, so the remaining
    // fields stay in their places.
    bare.id.reset();
    EXPECT_EQ(tailSignature({bare}), QStringLiteral("|user|false||hi"));
}

// renderableParts turns the parts of a turn into rows, and toolInvocationView turns a tool row
// into words. The second argument of renderableParts says whether the reply still streams, which
// decides between a running call and one that ended without a result.
TEST(TranscriptParts, ToolCallsArePairedWithTheirResults)
{
    // A call whose result arrives later, not adjacent, with the same title (any case): one
    // invocation, the result not shown again.
    auto parts = renderableParts({call("Read_File"), part(MobileChatPartKind::text, "reading"), result("read_file", "{\"count\":3}")}, false);
    // Three parts give two rows. The pair stands where the call stood, ahead of the text, although
    // its result came after that text.
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0].kind, RenderableKind::toolInvocation);
    // Stops the test before the next line dereferences an absent result.
    ASSERT_TRUE(parts[0].result);
    EXPECT_EQ(parts[0].result->text, QStringLiteral("{\"count\":3}"));
    EXPECT_EQ(parts[1].kind, RenderableKind::text);

    // A result without any call.
    parts = renderableParts({result("search", "found it")}, false);
    ASSERT_EQ(parts.size(), 1);
    ToolInvocationView v = toolInvocationView(parts[0]);
    EXPECT_EQ(v.title, QStringLiteral("Used search"));
    // With no call there is nothing to show as input, so the Input section is left out entirely
    // instead of standing empty.
    EXPECT_EQ(v.details, QStringLiteral("Output\nfound it"));

    // A finished message whose call never got a result.
    parts = renderableParts({call("exec", "{\"command\":\"ls\"}")}, false);
    v = toolInvocationView(parts[0]);
    EXPECT_FALSE(v.running);
    // Without a result the summary falls back to the call's own input, here the value of its
    // command key.
    EXPECT_EQ(v.summary, QStringLiteral("ls"));
    // JSON input is laid out again with an indent of two spaces. The missing result is stated in
    // words, so a finished call does not look as if it were still waiting.
    EXPECT_EQ(v.details, QStringLiteral("Input\n{\n  \"command\": \"ls\"\n}\n\nOutput\nNo result was attached to this tool call."));

    // The same call while the reply streams is running.
    parts = renderableParts({call("exec", "{\"command\":\"ls\"}")}, true);
    v = toolInvocationView(parts[0]);
    EXPECT_TRUE(v.running);
    EXPECT_EQ(v.title, QStringLiteral("Running exec"));
    EXPECT_EQ(v.summary, QStringLiteral("Working..."));
    // While the call runs there is no Output section at all, since the sentence about a missing
    // result would be premature. The summary likewise says "Working..." and not "ls".
    EXPECT_EQ(v.details, QStringLiteral("Input\n{\n  \"command\": \"ls\"\n}"));

    // A result before its call is not the call's: both stand alone.
    parts = renderableParts({result("grep", "early"), call("grep")}, false);
    ASSERT_EQ(parts.size(), 2);
    // Pairing looks forward from a call only. The early result becomes a row without a call, and
    // the later call a row without a result.
    EXPECT_FALSE(parts[0].call);
    EXPECT_FALSE(parts[1].result);

    // Two calls of one tool with two later results: each call gets its own result.
    parts = renderableParts({call("read"), call("read"), result("read", "one"), result("read", "two")}, false);
    // A result that has been paired is used up. Otherwise both calls would take "one", and "two"
    // would be left over as a third row.
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0].result->text, QStringLiteral("one"));
    EXPECT_EQ(parts[1].result->text, QStringLiteral("two"));

    // The result delivered again as a separate tool message in the same turn: shown once.
    parts = renderableParts({call("read_file"), result("read_file", "3 lines"), part(MobileChatPartKind::text, "done"),
                             result("READ_FILE", " 3 lines ")},
                            false);
    // The second result differs in the case of its title and in outer spaces, so repeats are
    // recognised after both are levelled. Four parts leave the tool row and the text.
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[1].kind, RenderableKind::text);

    // Neither call nor result titles: "Tool"; thinking, unknown kinds.
    parts = renderableParts({part(MobileChatPartKind::thinking, "hmm"), part(MobileChatPartKind::unknown, "{}", "Raw message"),
                             part(MobileChatPartKind::toolResult, "x")},
                            false);
    // Parts that are not tool calls or results keep a row each, in their order; a part of unknown
    // kind is shown raw and not dropped.
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[0].kind, RenderableKind::thinking);
    EXPECT_EQ(parts[1].kind, RenderableKind::raw);
    EXPECT_EQ(toolInvocationView(parts[2]).title, QStringLiteral("Used Tool"));
}

// A denied command: the reply carries the call and its failed result, and the tool message repeats
// the result, before or after the reply. One row, said to have failed.
TEST(TranscriptParts, AFailedResultIsShownOnceAsAFailure)
{
    // Marks the result as an error on top of the shared helper; title and text stay the same, so
    // the copies within a turn count as repeats.
    auto failed = [](const QString &text) {
        MobileChatPart p = result(QStringLiteral("exec"), text);
        p.isError = true;
        return p;
    };
    const QString denied = QStringLiteral("Not run: the operator denied it (approval a-1).");
    // In the first turn a result precedes its call, which alone would make a row of its own. It
    // disappears here because the same result comes again after the call and is paired there.
    const QList<QList<MobileChatPart>> turns = {
        {failed(denied), call("exec", "{\"command\":\"ls\"}"), failed(denied)},
        {call("exec", "{\"command\":\"ls\"}"), failed(denied), failed(denied)},
        {call("exec", "{\"command\":\"ls\"}"), failed(denied)},
    };
    for (const auto &turn : turns) {
        const auto parts = renderableParts(turn, false);
        ASSERT_EQ(parts.size(), 1) << "the repeated result is not a second row";
        const ToolInvocationView v = toolInvocationView(parts[0]);
        EXPECT_TRUE(v.failed);
        EXPECT_EQ(v.title, QStringLiteral("exec failed"));
        // A failed row shows the reason and not the command: the summary comes from the result,
        // although the call has a command to offer.
        EXPECT_EQ(v.summary, denied);
    }
    // The counterpart with the same tool and no error flag: the failure wording depends on that
    // flag, not on the tool or its text.
    const ToolInvocationView ok = toolInvocationView(renderableParts({call("exec"), result("exec", "total 0")}, false)[0]);
    EXPECT_FALSE(ok.failed);
    EXPECT_EQ(ok.title, QStringLiteral("Used exec"));
}

// Only the fixed words are translated. Tool names, inputs and outputs appear as they came, and
// leaving out the language, as the tests above do, gives English.
TEST(TranscriptParts, ToolRowWordsInChinese)
{
    const MacLanguage zh = MacLanguage::zh;
    struct Case
    {
        QList<MobileChatPart> parts;
        bool streaming;
        QString title;
        QString details;
    };
    MobileChatPart denied = result("exec", "denied");
    denied.isError = true;
    // The inputs are not JSON, so they pass through unformatted. In the last case the title is
    // present but empty, which is treated like a missing one and gets the translated word for a
    // tool.
    const Case cases[] = {
        {{call("exec", "ls")}, true, "正在运行 exec", "输入\nls"},
        {{call("exec", "ls"), result("exec", "ok")}, false, "已使用 exec", "输入\nls\n\n输出\nok"},
        {{call("exec", "ls"), denied}, false, "exec 失败", "输入\nls\n\n输出\ndenied"},
        {{call("exec", "ls")}, false, "已使用 exec", "输入\nls\n\n输出\n这次工具调用没有附带结果。"},
        {{call("", "x")}, false, "已使用 工具", "输入\nx\n\n输出\n这次工具调用没有附带结果。"},
    };
    for (const Case &c : cases) {
        const ToolInvocationView v = toolInvocationView(renderableParts(c.parts, c.streaming)[0], zh);
        EXPECT_EQ(v.title, c.title);
        EXPECT_EQ(v.details, c.details) << c.title.toStdString();
    }
    EXPECT_EQ(toolInvocationView(renderableParts({call("exec", "ls")}, true)[0], zh).summary, QStringLiteral("处理中…"));
    // A row with neither call nor result has no section to print, so the details fall back to a
    // fixed sentence instead of an empty string.
    RenderablePart empty;
    empty.kind = RenderableKind::toolInvocation;
    EXPECT_EQ(toolInvocationView(empty, zh).details, QStringLiteral("没有详情。"));

    // Each row holds the role, its English name and its Chinese name. An unknown role such as
    // "critic" is only capitalised, in both languages, and a blank one gets a fixed name.
    const QString roles[][3] = {{"assistant", "Assistant", "助手"}, {"user", "User", "用户"}, {"system", "System", "系统"},
                                {"tool", "Tool", "工具"},           {"critic", "Critic", "Critic"}, {" ", "Gravlo", "Gravlo"}};
    for (const auto &r : roles) {
        EXPECT_EQ(displayRole(r[0]), r[1]);
        EXPECT_EQ(displayRole(r[0], zh), r[2]);
    }
}

// The summary prefers a telling value over the raw text: path wins over count, a blank query is
// passed over for command, and a count may be a number or digits in a string. Without a known key,
// the first line is used, trimmed and cut to 90 characters plus three dots.
TEST(TranscriptParts, Summaries)
{
    struct Case
    {
        QString text;
        QString summary;
    };
    const Case cases[] = {
        {"{\"path\":\"src/main.cpp\",\"count\":2}", "src/main.cpp"},
        {"{\"query\":\"  \",\"command\":\"make\"}", "make"},
        {"{\"count\":3}", "3 results"},
        {"{\"total\":0}", "0 results"},
        {"{\"resultCount\":\"12\"}", "12 results"},
        {"{\"other\":1}", "{\"other\":1}"},
        {"  first line  \r\nsecond", "first line"},
        {"[1,2]", "[1,2]"},
        {"", ""},
        {QString(100, u'a'), QString(90, u'a') + "..."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(toolSummary(c.text), c.summary) << c.text.toStdString();
    EXPECT_EQ(prettyToolText(" plain text \n"), QStringLiteral("plain text"));
    EXPECT_EQ(displayRole("assistant"), QStringLiteral("Assistant"));
    EXPECT_EQ(displayRole("  "), QStringLiteral("Gravlo"));
    EXPECT_EQ(displayRole("tool"), QStringLiteral("Tool"));
}

// A fence counts only at the start of a line, with up to three spaces before it in these cases. An
// unfinished block would otherwise jump in and out of code layout as text arrives; a finished
// message is left exactly as written.
TEST(TranscriptMarkdown, AnOpenFenceIsClosedOnlyWhileStreaming)
{
    struct Case
    {
        const char *text;
        bool streaming;
        const char *shown;
    };
    const Case cases[] = {
        {"Here:\n```cpp\nint x;", true, "Here:\n```cpp\nint x;\n```"},
        {"Here:\n```cpp\nint x;\n```", true, "Here:\n```cpp\nint x;\n```"},
        {"```\na", false, "```\na"},
        {"~~~\nquoted", true, "~~~\nquoted\n```"},
        {"text\n   ```py\nx", true, "text\n   ```py\nx\n```"},
        {"inline ``` not a fence", true, "inline ``` not a fence"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stableMarkdown(c.text, c.streaming), QString::fromUtf8(c.shown)) << c.text;
}

// Each mark overwrites as many characters as it has, so the text keeps the asked length and the
// positions in the tests are exact. A mark must fit inside the text, or the length would grow.
QString filled(qsizetype length, const QList<std::pair<qsizetype, QString>> &marks)
{
    QString t(length, u'a');
    for (const auto &[at, s] : marks)
        t.replace(at, s.size(), s);
    return t;
}

TEST(TranscriptMarkdown, StreamingSplit)
{
    // The break at 300 would do for a longer text, as the last check of this test shows, so the
    // length of 699 alone is what refuses the split.
    EXPECT_FALSE(splitStreamingTail(filled(699, {{300, "\n\n"}}))) << "shorter than 700 is never split";

    // The last paragraph break at or before 1,780 lies at 1,700: split there.
    auto s = splitStreamingTail(filled(2000, {{500, "\n\n"}, {1700, "\n\n"}, {1790, "\n"}}));
    ASSERT_TRUE(s);
    // The line feed at 1,790 is nearer the end but beyond the limit, so it is ignored. The stable
    // part ends right before the break.
    EXPECT_EQ(s->stable.size(), 1700);
    // 1,700 stable characters, two dropped line feeds and a tail of 298 make up the 2,000.
    EXPECT_EQ(s->tail.size(), 2000 - 1702) << "the tail loses its leading line breaks";

    // The only paragraph break lies at 200: the last line feed at or before 1,780 is used.
    s = splitStreamingTail(filled(2000, {{200, "\n\n"}, {1500, "\n"}, {1781, "\n"}}));
    ASSERT_TRUE(s);
    // The line feed at 1,781 is one past the limit, which leaves the one at 1,500.
    EXPECT_EQ(s->stable.size(), 1500);

    // ... unless that line feed lies at or before 240.
    EXPECT_FALSE(splitStreamingTail(filled(2000, {{200, "\n\n"}})));
    // The bound itself is refused: a line feed at exactly 240 is still too early.
    EXPECT_FALSE(splitStreamingTail(filled(2000, {{240, "\n"}})));
    // A split point at least 24 characters before the end.
    EXPECT_FALSE(splitStreamingTail(filled(710, {{687, "\n"}})));
    // Same length as above, but 410 characters remain after the break where the text above left
    // 23, one short of the needed 24.
    EXPECT_TRUE(splitStreamingTail(filled(710, {{300, "\n"}})));
}

// Finished blocks must not change while a reply grows, or the page would have to lay them out
// again with each new piece of text.
TEST(TranscriptMarkdown, BlocksSeparateCodeAndCutLongTextsStably)
{
    const QList<MarkdownBlock> blocks = markdownBlocks("Intro\n\n```cpp\nint a;\nint b;\n```\nAfter\n~~~\nopen");
    ASSERT_EQ(blocks.size(), 4);
    EXPECT_EQ(blocks[0].kind, MarkdownBlock::Kind::markdown);
    // The blank line before the fence survives as one trailing line feed; the fence lines
    // themselves belong to no block.
    EXPECT_EQ(blocks[0].text, QStringLiteral("Intro\n"));
    EXPECT_EQ(blocks[1].kind, MarkdownBlock::Kind::code);
    EXPECT_EQ(blocks[1].text, QStringLiteral("int a;\nint b;"));
    EXPECT_EQ(blocks[1].language, QStringLiteral("cpp"));
    // A code block short enough for one chunk is both its first and its last.
    EXPECT_TRUE(blocks[1].codeFirst && blocks[1].codeLast);
    EXPECT_EQ(blocks[2].text, QStringLiteral("After"));
    EXPECT_EQ(blocks[3].text, QStringLiteral("open")) << "an open fence runs to the end";
    EXPECT_TRUE(endsInsideCodeFence("a\n```\nb"));
    EXPECT_FALSE(endsInsideCodeFence("a\n```\nb\n```"));

    // A long reply: prose paragraphs and a 1,000-line code block. Growing it keeps every block but
    // the last one (and a chunk's "last" mark) as it was.
    QString reply;
    for (int i = 0; i < 30; ++i)
        reply += QStringLiteral("Paragraph %1 with some words to make it long enough to matter here.\n\n").arg(i);
    reply += QStringLiteral("- a list\n\n- that stays together\n\n```cpp\n");
    for (int i = 0; i < 1000; ++i)
        reply += QStringLiteral("int line%1 = %1;\n").arg(i);
    reply += QStringLiteral("```\nThe end.");
    const QList<MarkdownBlock> full = markdownBlocks(reply);
    int codeChunks = 0;
    for (const auto &b : full)
        codeChunks += b.kind == MarkdownBlock::Kind::code ? 1 : 0;
    // 1,000 lines divided by 40 give 25 chunks.
    EXPECT_EQ(codeChunks, 25) << "40 lines a chunk";
    // 25 code chunks, one block before them and "The end." after them would make 27, so more than
    // 27 proves that the text before the code was cut.
    EXPECT_GT(full.size(), 27) << "the prose is cut into several blocks";
    // Prefixes of 1, 98, 195 and so on characters stand for the reply as it streams in. The inner
    // loop leaves out each prefix's last block, which is still allowed to grow.
    for (qsizetype cut = 1; cut < reply.size(); cut += 97) {
        const QList<MarkdownBlock> part = markdownBlocks(reply.left(cut));
        for (qsizetype i = 0; i + 1 < part.size(); ++i) {
            MarkdownBlock a = part[i];
            MarkdownBlock b = full[i];
            // Whether a chunk is the last of its code depends on text that may not have arrived
            // yet, so the mark is levelled on both sides. Both are copies, and full stays intact
            // for the next prefix.
            if (a.kind == MarkdownBlock::Kind::code)
                a.codeLast = b.codeLast = false;
            ASSERT_EQ(a, b) << "block " << i << " at length " << cut;
        }
    }
    // No cut inside the list.
    bool listWhole = false;
    for (const auto &b : full)
        listWhole = listWhole || b.text.contains(QStringLiteral("- a list\n\n- that stays together"));
    EXPECT_TRUE(listWhole);
}

// Markdown joins single line breaks into one paragraph unless two spaces precede them. They are
// added after "one" only, since the blank line after "two" already separates paragraphs.
TEST(TranscriptMarkdown, UserLineBreaksStay)
{
    EXPECT_EQ(withHardLineBreaks("one\ntwo\n\nthree"), QStringLiteral("one  \ntwo\n\nthree"));
}

} // namespace
