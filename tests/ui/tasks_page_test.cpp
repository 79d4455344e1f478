// The task center page: cards of a running, a failed and a disabled task with the background runs,
// the capability banner and the empty page, in both languages and at both ends of the page width;
// and the create and delete dialogs driving the chat controller on the fake gateway.
#include "integration/app/activity_gateway_fixture.h"
#include "page_harness.h"
#include "screens/activity/activity_texts.h"
#include "screens/activity/task_center_model.h"
#include "screens/screen_registry.h"

#include <QQuickItem>
#include <QTimeZone>

using ui_support::findItem;
using ui_support::PageHarness;

namespace {

// Two fixtures test one QML page from opposite ends. TasksPage gives the model no controller and
// feeds it a hand-built TaskCenterState through apply(), so its tests cover how state is drawn.
// TasksPageDialogs puts a controller on the fake gateway under the model, so a click in a dialog
// ends as a recorded request and the reply comes back to the page. In both, the model has to be in
// ScreenRegistry under "tasks" before the page loads, and TearDown takes it out again. Moments are
// built in UTC, so expected times do not depend on the machine.
qint64 at(int hour, int minute)
{
    return QDateTime(QDate(2026, 5, 14), QTime(hour, minute), QTimeZone::utc()).toMSecsSinceEpoch();
}

// Each task drives its card down a different path: job-1 is running, job-2 failed, job-3 is
// disabled. Tests change a copy of this state when they need a variation, so ids, counts and order
// here are tied to their expectations.
TaskCenterState realisticState()
{
    MobileScheduledTask digest;
    digest.id = "job-1";
    digest.name = "Morning digest of unread mail and calendar changes";
    digest.message = "Summarise my unread mail and today's calendar in five bullet points.";
    digest.schedule = "0 8 * * *";
    digest.lastRunStatus = "ok";
    digest.nextRunAtMs = at(8, 0);
    digest.lastSummary = "Five unread threads; two meetings moved to the afternoon.";

    MobileScheduledTask backup;
    backup.id = "job-2";
    backup.name = "Back up photos";
    backup.message = "Copy new photos to the NAS.";
    backup.schedule = "6h";
    backup.lastRunStatus = "error";
    backup.lastError = "rsync: connection refused (code 12)";
    // The same text as lastError, which is the case where the card hides the result line and shows
    // the error alone.
    backup.lastSummary = "rsync: connection refused (code 12)";
    backup.nextRunAtMs = at(14, 30);

    MobileScheduledTask report;
    report.id = "job-3";
    report.name = "Weekly report";
    report.message = "Write the weekly status report.";
    report.schedule = "0 17 * * 5";
    // The one disabled task, which makes the count pill read "2/3": two enabled out of three.
    report.enabled = false;
    report.lastRunStatus = "ok";
    report.lastSummary = "Report sent to the main chat: 3 issues opened, 2 closed, the release is on track.";

    TaskCenterState s;
    s.connected = true;
    s.canManageTasks = true;
    s.supportsTasksList = true;
    s.scheduledTasks = {digest, backup, report};
    // This entry, keyed by task id, is what makes job-1 running; its lastRunStatus is "ok" from
    // the run before. The text becomes the tooltip of the run button and is translated there when
    // the language changes.
    s.runProgress.insert("job-1", "Running task");
    // Listed newest first, and the tests look rows up by that position. at() gives whole minutes,
    // so seconds are added in milliseconds: at(9, 12) + 5000 is shown as 09:12:05 in row 0, and
    // the 07:41:33 search is row 2.
    s.tasks = {{"exec ls -la ~/Projects", "running", "t3", at(9, 12) + 5000},
               {"Cron: Morning digest of unread mail and calendar changes", "succeeded", "t2", at(8, 0)},
               {"web search: flights to Lisbon", "failed", "t1", at(7, 41) + 33000}};
    return s;
}

class TasksPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without a controller, what the page shows comes from apply() alone.
        model = std::make_unique<TaskCenterModel>(nullptr, h.i18n.get());
        // Has to match the zone used by at(); with the machine's own zone the expected "05-14
        // 09:12:05" would shift.
        model->setTimeZone(QTimeZone::utc());
        ScreenRegistry::instance()->set("tasks", model.get());
    }
    // The registry was given a plain pointer, so it is cleared while the model still exists; the
    // fixture's members are destroyed only after this.
    void TearDown() override { ScreenRegistry::instance()->set("tasks", nullptr); }

    // Names such as "runButton" repeat in every card, so the search starts at the card of the
    // given task, for example "taskCard_job-1", instead of at the page.
    QQuickItem *inCard(const char *taskId, const char *name) const
    {
        return findItem(h.find(QStringLiteral("taskCard_") + taskId), QString::fromLatin1(name));
    }

    // Declared before the model, so it is destroyed after it: the model holds a pointer to the
    // i18n object that the harness owns.
    PageHarness h;
    std::unique_ptr<TaskCenterModel> model;
};

