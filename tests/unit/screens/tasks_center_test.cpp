// The task center's view model: what the cards, the pill and the banner show for the controller's
// state, rows updated in place, and the buttons and dialogs driving the chat controller against
// the fake gateway.
#include "support/model_rows.h"
#include "integration/app/activity_gateway_fixture.h"
#include "screens/activity/activity_texts.h"
#include "screens/activity/task_center_model.h"
#include "screens/user_error.h"

#include "app/mac_i18n.h"
#include "core/preference_store.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

// The name follows from the id: "a" becomes "Task a". Errors, results and run times stay unset, so
// a card shows only its schedule chip unless a test adds more.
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

// The state in which each action is allowed. Tests start from it and switch off one flag, so a
// failure points at that flag.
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

// Turns each chip into "caption=text" in the order shown, for example "schedule=1h", so one
// comparison covers texts, order and the absence of further chips.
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
    // Has no controller, so its state comes only from apply(). It is declared after i18n, whose
    // pointer it keeps, and before the testers that watch its two lists.
    TaskCenterModel model{nullptr, &i18n};
    // In Fatal mode a broken row signal, such as a wrong range for an insert or a move, ends the
    // program at once instead of merely failing a check.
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
    // An empty list is the edge case: "all are enabled" would hold for no tasks at all, yet the
    // pill must not be green at 0/0.
    for (const Case &c : {Case{{true, true, false}, "2/3", false}, Case{{}, "0/0", false}, Case{{true, true}, "2/2", true},
                          Case{{false}, "0/1", false}}) {
        QList<MobileScheduledTask> tasks;
        // The ids are the indexes as text, "0", "1" and so on. The temporary QByteArray lives
        // until the call has returned, and task() copies the characters, so no pointer is left
        // dangling.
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
    // Progress is kept by task id beside the list, not in the task, so only card "a" is affected.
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
    // Disabling stops the schedule only; a disabled task can still be started by hand.
    EXPECT_TRUE(idle["canRun"].toBool());
    EXPECT_EQ(idle["runTooltip"].toString(), "Run now");
    EXPECT_EQ(idle["toggleTooltip"].toString(), "Enable");

    i18n.setMode(MacLanguageMode::zh);
    // Read without another apply(), so the language change alone has to renew the texts of a card
    // that is already shown.
    running = rowAt(*model.scheduledTasks(), 0);
    EXPECT_EQ(running["statusText"].toString(), "执行中");
    EXPECT_EQ(running["runTooltip"].toString(), "正在执行任务");
    // The label stays English in the state and is translated on display: the known "Checking
    // result" gets its Chinese text, while the unknown label below passes through unchanged.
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
    // Error and result are trimmed before they are shown: " boom " becomes "boom" and " all good "
    // becomes "all good". An error made only of blanks counts as none.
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
    // The time is built in UTC and the model is set to UTC as well, so the chip reads 03-04 05:06
    // on a machine in any time zone.
    t.nextRunAtMs = QDateTime(QDate(2026, 3, 4), QTime(5, 6), QTimeZone::utc()).toMSecsSinceEpoch();
    t.message = QStringLiteral("   ");
    model.setTimeZone(QTimeZone::utc());
    model.apply(manageable({t}));
    const QVariantMap row = rowAt(*model.scheduledTasks(), 0);
    // A chip appears only when it has a value, in the order schedule, last run, next run. The
    // status " ok " is trimmed like the other texts.
    EXPECT_EQ(chipTexts(row), (QStringList{"schedule=job-7", "last=ok", "next=03-04 05:06"})) << "the id stands in for a blank schedule";
    EXPECT_EQ(row["message"].toString(), "") << "a blank message shows nothing";
}

