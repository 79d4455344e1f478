// The task center's view model: what the cards, the pill and the banner show for the controller's
// state, rows updated in place, and the buttons and dialogs driving the chat controller against
// the fake gateway.
#include "support/model_rows.h"
#include "integration/app/activity_gateway_fixture.h"
#include "screens/activity/activity_texts.h"
#include "screens/activity/task_center_model.h"

#include "app/mac_i18n.h"
#include "core/preference_store.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

MobileScheduledTask task(const char *id, bool enabled = true)
{
    MobileScheduledTask t;
    t.id = QString::fromLatin1(id);
    t.name = QStringLiteral("Task ") + t.id;
    t.message = QStringLiteral("Say hi");
    t.schedule = QStringLiteral("1h");
    t.enabled = enabled;
    return t;
}

TaskCenterState manageable(QList<MobileScheduledTask> tasks = {})
{
    TaskCenterState s;
    s.connected = true;
    s.canManageTasks = true;
    s.supportsTasksList = true;
    s.scheduledTasks = std::move(tasks);
    return s;
}

using testing_support::rowAt;

QStringList chipTexts(const QVariantMap &row)
{
    QStringList out;
    for (const QVariant &chip : row.value("chips").toList())
        out << chip.toMap().value("caption").toString() + "=" + chip.toMap().value("text").toString();
    return out;
}

