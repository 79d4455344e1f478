// Background and scheduled tasks of the chat controller against the fake gateway: capabilities,
// the dashboard, coalesced refreshes, delivery repair, run-result hydration, the job operations
// and run-now with its progress labels, on the manual clock.
#include "activity_gateway_fixture.h"

using namespace std::chrono_literals;
using namespace chat_testing;
using testing_support::runTask;
using testing_support::startTask;
using testing_support::waitUntil;

namespace {

// Tests set up the fixture's jobs, runs and failure switches before calling connected(), because
// connecting already fetches the lists. State changed afterwards reaches the controller with its
// next fetch.
class ChatTasks : public ActivityGatewayTest
{
public:
    // Delivery mode none keeps the repair pass away from this job, so tests built on it see no
    // extra cron.update or second cron.list.
    static Json job(const char *id, const char *name)
    {
        return Json{{"id", id}, {"name", name}, {"message", "Say hi"}, {"every", "1h"}, {"delivery", {{"mode", "none"}}}};
    }

    // Returns a pointer into the jobs array that the fake gateway lists from, so writing through
    // it changes the next cron.list reply. Tests dereference the result unchecked, so the id has
    // to be present, and the pointer must not be kept across a change to the array itself.
    Json *findJob(const char *id)
    {
        for (Json &j : jobs)
            if (j["id"] == id)
                return &j;
        return nullptr;
    }

    // Points at the controller's row rather than a copy, so use it before the next refresh
    // replaces the list. Null when the id is not listed.
    const MobileScheduledTask *listed(const QString &id) const
    {
        for (const auto &t : controller->scheduledTasks())
            if (t.id == id)
                return &t;
        return nullptr;
    }