TEST_F(TasksPage, CardsOfRunningFailedAndDisabledTasks)
{
    // The state is applied before the load, so the page is built with its cards already there and
    // they can be looked up at once.
    model->apply(realisticState());
    ASSERT_TRUE(h.load("TasksPage.qml", 1100, 900)) << h.errors.toStdString();

    QQuickItem *run = inCard("job-1", "runButton");
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->isEnabled()) << "a running task cannot be run again";
    EXPECT_TRUE(run->property("busy").toBool()) << "its button spins";
    EXPECT_EQ(run->property("tooltip").toString(), "Running task");
    EXPECT_TRUE(inCard("job-1", "taskProgressBar")->isVisible());
    EXPECT_EQ(inCard("job-1", "taskStatusPill")->property("text").toString(), "Running");
    EXPECT_TRUE(inCard("job-2", "runButton")->isEnabled());
    EXPECT_TRUE(inCard("job-2", "taskError")->isVisible());
    EXPECT_FALSE(inCard("job-2", "taskResult")->isVisible()) << "a result equal to the error is not repeated";
    EXPECT_TRUE(inCard("job-3", "taskResult")->isVisible());
    EXPECT_EQ(h.find("scheduledCountPill")->property("text").toString(), "2/3");
    EXPECT_FALSE(h.find("taskBanner")->isVisible());
    EXPECT_FALSE(h.find("backgroundEmpty")->isVisible());
    // The newest run on top, with when it began.
    EXPECT_EQ(findItem(h.find("backgroundRun_0"), "runTime")->property("text").toString(), "05-14 09:12:05");
    EXPECT_EQ(findItem(h.find("backgroundRun_2"), "runTitle")->property("text").toString(), "web search: flights to Lisbon");
    h.shoot("tasks-list-en-wide");

    // Only the language changes here, with no new state and no reload, so the texts below have to
    // follow on the live page.
    h.setLanguage("zh");
    EXPECT_EQ(inCard("job-1", "taskStatusPill")->property("text").toString(), "执行中");
    EXPECT_EQ(inCard("job-1", "runButton")->property("tooltip").toString(), "正在执行任务");
    h.shoot("tasks-list-zh-wide");

    h.resize(520, 900);
    h.shoot("tasks-list-zh-narrow");
    h.setLanguage("en");
    h.shoot("tasks-list-en-narrow");
}

TEST_F(TasksPage, WithoutTaskManagementTheBannerShowsAndNothingCanBePressed)
{
    auto state = realisticState();
    state.canManageTasks = false;
    state.supportsTasksList = false;
    // With the running entry left in, job-1's run button would be disabled for that reason
    // already; cleared, only the missing capability can disable it.
    state.runProgress.clear();
    model->apply(state);
    ASSERT_TRUE(h.load("TasksPage.qml", 900, 800)) << h.errors.toStdString();
    EXPECT_TRUE(h.find("taskBanner")->isVisible());
    EXPECT_EQ(h.find("warningBannerText")->property("text").toString(), MacGatewayController::kTaskCapabilityMessage);
    for (const char *name : {"refreshScheduledButton", "addTaskButton", "refreshBackgroundButton"})
        EXPECT_FALSE(h.find(name)->isEnabled()) << name;
    for (const char *id : {"job-1", "job-2", "job-3"})
        for (const char *button : {"runButton", "toggleButton", "deleteButton"})
            EXPECT_FALSE(inCard(id, button)->isEnabled()) << id << " " << button;
    h.shoot("tasks-noadmin-en");
    h.setLanguage("zh");
    h.shoot("tasks-noadmin-zh");
}

