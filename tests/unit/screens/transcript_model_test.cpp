// The transcript's list models: turns newest first with stable keys, the placeholder, a streamed
// reply that changes only the items it touched, expanded rows kept, and the follow requests.
#include "screens/chat/transcript_model.h"
#include "app/mac_i18n.h"
#include "core/preference_store.h"
#include "support/qt_printers.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// Builds a message with a single text part. The creation time is fixed, so results don't depend on
// the clock, and messages made here can't be told apart by time, just by id and place in the list.
MobileChatMessage text(const QString &id, const QString &role, const QString &t, bool streaming = false)
{
    MobileChatMessage m;
    m.id = id;
    m.role = role;
    m.parts = {MobileChatPart{MobileChatPartKind::text, t}};
    m.createdAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    m.isStreaming = streaming;
    return m;
}

// Writes a model's signals down as short lines such as "insert 0-1", so a test can compare them in
// order with a list of strings. Signals sent before the log is built are missed, which lets a test
// fill the model first and record what follows. Moves and layout changes are not recorded.
class ModelLog : public QObject
{
public:
    explicit ModelLog(QAbstractItemModel *model)
    {
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex &, int a, int b) { lines << QStringLiteral("insert %1-%2").arg(a).arg(b); });
        connect(model, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex &, int a, int b) { lines << QStringLiteral("remove %1-%2").arg(a).arg(b); });
        // The roles that came with the signal are dropped: a line tells which rows changed, not
        // what changed in them.
        connect(model, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex &a, const QModelIndex &b) {
            lines << QStringLiteral("change %1-%2").arg(a.row()).arg(b.row());
        });
        connect(model, &QAbstractItemModel::modelReset, this, [this] { lines << QStringLiteral("reset"); });
    }
    // Hands over the lines and leaves the log empty, so the next check sees just what happened
    // after this one.
    QStringList take() { return std::exchange(lines, {}); }
    QStringList lines;
};

QString key(const TranscriptModel &m, int row) { return m.data(m.index(row), TranscriptModel::KeyRole).toString(); }

// Lists the kinds of a turn's items in row order, a cheap way to compare the shape of a turn
// without its text.
QStringList itemKinds(TranscriptItemsModel *items)
{
    QStringList out;
    for (const TranscriptItem &i : items->items())
        out << i.kind;
    return out;
}

TEST(TranscriptModel, TurnsNewestFirstWithThePlaceholderUntilTheReplyArrives)
{
    TranscriptModel model;
    // The tester listens to the model and aborts the run as soon as its signals and its row counts
    // disagree, so the syncs below are checked for consistency as well as for their result.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ModelLog log(&model);

    // Three messages give two rows: a1 and t1 share row 0, named after the first of them, and u1,
    // the oldest, is row 1.
    QList<MobileChatMessage> list{text("u1", "user", "hi"), text("a1", "assistant", "hello"), text("t1", "tool", "ran")};
    model.sync(list, false);
    ASSERT_EQ(model.count(), 2) << "the assistant and tool messages fold into one turn";
    EXPECT_EQ(key(model, 0), QStringLiteral("a1"));
    EXPECT_EQ(key(model, 1), QStringLiteral("u1"));
    EXPECT_TRUE(model.data(model.index(0), TranscriptModel::NewestRole).toBool());
    EXPECT_EQ(model.data(model.index(0), TranscriptModel::StatusRole).toString(), QStringLiteral("Processed"));
    // Drops the signals of the first build, so that the next check covers the second sync alone.
    log.take();

    // Sending: the optimistic message and, below it, the placeholder.
    list << text("u2", "user", "and then?");
    model.sync(list, true);
    // The placeholder takes row 0 and u2 row 1, which pushes a1 from row 0 to row 2. It is no
    // longer the newest, hence the change at 2-2, given in the numbering after the insert.
    EXPECT_EQ(log.take(), (QStringList{"insert 0-1", "change 2-2"})) << "two rows in at the bottom; the old newest row is told";
    EXPECT_EQ(key(model, 0), transcript::kPendingKey);
    EXPECT_TRUE(model.data(model.index(0), TranscriptModel::ShowCursorRole).toBool());
    EXPECT_EQ(model.data(model.index(0), TranscriptModel::DisplayRoleRole).toString(), QStringLiteral("Assistant"));
    TranscriptItemsModel *pending = model.itemsAt(0);
    ASSERT_EQ(pending->count(), 1);
    EXPECT_EQ(pending->items()[0].summary, QStringLiteral("Assistant is thinking..."));

    // The same list again changes nothing.
    model.sync(list, true);
    EXPECT_TRUE(log.take().isEmpty());

    // The reply starts streaming: the placeholder gives way to it.
    list << text("r2", "assistant", "Well", true);
    model.sync(list, false);
    // The placeholder and the reply have different keys, so one row goes and another comes in
    // rather than a row changing its key. The user's turn below them sends no signal.
    EXPECT_EQ(log.take(), (QStringList{"remove 0-0", "insert 0-0"}));
    EXPECT_EQ(key(model, 0), QStringLiteral("r2"));
    EXPECT_EQ(model.data(model.index(0), TranscriptModel::StatusRole).toString(), QStringLiteral("Thinking"));

    // Another session: a fresh list.
    model.sync({text("x1", "user", "elsewhere")}, false);
    // The new list shares no message with the old one, and the model resets instead of removing
    // and inserting rows.
    EXPECT_EQ(log.take(), QStringList{"reset"});
    EXPECT_EQ(model.count(), 1);
}