TEST_F(TaskCenterView, WithoutTaskManagementTheBannerSaysWhyAndEveryActionIsOff)
{
    auto state = manageable({task("a")});
    // The connection stays up, so the missing permission alone has to explain why nothing can be
    // pressed.
    state.canManageTasks = false;
    model.apply(state);
    EXPECT_EQ(model.bannerText(), MacGatewayController::kTaskCapabilityMessage);
    EXPECT_EQ(model.bannerDetail(), "") << "a sentence of the app's own has no details";
    EXPECT_FALSE(model.mayManage());
    EXPECT_FALSE(model.canRefreshBackground());
    const QVariantMap row = rowAt(*model.scheduledTasks(), 0);
    for (const char *action : {"canRun", "canToggle", "canDelete"})
        EXPECT_FALSE(row[action].toBool()) << action;

    // canManageTasks is still false here, so two messages compete for the banner and the task
    // error has to win.
    state.taskError = QStringLiteral("GatewayError(UNAVAILABLE): cron is down");
    model.apply(state);
    EXPECT_EQ(model.bannerText(), "Could not load the scheduled tasks. " + user_error::sentence(user_error::Kind::gatewayUnavailable, MacLanguage::en))
        << "the task error comes first, with why when a person can act on it";
    EXPECT_EQ(model.bannerDetail(), "cron is down");

    // Starts again from the full state, which also drops the task error. canManageTasks stays
    // true, so losing the connection alone must turn the actions off.
    state = manageable({task("a")});
    state.connected = false;
    model.apply(state);
    EXPECT_EQ(model.bannerText(), "") << "no capability message while disconnected";
    EXPECT_FALSE(model.mayManage());
    EXPECT_FALSE(rowAt(*model.scheduledTasks(), 0)["canDelete"].toBool());
}

// The controller's own task errors are said in the shown language; the gateway's as a sentence with
// its own words behind Details.
TEST_F(TaskCenterView, TheBannerTranslatesTheControllersOwnErrors)
{
    i18n.setMode(MacLanguageMode::zh);
    // Fetches the expected text by its key, so rewording a translation does not break the test;
    // only the choice of key is checked.
    const auto zh = [](const char *key) { return activity_texts::text(activity_texts::taskCenterTable(), key, MacLanguage::zh); };
    // The two gateway errors differ only in their code. UNAVAILABLE adds a sentence with the
    // reason after the lead, while NOT_FOUND leaves the lead alone; both keep "cron is down" for
    // the details.
    const std::vector<std::pair<QString, QString>> cases = {
        {MacGatewayController::kTaskNotConnectedMessage, zh("errorNotConnected")},
        {MacGatewayController::kTaskCapabilityMessage, zh("errorNoTaskPermission")},
        {MacGatewayController::kRunOutcomeUnknownMessage, zh("errorRunOutcomeUnknown")},
        {QStringLiteral("GatewayError(UNAVAILABLE): cron is down"), zh("errorList") + user_error::sentence(user_error::Kind::gatewayUnavailable, MacLanguage::zh)},
        {QStringLiteral("GatewayError(NOT_FOUND): cron is down"), zh("errorList")},
    };
    for (const auto &[error, shown] : cases) {
        auto state = manageable({task("a")});
        state.taskError = error;
        model.apply(state);
        EXPECT_EQ(model.bannerText(), shown) << error.toStdString();
        EXPECT_EQ(model.bannerDetail(), error.startsWith("GatewayError") ? "cron is down" : "") << error.toStdString();
        EXPECT_FALSE(model.bannerText().contains("GatewayError")) << error.toStdString();
    }
    auto state = manageable();
    state.canManageTasks = false;
    model.apply(state);
    EXPECT_EQ(model.bannerText(), zh("errorNoTaskPermission"));
    // If the Chinese text were equal to the controller's own constant, the case above would pass
    // even with an untranslated banner.
    EXPECT_NE(zh("errorRunOutcomeUnknown"), MacGatewayController::kRunOutcomeUnknownMessage);
}