class TaskCenterView : public ::testing::Test
{
protected:
    MemoryPreferenceStore prefs;
    MacI18n i18n{prefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    TaskCenterModel model{nullptr, &i18n};
    QAbstractItemModelTester scheduledTester{model.scheduledTasks(), QAbstractItemModelTester::FailureReportingMode::Fatal};
    QAbstractItemModelTester backgroundTester{model.backgroundTasks(), QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(TaskCenterView, ThePillCountsEnabledTasksAndIsGreenOnlyWhenAllAre)
{
    struct Case
    {
        QList<bool> enabled;
        const char *text;
        bool green;
    };
    for (const Case &c : {Case{{true, true, false}, "2/3", false}, Case{{}, "0/0", false}, Case{{true, true}, "2/2", true},
                          Case{{false}, "0/1", false}}) {
        QList<MobileScheduledTask> tasks;
        for (int i = 0; i < c.enabled.size(); ++i)
            tasks << task(QByteArray::number(i).constData(), c.enabled[i]);
        model.apply(manageable(tasks));
        EXPECT_EQ(model.countText(), c.text);
        EXPECT_EQ(model.allEnabled(), c.green) << c.text;
    }
}

TEST_F(TaskCenterView, ARunningTaskShowsItsTranslatedProgressAndCannotRunAgain)
{
    auto state = manageable({task("a"), task("b", false)});
    state.runProgress.insert("a", "Running task");
    model.apply(state);
    QVariantMap running = rowAt(*model.scheduledTasks(), 0);
    EXPECT_EQ(running["statusText"].toString(), "Running");
    EXPECT_EQ(running["statusTone"].toString(), "running");
    EXPECT_FALSE(running["canRun"].toBool());
    EXPECT_TRUE(running["canToggle"].toBool()) << "enable/disable stays available while it runs";
    EXPECT_EQ(running["runTooltip"].toString(), "Running task");
    EXPECT_EQ(chipTexts(running), (QStringList{"schedule=1h", "progress=Running task"}));

    const QVariantMap idle = rowAt(*model.scheduledTasks(), 1);
    EXPECT_EQ(idle["statusText"].toString(), "Disabled");
    EXPECT_TRUE(idle["canRun"].toBool());
    EXPECT_EQ(idle["runTooltip"].toString(), "Run now");
    EXPECT_EQ(idle["toggleTooltip"].toString(), "Enable");

    i18n.setMode(MacLanguageMode::zh);
    running = rowAt(*model.scheduledTasks(), 0);
    EXPECT_EQ(running["statusText"].toString(), "执行中");
    EXPECT_EQ(running["runTooltip"].toString(), "正在执行任务");
    state.runProgress["a"] = "Checking result";
    model.apply(state);
    EXPECT_EQ(rowAt(*model.scheduledTasks(), 0)["runTooltip"].toString(), "正在刷新执行结果");
    state.runProgress["a"] = "Waiting for the queue";
    model.apply(state);
    EXPECT_EQ(rowAt(*model.scheduledTasks(), 0)["runTooltip"].toString(), "Waiting for the queue") << "other labels as they are";
}

TEST_F(TaskCenterView, ChipsErrorAndResultOfACard)
{
    struct Case
    {
        const char *name;
        std::optional<QString> lastError;
        std::optional<QString> lastSummary;
        const char *error;
        const char *result;
    };
    for (const Case &c : {
             Case{"summary equal to the error shows once", QString(" boom "), std::nullopt, "boom", ""},
             Case{"summary and error both shown", QString("boom"), QString("partial output"), "boom", "partial output"},
             Case{"summary alone", std::nullopt, QString(" all good "), "", "all good"},
             Case{"blank error", QString("  "), std::nullopt, "", ""},
         }) {
        MobileScheduledTask t = task("a");
        t.lastError = c.lastError;
        t.lastSummary = c.lastSummary;
        model.apply(manageable({t}));
        const QVariantMap row = rowAt(*model.scheduledTasks(), 0);
        EXPECT_EQ(row["error"].toString(), c.error) << c.name;
        EXPECT_EQ(row["result"].toString(), c.result) << c.name;
    }

    MobileScheduledTask t = task("job-7");
    t.schedule.clear();
    t.lastRunStatus = QStringLiteral(" ok ");
    t.nextRunAtMs = QDateTime(QDate(2026, 3, 4), QTime(5, 6), QTimeZone::utc()).toMSecsSinceEpoch();
    t.message = QStringLiteral("   ");
    model.setTimeZone(QTimeZone::utc());
    model.apply(manageable({t}));
    const QVariantMap row = rowAt(*model.scheduledTasks(), 0);
    EXPECT_EQ(chipTexts(row), (QStringList{"schedule=job-7", "last=ok", "next=03-04 05:06"})) << "the id stands in for a blank schedule";
    EXPECT_EQ(row["message"].toString(), "") << "a blank message shows nothing";
}

TEST_F(TaskCenterView, WithoutTaskManagementTheBannerSaysWhyAndEveryActionIsOff)
{
    auto state = manageable({task("a")});
    state.canManageTasks = false;
    model.apply(state);
    EXPECT_EQ(model.bannerText(), MacGatewayController::kTaskCapabilityMessage);
    EXPECT_FALSE(model.mayManage());
    EXPECT_FALSE(model.canRefreshBackground());
    const QVariantMap row = rowAt(*model.scheduledTasks(), 0);
    for (const char *action : {"canRun", "canToggle", "canDelete"})
        EXPECT_FALSE(row[action].toBool()) << action;

    state.taskError = QStringLiteral("cron is down");
    model.apply(state);
    EXPECT_EQ(model.bannerText(), "cron is down") << "the task error comes first";

    state = manageable({task("a")});
    state.connected = false;
    model.apply(state);
    EXPECT_EQ(model.bannerText(), "") << "no capability message while disconnected";
    EXPECT_FALSE(model.mayManage());
    EXPECT_FALSE(rowAt(*model.scheduledTasks(), 0)["canDelete"].toBool());
}

// The controller's own task errors are said in the shown language; the gateway's as they come.
TEST_F(TaskCenterView, TheBannerTranslatesTheControllersOwnErrors)
{
    i18n.setMode(MacLanguageMode::zh);
    const auto zh = [](const char *key) { return activity_texts::text(activity_texts::taskCenterTable(), key, MacLanguage::zh); };
    const std::vector<std::pair<QString, QString>> cases = {
        {MacGatewayController::kTaskNotConnectedMessage, zh("errorNotConnected")},
        {MacGatewayController::kTaskCapabilityMessage, zh("errorNoTaskPermission")},
        {MacGatewayController::kRunOutcomeUnknownMessage, zh("errorRunOutcomeUnknown")},
        {QStringLiteral("cron is down"), QStringLiteral("cron is down")},
    };
    for (const auto &[error, shown] : cases) {
        auto state = manageable({task("a")});
        state.taskError = error;
        model.apply(state);
        EXPECT_EQ(model.bannerText(), shown) << error.toStdString();
    }
    auto state = manageable();
    state.canManageTasks = false;
    model.apply(state);
    EXPECT_EQ(model.bannerText(), zh("errorNoTaskPermission"));
    EXPECT_NE(zh("errorRunOutcomeUnknown"), MacGatewayController::kRunOutcomeUnknownMessage);
}

TEST_F(TaskCenterView, RowsChangeInPlace)
{
    model.apply(manageable({task("a"), task("b"), task("c")}));
    QSignalSpy inserted(model.scheduledTasks(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model.scheduledTasks(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(model.scheduledTasks(), &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(model.scheduledTasks(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(model.scheduledTasks(), &QAbstractItemModel::modelReset);

    model.apply(manageable({task("a"), task("b"), task("c")}));
    EXPECT_EQ(inserted.size() + removed.size() + moved.size() + changed.size(), 0) << "the same list changes nothing";

    model.apply(manageable({task("a"), task("b", false), task("c")}));
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);

    model.apply(manageable({task("c"), task("a"), task("d")}));
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(moved.size(), 1);
    EXPECT_EQ(inserted.size(), 1);
    EXPECT_EQ(reset.size(), 0);
    QStringList ids;
    for (const auto &row : model.scheduledTasks()->rows())
        ids << row.id;
    EXPECT_EQ(ids, (QStringList{"c", "a", "d"}));

    auto state = manageable();
    state.tasks = {{"Build", "running"}, {"Build", "queued"}, {"Lint", "succeeded"}};
    model.apply(state);
    ASSERT_EQ(model.backgroundTasks()->rowCount(), 3);
    EXPECT_EQ(rowAt(*model.backgroundTasks(), 1)["status"].toString(), "queued") << "two runs with one title are both shown";
    QSignalSpy backgroundChanged(model.backgroundTasks(), &QAbstractItemModel::dataChanged);
    state.tasks[0].status = QStringLiteral("succeeded");
    model.apply(state);
    EXPECT_EQ(backgroundChanged.size(), 1);
}

// ---- operations against the fake gateway ----

class TaskCenterActions : public chat_testing::ActivityGatewayTest
{
public:
    void SetUp() override
    {
        ActivityGatewayTest::SetUp();
        jobs = {Json{{"id", "job-1"}, {"name", "Digest"}, {"message", "Sum up"}, {"every", "1h"}, {"delivery", {{"mode", "none"}}}}};
        connected();
        model = std::make_unique<TaskCenterModel>(controller.get(), nullptr);
    }

    // Lets the operation the model started run to its end.
    void finish() { settle(); }

    std::unique_ptr<TaskCenterModel> model;
};

TEST_F(TaskCenterActions, CreateReadsTheTimingAndIgnoresAnIncompleteDialog)
{
    QSignalSpy messages(model.get(), &TaskCenterModel::transientMessage);
    const int adds = requestCount("cron.add");
    model->create("   ", "1h", "Say hi", "");
    model->create("Name", " ", "Say hi", "");
    model->create("Name", "1h", "  ", "");
    finish();
    EXPECT_EQ(requestCount("cron.add"), adds) << "an empty name, timing or message creates nothing";
    EXPECT_EQ(messages.size(), 0) << "and shows no message";

    struct Case
    {
        const char *timing;
        const char *field;
    };
    for (const Case &c : {Case{" 30m ", "every"}, Case{"0 9 * * 1-5", "cron"}, Case{"+10m", "at"}, Case{"2026-05-01T09:00:00Z", "at"}}) {
        model->create(" Morning ", c.timing, " Plan the day ", "  ");
        finish();
        ASSERT_TRUE(gw.lastRequest("cron.add"));
        const Json params = gw.lastRequest("cron.add")->params;
        EXPECT_EQ(json::textOr(params[c.field]), QString::fromLatin1(c.timing).trimmed()) << c.timing;
        EXPECT_EQ(params["name"], "Morning");
        EXPECT_EQ(params["message"], "Plan the day");
        EXPECT_FALSE(params.contains("description")) << "a blank description is left out";
    }
    EXPECT_FALSE(model->creating());
    EXPECT_EQ(model->scheduledTasks()->rowCount(), 5) << "the new tasks are listed";
}

TEST_F(TaskCenterActions, FailedCreateAndDeleteShowTheTaskErrorOnce)
{
    QSignalSpy messages(model.get(), &TaskCenterModel::transientMessage);
    refuseAdd = true;
    EXPECT_TRUE(model->create("Bad", "1 parsec", "x", "")) << "the form waits for the gateway";
    finish();
    EXPECT_EQ(model->createError(), "Could not create the task: invalid every value") << "said once, in the form";
    EXPECT_EQ(messages.size(), 0);
    EXPECT_EQ(model->bannerText(), "");

    jobs.clear(); // another client removed it
    model->deleteTask("job-1");
    finish();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0][0].toString(), "GatewayError(NOT_FOUND): no job job-1");
    EXPECT_EQ(model->bannerText(), "GatewayError(NOT_FOUND): no job job-1") << "a later error is the banner's again";
}

// A refused create keeps the form open with one message in the shown language: what to change for
// a refused interval, cron expression or time, else the gateway's reason after a translated lead.
TEST_F(TaskCenterActions, ARefusedCreateKeepsTheFormWithOneTranslatedMessage)
{
    MacI18n zh{prefs, MacLanguageMode::zh, [] { return QStringLiteral("en_US"); }};
    TaskCenterModel page(controller.get(), &zh);
    QSignalSpy messages(&page, &TaskCenterModel::transientMessage);
    QSignalSpy created(&page, &TaskCenterModel::created);
    const QString badInterval = activity_texts::text(activity_texts::taskCenterTable(), "createBadInterval", MacLanguage::zh);

    struct Case
    {
        const char *timing;
        const char *code;
        QString message;
        Json details;
        const char *expected; // a text key, or the whole expected text
    };
    const std::vector<Case> cases = {
        {"1ms", "INVALID_REQUEST", R"(cron.add: every: must be at least 1m (one minute), got "1ms")", nullptr, "createBadInterval"},
        {"30s", "INVALID_REQUEST", "every: must be at least 1m", nullptr, "createBadInterval"},
        {"61 * * * *", "INVALID_REQUEST", "cron.add: cron: minute value 61 is out of range 0-59", nullptr, "createBadCron"},
        {"+0m", "INVALID_REQUEST", "bad schedule", Json{{"field", "at"}}, "createBadTime"},
        // A refusal of a field that was not sent, or the field's name only inside the quoted input,
        // is not about the timing.
        {"1h", "INVALID_REQUEST", "cron.add: cron: expected five fields", nullptr, "定时任务创建失败：cron.add: cron: expected five fields"},
        {"1h", "INVALID_REQUEST", R"(cron.add: name: "every: 1ms" is longer than 200 characters)", nullptr,
         R"(定时任务创建失败：cron.add: name: "every: 1ms" is longer than 200 characters)"},
        {"1ms", "UNAVAILABLE", "cron.add failed: disk full", nullptr, "定时任务创建失败：cron.add failed: disk full"},
    };
    for (const Case &c : cases) {
        gw.on("cron.add", [this, c](const testing_support::FakeGateway::Request &r) { gw.replyError(r.id, c.code, c.message, c.details); });
        ASSERT_TRUE(page.create("Ping", c.timing, "Say hi", ""));
        EXPECT_TRUE(page.creating());
        finish();
        EXPECT_FALSE(page.creating());
        const QString key = QString::fromUtf8(c.expected);
        const QString expected = key.startsWith("create") ? activity_texts::text(activity_texts::taskCenterTable(), c.expected, MacLanguage::zh) : key;
        EXPECT_EQ(page.createError(), expected) << c.message.toStdString();
        EXPECT_EQ(page.bannerText(), "") << "the banner does not repeat it";
    }
    EXPECT_EQ(created.size(), 0);
    EXPECT_EQ(messages.size(), 0) << "no toast on top of the form";

    gw.on("cron.add", [&](const testing_support::FakeGateway::Request &r) { gw.replyError(r.id, "INVALID_REQUEST", "every: must be at least 1m"); });
    page.create("Ping", "1ms", "Say hi", "");
    finish();
    EXPECT_EQ(page.createError(), badInterval);
    zh.setMode(MacLanguageMode::en);
    EXPECT_EQ(page.createError(), activity_texts::text(activity_texts::taskCenterTable(), "createBadInterval", MacLanguage::en))
        << "follows the language";

    // Opened afresh the form has no error; a task the gateway takes closes it.
    page.clearCreateError();
    EXPECT_EQ(page.createError(), "");
    gw.on("cron.add", [&](const testing_support::FakeGateway::Request &r) { gw.reply(r.id, Json{{"id", "job-9"}}); });
    page.create("Ping", "1h", "Say hi", "");
    finish();
    EXPECT_EQ(created.size(), 1);
    EXPECT_EQ(page.createError(), "");
}

TEST_F(TaskCenterActions, CardButtonsCallTheirOperations)
{
    model->toggleEnabled("job-1");
    finish();
    EXPECT_EQ(requestCount("cron.disable"), 1);
    EXPECT_EQ(rowAt(*model->scheduledTasks(), 0)["statusText"].toString(), "Disabled");
    model->toggleEnabled("job-1");
    finish();
    EXPECT_EQ(requestCount("cron.enable"), 1);

    model->runNow("job-1");
    EXPECT_TRUE(waitUntil([&] { return requestCount("cron.run") == 1; }, 3000));
    EXPECT_TRUE(rowAt(*model->scheduledTasks(), 0)["running"].toBool());
    model->runNow("job-1");
    finish();
    EXPECT_EQ(requestCount("cron.run"), 1) << "a running task is not started twice";
    jobs[0]["state"] = Json{{"lastRunStatus", "ok"}, {"lastSummary", "done today"}, {"lastRunAtMs", clock.nowMs() + 1}};
    clock.advance(2s);
    EXPECT_TRUE(waitUntil([&] { return !rowAt(*model->scheduledTasks(), 0)["running"].toBool(); }, 3000));
    EXPECT_EQ(rowAt(*model->scheduledTasks(), 0)["result"].toString(), "done today");

    model->deleteTask("job-1");
    finish();
    EXPECT_EQ(model->scheduledTasks()->rowCount(), 0);
    EXPECT_EQ(model->countText(), "0/0");
}

TEST_F(TaskCenterActions, OpeningRefreshesScheduledThenBackgroundTasks)
{
    const int lists = requestCount("cron.list");
    const int tasksLists = requestCount("tasks.list");
    backgroundTasks = Json::array({Json{{"id", "t1"}, {"title", "exec ls"}, {"status", "running"}}});
    model->opened();
    finish();
    EXPECT_EQ(requestCount("cron.list"), lists + 1);
    EXPECT_EQ(requestCount("tasks.list"), tasksLists + 1);
    ASSERT_EQ(model->backgroundTasks()->rowCount(), 1);
    EXPECT_EQ(rowAt(*model->backgroundTasks(), 0)["title"].toString(), "exec ls");
}

class TaskCenterWithoutAdmin : public chat_testing::ActivityGatewayTest
{
public:
    void SetUp() override
    {
        ActivityGatewayTest::SetUp();
        setHello({"operator.read", "operator.write"}, {"tasks.list", "cron.list"});
        connected();
    }
};

TEST_F(TaskCenterWithoutAdmin, ConnectedWithoutOperatorAdminNothingCanBePressed)
{
    TaskCenterModel model(controller.get(), nullptr);
    EXPECT_EQ(model.bannerText(), MacGatewayController::kTaskCapabilityMessage);
    EXPECT_FALSE(model.mayManage());
    EXPECT_FALSE(model.canRefreshBackground());
    const int before = int(gw.requests().size());
    model.refresh();
    model.refreshBackground();
    model.create("n", "1h", "m", "");
    model.runNow("job-1");
    settle();
    EXPECT_EQ(int(gw.requests().size()), before) << "nothing is asked of the gateway";
}

} // namespace