    // Compares as dumped text, so the expected strings depend on key order too. The method must
    // have been requested at least once, as the last request is dereferenced unchecked.
    QString lastParams(const QString &method) const { return json::dump(gw.lastRequest(method)->params); }
};

TEST_F(ChatTasks, DashboardBringsEveryAllowedListTogether)
{
    // The second entry has no id and must be dropped, which is why one card is expected from two
    // entries.
    backgroundTasks = Json::array({Json{{"id", "t1"}, {"title", "Build"}, {"status", "running"}}, Json{{"title", "no id"}}});
    jobs = {job("job-1", "Daily")};
    runs["job-1"] = Json::array({Json{{"action", "finished"}, {"status", "ok"}, {"summary", "Sent the digest"}, {"runId", "r1"}, {"runAtMs", 5}}});
    pending["exec"] = {execEntry("e1", "ls", 1)};
    auto &c = connected();
    EXPECT_TRUE(c.supportsTasksList());
    EXPECT_EQ(c.taskError(), std::nullopt);
    ASSERT_EQ(c.tasks().size(), 1);
    EXPECT_EQ(c.tasks()[0], (MobileTaskCard{"Build", "running", "t1"}));
    ASSERT_EQ(c.scheduledTasks().size(), 1);
    EXPECT_EQ(c.scheduledTasks()[0].lastSummary, QStringLiteral("Sent the digest"));
    EXPECT_EQ(c.scheduledTasks()[0].lastRunId, QStringLiteral("r1"));
    EXPECT_EQ(c.approvals().size(), 1);
    EXPECT_EQ(lastParams("tasks.list"), R"({"limit":50})");
    EXPECT_EQ(lastParams("cron.list"), R"({"limit":100})");
    // One run per job is enough, since only the latest result completes the row.
    EXPECT_EQ(lastParams("cron.runs"), R"({"id":"job-1","limit":1})");

    // All of them are asked for while the session list is still out.
    QStringList held;
    // Keeps the request id instead of answering, so the session list stays open until the test
    // replies to it.
    gw.on("sessions.list", [&](const FakeGateway::Request &r) { held << r.id; });
    // Connecting has already sent these requests, so the checks below count from here.
    const int tasksBefore = requestCount("tasks.list"), cronBefore = requestCount("cron.list"),
              approvalsBefore = requestCount("exec.approval.list");
    auto dashboard = startTask(c.refreshDashboard());
    // If the dashboard waited for the sessions before asking for the rest, the other three counts
    // would never move and this wait would run out.
    ASSERT_TRUE(waitUntil([&] {
        return held.size() == 1 && requestCount("tasks.list") == tasksBefore + 1 && requestCount("cron.list") == cronBefore + 1
               && requestCount("exec.approval.list") == approvalsBefore + 1;
    }, 3000));
    EXPECT_FALSE(dashboard->done);
    gw.reply(held[0], Json{{"sessions", Json::array()}});
    ASSERT_TRUE(waitUntil([&] { return dashboard->done; }, 3000));

    // A tool event refreshes the background tasks.
    gw.sendEvent("session.tool", Json{{"sessionKey", "main"}});
    // Two more than the baseline: one from the dashboard, one from the event.
    EXPECT_TRUE(waitUntil([&] { return requestCount("tasks.list") == tasksBefore + 2; }, 3000));
}

TEST_F(ChatTasks, WithoutOperatorAdminOnlyTheCapabilityMessage)
{
    // The gateway offers tasks.list here, so the missing operator.admin scope alone is what blocks
    // the requests.
    setHello({"operator.read", "operator.write", "operator.approvals"}, {"tasks.list"});
    // Not connected yet: the refusal names the connection, and the capability message stays unset
    // until a hello has shown which scopes were granted.
    auto &c = make();
    EXPECT_FALSE(runTask(c.runScheduledTaskNow("job-1")));
    EXPECT_EQ(c.taskError(), QStringLiteral("Gateway is not connected."));
    EXPECT_EQ(c.taskCapabilityMessage(), std::nullopt);

    connected();
    EXPECT_FALSE(c.canManageTasks());
    EXPECT_EQ(c.taskError(), MacGatewayController::kTaskCapabilityMessage);
    EXPECT_EQ(c.taskCapabilityMessage(), MacGatewayController::kTaskCapabilityMessage);
    // With the admin scope this event would fetch the tasks. Settling gives a wrongly sent request
    // time to arrive before the counts are compared with zero.
    gw.sendEvent("session.tool", Json::object());
    settle();
    EXPECT_FALSE(runTask(c.createScheduledTask(std::nullopt, std::nullopt, std::nullopt, "1h", "hi", "n")));
    EXPECT_FALSE(runTask(c.setScheduledTaskEnabled("job-1", true)));
    runTask(c.refreshScheduledTasks());
    EXPECT_EQ(c.taskError(), MacGatewayController::kTaskCapabilityMessage);
    for (const char *method : {"tasks.list", "cron.list", "cron.add", "cron.enable"})
        EXPECT_EQ(requestCount(method), 0) << method;
}

TEST_F(ChatTasks, ALostSessionEmptiesTheScheduledTasksAndTheirError)
{
    jobs = {job("job-1", "Daily")};
    auto &c = connected();
    // Set after connecting, so there is already a row that the failing list could wrongly remove.
    failCronList = true;
    runTask(c.refreshScheduledTasks());
    EXPECT_EQ(c.taskError(), QStringLiteral("GatewayError(UNAVAILABLE): cron is down"));
    EXPECT_EQ(c.scheduledTasks().size(), 1) << "a failing list keeps the last one";
    EXPECT_EQ(logCount("cron.list failed: GatewayError(UNAVAILABLE): cron is down"), 1);
    // Unlike a failing list, a lost connection drops the rows, and the cron error from before must
    // go with them.
    gw.closeClient(1001, "bye");
    ASSERT_TRUE(waitUntil([&] { return c.status() == MacGatewayStatus::error; }, 3000));
    EXPECT_TRUE(c.scheduledTasks().isEmpty());
    EXPECT_EQ(c.taskError(), std::nullopt);
    EXPECT_FALSE(c.supportsTasksList());
}

TEST_F(ChatTasks, RefreshesWhileOneRunsAddExactlyOneMore)
{
    auto &c = connected();
    const int before = requestCount("cron.list");
    holdCronList = true;
    auto first = startTask(c.refreshScheduledTasks());
    ASSERT_TRUE(waitUntil([&] { return heldCronLists.size() == 1; }, 3000));
    // Three calls during one running fetch merge into a single follow-up: 1 + 1 = 2 requests, not
    // 4.
    for (int i = 0; i < 3; ++i) {
        auto again = startTask(c.refreshScheduledTasks());
        // Checked without running the event loop, so the call must finish without waiting for the
        // fetch in progress.
        EXPECT_TRUE(again->done) << "returns at once";
    }
    // Taking the held request empties the list, so the next wait for size 1 can only be met by the
    // follow-up.
    replyCronList(heldCronLists.takeFirst());
    ASSERT_TRUE(waitUntil([&] { return heldCronLists.size() == 1; }, 3000));
    replyCronList(heldCronLists.takeFirst());
    ASSERT_TRUE(waitUntil([&] { return first->done; }, 3000));
    // Gives a surplus third request time to show up; the count could otherwise match too early.
    settle();
    EXPECT_EQ(requestCount("cron.list"), before + 2);
}

TEST_F(ChatTasks, ChannelDeliveryIsRepairedAndTheListFetchedAgain)
{
    // Announcing without a channel needs repair. The slack copy names a channel and is left alone,
    // while job-3 has no delivery at all and is picked by its last error.
    Json announce = Json{{"id", "job-1"}, {"name", "Local"}, {"delivery", {{"mode", "announce"}}}, {"payload", {{"kind", "agentTurn"}}}};
    Json slack = announce;
    slack["id"] = "job-2";
    slack["delivery"]["channel"] = "slack";
    Json broken = Json{{"id", "job-3"}, {"message", "x"}, {"state", {{"lastError", "Channel is required"}}}};
    jobs = {announce, slack, broken};
    // The refused update for job-3 must not stop the repair of job-1 or the second listing.
    failUpdateFor = {"job-3"};
    auto &c = connected();
    QStringList updated;
    for (const auto &r : gw.requests())
        if (r.method == "cron.update")
            updated << json::dump(r.params);
    EXPECT_EQ(updated, (QStringList{R"({"id":"job-1","patch":{"delivery":{"mode":"none"}}})",
                                    R"({"id":"job-3","patch":{"delivery":{"mode":"none"}}})"}));
    EXPECT_EQ(logCount("cron.update delivery none -> job-1"), 1);
    EXPECT_EQ(logCount("cron.update delivery repair failed id=job-3: GatewayError(UNAVAILABLE): update refused"), 1);
    EXPECT_EQ(requestCount("cron.list"), 2) << "listed again after a repair";
    EXPECT_EQ(json::dump((*findJob("job-1"))["delivery"]), R"({"mode":"none"})");
    EXPECT_EQ(c.scheduledTasks().size(), 3);

    // Nothing left to repair: one list per refresh.
    failUpdateFor.clear();
    // This pass may still repair job-3, now that updates are accepted, and so list twice. The
    // baseline is therefore read after it.
    runTask(c.refreshScheduledTasks());
    const int lists = requestCount("cron.list");
    runTask(c.refreshScheduledTasks());
    EXPECT_EQ(requestCount("cron.list"), lists + 1);
}

TEST_F(ChatTasks, RunResultsCompleteTheRowsOneJobAtATime)
{
    jobs = {job("job-1", "A"), job("job-2", "B")};
    (*findJob("job-2"))["state"] = Json{{"lastSummary", "kept"}, {"lastRunStatus", "ok"}};
    // The started entry is passed over although it comes first. The second has no action, but its
    // error status marks it as a result, so r8 is used and its ts of 7 becomes the run time.
    runs["job-1"] = Json::array({Json{{"action", "started"}, {"status", "running"}, {"runId", "r9"}},
                                 Json{{"status", "error"}, {"error", "boom"}, {"sessionKey", "cron:job-1"}, {"runId", "r8"}, {"ts", 7}}});
    failRunsFor = {"job-2"};
    auto &c = connected();
    ASSERT_EQ(c.scheduledTasks().size(), 2);
    const auto &a = c.scheduledTasks()[0];
    EXPECT_EQ(a.lastRunStatus, QStringLiteral("error"));
    EXPECT_EQ(a.status, QStringLiteral("error"));
    EXPECT_EQ(a.lastError, QStringLiteral("boom"));
    EXPECT_EQ(a.lastSessionKey, QStringLiteral("cron:job-1"));
    EXPECT_EQ(a.lastRunId, QStringLiteral("r8"));
    EXPECT_EQ(a.lastRunAtMs, 7);
    EXPECT_EQ(c.scheduledTasks()[1].lastSummary, QStringLiteral("kept")) << "a failing history keeps the row";
    EXPECT_EQ(logCount("cron.runs failed id=job-2: GatewayError(UNAVAILABLE): no runs for job-2"), 1);
}

TEST_F(ChatTasks, CreateDeleteEnableDisable)
{
    auto &c = connected();
    // The blank argument does not reach the request as a blank, and the padded schedule arrives as
    // "1h".
    EXPECT_TRUE(runTask(c.createScheduledTask(std::nullopt, std::nullopt, QStringLiteral(" "), QStringLiteral(" 1h "), "Say hi", "Greeter")));
    EXPECT_EQ(lastParams("cron.add"),
              R"({"name":"Greeter","message":"Say hi","every":"1h","sessionKey":"main","noDeliver":true,"delivery":{"mode":"none"}})");
    EXPECT_EQ(logCount("cron.add -> Greeter"), 1);
    ASSERT_EQ(c.scheduledTasks().size(), 1) << "listed after it was added";
    EXPECT_EQ(c.scheduledTasks()[0].schedule, "1h");

    // The refusal's text becomes the task error, which the enable and disable steps below rely on
    // to show that a success clears it.
    refuseAdd = true;
    EXPECT_FALSE(runTask(c.createScheduledTask(std::nullopt, std::nullopt, std::nullopt, "1 parsec", "x", "y")));
    EXPECT_EQ(c.taskError(), QStringLiteral("invalid every value"));

    EXPECT_TRUE(runTask(c.setScheduledTaskEnabled(" job-1 ", false)));
    EXPECT_EQ(lastParams("cron.disable"), R"({"id":"job-1"})");
    EXPECT_EQ(logCount("cron.disable -> job-1"), 1);
    EXPECT_EQ(c.taskError(), std::nullopt) << "a success clears the error";
    EXPECT_FALSE(c.scheduledTasks()[0].enabled);
    EXPECT_TRUE(runTask(c.setScheduledTaskEnabled("job-1", true)));
    EXPECT_TRUE(c.scheduledTasks()[0].enabled);
    EXPECT_EQ(logCount("cron.enable -> job-1"), 1);

    // Counts requests of every method, so a blank id cannot slip through as some other call.
    const int before = int(gw.requests().size());
    EXPECT_FALSE(runTask(c.deleteScheduledTask("  ")));
    EXPECT_FALSE(runTask(c.runScheduledTaskNow("")));
    EXPECT_EQ(int(gw.requests().size()), before) << "a blank id sends nothing";
    EXPECT_EQ(c.taskError(), std::nullopt) << "and sets no message";

    EXPECT_TRUE(runTask(c.deleteScheduledTask("job-1")));
    EXPECT_TRUE(c.scheduledTasks().isEmpty());
    // The id is gone by now, so the gateway's own refusal is reported, unlike the silent return
    // for a blank id.
    EXPECT_FALSE(runTask(c.deleteScheduledTask("job-1")));
    EXPECT_EQ(c.taskError(), QStringLiteral("GatewayError(NOT_FOUND): no job job-1"));
    EXPECT_EQ(logCount("cron.remove failed: GatewayError(NOT_FOUND): no job job-1"), 1);
}

// Run-now, driven round by round on the manual clock.
class ChatRunNow : public ChatTasks
{
public:
    // The job goes in before connecting so that its row is already listed. The label recorder is
    // attached afterwards, so the sequence starts at the press.
    void SetUp() override
    {
        ChatTasks::SetUp();
        // The earlier run is dated 86,400,000 ms, exactly one day, before the manual clock's
        // present.
        jobs = {job("job-1", "Digest")};
        // An earlier run's result is on the row before the press.
        (*findJob("job-1"))["state"] = Json{{"lastRunStatus", "ok"}, {"lastSummary", "yesterday's digest"},
                                            {"lastRunAtMs", clock.nowMs() - 86'400'000}, {"lastRunId", "run-1"}};
        connected();
        // A dash stands for no label. The changed signal also fires for other reasons, so a label
        // is added only when it differs from the last one.
        labels << "-";
        QObject::connect(controller.get(), &MacGatewayController::changed, [this] {
            const QString label = controller->scheduledTaskRunProgressLabel("job-1").value_or("-");
            if (labels.isEmpty() || labels.last() != label)
                labels << label;
        });
    }