TEST_F(TasksPage, AnEmptyCenterSaysWhatWillAppear)
{
    TaskCenterState state;
    // Connected and fully capable, but with no tasks: this separates an empty center from an
    // unavailable one, which is why the add button has to stay enabled.
    state.connected = true;
    state.canManageTasks = true;
    state.supportsTasksList = true;
    model->apply(state);
    ASSERT_TRUE(h.load("TasksPage.qml", 900, 700)) << h.errors.toStdString();
    EXPECT_TRUE(h.find("scheduledEmpty")->isVisible());
    EXPECT_TRUE(h.find("backgroundEmpty")->isVisible());
    EXPECT_EQ(h.find("scheduledCountPill")->property("text").toString(), "0/0");
    EXPECT_TRUE(h.find("addTaskButton")->isEnabled());
    h.shoot("tasks-empty-en");
    h.setLanguage("zh");
    h.shoot("tasks-empty-zh");
}

// The dialogs against the chat controller on the fake gateway.
class TasksPageDialogs : public chat_testing::ActivityGatewayTest
{
public:
    void SetUp() override
    {
        // The base fixture goes first, since the jobs, the connection and the controller used
        // below are its own.
        ActivityGatewayTest::SetUp();
        // Put in before connecting, so the list already holds one task when the page loads. It
        // takes the id "job-1", which is why a created task is looked for as "job-2".
        jobs = {Json{{"id", "job-1"}, {"name", "Digest"}, {"message", "Sum up"}, {"every", "1h"}, {"delivery", {{"mode", "none"}}}}};
        connected();
        model = std::make_unique<TaskCenterModel>(controller.get(), h.i18n.get());
        ScreenRegistry::instance()->set("tasks", model.get());
        ASSERT_TRUE(h.load("TasksPage.qml", 900, 760)) << h.errors.toStdString();
        settle();
    }
    void TearDown() override
    {
        // A QML warning collected at any point of the test fails it here, even when each
        // expectation in the body held.
        EXPECT_TRUE(h.qmlWarnings.isEmpty()) << h.qmlWarnings.join(u'\n').toStdString();
        ScreenRegistry::instance()->set("tasks", nullptr);
    }

    // Looks the item up afresh on each call, because a dialog's items may exist only while it is
    // open; null means there is no such item now.
    QQuickItem *popupItem(const char *name) const { return h.find(name); }
    // The item of an opening dialog, once it is shown.
    QQuickItem *shown(const char *name) const
    {
        // A timeout is not reported separately: after two seconds the caller gets whatever is
        // there, null or a still hidden item, and has to check it.
        testing_support::waitUntil([&] { return popupItem(name) && popupItem(name)->isVisible(); }, 2000);
        return popupItem(name);
    }
    // Whether a closing dialog's item went away.
    bool gone(const char *name) const
    {
        // Both ways of closing count, the item being destroyed or merely hidden. Unlike shown(), a
        // timeout comes back as false.
        return testing_support::waitUntil([&] { return !popupItem(name) || !popupItem(name)->isVisible(); }, 2000);
    }
    // Sets the property directly in place of sending keys, so it replaces the whole text and needs
    // no focus. The field has to exist already.
    void type(const char *field, const QString &text) { popupItem(field)->setProperty("text", text); }
    QQuickItem *inCardOf(const char *taskId, const char *name) const
    {
        return findItem(h.find(QStringLiteral("taskCard_") + taskId), QString::fromLatin1(name));
    }

    PageHarness h;
    std::unique_ptr<TaskCenterModel> model;
};

