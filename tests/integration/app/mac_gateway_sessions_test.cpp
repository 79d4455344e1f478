// Sessions of the chat controller against the fake gateway: the list with drafts and archived keys,
// the history prefetch, select / create / rename / archive, the workspace of a session, and the
// events that refresh the list.
#include "chat_gateway_fixture.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
using namespace chat_testing;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

using ChatSessions = ChatGatewayTest;

TEST_F(ChatSessions, RefreshStoresTheRowsAndPrefetchesTheFirstTwentyHistories)
{
    // The times rise with the index, making chat-23 the newest. Fetching chat-0 first therefore
    // shows that the prefetch follows the listed order and not the age.
    for (int i = 0; i < 24; ++i)
        rows << Json{{"key", QStringLiteral("chat-%1").arg(i)}, {"messageCount", 1}, {"updatedAtMs", 1000 + i}};
    // The flag is the string "true" rather than a boolean and still has to count as archived.
    rows.insert(3, Json{{"key", "gone"}, {"archived", "true"}, {"messageCount", 4}});
    // The padded key names chat-1 again. With this row and the archived one the gateway lists 24 +
    // 2 = 26 rows, of which 25 are stored.
    rows.insert(5, Json{{"key", " chat-1 "}, {"label", "same key again"}});
    histories["chat-0"] = Json::array({message("m1", "user", "hello"), Json{{"id", "m2"}, {"role", "assistant"}, {"content", "no time"}}});
    failHistoryFor = {"chat-2"};
    auto &c = connected();

    EXPECT_EQ(c.sessions().size(), 25) << "the archived row is dropped, the rest kept as listed";
    EXPECT_EQ(logCount("sessions.list raw=26 selected=main stored=0 drafts=0"), 1);
    // Raw rows are logged, archived one included: ten in full, and 26 - 10 = 16 in the closing
    // line.
    EXPECT_EQ(logCount("sessions.list row "), 11) << "ten rows, then one line for the rest";
    EXPECT_EQ(logCount("sessions.list row ... 16 more"), 1);
    EXPECT_EQ(logCount("sessions.filter hidden(archived) key=gone"), 1);
    EXPECT_EQ(logCount("sessions.list -> stored=25 visibleChats=24 cron=0 children=0 state=selected=main"), 1);

    QStringList prefetched = requestedKeys("chat.history", "sessionKey");
    prefetched.removeOne("main"); // the selected session's own refresh
    // Still twenty requests, so neither the archived row nor the repeated key uses up a place.
    EXPECT_EQ(prefetched.size(), 20) << prefetched.join(',').toStdString();
    EXPECT_EQ(prefetched.first(), QStringLiteral("chat-0"));
    EXPECT_FALSE(prefetched.contains("chat-23")) << "only the first twenty keys";
    EXPECT_EQ(prefetched.count("chat-1"), 1) << "one fetch per key";
    // One failing history is logged and does not stop the other fetches.
    EXPECT_EQ(logCount("chat.history prefetch failed for chat-2: GatewayError(UNAVAILABLE): history is gone"), 1);
    const auto cached = c.cachedMessages("chat-0");
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->size(), 2);
    EXPECT_EQ(cached->at(1).createdAt, clock.now().toLocalTime()) << "prefetched rows without a time take the current one";

    // A second refresh fetches only what is not cached yet.
    const int before = requestCount("chat.history");
    runTask(c.refreshSessions());
    // Lets outstanding prefetches finish; counting straight after the refresh could miss some of
    // them.
    settle();
    // Of the twenty, only chat-0 drops out; chat-2 is tried again after its failure. The result is
    // not 20, so the window does not slide on to a further key to fill the gap.
    EXPECT_EQ(requestCount("chat.history") - before, 19) << "chat-0 is cached now; the others gave empty histories";
}

TEST_F(ChatSessions, EventsThatRefreshTheList)
{
    auto &c = connected();
    const int before = requestCount("sessions.list");
    gw.sendEvent("sessions.changed", Json{{"sessionKey", "x"}});
    ASSERT_TRUE(waitUntil([&] { return requestCount("sessions.list") == before + 1; }, 3000));

    // Handed straight to the controller instead of going through the gateway. It names a session
    // but carries no message body.
    c.handleEventForTest("session.message", Json{{"sessionKey", "elsewhere"}, {"status", "completed"}});
    ASSERT_TRUE(waitUntil([&] { return requestCount("sessions.list") == before + 2; }, 3000))
        << "an unreadable message of another session refreshes the list";
    // The event only triggers a refresh and must not create an empty cache entry for that session.
    EXPECT_FALSE(c.cachedMessages("elsewhere"));
}

