// Approvals and notifications of the chat controller against the fake gateway: listing with
// de-duplication, order and notifications, the scope that gates them, the events that refresh
// them, resolving (also a request another client answered first), the cap and clearing.
#include "activity_gateway_fixture.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
using namespace chat_testing;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

using ChatApprovals = ActivityGatewayTest;

// Used in both directions: with the approvals scope each of these must cause a refresh, without it
// none may.
const char *const kApprovalEvents[] = {"plugin.approval.changed", "plugin.approval.requested", "exec.approval.changed",
                                       "exec.approval.requested", "approval.changed"};

TEST_F(ChatApprovals, ListedOnceNewestFirstAndNotifiedWhenNew)
{
    // The last argument is the time that orders the list. "dup" exists in both kinds and the
    // plug-in entry wins with its time of 50, so it comes last, after 500 and 100. Had the command
    // won with 300, it would stand second.
    pending["exec"] = {execEntry("e-old", "rm -rf build", 100), execEntry("dup", "ls", 300)};
    pending["plugin"] = {pluginEntry("p-new", "Post to channel", 500), pluginEntry("dup", "Plug-in wins", 50)};
    auto &c = connected();
    ASSERT_TRUE(c.canResolveApprovals());
    EXPECT_EQ(approvalIds(), (QStringList{"p-new:plugin", "e-old:exec", "dup:plugin"}));
    // The feed puts the newest notification in front. The requests are notified in list order, so
    // the feed shows them reversed.
    EXPECT_EQ(notificationTitles(), (QStringList{"Plug-in wins", "Approve command", "Post to channel"}));
    EXPECT_EQ(c.notifications()[1].body, "rm -rf build");

    runTask(c.refreshApprovals());
    EXPECT_EQ(c.notifications().size(), 3) << "requests seen before are not notified again";

    // Takes "e-old" away for one refresh. The controller must forget an id once it leaves the
    // list, or its return would go unnoticed.
    const Json gone = pending["exec"].takeFirst();
    runTask(c.refreshApprovals());
    EXPECT_EQ(approvalIds(), (QStringList{"p-new:plugin", "dup:plugin"}));
    pending["exec"].append(gone);
    runTask(c.refreshApprovals());
    ASSERT_EQ(c.notifications().size(), 4) << "a request that comes back is notified again";
    EXPECT_EQ(c.notifications()[0].body, "rm -rf build");

    // Every approval event refreshes the list (without reading its payload).
    for (const char *event : kApprovalEvents) {
        // Counted anew for each event, and settle() lets the refresh end before the next one is
        // sent, so each event has to account for exactly one listing of its own.
        const int before = requestCount("exec.approval.list");
        gw.sendEvent(event, Json{{"anything", 1}});
        EXPECT_TRUE(waitUntil([&] { return requestCount("exec.approval.list") == before + 1; }, 3000)) << event;
        settle();
    }
}

TEST_F(ChatApprovals, WithoutTheApprovalsScopeNothingIsListedOrResolved)
{
    // The admin scope is granted on purpose: it must not stand in for the approvals scope. The
    // scopes are set before connecting because they arrive with the hello.
    setHello({"operator.read", "operator.write", "operator.admin"}, {});
    pending["exec"] = {execEntry("e1", "ls", 1)};
    auto &c = connected();
    EXPECT_FALSE(c.canResolveApprovals());
    for (const char *event : kApprovalEvents)
        gw.sendEvent(event, Json::object());
    // Gives the events time to be handled; without it the count of zero could simply be too early.
    settle();
    runTask(c.refreshApprovals());
    EXPECT_EQ(requestCount("exec.approval.list") + requestCount("plugin.approval.list"), 0);
    EXPECT_TRUE(c.approvals().isEmpty());

    // Built by hand because the controller's own list is empty here. The refusal has to come from
    // resolving itself, before a request is sent.
    MobileApprovalRequest request;
    request.id = "e1";
    request.kind = "exec";
    EXPECT_FALSE(runTask(c.resolveApprovalRequest(request, "allow-once")));
    EXPECT_EQ(requestCount("exec.approval.resolve"), 0);
}

TEST_F(ChatApprovals, ResolvingRemovesTheRequestAndRefreshes)
{
    pending["exec"] = {execEntry("e1", "ls", 2), execEntry("e2", "pwd", 1)};
    pending["plugin"] = {pluginEntry("p1", "Post", 3)};
    auto &c = connected();
    int changes = 0;
    QObject::connect(&c, &MacGatewayController::changed, [&] { ++changes; });

    const int listsBefore = requestCount("exec.approval.list");
    // By time the list is p1 (3), e1 (2), e2 (1), so index 1 is the command e1.
    EXPECT_TRUE(runTask(c.resolveApprovalRequest(c.approvals()[1], "allow-once")));
    EXPECT_EQ(json::dump(gw.lastRequest("exec.approval.resolve")->params), R"({"id":"e1","decision":"allow-once"})");
    EXPECT_EQ(approvalIds(), (QStringList{"p1:plugin", "e2:exec"})) << "removed at once";
    EXPECT_GT(changes, 0);
    EXPECT_TRUE(waitUntil([&] { return requestCount("exec.approval.list") == listsBefore + 1; }, 3000)) << "then refreshed";
    settle();

    // Only the id is given; the controller finds the kind in its list and picks the plug-in method
    // from it.
    runTask(c.resolveApproval("p1", "deny"));
    EXPECT_EQ(json::dump(gw.lastRequest("plugin.approval.resolve")->params), R"({"id":"p1","decision":"deny"})");
    settle();
    // Counts all requests, not just resolves, so an extra listing would be noticed as well.
    const int resolvesBefore = int(gw.requests().size());
    runTask(c.resolveApproval("unknown", "deny"));
    EXPECT_EQ(int(gw.requests().size()), resolvesBefore) << "an unknown id sends nothing";

    // A failing answer leaves the request where it is.
    refuseResolve = true;
    EXPECT_FALSE(runTask(c.resolveApprovalRequest(c.approvals()[0], "allow-once")));
    EXPECT_EQ(approvalIds(), QStringList{"e2:exec"});
    EXPECT_EQ(logCount("exec.approval.resolve failed: GatewayError(UNAVAILABLE): approvals are busy"), 1);
}