TEST_F(TaskCenterView, RowsChangeInPlace)
{
    model.apply(manageable({task("a"), task("b"), task("c")}));
    // The spies are attached after the first apply(), so the initial inserts are not counted.
    QSignalSpy inserted(model.scheduledTasks(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model.scheduledTasks(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(model.scheduledTasks(), &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(model.scheduledTasks(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(model.scheduledTasks(), &QAbstractItemModel::modelReset);

    // These are newly built tasks with the same values, so rows must be compared by content before
    // a change is announced.
    model.apply(manageable({task("a"), task("b"), task("c")}));
    EXPECT_EQ(inserted.size() + removed.size() + moved.size() + changed.size(), 0) << "the same list changes nothing";

    model.apply(manageable({task("a"), task("b", false), task("c")}));
    ASSERT_EQ(changed.size(), 1);
    // The first argument of dataChanged is the top left index, so this checks that just the row of
    // "b" was announced.
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);

    // From a, b, c to c, a, d takes three steps: b is removed, c moves ahead of a and d is
    // inserted. One signal of each kind shows that the rows kept were not rebuilt, which a view
    // needs to keep their state.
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
    // These runs have a title and a status but no id, so the title alone cannot tell rows apart;
    // merging by title would lose one Build.
    state.tasks = {{"Build", "running"}, {"Build", "queued"}, {"Lint", "succeeded"}};
    model.apply(state);
    ASSERT_EQ(model.backgroundTasks()->rowCount(), 3);
    EXPECT_EQ(rowAt(*model.backgroundTasks(), 1)["status"].toString(), "queued") << "two runs with one title are both shown";
    QSignalSpy backgroundChanged(model.backgroundTasks(), &QAbstractItemModel::dataChanged);
    state.tasks[0].status = QStringLiteral("succeeded");
    model.apply(state);
    // Only the first Build changed. The second, with the same title, must not be announced as
    // well.
    EXPECT_EQ(backgroundChanged.size(), 1);
}

// Background runs: newest first by when they began (runs without a time last, in the gateway's
// order), at most kBackgroundRunsShown, with their time and their status in the shown language.
TEST_F(TaskCenterView, BackgroundRunsAreNewestFirstWithTheirTimeAndBounded)
{
    model.setTimeZone(QTimeZone::utc());
    const qint64 t0 = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), QTimeZone::utc()).toMSecsSinceEpoch();
    auto state = manageable();
    // Given out of order on purpose. "newest" begins 60,000 ms after t0, so 05:06:07 becomes
    // 05:07:07, and "odd" begins one second before it at 05:06:06. The run without a time goes
    // last although it is second in the input.
    state.tasks = {{"old", "succeeded", "t1", t0}, {"no time", "queued", "t2", std::nullopt}, {"newest", "running", "t3", t0 + 60'000},
                   {"odd", "paused", "t4", t0 - 1000}};
    model.apply(state);
    QStringList shown;
    for (int i = 0; i < model.backgroundTasks()->rowCount(); ++i) {
        const QVariantMap row = rowAt(*model.backgroundTasks(), i);
        // Joins the four values of a row with bars, so a failure shows the whole row and a missing
        // time is visible as an empty end.
        shown << row["title"].toString() + "|" + row["status"].toString() + "|" + row["statusTone"].toString() + "|" + row["timeText"].toString();
    }
    EXPECT_EQ(shown, (QStringList{"newest|running|running|03-04 05:07:07", "old|succeeded|done|03-04 05:06:07",
                                  "odd|paused|other|03-04 05:06:06", "no time|queued|other|"}));
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(rowAt(*model.backgroundTasks(), 0)["status"].toString(), "运行中");
    EXPECT_EQ(rowAt(*model.backgroundTasks(), 2)["status"].toString(), "paused") << "a status it does not know, as it is";

    state.tasks.clear();
    // Run i begins i seconds after t0, so the highest number is the newest. With a bound of N
    // there are N + 20 runs: the list must start at run N + 19 and end at run 20, leaving out the
    // 20 oldest.
    for (int i = 0; i < TaskCenterModel::kBackgroundRunsShown + 20; ++i)
        state.tasks << MobileTaskCard{QStringLiteral("run %1").arg(i), "succeeded", QStringLiteral("t%1").arg(i), t0 + i * 1000};
    model.apply(state);
    ASSERT_EQ(model.backgroundTasks()->rowCount(), TaskCenterModel::kBackgroundRunsShown);
    EXPECT_EQ(rowAt(*model.backgroundTasks(), 0)["title"].toString(), QStringLiteral("run %1").arg(TaskCenterModel::kBackgroundRunsShown + 19));
    EXPECT_EQ(rowAt(*model.backgroundTasks(), TaskCenterModel::kBackgroundRunsShown - 1)["title"].toString(), "run 20");
}

// A run the gateway reports (one its scheduler or another client started) makes the card say
// Running; once the list says it ended the card says Enabled again with the run's outcome.
TEST_F(TaskCenterView, AJobIsRunningOnlyWhileTheListSaysSo)
{
    struct Case
    {
        const char *name;
        std::optional<QString> status;
        std::optional<QString> lastRunStatus;
        bool progress;
        const char *statusText;
        bool canRun;
        const char *runTooltip;
        QStringList chips;
    };
    // The gateway's status is trimmed and compared without regard to case, so " Active " counts as
    // running. A last run status of "running" is no outcome and gets no chip. When this app
    // follows the run itself, its progress label replaces the plain "Running" tooltip and adds a
    // chip, even though the gateway says "scheduled".
    for (const Case &c : {
             Case{"the gateway runs it", QString("running"), QString("running"), false, "Running", false, "Running", {"schedule=1h"}},
             Case{"active counts as running", QString(" Active "), std::nullopt, false, "Running", false, "Running", {"schedule=1h"}},
             Case{"the run ended", QString("scheduled"), QString("ok"), false, "Enabled", true, "Run now", {"schedule=1h", "last=ok"}},
             Case{"this app follows a run", QString("scheduled"), QString("ok"), true, "Running", false, "Running task",
                  {"schedule=1h", "last=ok", "progress=Running task"}},
         }) {
        MobileScheduledTask t = task("a");
        t.status = c.status;
        t.lastRunStatus = c.lastRunStatus;
        auto state = manageable({t});
        if (c.progress)
            state.runProgress.insert("a", "Running task");
        model.apply(state);
        const QVariantMap row = rowAt(*model.scheduledTasks(), 0);
        EXPECT_EQ(row["statusText"].toString(), c.statusText) << c.name;
        // The running flag and the status text must agree, so the expected flag is taken from the
        // text instead of being a column of its own.
        EXPECT_EQ(row["running"].toBool(), QString(c.statusText) == "Running") << c.name;
        EXPECT_EQ(row["canRun"].toBool(), c.canRun) << c.name;
        EXPECT_EQ(row["runTooltip"].toString(), c.runTooltip) << c.name;
        EXPECT_EQ(chipTexts(row), c.chips) << c.name;
    }
}

// What the Details of a task error show: the gateway's words without the wrappers around them.
TEST(TaskErrorDetail, KeepsTheGatewaysWordsOnly)
{
    // Wrappers are removed from the front, such as the error class, the method name or
    // "[MacGateway] cron.list failed:", and so are request ids. "tz:" stays because it names the
    // refused field, and "rsync:" and "(code 12)" stay because they are part of the message
    // itself.
    const std::vector<std::pair<QString, QString>> cases = {
        {"GatewayError(NOT_FOUND): no job job-1", "no job job-1"},
        {"GatewayError(INVALID_REQUEST): cron.add: tz: unknown time zone \"Mars/Base\"", "tz: unknown time zone \"Mars/Base\""},
        {"[MacGateway] cron.list failed: GatewayError(UNAVAILABLE): cron is down", "cron is down"},
        {"disk full (request id 4f7c2a9e-1b2c-4d5e-8f90-123456789abc)", "disk full"},
        {"approval 4f7c2a9e-1b2c-4d5e-8f90-123456789abc expired", "approval expired"},
        {"rsync: connection refused (code 12)", "rsync: connection refused (code 12)"},
        {"  ", ""},
    };
    for (const auto &[raw, detail] : cases)
        EXPECT_EQ(activity_texts::taskErrorDetail(raw), detail) << raw.toStdString();
}

// ---- operations against the fake gateway ----

class TaskCenterActions : public chat_testing::ActivityGatewayTest
{
public:
    // jobs is what the fake gateway lists, so it is filled before connecting. The model is created
    // last, on a connected controller, and without a language object, so its texts are English.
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
    // Requests are compared with a count taken here, so the test does not depend on what
    // connecting has already sent.
    const int adds = requestCount("cron.add");
    // With a single timing text, the model works out the kind of schedule itself; the form's
    // longer create() is told the kind.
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
    // The shape of the text decides the field: a plain duration goes to "every", five fields to
    // "cron", and a leading plus or an ISO date and time to "at".
    for (const Case &c : {Case{" 30m ", "every"}, Case{"0 9 * * 1-5", "cron"}, Case{"+10m", "at"}, Case{"2026-05-01T09:00:00Z", "at"}}) {
        model->create(" Morning ", c.timing, " Plan the day ", "  ");
        finish();
        ASSERT_TRUE(gw.lastRequest("cron.add"));
        const Json params = gw.lastRequest("cron.add")->params;
        // The timing is sent trimmed but otherwise as typed, so " 30m " arrives as "30m".
        EXPECT_EQ(json::textOr(params[c.field]), QString::fromLatin1(c.timing).trimmed()) << c.timing;
        EXPECT_EQ(params["name"], "Morning");
        EXPECT_EQ(params["message"], "Plan the day");
        EXPECT_FALSE(params.contains("description")) << "a blank description is left out";
    }
    EXPECT_FALSE(model->creating());
    // The job from SetUp and the four created here make five. The three incomplete attempts above
    // must not have left a row.
    EXPECT_EQ(model->scheduledTasks()->rowCount(), 5) << "the new tasks are listed";
}

// The form says what is missing, in the shown language, and keeps everything typed (false: nothing
// was sent); only the field of the chosen kind counts.
TEST_F(TaskCenterActions, TheFormSaysWhatIsMissingAndSendsNothing)
{
    MacI18n zh{prefs, MacLanguageMode::zh, [] { return QStringLiteral("en_US"); }};
    // A second model on the same controller as the fixture's, needed because the fixture's model
    // has no language object.
    TaskCenterModel page(controller.get(), &zh);
    QSignalSpy messages(&page, &TaskCenterModel::transientMessage);
    struct Case
    {
        const char *kind, *name, *every, *cron, *at, *message;
        const char *key;
    };
    // In the second and fourth cases the chosen kind's own field is blank while other schedule
    // fields are filled, which must not make up for it. In the last case the message is a line
    // break and a blank, which counts as empty.
    for (const Case &c : {
             Case{"every", " ", "1h", "", "", "Say hi", "needName"},
             Case{"every", "Ping", " ", "0 9 * * *", "+10m", "Say hi", "needEvery"},
             Case{"cron", "Ping", "1h", "  ", "", "Say hi", "needCron"},
             Case{"at", "Ping", "1h", "0 9 * * *", " ", "Say hi", "needAt"},
             Case{"at", "Ping", "", "", "+10m", "\n ", "needMessage"},
         }) {
        const int adds = requestCount("cron.add");
        EXPECT_FALSE(page.create(c.kind, c.name, c.every, c.cron, "Europe/Berlin", c.at, c.message, "")) << c.key;
        // The refusal is already known from the return value. Pending work is still run, so that a
        // request sent in spite of it would be counted.
        finish();
        EXPECT_EQ(requestCount("cron.add"), adds) << c.key;
        EXPECT_EQ(page.createError(), activity_texts::text(activity_texts::taskCenterTable(), c.key, MacLanguage::zh)) << c.key;
        EXPECT_EQ(page.createErrorDetail(), "") << c.key;
    }
    EXPECT_EQ(messages.size(), 0);
    page.clearCreateError();
    EXPECT_EQ(page.createError(), "") << "the form opens afresh";
}

// Each kind sends its own field; a cron expression and a time take the time zone with them, and a
// date and time written with a blank reach the gateway in ISO form. A zone the gateway does not
// know is said in the form.
TEST_F(TaskCenterActions, EachKindOfScheduleReachesTheGatewayWithItsTimeZone)
{
    struct Case
    {
        const char *kind, *every, *cron, *tz, *at;
        const char *params; // the schedule keys of cron.add
    };
    // Unused fields are filled in as well, to prove that they are not sent: an interval leaves out
    // its time zone and the cron text. Double blanks in " 0  9 * * 1-5 " shrink to one, a blank
    // zone is left out, and "2031-05-01  09:30" gets a T between date and time.
    for (const Case &c : {
             Case{"every", " 30m ", "0 9 * * *", "Asia/Shanghai", "+1m", R"({"every":"30m"})"},
             Case{"cron", "1h", " 0  9 * * 1-5 ", " Asia/Shanghai ", "", R"({"cron":"0 9 * * 1-5","tz":"Asia/Shanghai"})"},
             Case{"cron", "", "0 9 * * *", " ", "", R"({"cron":"0 9 * * *"})"},
             Case{"at", "1h", "", "Europe/Berlin", "2031-05-01  09:30", R"({"at":"2031-05-01T09:30","tz":"Europe/Berlin"})"},
             Case{"at", "", "", "Europe/Berlin", "+10m", R"({"at":"+10m","tz":"Europe/Berlin"})"},
         }) {
        ASSERT_TRUE(model->create(c.kind, "Morning", c.every, c.cron, c.tz, c.at, "Plan the day", "")) << c.params;
        finish();
        const Json params = gw.lastRequest("cron.add")->params;
        // Copies only the schedule keys, so name and message do not matter while a schedule key
        // too many still fails. The expected texts name their keys in the order this loop adds
        // them.
        Json schedule = Json::object();
        for (const char *key : {"every", "cron", "at", "tz"})
            if (params.contains(key))
                schedule[key] = params[key];
        EXPECT_EQ(json::dump(schedule), c.params);
        EXPECT_EQ(model->createError(), "") << c.params;
    }

    // Takes the place of the fixture's answer to cron.add, so that the refusal names the tz field.
    gw.on("cron.add", [&](const testing_support::FakeGateway::Request &r) {
        gw.replyError(r.id, "INVALID_REQUEST", R"(cron.add: tz: unknown time zone "Mars/Base")");
    });
    model->create("cron", "Morning", "", "0 9 * * *", "Mars/Base", "", "Plan the day", "");
    finish();
    EXPECT_EQ(model->createError(), activity_texts::text(activity_texts::taskCenterTable(), "createBadTimeZone", MacLanguage::en));
}

// The gateway's `cron` event (a run started or finished, a job changed) brings the list up to date:
// the card stops saying Running and shows the next run the gateway planned, without a refresh.
TEST_F(TaskCenterActions, ACronEventBringsRunStateAndNextRunUpToDate)
{
    model->setTimeZone(QTimeZone::utc());
    const qint64 next1 = QDateTime(QDate(2026, 3, 4), QTime(5, 0), QTimeZone::utc()).toMSecsSinceEpoch();
    jobs[0]["status"] = "running";
    jobs[0]["state"] = Json{{"nextRunAtMs", next1}};
    model->refresh();
    finish();
    // The card has to say Running first; otherwise the change to Enabled below would prove
    // nothing.
    ASSERT_EQ(rowAt(*model->scheduledTasks(), 0)["statusText"].toString(), "Running");

    // Changes the job on the gateway's side only. The model still shows the old state until
    // something makes the controller ask again. The next run moves by 3,600,000 ms, one hour, from
    // 05:00 to 06:00.
    jobs[0]["status"] = "scheduled";
    jobs[0]["state"] = Json{{"nextRunAtMs", next1 + 3'600'000}, {"lastRunStatus", "ok"}};
    const int lists = requestCount("cron.list");
    const int taskLists = requestCount("tasks.list");
    // Hands the event straight to the controller. The model's refresh() is not called after this
    // point, so the new requests come from the event alone.
    controller->handleEventForTest("cron", Json{{"jobId", "job-1"}, {"action", "finished"}, {"status", "ok"}});
    finish();
    EXPECT_EQ(requestCount("cron.list"), lists + 1);
    EXPECT_EQ(requestCount("tasks.list"), taskLists + 1) << "the run's background task is current too";
    const QVariantMap row = rowAt(*model->scheduledTasks(), 0);
    EXPECT_EQ(row["statusText"].toString(), "Enabled");
    EXPECT_EQ(chipTexts(row), (QStringList{"schedule=1h", "last=ok", "next=03-04 06:00"}));
}

// The gateway announces a new job before it answers the add (as it does): the refresh that event
// starts is under way when the add returns, yet the create ends with the new job listed (what
// veltrio-cli tasks add prints from).
TEST_F(TaskCenterActions, ACreateEndsWithItsJobListedThoughAnEventRefreshRuns)
{
    // The order inside this handler is the point of the test: the job is stored, then announced,
    // then the add is answered. The event therefore reaches the controller while the create is
    // still waiting for its reply.
    gw.on("cron.add", [this](const testing_support::FakeGateway::Request &r) {
        Json job = r.params;
        job["id"] = "job-new";
        jobs.append(job);
        gw.sendEvent("cron", Json{{"jobId", "job-new"}, {"action", "added"}});
        gw.reply(r.id, job);
    });
    // Runs until the create itself has ended. No settle() follows, so the job must be in the list
    // at that moment and not just after a later refresh.
    auto outcome = testing_support::runTask(controller->createScheduledTaskOutcome(std::nullopt, std::nullopt, std::nullopt,
                                                                                   QStringLiteral("1h"), "Say hi", "Fresh", std::nullopt));
    EXPECT_EQ(outcome.kind, MacGatewayController::ScheduledTaskCreateOutcome::Kind::created);
    QStringList names;
    for (const auto &t : controller->scheduledTasks())
        names << t.name;
    EXPECT_TRUE(names.contains("Fresh")) << names.join(", ").toStdString();
}

TEST_F(TaskCenterActions, FailedCreateAndDeleteShowTheTaskErrorOnce)
{
    QSignalSpy messages(model.get(), &TaskCenterModel::transientMessage);
    refuseAdd = true;
    // Returns true because the model only checks that the fields are filled. Whether "1 parsec" is
    // a valid interval is left to the gateway, whose refusal arrives during finish().
    EXPECT_TRUE(model->create("Bad", "1 parsec", "x", "")) << "the form waits for the gateway";
    finish();
    EXPECT_EQ(model->createError(), "Could not create the task.") << "said once, in the form";
    EXPECT_EQ(model->createErrorDetail(), "invalid every value");
    EXPECT_EQ(messages.size(), 0);
    EXPECT_EQ(model->bannerText(), "");

    // The card of job-1 is still shown, because the controller has not asked for the list again,
    // so the delete is sent and the gateway answers that there is no such job.
    jobs.clear(); // another client removed it
    model->deleteTask("job-1");
    finish();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0][0].toString(), "Could not delete the task.");
    EXPECT_EQ(model->bannerText(), "Could not delete the task.") << "a later error is the banner's again";
    EXPECT_EQ(model->bannerDetail(), "no job job-1") << "the gateway's words, without the error class";

    // A refresh that fails afterwards is worded as the list's, not as the delete's.
    failCronList = true;
    model->refresh();
    finish();
    EXPECT_EQ(model->bannerText(), "Could not load the scheduled tasks. " + user_error::sentence(user_error::Kind::gatewayUnavailable, MacLanguage::en));
    EXPECT_EQ(model->bannerDetail(), "cron is down");
}

// A refused create keeps the form open with one message in the shown language: what to change for
// a refused interval, cron expression or time, else the gateway's reason after a translated lead.
TEST_F(TaskCenterActions, ARefusedCreateKeepsTheFormWithOneTranslatedMessage)
{
    MacI18n zh{prefs, MacLanguageMode::zh, [] { return QStringLiteral("en_US"); }};
    TaskCenterModel page(controller.get(), &zh);
    QSignalSpy messages(&page, &TaskCenterModel::transientMessage);
    QSignalSpy created(&page, &TaskCenterModel::created);
    // The expected Chinese text, kept for the last part of the test, where the same error is then
    // read in English.
    const QString badInterval = activity_texts::text(activity_texts::taskCenterTable(), "createBadInterval", MacLanguage::zh);

    // details is the extra data of the gateway's error, null when there is none. In the "+0m" case
    // the message says nothing about the field, so "field": "at" in the details has to choose the
    // text.
    struct Case
    {
        const char *timing;
        const char *code;
        QString message;
        Json details;
        const char *expected; // a text key
        const char *detail;   // what Details show
    };
    // The form's own advice needs both a refusal that names a schedule field at its start or in
    // its details, and that field being the one sent. "1ms" is sent as "every", so "every: must be
    // at least 1m" gives the interval advice, with or without "cron.add:" in front.
    const std::vector<Case> cases = {
        {"1ms", "INVALID_REQUEST", R"(cron.add: every: must be at least 1m (one minute), got "1ms")", nullptr, "createBadInterval",
         R"(every: must be at least 1m (one minute), got "1ms")"},
        {"30s", "INVALID_REQUEST", "every: must be at least 1m", nullptr, "createBadInterval", "every: must be at least 1m"},
        {"61 * * * *", "INVALID_REQUEST", "cron.add: cron: minute value 61 is out of range 0-59", nullptr, "createBadCron",
         "cron: minute value 61 is out of range 0-59"},
        {"+0m", "INVALID_REQUEST", "bad schedule", Json{{"field", "at"}}, "createBadTime", "bad schedule"},
        // A refusal of a field that was not sent, or the field's name only inside the quoted input,
        // is not about the timing: a sentence, and the gateway's words behind Details.
        {"1h", "INVALID_REQUEST", "cron.add: cron: expected five fields", nullptr, "createFailedSentence", "cron: expected five fields"},
        {"1h", "INVALID_REQUEST", R"(cron.add: name: "every: 1ms" is longer than 200 characters)", nullptr, "createFailedSentence",
         R"(name: "every: 1ms" is longer than 200 characters)"},
        {"1ms", "UNAVAILABLE", "cron.add failed: disk full (request id 4f7c2a9e-1b2c-4d5e-8f90-123456789abc)", nullptr,
         "createFailedSentence", "disk full"},
    };
    for (const Case &c : cases) {
        // Each round replaces the answer of the round before. The case is captured by value, so
        // the handler still installed after the loop does not refer to a loop variable.
        gw.on("cron.add", [this, c](const testing_support::FakeGateway::Request &r) { gw.replyError(r.id, c.code, c.message, c.details); });
        ASSERT_TRUE(page.create("Ping", c.timing, "Say hi", ""));
        // Checked before any reply can arrive, so creating() must be set at once by create().
        // After finish() it must be false again, although the create was refused, or the form
        // could not be sent a second time.
        EXPECT_TRUE(page.creating());
        finish();
        EXPECT_FALSE(page.creating());
        EXPECT_EQ(page.createError(), activity_texts::text(activity_texts::taskCenterTable(), c.expected, MacLanguage::zh))
            << c.message.toStdString();
        EXPECT_EQ(page.createErrorDetail(), c.detail) << c.message.toStdString();
        EXPECT_EQ(page.bannerText(), "") << "the banner does not repeat it";
    }
    EXPECT_EQ(created.size(), 0);
    EXPECT_EQ(messages.size(), 0) << "no toast on top of the form";

    gw.on("cron.add", [&](const testing_support::FakeGateway::Request &r) { gw.replyError(r.id, "INVALID_REQUEST", "every: must be at least 1m"); });
    page.create("Ping", "1ms", "Say hi", "");
    finish();
    EXPECT_EQ(page.createError(), badInterval);
    // No request is sent here, so the error must be kept in a form that can be worded anew and not
    // as a finished Chinese sentence.
    zh.setMode(MacLanguageMode::en);
    EXPECT_EQ(page.createError(), activity_texts::text(activity_texts::taskCenterTable(), "createBadInterval", MacLanguage::en))
        << "follows the language";

    // Opened afresh the form has no error; a task the gateway takes closes it.
    page.clearCreateError();
    EXPECT_EQ(page.createError(), "");
    gw.on("cron.add", [&](const testing_support::FakeGateway::Request &r) { gw.reply(r.id, Json{{"id", "job-9"}}); });
    page.create("Ping", "1h", "Say hi", "");
    finish();
    // The spy has been running since the start of the test, so a count of one also means that the
    // refusal just above emitted nothing.
    EXPECT_EQ(created.size(), 1);
    EXPECT_EQ(page.createError(), "");
}

TEST_F(TaskCenterActions, CardButtonsCallTheirOperations)
{
    // The card's present state decides the request: job-1 is enabled, so the first call disables
    // it and the second enables it. finish() between the two lets the list show the new state
    // before it is toggled again.
    model->toggleEnabled("job-1");
    finish();
    EXPECT_EQ(requestCount("cron.disable"), 1);
    EXPECT_EQ(rowAt(*model->scheduledTasks(), 0)["statusText"].toString(), "Disabled");
    model->toggleEnabled("job-1");
    finish();
    EXPECT_EQ(requestCount("cron.enable"), 1);

    model->runNow("job-1");
    // Waits for the request alone. The run stays open, so the card can be looked at while it is
    // running.
    EXPECT_TRUE(waitUntil([&] { return requestCount("cron.run") == 1; }, 3000));
    EXPECT_TRUE(rowAt(*model->scheduledTasks(), 0)["running"].toBool());
    // Called while the first run is still open, and ignored for that reason; the count of cron.run
    // has to stay at one.
    model->runNow("job-1");
    finish();
    EXPECT_EQ(requestCount("cron.run"), 1) << "a running task is not started twice";
    // The outcome is dated one millisecond after the clock's present time, so it is later than the
    // start of this run and cannot be taken for the result of an earlier one.
    jobs[0]["state"] = Json{{"lastRunStatus", "ok"}, {"lastSummary", "done today"}, {"lastRunAtMs", clock.nowMs() + 1}};
    // Moves the fixture's clock instead of sleeping, so the controller's next look at the run
    // comes due without a real wait of two seconds.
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
    // Set before opened(), so the row can only come from the tasks.list request that opening the
    // page sends.
    backgroundTasks = Json::array({Json{{"id", "t1"}, {"title", "exec ls"}, {"status", "running"}}});
    model->opened();
    finish();
    // Exactly one request of each kind, so opening the page must not ask for the same list twice.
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
        // Must come before connected(), since the hello sets what the session is granted. The list
        // methods are offered and read and write are allowed; only the operator.admin scope is
        // absent.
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
    // Taken after connecting, so only requests caused by the calls below can raise the count.
    const int before = int(gw.requests().size());
    // The methods are called directly, as if a button had been pressed all the same, so the model
    // itself has to refuse and not just show disabled buttons.
    model.refresh();
    model.refreshBackground();
    model.create("n", "1h", "m", "");
    model.runNow("job-1");
    settle();
    // Compares the total of requests and not a single method, so a request of any kind would fail
    // the test.
    EXPECT_EQ(int(gw.requests().size()), before) << "nothing is asked of the gateway";
}

} // namespace