TEST_F(ChatSessions, DashboardRefreshesSessionsAndHistoryTogether)
{
    auto &c = connected();
    QStringList held;
    // Holds the request open by keeping its id, so the test decides when the list is answered.
    gw.on("sessions.list", [&](const FakeGateway::Request &r) { held << r.id; });
    const int historyBefore = requestCount("chat.history");
    auto dashboard = testing_support::startTask(c.refreshDashboard());
    // If the two refreshes ran one after the other, this condition would never come true while the
    // list is held.
    ASSERT_TRUE(waitUntil([&] { return held.size() == 1 && requestCount("chat.history") == historyBefore + 1; }, 3000))
        << "the history is asked for while the session list is still out";
    // The dashboard task needs both answers, so it cannot be done yet.
    EXPECT_FALSE(dashboard->done);
    gw.reply(held[0], Json{{"sessions", Json::array()}});
    ASSERT_TRUE(waitUntil([&] { return dashboard->done; }, 3000));
    EXPECT_FALSE(dashboard->error);
}

TEST_F(ChatSessions, CreateRetriesLabelsInUseAndKeepsADraftUntilItHasMessages)
{
    rows << Json{{"key", "old"}, {"label", "Old"}, {"messageCount", 2}, {"updatedAtMs", 5}};
    // The plain label and the one numbered 2 are taken, so the third attempt, numbered 3, is the
    // first that can succeed.
    labelsInUse = {"新对话", "新对话 2"};
    auto &c = connected();
    runTask(c.createSession());
    settle();

    EXPECT_EQ(requestedKeys("sessions.create", "label"), (QStringList{"新对话", "新对话 2", "新对话 3"}));
    EXPECT_EQ(logCount("sessions.create label=\"新对话 2\" failed: GatewayError(INVALID_REQUEST): label already in use"), 1);
    EXPECT_EQ(c.selectedSessionKey(), QStringLiteral("s-1"));
    EXPECT_TRUE(c.draftSessionKeys().contains("s-1"));
    // The new session is selected and its messages subscribed to as part of creating it.
    EXPECT_EQ(requestedKeys("sessions.messages.subscribe", "key").last(), QStringLiteral("s-1"));
    EXPECT_EQ(visibleChats(), QStringLiteral("s-1*,old")) << "the draft sorts first, next to the chats with messages";

    // Another create selects the empty draft instead of making a second one.
    runTask(c.selectSession("old"));
    runTask(c.createSession());
    // Still the three calls of the first create: reusing the draft asks the gateway for nothing.
    EXPECT_EQ(requestCount("sessions.create"), 3);
    EXPECT_EQ(c.selectedSessionKey(), QStringLiteral("s-1"));
    EXPECT_EQ(logCount("sessions.create reused draft -> s-1"), 1);

    // Once the gateway reports messages for it, it is an ordinary chat.
    rows.back()["messageCount"] = 2;
    // The draft mark goes only when a refresh reads the new count; changing the fake row alone has
    // no effect on the controller.
    runTask(c.refreshSessions());
    EXPECT_FALSE(c.draftSessionKeys().contains("s-1"));
    EXPECT_EQ(logCount("sessions.draft drop key=s-1 reason=server-messages=2"), 1);
}

