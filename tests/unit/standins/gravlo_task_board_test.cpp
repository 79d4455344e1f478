// The stand-in's background task list.
#include "gravlo/task_board.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace standin;

namespace {

// Runs a list of requested statuses through a new board. A task goes from queued to running to an
// ended status; it may fail or be cancelled straight from queued, but it can't succeed without
// having run. A refused step changes nothing and isn't told to the listener.
TEST(GravloTaskBoard, TasksOnlyMoveForwardAndTellEachChange)
{
    struct Case
    {
        QStringList steps;    // statuses asked for, in order
        QString finalStatus;
        int changes;          // listener calls after the creation
    };
    const std::vector<Case> cases = {
        {{"running", "succeeded"}, "succeeded", 2},
        {{"running", "failed"}, "failed", 2},
        {{"cancelled"}, "cancelled", 1},
        {{"failed"}, "failed", 1},                               // refused before it started
        {{"succeeded"}, "queued", 0},                            // never ran: cannot have succeeded
        {{"running", "queued"}, "running", 1},                   // no step back
        {{"running", "succeeded", "failed"}, "succeeded", 2},    // an ended task stays as it ended
        {{"running", "cancelled", "running"}, "cancelled", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.steps.join(u',').toStdString());
        ManualClock clock;
        std::vector<Json> seen;
        TaskBoard board(clock, [&](const Json &t) { seen.push_back(t); });
        const QString id = board.add("read_file README.md", "tool", Json{{"runId", "r1"}});
        for (const QString &s : c.steps) {
            clock.advance(Millis(10));
            // The result is left aside because some steps are meant to be refused; the final
            // status and the number of calls show which ones took effect.
            board.setStatus(id, s, s == u"failed" ? QStringLiteral("boom") : QString());
        }
        const Json task = board.find(id);
        EXPECT_EQ(json::textOr(task["status"]), c.finalStatus);
        // The first call told of the creation, so it is taken off.
        EXPECT_EQ(int(seen.size()) - 1, c.changes);
        EXPECT_EQ(seen.back(), task) << "the listener sees the task as it is";
        // The extra fields given to `add` become part of the task itself.
        EXPECT_EQ(task["runId"], "r1");
        EXPECT_EQ(task["endedAtMs"].is_null(), !TaskBoard::isEnded(c.finalStatus));
    }
    ManualClock clock;
    // A board may go without a listener.
    TaskBoard board(clock, nullptr);
    EXPECT_FALSE(board.setStatus("task-unknown", "running"));
}

TEST(GravloTaskBoard, ListsNewestFirstWithinItsLimitAndKeepsTheNewest)
{
    ManualClock clock;
    TaskBoard board(clock, nullptr);
    QStringList ids;
    // Five more than are kept, so the five oldest have to go. The clock stands still, so the order
    // can't come from the times and must follow the order of adding.
    for (int i = 0; i < TaskBoard::kTasksKept + 5; ++i)
        ids << board.add(QStringLiteral("task %1").arg(i), "tool", Json::object());
    const Json three = board.list(3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(json::textOr(three[0]["id"]), ids.last());
    EXPECT_EQ(json::textOr(three[2]["id"]), ids[ids.size() - 3]);
    // A limit of 0 means no limit, which shows how many are really kept.
    EXPECT_EQ(board.list(0).size(), size_t(TaskBoard::kTasksKept));
    EXPECT_TRUE(board.find(ids.first()).is_null()) << "the oldest gave way";
}

} // namespace
