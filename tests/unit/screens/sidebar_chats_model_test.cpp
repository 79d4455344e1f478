// The sidebar's chat list: at most twelve rows, updated in place (changed rows, single inserts and
// removals, never a reset), with the open chat marked.
#include "screens/shell/sidebar_chats_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// The title is derived from the key alone when no suffix is given, so two calls with the same key
// build equal rows. That lets a later setRows count such rows as unchanged. No row carries a time.
QList<SidebarChatRow> rows(const QStringList &keys, const QString &suffix = QString())
{
    QList<SidebarChatRow> out;
    for (const QString &key : keys)
        out.append({key, key.toUpper() + suffix, std::nullopt});
    return out;
}

QStringList keysOf(const SidebarChatsModel &model)
{
    QStringList out;
    for (int i = 0; i < model.rowCount(); ++i)
        out << model.data(model.index(i), SidebarChatsModel::KeyRole).toString();
    return out;
}

TEST(SidebarChats, KeepsTwelveAndUpdatesInPlace)
{
    ManualClock clock;
    SidebarChatsModel model(clock);
    // The tester checks the model's signals and indexes as changes happen, and Fatal aborts on the
    // first inconsistency. It has to be attached before the first setRows to cover the initial
    // fill.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    QStringList thirteen;
    // Thirteen is one more than the limit, so s12 is the row that must not appear.
    for (int i = 0; i < 13; ++i)
        thirteen << QStringLiteral("s%1").arg(i);
    model.setRows(rows(thirteen), QStringLiteral("s1"), MacLanguage::en);
    ASSERT_EQ(model.rowCount(), 12) << "only twelve are listed";
    EXPECT_TRUE(model.data(model.index(1), SidebarChatsModel::CurrentRole).toBool());
    EXPECT_FALSE(model.data(model.index(0), SidebarChatsModel::CurrentRole).toBool());

    // A new chat on top, one archived in the middle, one renamed.
    QStringList next = thirteen.mid(0, 12);
    // From s0 to s11, adding "new" and removing s5 gives new, s0, s1, s2, s3, s4, s6 to s11:
    // twelve rows again, so the limit drops nothing further.
    next.prepend(QStringLiteral("new"));
    next.removeAll(QStringLiteral("s5"));
    // The initial fill also emitted signals; clearing the spies leaves only those of the second
    // update to be counted.
    inserted.clear();
    removed.clear();
    changed.clear();
    QList<SidebarChatRow> nextRows = rows(next);
    // Index 3 is s2 after the prepend. The open chat s1 moves from row 1 to row 2 in the same
    // update, and its mark must travel with it without a dataChanged of its own.
    nextRows[3].title = QStringLiteral("Renamed");
    model.setRows(nextRows, QStringLiteral("s1"), MacLanguage::en);
    EXPECT_EQ(keysOf(model), next.mid(0, 12));
    EXPECT_EQ(model.data(model.index(3), SidebarChatsModel::TitleRole).toString(), QStringLiteral("Renamed"));
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(removed.count(), 1) << "s5 goes; the list stays at twelve so nothing else is dropped";
    EXPECT_EQ(changed.count(), 1) << "only the renamed row";

    // A reorder (an older chat moves up) and an empty list.
    QStringList moved = keysOf(model);
    // Index 7 holds s7 here, because "new" was added above it and s5 removed. The check is on the
    // final order and on the absence of a reset, not on which signals carry the move.
    moved.move(7, 0);
    model.setRows(rows(moved), std::nullopt, MacLanguage::zh);
    EXPECT_EQ(keysOf(model), moved);
    model.setRows({}, std::nullopt, MacLanguage::zh);
    EXPECT_EQ(model.rowCount(), 0);
    // This spy was never cleared, so it covers the first fill, the reorder and the emptying as
    // well.
    EXPECT_EQ(resets.count(), 0) << "never a reset";
}

TEST(SidebarChats, RelativeTimesFollowTheClockAndLanguage)
{
    ManualClock clock;
    SidebarChatsModel model(clock);
    model.setRows({{QStringLiteral("a"), QStringLiteral("A"), clock.now().addSecs(-300)}}, std::nullopt, MacLanguage::en);
    EXPECT_EQ(model.data(model.index(0), SidebarChatsModel::TimeRole).toString(), QStringLiteral("5m"));
    clock.advance(std::chrono::minutes(1));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Moving the clock changes no row by itself; refreshTimes is what tells views to read the time
    // text again, here with one dataChanged for the single row.
    model.refreshTimes();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model.data(model.index(0), SidebarChatsModel::TimeRole).toString(), QStringLiteral("6m"));
    // The clock has advanced 60 seconds, so 360 seconds back is the same moment as the 300 used at
    // the start. Only the language differs, which shows that the text is rebuilt for it.
    model.setRows({{QStringLiteral("a"), QStringLiteral("A"), clock.now().addSecs(-360)}}, std::nullopt, MacLanguage::zh);
    EXPECT_EQ(model.data(model.index(0), SidebarChatsModel::TimeRole).toString(), QStringLiteral("6 分钟"));
}

} // namespace