    // Returns once the request is out and the label says the task is running, so the clock can
    // then be advanced through the first wait. The exact count of one allows a single press per
    // test.
    std::shared_ptr<testing_support::TaskState<bool>> press()
    {
        auto run = startTask(controller->runScheduledTaskNow(" job-1 "));
        EXPECT_TRUE(waitUntil([&] { return requestCount("cron.run") == 1 && labels.endsWith("Running task"); }, 3000));
        return run;
    }

    // One check: two seconds pass, the list is fetched, and the wait either ends or goes on.
    void round(const std::shared_ptr<testing_support::TaskState<bool>> &run)
    {
        const int lists = requestCount("cron.list");
        // 1999 ms and then 1 ms pin the interval at two seconds: the first step must not fetch,
        // the second must.
        clock.advance(1999ms);
        testing_support::drainEvents();
        EXPECT_EQ(requestCount("cron.list"), lists) << "no check before two seconds";
        clock.advance(1ms);
        // The label passes through "Checking result" during a check. Its return to "Running task"
        // shows that the check is over and the next round may move the clock.
        ASSERT_TRUE(waitUntil([&] { return run->done || (requestCount("cron.list") == lists + 1 && labels.last() == "Running task"); }, 3000));
    }

    // Changes only the gateway's record; the controller learns of it at the next check. The
    // present clock time and the id run-2 set it apart from yesterday's run-1.
    void finishRun(const char *status, std::optional<QString> error = std::nullopt)
    {
        Json &state = (*findJob("job-1"))["state"];
        state["lastRunStatus"] = status;
        state["lastSummary"] = "today's digest";
        state["lastRunAtMs"] = clock.nowMs();
        state["lastRunId"] = "run-2";
        if (error)
            state["lastError"] = *error;
    }