TEST_F(ChatSessions, CreateGivesUp)
{
    // The rpcs field is the number of sessions.create calls expected before the controller stops.
    struct Case
    {
        const char *name;
        std::function<void(ChatGatewayTest &)> script;
        int rpcs;
        const char *log;
    };
    const std::vector<Case> cases = {
        {"after twenty labels in use",
         [](ChatGatewayTest &t) {
             // The plain label plus numbers 2 to 20 make twenty labels, exactly the number of
             // attempts, so the last error names number 20.
             t.labelsInUse = {"新对话"};
             for (int n = 2; n <= 20; ++n)
                 t.labelsInUse.insert(QStringLiteral("新对话 %1").arg(n));
         },
         20, "sessions.create failed after label retries: GatewayError(INVALID_REQUEST): label already in use: 新对话 20"},
        {"at another error",
         [](ChatGatewayTest &t) {
             // An error other than a label in use ends the attempts at once, hence a single call.
             t.gw.on("sessions.create", [&t](const FakeGateway::Request &r) { t.gw.replyError(r.id, "FORBIDDEN", "not allowed"); });
         },
         1, "sessions.create failed: GatewayError(FORBIDDEN): not allowed"},
        {"when the answer has no key",
         [](ChatGatewayTest &t) { t.gw.on("sessions.create", [&t](const FakeGateway::Request &r) { t.gw.reply(r.id, Json{{"ok", true}}); }); },
         1, "sessions.create returned no key: {"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        SetUp();
        // The first case fills this set, which would otherwise turn later cases into label
        // retries.
        labelsInUse.clear();
        tc.script(*this);
        // A new controller for each case keeps log counts and the selection from carrying over;
        // connected() then works on this one.
        make();
        auto &c = connected();
        runTask(c.selectSession("chat-a")); // not an empty draft: create has to ask the gateway
        const int before = requestCount("sessions.create");
        runTask(c.createSession());
        EXPECT_EQ(requestCount("sessions.create") - before, tc.rpcs);
        EXPECT_EQ(logCount(QString::fromUtf8(tc.log)), 1);
        // A failed create leaves the selection where it was and no draft behind.
        EXPECT_EQ(c.selectedSessionKey(), QStringLiteral("chat-a"));
        EXPECT_TRUE(c.draftSessionKeys().isEmpty());
    }
}

TEST_F(ChatSessions, SelectOnlyUserChats)
{
    // One row for each kind: a cron session known by its key, a child known by its parent key, and
    // an ordinary chat.
    rows << Json{{"key", "agent:main:cron:1"}, {"messageCount", 2}} << Json{{"key", "kid"}, {"parentSessionKey", "main"}}
         << Json{{"key", "side"}, {"messageCount", 1}};
    histories["side"] = Json::array({message("s1", "user", "from side")});
    auto &c = connected();
    // "global" has no row at all and is refused like the other two, which leaves main selected
    // throughout.
    for (const char *key : {"agent:main:cron:1", "kid", "global"}) {
        runTask(c.selectSession(key));
        EXPECT_EQ(c.selectedSessionKey(), QStringLiteral("main")) << key;
        EXPECT_EQ(logCount(QStringLiteral("sessions.select blocked -> ") + key), 1);
    }
    // The key is trimmed before the lookup, and selecting loads that session's history.
    runTask(c.selectSession("  side "));
    EXPECT_EQ(c.selectedSessionKey(), QStringLiteral("side"));
    EXPECT_EQ(texts(), QStringList{"from side"});
    EXPECT_EQ(logCount("sessions.select request key=side selected=main manageable=true row=key=side"), 1);
    // Sessions that cannot be selected are not lost: they remain available through the cron and
    // child lists.
    EXPECT_EQ(c.visibleCronSessions().size(), 1);
    EXPECT_EQ(c.childSessionSummariesFor("").size(), 1);
}

TEST_F(ChatSessions, Rename)
{
    rows << Json{{"key", "side"}, {"label", "Side"}, {"messageCount", 1}} << Json{{"key", "x:cron:1"}};
    auto &c = connected();
    // Key and label are both trimmed before they are sent and stored.
    runTask(c.renameSession(" side ", "  Trip plans "));
    const auto patch = gw.lastRequest("sessions.patch");
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->params, (Json{{"key", "side"}, {"label", "Trip plans"}}));
    EXPECT_EQ(json::textOr(MacSessionPresentationPolicy::sessionRowFor(c.sessions(), "side")->at("label")), QStringLiteral("Trip plans"));

    // Refused by the controller itself before any request, as the final count of two patches
    // confirms.
    EXPECT_THROW(runTask(c.renameSession("x:cron:1", "no")), StateError);
    runTask(c.renameSession("side", "   ")); // nothing to do
    refusePatch = true;
    try {
        // A gateway refusal is logged and also passed on to the caller, while the blank label
        // above is quietly ignored.
        runTask(c.renameSession("side", "Other"));
        ADD_FAILURE() << "a refused patch reaches the caller";
    } catch (const GatewayError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("patch refused"));
    }
    EXPECT_EQ(logCount("sessions.patch failed: GatewayError(FORBIDDEN): patch refused"), 1);
    // The two are "Trip plans" and the refused "Other".
    EXPECT_EQ(requestCount("sessions.patch"), 2);
}

