/*
 * Checks the workspace store on top of in-memory preferences: paths per session, the current path
 * and the recent list are saved as text under three keys, and reading has to cope with whatever
 * that text holds.
 */
#include "workspace/workspace_store.h"

#include <gtest/gtest.h>

namespace {

// Without a slash lastIndexOf gives -1, so the whole path becomes the name; "/w/5" gives "5".
WorkspaceProfile profileAt(const QString &path)
{
    WorkspaceProfile p;
    p.path = path;
    p.name = path.mid(path.lastIndexOf(u'/') + 1);
    return p;
}

QStringList recentPaths(const WorkspaceStore &store)
{
    QStringList out;
    for (const auto &e : store.loadRecent())
        out << e.path;
    return out;
}

TEST(WorkspaceStoreTest, SessionKeysAreNormalisedAndMainFallsBackToCurrentPath)
{
    MemoryPreferenceStore prefs;
    ManualClock clock;
    WorkspaceStore store(prefs, clock);

    prefs.setString(WorkspaceStore::kCurrentPathKey, "  /legacy  ");
    // A blank key means the main session, which has no entry yet and so falls back to the current
    // path, trimmed. Other sessions get no fallback.
    EXPECT_EQ(store.loadPathForSession("   "), QString("/legacy"));
    EXPECT_EQ(store.loadPathForSession("other"), std::nullopt);

    store.saveCurrentForSession("  ", profileAt("/work/a"));
    EXPECT_EQ(store.loadPathForSession("main"), QString("/work/a"));
    EXPECT_EQ(prefs.getString(WorkspaceStore::kCurrentPathKey), QString("/work/a"));

    store.saveCurrentForSession(" chat-7 ", profileAt("/work/b"));
    EXPECT_EQ(store.loadPathForSession("chat-7"), QString("/work/b"));
    // Only the main session writes the current path.
    EXPECT_EQ(prefs.getString(WorkspaceStore::kCurrentPathKey), QString("/work/a"));
    EXPECT_EQ(json::parse(prefs.getString(WorkspaceStore::kSessionPathsKey)->toUtf8()),
              json::parse(R"({"chat-7": "/work/b", "main": "/work/a"})"));
}

TEST(WorkspaceStoreTest, DamagedValuesReadAsEmpty)
{
    MemoryPreferenceStore prefs;
    WorkspaceStore store(prefs);
    // Valid JSON of the wrong kind, while the recent list below does not parse at all.
    prefs.setString(WorkspaceStore::kSessionPathsKey, "[1,2]");
    prefs.setString(WorkspaceStore::kRecentKey, "{not json");
    EXPECT_EQ(store.loadPathForSession("x"), std::nullopt);
    EXPECT_TRUE(store.loadRecent().empty());

    // Keys and paths are trimmed on reading, so " x " answers for "x", and a blank path counts as
    // none.
    prefs.setString(WorkspaceStore::kSessionPathsKey, R"({" x ": " /p ", "y": "  ", "": "/q"})");
    EXPECT_EQ(store.loadPathForSession("x"), QString("/p"));
    EXPECT_EQ(store.loadPathForSession("y"), std::nullopt);
    prefs.setString(WorkspaceStore::kRecentKey, R"([{"path": "/a", "name": "a"}, 3, {"name": "no path"}])");
    EXPECT_EQ(recentPaths(store), QStringList{"/a"});
}

TEST(WorkspaceStoreTest, RecentKeepsTwelveNewestFirstAndMovesReopenedToFront)
{
    MemoryPreferenceStore prefs;
    ManualClock clock;
    WorkspaceStore store(prefs, clock);
    // Thirteen saves exceed the limit by one, so the oldest, "/w/1", drops out.
    for (int i = 1; i <= 13; ++i) {
        clock.advance(Millis(1000));
        store.saveCurrentForSession("main", profileAt(QString("/w/%1").arg(i)));
    }
    QStringList expected;
    for (int i = 13; i >= 2; --i)
        expected << QString("/w/%1").arg(i);
    EXPECT_EQ(recentPaths(store), expected);

    clock.advance(Millis(5000));
    store.saveCurrentForSession("main", profileAt("/w/5"));
    const auto recent = store.loadRecent();
    ASSERT_EQ(recent.size(), 12u);
    EXPECT_EQ(recent[0].path, "/w/5");
    EXPECT_EQ(recent[0].name, "5");
    EXPECT_EQ(recent[0].lastOpenedAtMs, clock.nowMs());
    EXPECT_EQ(recent[1].path, "/w/13");
    // The reopened entry was moved, not added again, and its time was renewed.
    EXPECT_EQ(std::count_if(recent.begin(), recent.end(), [](const auto &e) { return e.path == "/w/5"; }), 1);
}

} // namespace