// Create without a name: the form says so and keeps what was typed. Each kind of schedule shows
// its own field (a cron expression and a time with the time zone, this computer's at first); a
// cron task goes to the gateway with its zone.
TEST_F(TasksPageDialogs, TheFormOffersEveryKindOfScheduleAndSaysWhatIsMissing)
{
    // Taken as a baseline, so the checks below count only the requests this test causes.
    const int adds = requestCount("cron.add");
    h.click(h.find("addTaskButton"));
    QQuickItem *dialogName = shown("createTaskName");
    ASSERT_TRUE(dialogName && dialogName->isVisible()) << "the dialog opened";
    EXPECT_EQ(popupItem("createTaskEvery")->property("text").toString(), "1h");
    EXPECT_FALSE(popupItem("createTaskTimeZone") && popupItem("createTaskTimeZone")->isVisible()) << "an interval has no zone";
    type("createTaskMessage", "Say hi");
    h.click(popupItem("createTaskConfirm"));
    // Gives a wrongly sent request time to reach the gateway; without it the unchanged count below
    // would prove nothing.
    settle();
    EXPECT_EQ(requestCount("cron.add"), adds);
    ASSERT_TRUE(popupItem("createTaskName") && popupItem("createTaskName")->isVisible()) << "the form stays open";
    EXPECT_EQ(popupItem("createTaskMessage")->property("text").toString(), "Say hi");
    EXPECT_EQ(popupItem("createTaskError")->property("text").toString(), "Enter a name for the task.");
    EXPECT_FALSE(h.find("taskToast")->isVisible());
    h.shoot("tasks-create-missing-en");

    for (const char *kind : {"cron", "at"}) {
        // The temporary string lives until the end of this full expression, so the pointer from
        // c_str() stays valid for the lookup.
        h.click(popupItem((std::string("createTaskKind_") + kind).c_str()));
        settle();
        ASSERT_TRUE(popupItem("createTaskTimeZone") && popupItem("createTaskTimeZone")->isVisible()) << kind;
        EXPECT_EQ(popupItem("createTaskTimeZone")->property("text").toString(), model->defaultTimeZone()) << kind;
        // One side is made a std::string so that == compares characters; two const char pointers
        // would be compared by address.
        EXPECT_EQ(popupItem(kind == std::string("cron") ? "createTaskCron" : "createTaskAt")->isVisible(), true) << kind;
        EXPECT_FALSE(popupItem("createTaskEvery")->isVisible()) << kind;
    }
    h.shoot("tasks-create-at-en");
    h.setLanguage("zh");
    h.shoot("tasks-create-at-zh");
    h.resize(420, 760);
    h.shoot("tasks-create-at-zh-narrow");
    h.setLanguage("en");
    h.resize(900, 760);

    // The loop above ended on "at", so the kind is switched back before the cron field is filled.
    // The message typed at the start is still in the form and is not entered again.
    h.click(popupItem("createTaskKind_cron"));
    type("createTaskName", "Standup notes");
    type("createTaskCron", "0 9 * * 1-5");
    type("createTaskTimeZone", "Asia/Shanghai");
    h.shoot("tasks-create-cron-en");
    h.click(popupItem("createTaskConfirm"));
    settle();
    ASSERT_EQ(requestCount("cron.add"), adds + 1);
    EXPECT_EQ(gw.lastRequest("cron.add")->params["cron"], "0 9 * * 1-5");
    EXPECT_EQ(gw.lastRequest("cron.add")->params["tz"], "Asia/Shanghai");
    // The interval field began with "1h"; its value must not travel along once another kind of
    // schedule is chosen.
    EXPECT_FALSE(gw.lastRequest("cron.add")->params.contains("every"));
    EXPECT_TRUE(gone("createTaskName")) << "created: the form closes";
    ASSERT_TRUE(h.find("taskCard_job-2")) << "the new task has its card";
}