    QStringList labels;
};

TEST_F(ChatRunNow, AnEarlierRunsResultDoesNotEndTheWait)
{
    auto run = press();
    EXPECT_EQ(lastParams("cron.run"), R"({"id":"job-1"})");
    round(run);
    EXPECT_FALSE(run->done) << "the row still shows yesterday's run";
    finishRun("ok");
    // Read just before the round that ends the wait, so only the refresh caused by the finished
    // run is counted.
    const int sessionLists = requestCount("sessions.list");
    round(run);
    ASSERT_TRUE(waitUntil([&] { return run->done; }, 3000));
    EXPECT_TRUE(*run->value);
    // Two rounds give two "Checking result" entries; the first returns to "Running task", the
    // second ends with no label.
    EXPECT_EQ(labels, (QStringList{"-", "Sending run request", "Running task", "Checking result", "Running task", "Checking result", "-"}));
    EXPECT_EQ(scheduled_task_utils::scheduledTaskResultSummary(*listed("job-1")), QStringLiteral("today's digest"));
    EXPECT_EQ(requestCount("sessions.list"), sessionLists + 1) << "the sessions are refreshed for the run's chat";
    EXPECT_EQ(logCount("cron.run -> job-1"), 1);
    EXPECT_EQ(controller->taskError(), std::nullopt);
    EXPECT_TRUE(controller->scheduledTaskRunProgress().isEmpty());
}

TEST_F(ChatRunNow, TheReturnedRunIdEndsTheWaitWhateverTheClocksSay)
{
    // cron.run now returns the id that finishRun writes, so the record is matched by id even
    // though its run time of 1 lies long before the press.
    runIdOfRun = "run-2";
    auto run = press();
    round(run);
    EXPECT_FALSE(run->done);
    finishRun("error", QString(300, u'x'));
    (*findJob("job-1"))["state"]["lastRunAtMs"] = 1; // a gateway clock far behind ours
    round(run);
    ASSERT_TRUE(waitUntil([&] { return run->done; }, 3000));
    EXPECT_FALSE(*run->value) << "the run failed";
    // The 300-character error is cut to 239 characters plus three dots, 242 in all.
    EXPECT_EQ(controller->taskError(), QString(239, u'x') + "...");
    EXPECT_EQ(logCount("cron.run result error id=job-1 -> xxx"), 1);
    EXPECT_EQ(controller->scheduledTaskRunProgressLabel("job-1"), std::nullopt);
}

TEST_F(ChatRunNow, AStillRunningTaskStopsTheWaitAfterFortyFiveChecks)
{
    // Runs when the gateway handles cron.run. The new run time ties the record to this press, but
    // the running status keeps it from counting as settled.
    onRun = [this](const QString &) {
        Json &state = (*findJob("job-1"))["state"];
        state["lastRunAtMs"] = clock.nowMs();
        (*findJob("job-1"))["status"] = "running";
    };
    auto run = press();
    const int before = requestCount("cron.list");
    // 44 checks must leave the wait open and the 45th ends it, which is 90 seconds on the manual
    // clock.
    for (int i = 0; i < 44; ++i) {
        round(run);
        ASSERT_FALSE(run->done) << "after check " << i + 1;
    }
    round(run);
    ASSERT_TRUE(waitUntil([&] { return run->done; }, 3000));
    EXPECT_EQ(requestCount("cron.list") - before, 45);
    // The record belongs to this press, so giving up is not a failure here, unlike for a record
    // that cannot be tied to the run.
    EXPECT_TRUE(*run->value) << "a run that never settled counts as finished";
    EXPECT_EQ(controller->taskError(), std::nullopt);
}

// Without a run id from cron.run and without a run time on the record, nothing ties the failed
// record to this press: the wait ends saying so, not with a success.
TEST_F(ChatRunNow, ARunNoRecordCanBeTiedToIsNotASuccess)
{
    // finishRun still writes run-2, but cron.run returned no id to compare it with, and erasing
    // the time removes the other way to match.
    onRun = [this](const QString &) {
        finishRun("error", QStringLiteral("the model is offline"));
        (*findJob("job-1"))["state"].erase("lastRunAtMs");
    };
    auto run = press();
    // All checks but the last must keep waiting, even though the record already shows an error.
    for (int i = 0; i < MacGatewayController::kRunResultPollRounds - 1; ++i) {
        round(run);
        ASSERT_FALSE(run->done) << "after check " << i + 1;
    }
    round(run);
    ASSERT_TRUE(waitUntil([&] { return run->done; }, 3000));
    EXPECT_FALSE(*run->value);
    EXPECT_EQ(controller->taskError(), MacGatewayController::kRunOutcomeUnknownMessage);
    EXPECT_EQ(logCount("cron.run result unknown id=job-1: no run record belongs to this run"), 1);
    EXPECT_EQ(controller->scheduledTaskRunProgressLabel("job-1"), std::nullopt);
}

TEST_F(ChatRunNow, AFailedRunRequestClearsTheLabel)
{
    // The reply wraps its message in a braced text. The task error shows just the inner message,
    // while the log keeps the whole text.
    gw.on("cron.run", [this](const FakeGateway::Request &r) { gw.replyError(r.id, "FORBIDDEN", "{code: FORBIDDEN, message: job is disabled}"); });
    EXPECT_FALSE(runTask(controller->runScheduledTaskNow("job-1")));
    EXPECT_EQ(controller->taskError(), QStringLiteral("job is disabled"));
    // "Running task" never appears, because the wait starts only after the gateway has accepted
    // the request.
    EXPECT_EQ(labels, (QStringList{"-", "Sending run request", "-"}));
    EXPECT_EQ(logCount("cron.run failed: GatewayError(FORBIDDEN): {code: FORBIDDEN, message: job is disabled}"), 1);
}

} // namespace