TEST_F(ChatApprovals, ARequestAnsweredByAnotherClientEndsQuietly)
{
    pending["exec"] = {execEntry("e1", "ls", 2)};
    auto &c = connected();
    // Emptied only after connecting, so the controller still shows a request the gateway no longer
    // has.
    pending["exec"].clear(); // answered elsewhere, no event seen yet
    const int listsBefore = requestCount("exec.approval.list");
    EXPECT_EQ(runTask(c.resolveApprovalRequestOutcome(c.approvals()[0], "allow-once")),
              MacGatewayController::ApprovalResolveOutcome::alreadyResolved);
    EXPECT_TRUE(c.approvals().isEmpty());
    EXPECT_EQ(logCount("exec.approval.resolve failed"), 0) << "nothing is reported as an error";
    EXPECT_EQ(logCount("exec.approval.resolve skipped: request e1 is no longer pending"), 1);
    settle();
    EXPECT_EQ(requestCount("exec.approval.list"), listsBefore + 2) << "the check, then the refresh";
}

TEST_F(ChatApprovals, AFailingListLeavesTheOtherKind)
{
    pending["exec"] = {execEntry("e1", "ls", 2)};
    pending["plugin"] = {pluginEntry("p1", "Post", 1)};
    auto &c = connected();
    // Set after connecting, when e1 was already listed. The failed listing must remove it instead
    // of leaving an outdated entry, and the plug-in half must still arrive.
    failList = {"exec"};
    runTask(c.refreshApprovals());
    EXPECT_EQ(approvalIds(), QStringList{"p1:plugin"});
    EXPECT_EQ(logCount("exec.approval.list failed: GatewayError(UNAVAILABLE): exec approvals are down"), 1);
}

TEST_F(ChatApprovals, NotificationFeed)
{
    for (int i = 1; i <= 100; ++i)
        pending["exec"].append(execEntry(QStringLiteral("e%1").arg(i).toUtf8().constData(),
                                         QStringLiteral("cmd-%1").arg(i).toUtf8().constData(), i));
    auto &c = connected();
    ASSERT_EQ(c.notifications().size(), 100);
    // "Oldest" means the notification added first, which sits at the end of the feed, not the
    // request with the lowest time.
    const QString oldest = c.notifications().last().body;
    // The hundred commands have been seen before, so this is the one new notification: 100 + 1
    // exceeds the cap and one entry goes.
    pending["plugin"] = {pluginEntry("p1", "Post", 1000)};
    runTask(c.refreshApprovals());
    ASSERT_EQ(c.notifications().size(), 100) << "capped";
    EXPECT_EQ(c.notifications().first().title, "Post");
    EXPECT_NE(c.notifications().last().body, oldest) << "the oldest is dropped";

    c.clearNotifications();
    EXPECT_TRUE(c.notifications().isEmpty());

    // A finished reply of the assistant is notified; a user's message and a streaming delta are not.
    auto chat = [](const char *state, const char *role, const char *text) {
        return Json{{"state", state}, {"sessionKey", "main"}, {"runId", "run-1"}, {"message", {{"role", role}, {"content", text}}}};
    };
    // The event is handed straight to the controller, so the feed can be checked at once without
    // waiting for the socket.
    c.handleEventForTest("chat", chat("delta", "assistant", "partial"));
    c.handleEventForTest("chat", chat("final", "user", "mine"));
    EXPECT_TRUE(c.notifications().isEmpty());
    c.handleEventForTest("chat", chat("final", "assistant", "  All done.  "));
    ASSERT_EQ(c.notifications().size(), 1);
    EXPECT_EQ(c.notifications()[0].title, "Veltrio");
    EXPECT_EQ(c.notifications()[0].body, "All done.");
    // The time comes from the manual clock, so an exact comparison is possible.
    EXPECT_EQ(c.notifications()[0].createdAt, clock.now().toLocalTime());

    // Losing the session empties the feed.
    gw.closeClient(1001, "going away");
    ASSERT_TRUE(waitUntil([&] { return c.status() == MacGatewayStatus::error; }, 3000));
    EXPECT_TRUE(c.notifications().isEmpty());
    EXPECT_FALSE(c.canResolveApprovals());
}

} // namespace