TEST(TranscriptModel, AStreamedReplyChangesOnlyItsLastItems)
{
    TranscriptModel model;
    QList<MobileChatMessage> list{text("u1", "user", "write code")};
    // The code fence stays open through the whole loop, so each added line belongs to the same
    // unfinished block.
    QString reply = QStringLiteral("Here it is:\n\n```cpp\n");
    list << text("r1", "assistant", reply, true);
    model.sync(list, false);
    TranscriptItemsModel *items = model.itemsAt(0);
    QAbstractItemModelTester itemsTester(items, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ModelLog turns(&model);
    ModelLog log(items);

    int inserted = 0;
    for (int line = 0; line < 1000; ++line) {
        reply += QStringLiteral("int value%1 = %1;\n").arg(line);
        // A delta arrives as a whole new message under the same id, with the longer text; the
        // model has to find out for itself what grew.
        list.last() = text("r1", "assistant", reply, true);
        model.sync(list, false);
        // The model keeps only a copy of the newest message: the sender's next delta changes its
        // list in place instead of copying every message.
        if (line > 0) {
            // A list is detached when no other QList shares its storage. Had the model kept a copy
            // of the list in sync, this would fail, and the next write to the last message would
            // copy the array.
            ASSERT_TRUE(list.isDetached()) << "at line " << line;
        }
        for (const QString &l : log.take()) {
            if (l.startsWith("insert")) {
                ++inserted;
                continue;
            }
            // Only the last chunk changes (and the chunk before it loses its "last" mark).
            const int row = l.section(' ', 1).section('-', 0, 0).toInt();
            // Items run oldest first, so the growing chunk is the last row. For "change 6-6" the
            // row is 6, which passes with up to 8 items. The count is the one after the sync.
            ASSERT_GE(row, items->count() - 2) << l.toStdString() << " at line " << line;
            ASSERT_TRUE(l.startsWith("change")) << l.toStdString();
        }
    }
    // 1000 lines at 40 a chunk make 25 chunks. The open fence already had its item before the
    // loop, which leaves 24 to insert.
    EXPECT_EQ(inserted, 24) << "one chunk every 40 lines after the first";
    for (const QString &l : turns.take())
        EXPECT_TRUE(l == QStringLiteral("change 0-0")) << "the turn list itself never changes shape: " << l.toStdString();
    EXPECT_EQ(itemKinds(items).count(QStringLiteral("code")), 25);
    // Item 5 is a chunk from the middle of the block. 1000 lines joined without a closing line
    // break hold 999 breaks, so this count shows that the text is the full block and not the 40
    // lines of that chunk.
    EXPECT_EQ(model.codeBlockText(QStringLiteral("r1"), items->items()[5].key).count(u'\n'), 999)
        << "copying any chunk copies the whole block";

    // Closing the fence, adding text after it and ending the stream all come in one update, so the
    // last item must turn from code to Markdown at once.
    reply += QStringLiteral("```\n\nThat is all.");
    list.last() = text("r1", "assistant", reply, false);
    model.sync(list, false);
    EXPECT_EQ(itemKinds(items).last(), QStringLiteral("markdown"));
}

// A model kept up to date delta by delta shows what a model given only the final list shows, through
// replies that fold several messages, the placeholder coming and going, and a new turn.
TEST(TranscriptModel, DeltaByDeltaEndsAsTheWholeListWould)
{
    TranscriptModel live;
    QAbstractItemModelTester tester(&live, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QList<MobileChatMessage> list{text("u1", "user", "hi")};
    // Syncs the long-lived model, then builds a new one from the same list and compares them row
    // by row. The fresh model has no past, so any difference comes from state the live one carried
    // over. A failed ASSERT leaves just this lambda; later steps still run.
    const auto step = [&](bool awaiting) {
        live.sync(list, awaiting);
        TranscriptModel fresh;
        fresh.sync(list, awaiting);
        ASSERT_EQ(live.count(), fresh.count());
        for (int row = 0; row < fresh.count(); ++row) {
            for (int role : {int(TranscriptModel::KeyRole), int(TranscriptModel::TextRole), int(TranscriptModel::StreamingRole),
                             int(TranscriptModel::NewestRole), int(TranscriptModel::StatusRole), int(TranscriptModel::IsPlaceholderRole)})
                ASSERT_EQ(live.data(live.index(row), role), fresh.data(fresh.index(row), role)) << "row " << row << " role " << role;
            ASSERT_EQ(itemKinds(live.itemsAt(row)), itemKinds(fresh.itemsAt(row))) << "row " << row;
        }
    };
    step(true);
    list << text("a1", "assistant", "Let", true);
    step(false);
    list.last() = text("a1", "assistant", "Let me look", true);
    step(false);
    // A tool message and a second assistant message follow the first reply, so the newest turn
    // grows by whole messages and not just by text.
    list << text("t1", "tool", "3 lines");
    step(false);
    list << text("a2", "assistant", "It has", true);
    step(false);
    // The fence is open in this delta and closed in the next, which also ends the stream.
    list.last() = text("a2", "assistant", "It has three lines:\n\n```\none\n", true);
    step(false);
    list.last() = text("a2", "assistant", "It has three lines:\n\n```\none\ntwo\nthree\n```\n", false);
    step(false);
    list << text("u2", "user", "thanks");
    step(true);
    // The last user message changes under the same id while the placeholder is showing.
    list.last() = text("u2", "user", "thanks!");
    step(true);
    // The list is the same and just the waiting flag drops, so the placeholder must go although no
    // reply came.
    step(false);
}

TEST(TranscriptModel, ALongStreamingTextShowsAPlainTail)
{
    QString reply;
    for (int i = 0; i < 12; ++i)
        reply += QStringLiteral("Paragraph %1 of a long answer, written so that it streams for a while.\n\n").arg(i);
    // The item builder is called directly, without a model. The last words have no blank line
    // after them, so that paragraph may still grow.
    const QList<TranscriptItem> streaming = transcript::itemsForMessage(text("r", "assistant", reply + "More text", true), {});
    ASSERT_GE(streaming.size(), 2);
    EXPECT_EQ(streaming.last().kind, QStringLiteral("plain"));
    EXPECT_EQ(streaming.last().key, QStringLiteral("p0.tail"));
    EXPECT_TRUE(streaming.last().text.endsWith(QStringLiteral("More text")));
    // The same text with streaming off: the flag alone decides whether there is a plain tail.
    const QList<TranscriptItem> done = transcript::itemsForMessage(text("r", "assistant", reply + "More text"), {});
    EXPECT_NE(done.last().kind, QStringLiteral("plain")) << "a finished text is all Markdown";
}

TEST(TranscriptModel, ExpandedRowsStayOpenAcrossUpdates)
{
    TranscriptModel model;
    // The parts are prepended in reverse, so the message reads thinking, tool call, tool result,
    // answer. These four parts give three items, because the call and its result share one row.
    auto turn = [](bool streaming, const QString &answer) {
        MobileChatMessage m = text("r1", "assistant", answer, streaming);
        m.parts.prepend(MobileChatPart{MobileChatPartKind::toolResult, QStringLiteral("{\"path\":\"README.md\"}"), QStringLiteral("read")});
        m.parts.prepend(MobileChatPart{MobileChatPartKind::toolCall, QStringLiteral("{\"path\":\"README.md\"}"), QStringLiteral("read")});
        m.parts.prepend(MobileChatPart{MobileChatPartKind::thinking, QStringLiteral("Let me read it."), QStringLiteral("Thinking")});
        return m;
    };
    QList<MobileChatMessage> list{text("u1", "user", "read it"), turn(true, "It")};
    model.sync(list, false);
    TranscriptItemsModel *items = model.itemsAt(0);
    ASSERT_EQ(itemKinds(items), (QStringList{"process", "process", "markdown"}));
    // A copy, not a reference, because the next sync may replace the items. Its key is used again
    // after that sync and must still name the same row.
    const TranscriptItem tool = items->items()[1];
    EXPECT_EQ(tool.title, QStringLiteral("Used read"));
    EXPECT_EQ(tool.summary, QStringLiteral("README.md"));
    EXPECT_TRUE(tool.mono);
    EXPECT_FALSE(tool.expanded) << "rows start collapsed";

    model.toggleExpanded(QStringLiteral("r1"), tool.key);
    EXPECT_TRUE(items->items()[1].expanded);
    // The message is built anew and knows nothing of open rows, so the open state has to be
    // carried over by the model.
    list.last() = turn(true, "It says hello.");
    model.sync(list, false);
    EXPECT_TRUE(items->items()[1].expanded) << "the row keeps its state while the reply grows";
    model.toggleExpanded(QStringLiteral("r1"), tool.key);
    EXPECT_FALSE(items->items()[1].expanded);
}

TEST(TranscriptModel, FollowsTheBottomOnlyWhenNearIt)
{
    TranscriptModel model;
    QSignalSpy scrolls(&model, &TranscriptModel::scrollToBottomRequested);
    QList<MobileChatMessage> list{text("u1", "user", "hi")};
    model.sync(list, false);
    ASSERT_EQ(scrolls.count(), 1) << "the first build goes to the bottom";
    // Taking the signal out also empties the spy, which the count of 0 further down relies on.
    EXPECT_FALSE(scrolls.takeFirst().at(0).toBool()) << "at once";

    model.setScrollMetrics(true, 2000, 200);
    list << text("a1", "assistant", "new");
    model.sync(list, false);
    EXPECT_EQ(scrolls.count(), 0) << "scrolled 200 px up: the view stays";

    // The distance must be set before the sync that adds the turn. The test shows that 100 px
    // still follows and 200 px does not; it leaves the exact limit between them open.
    model.setScrollMetrics(true, 2000, 100);
    list << text("u2", "user", "again");
    model.sync(list, false);
    ASSERT_EQ(scrolls.count(), 1);
    scrolls.clear();

    // The last message grows: the list is anchored at the bottom, no scroll.
    list.last() = text("u2", "user", "again and again");
    model.sync(list, false);
    EXPECT_EQ(scrolls.count(), 0);
}

TEST(TranscriptModel, UserBubblesKeepLineBreaksAndShowCode)
{
    const QList<TranscriptItem> items = transcript::itemsForUserText("first\nsecond\n```\ncode\n```\n[Image attached: a.png]");
    ASSERT_EQ(items.size(), 3);
    // Two spaces before a line break make a hard break in Markdown; without them the two lines
    // would run together into one.
    EXPECT_EQ(items[0].text, QStringLiteral("first  \nsecond"));
    EXPECT_EQ(items[1].kind, QStringLiteral("code"));
    EXPECT_EQ(items[2].text, QStringLiteral("[Image attached: a.png]"));
}

TEST(TranscriptModel, ALanguageSwitchRewordsEveryTurnInPlace)
{
    MemoryPreferenceStore prefs;
    // The i18n object is declared before the model that holds its address, so it is destroyed
    // after it.
    MacI18n i18n{prefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    TranscriptModel m(&i18n);
    MobileChatMessage reply = text("r", "assistant", "");
    MobileChatPart call{MobileChatPartKind::toolCall, QStringLiteral("{\"command\":\"ls\"}"), QStringLiteral("exec")};
    MobileChatPart failed{MobileChatPartKind::toolResult, QStringLiteral("denied"), QStringLiteral("exec")};
    // The error flag is what makes the title say the tool failed; the call and result are again
    // one row.
    failed.isError = true;
    reply.parts = {call, failed};
    m.sync({text("u", "user", "hi"), reply}, false);
    TranscriptItemsModel *items = m.itemsAt(0);
    // Reads the words afresh on each call. value(0) gives an empty item if there are none, so a
    // missing row shows up as a failed comparison and not a crash.
    const auto shown = [&] {
        return QStringList{m.data(m.index(0), TranscriptModel::StatusRole).toString(),
                           m.data(m.index(0), TranscriptModel::DisplayRoleRole).toString(), items->items().value(0).title};
    };
    EXPECT_EQ(shown(), (QStringList{"Processed", "Assistant", "exec failed"}));
    ModelLog log(&m);
    // No sync follows the switch: the new words must come from the mode change alone.
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(shown(), (QStringList{"已处理", "助手", "exec 失败"}));
    EXPECT_EQ(log.take(), QStringList{"change 0-1"}) << "the turns stay, only their words change";
    // The same items model must survive the switch, since a view may be bound to it.
    EXPECT_EQ(m.itemsAt(0), items);
    i18n.setMode(MacLanguageMode::en);
    EXPECT_EQ(shown(), (QStringList{"Processed", "Assistant", "exec failed"}));
}

} // namespace