// The gateway refuses the interval: the form stays open with everything typed and says once, in the
// page's language, what to change; the banner and the toast stay quiet. A good interval then
// creates the task and closes the form.
TEST_F(TasksPageDialogs, ARefusedIntervalKeepsTheFormWithItsInputAndOneMessage)
{
    h.setLanguage("zh");
    // Answers cron.add for this test: "1ms" is refused, and any other interval is accepted and
    // stored. The lambda uses the fixture's jobs and gateway, hence the captured this.
    gw.on("cron.add", [this](const testing_support::FakeGateway::Request &r) {
        const QString every = json::textOr(r.params["every"]);
        if (every == u"1ms")
            return gw.replyError(r.id, "INVALID_REQUEST", R"(cron.add: every: must be at least 1m (one minute), got "1ms")");
        Json job = r.params;
        job["id"] = "job-2";
        // Stored before the reply goes out, so a list request prompted by that reply already finds
        // the new task.
        jobs.append(job);
        gw.reply(r.id, job);
    });
    h.click(h.find("addTaskButton"));
    ASSERT_TRUE(shown("createTaskName"));
    type("createTaskName", "Ping");
    type("createTaskEvery", "1ms");
    type("createTaskMessage", "Say hi");
    type("createTaskDescription", "every minute");
    h.click(popupItem("createTaskConfirm"));
    settle();
    // Further events are drained so that a second message, in the banner or the toast, would have
    // had time to appear before the checks that there is none.
    testing_support::drainEvents(10);

    ASSERT_TRUE(popupItem("createTaskName") && popupItem("createTaskName")->isVisible()) << "the form stays open";
    EXPECT_EQ(popupItem("createTaskName")->property("text").toString(), "Ping");
    EXPECT_EQ(popupItem("createTaskEvery")->property("text").toString(), "1ms");
    EXPECT_EQ(popupItem("createTaskMessage")->property("text").toString(), "Say hi");
    EXPECT_EQ(popupItem("createTaskDescription")->property("text").toString(), "every minute");
    QQuickItem *error = popupItem("createTaskError");
    ASSERT_TRUE(error && error->isVisible());
    // Compared with the text table's Chinese entry, so the gateway's English sentence must have
    // been replaced by the page's own wording.
    EXPECT_EQ(error->property("text").toString(),
              activity_texts::text(activity_texts::taskCenterTable(), "createBadInterval", MacLanguage::zh));
    EXPECT_FALSE(h.find("taskBanner")->isVisible()) << "said once, in the form";
    EXPECT_FALSE(h.find("taskToast")->isVisible());
    // The refusal has to release the button again, or the corrected interval could not be sent
    // from the same form.
    EXPECT_TRUE(popupItem("createTaskConfirm")->isEnabled());
    h.shoot("tasks-create-refused-zh");

    // Only the interval is corrected; name, message and description go out as they were kept from
    // the refused attempt.
    type("createTaskEvery", "1h");
    h.click(popupItem("createTaskConfirm"));
    settle();
    EXPECT_TRUE(gone("createTaskName")) << "created: the form closes";
    EXPECT_EQ(gw.lastRequest("cron.add")->params["every"], "1h");
    EXPECT_TRUE(h.find("taskCard_job-2"));

    // Opened once more after a success, to see that neither the old error nor the typed name
    // carries over.
    h.click(h.find("addTaskButton"));
    ASSERT_TRUE(shown("createTaskName"));
    EXPECT_FALSE(popupItem("createTaskError")->isVisible()) << "a fresh form has no old error";
    EXPECT_EQ(popupItem("createTaskName")->property("text").toString(), "");
}

TEST_F(TasksPageDialogs, DeleteAsksFirstAndAFailureShowsItsMessage)
{
    h.click(inCardOf("job-1", "deleteButton"));
    ASSERT_TRUE(shown("deleteTaskName"));
    EXPECT_EQ(popupItem("deleteTaskName")->property("text").toString(), "Digest");
    // The language changes while the dialog is open, so the screenshot shows its texts following
    // in place.
    h.setLanguage("zh");
    h.shoot("tasks-delete-zh");
    h.click(popupItem("deleteTaskCancel"));
    EXPECT_TRUE(gone("deleteTaskName"));
    // As with the create form, a request sent by mistake gets time to arrive before the count is
    // checked.
    settle();
    EXPECT_EQ(requestCount("cron.remove"), 0);

    jobs.clear(); // removed elsewhere meanwhile
    // The page has not been told about the removal, so the card is still there to click, and the
    // gateway then answers that it has no such job.
    h.click(inCardOf("job-1", "deleteButton"));
    ASSERT_TRUE(shown("deleteTaskConfirm"));
    h.click(popupItem("deleteTaskConfirm"));
    settle();
    // Exactly one request in the whole test: the cancelled dialog sent none, the confirmed one
    // sent this.
    EXPECT_EQ(requestCount("cron.remove"), 1);
    ASSERT_TRUE(h.find("taskToast")->isVisible());
    EXPECT_EQ(h.find("toastText")->property("text").toString(), "无法删除这个任务。");
    // The banner says it too, the gateway's words behind Details.
    EXPECT_EQ(h.find("warningBannerText")->property("text").toString(), "无法删除这个任务。");
    QQuickItem *details = findItem(h.find("taskBanner"), "errorDetailsToggle");
    ASSERT_TRUE(details && details->isVisible());
    EXPECT_EQ(details->property("text").toString(), "详细信息");
    QQuickItem *detailText = findItem(h.find("taskBanner"), "errorDetailText");
    ASSERT_TRUE(detailText);
    EXPECT_FALSE(detailText->isVisible());
    h.click(details);
    settle();
    EXPECT_TRUE(detailText->isVisible());
    // The detail keeps the gateway's English words even on the Chinese page; only the headline and
    // the toggle are translated.
    EXPECT_EQ(detailText->property("text").toString(), "no job job-1");
    h.shoot("tasks-delete-failed-details-zh");
    h.resize(520, 760);
    h.shoot("tasks-delete-failed-details-zh-narrow");
    h.setLanguage("en");
    h.shoot("tasks-delete-failed-details-en-narrow");
}

} // namespace