TEST_F(ChatSessions, ArchiveFallsBackLocallyAndIsRememberedAcrossRestarts)
{
    // The cron row comes first on purpose, so choosing simply the first remaining row after an
    // archive would pick the wrong session.
    rows << Json{{"key", "x:cron:1"}, {"messageCount", 1}} << Json{{"key", "keep"}, {"messageCount", 1}}
         << Json{{"key", "drop"}, {"messageCount", 1}};
    histories["drop"] = Json::array({message("d1", "user", "to be archived")});
    auto &c = connected();
    // The session has to be selected and cached, so that archiving must both move the selection
    // and drop the cached messages.
    runTask(c.selectSession("drop"));
    ASSERT_EQ(texts(), QStringList{"to be archived"});
    refusePatch = true;

    // Returns true even though the gateway refuses: the key is then archived on this side only.
    EXPECT_TRUE(runTask(c.archiveSession("drop")));
    EXPECT_EQ(logCount("sessions.patch archived failed, using local fallback: GatewayError(FORBIDDEN): patch refused"), 1);
    EXPECT_EQ(logCount("sessions.archive local -> drop"), 1);
    EXPECT_EQ(c.selectedSessionKey(), QStringLiteral("keep")) << "the first remaining user chat, not the cron session";
    EXPECT_FALSE(c.cachedMessages("drop"));
    // Local archiving is written to the preferences, which is what makes it survive a restart.
    EXPECT_EQ(prefs.getStringList(MacGatewayController::kArchivedSessionsKey), QStringList{"drop"});
    EXPECT_FALSE(runTask(c.archiveSession("x:cron:1"))) << "only user chats";
    EXPECT_FALSE(runTask(c.archiveSession("drop"))) << "already archived";

    refusePatch = false;
    EXPECT_TRUE(runTask(c.archiveSession("keep")));
    EXPECT_EQ(logCount("sessions.archive server -> keep"), 1);
    // Only the cron row is left and it does not qualify, so the selection falls back to main.
    EXPECT_EQ(c.selectedSessionKey(), QStringLiteral("main")) << "no user chat row remains";
    EXPECT_EQ(prefs.getStringList(MacGatewayController::kArchivedSessionsKey), (QStringList{"drop", "keep"}));
    // Moves past the delay for saving, so a pending write happens now and not over the cache that
    // is written by hand below.
    clock.advance(MacGatewayController::kPersistDelay);

    // A new controller over the same preferences: the archived keys are loaded, kept out of the
    // cache, and their rows filtered even though the gateway still lists "drop" as live.
    controller.reset();
    // Written after the old controller is gone and before the new one is made. It names the
    // archived "drop" both as selection and with messages, so loading has to discard both and fall
    // back to main.
    prefs.setString(ChatMessageCacheStore::storageKey,
                    QStringLiteral(R"({"selectedSessionKey":"drop","sessions":{"drop":[{"role":"user","parts":[{"kind":"text","text":"old"}]}],)"
                                   R"("main":[{"role":"user","parts":[{"kind":"text","text":"kept"}]}]}})"));
    auto &again = make();
    // Requests from the first controller are still recorded; this marks where those of the second
    // one begin.
    const int historyBefore = requestCount("chat.history");
    EXPECT_EQ(again.archivedSessionKeys(), (QSet<QString>{"drop", "keep"}));
    EXPECT_FALSE(again.cachedMessages("drop"));
    EXPECT_EQ(again.selectedSessionKey(), QStringLiteral("main"));
    connected();
    EXPECT_FALSE(MacSessionPresentationPolicy::sessionRowFor(again.sessions(), "drop"));
    // Skips the older requests, among which "drop" was fetched legitimately while it was still
    // live.
    EXPECT_FALSE(requestedKeys("chat.history", "sessionKey").mid(historyBefore).contains("drop")) << "never fetched again";
}

TEST_F(ChatSessions, WorkspaceOfASession)
{
    auto &c = connected();
    Json bundle = Json{{"ok", true}, {"workspace", Json{{"path", " /work/site "}, {"name", " Site "}}}};
    // The provider captures the bundle by reference, so the assignment further down changes what
    // the next sync sees.
    c.setWorkspaceContextProvider([&]() -> std::optional<Json> { return bundle; });
    runTask(c.syncWorkspaceForSession("side"));
    ASSERT_TRUE(gw.lastRequest("workspace.set"));
    // Path and name are sent without their padding, and only the workspace part of the bundle goes
    // out.
    EXPECT_EQ(gw.lastRequest("workspace.set")->params,
              (Json{{"sessionKey", "side"}, {"workspace", Json{{"path", "/work/site"}, {"name", "Site"}}}}));
    EXPECT_EQ(logCount("workspace.synced key=side path=/work/site"), 1);

    refuseWorkspace = true;
    // A refusal is logged and not thrown, unlike a refused rename, so the call returns normally.
    runTask(c.syncWorkspaceForSession("side"));
    EXPECT_EQ(logCount("workspace.sync failed key=side: GatewayError(INVALID_REQUEST): no such folder"), 1);

    bundle = Json{{"ok", true}, {"workspace", Json{{"path", "  "}}}};
    runTask(c.syncWorkspaceForSession("side"));
    runTask(c.syncWorkspaceForSession(" "));
    // The two calls are the first sync and the refused one; the blank path and the blank key each
    // end before a request.
    EXPECT_EQ(requestCount("workspace.set"), 2) << "no call without a path or a key";
}

} // namespace
