/*
 * Pins how scheduled task and background task payloads are turned into typed values and how those
 * values are then judged. JSON literals go through the readers for row lists, single rows,
 * numbers, times and runs, and the results are compared with exact expected values, so which key
 * wins over which is part of the contract. Later tests build task values directly and check
 * merging a run into a task, deciding whether a run is settled, failed or current, and wording
 * errors. Outgoing requests are compared as dumped text, which makes key order count as well. Most
 * tests are tables, and the tests share no state.
 */
#include "features/gateway/scheduled_task_utils.h"

#include "core/errors.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace scheduled_task_utils;

namespace {

// Nothing here catches a parse error, so a literal has to be valid JSON; payloads that are wrong
// for the readers are still well-formed text.
Json j(const char *text) { return Json::parse(text); }

// Reduces rows to their ids, so one comparison checks which rows were kept and in what order. A
// row without an id still adds an entry, which keeps the length equal to the row count.
QStringList ids(const QList<Json> &rows)
{
    QStringList out;
    for (const Json &r : rows)
        out << json::textOr(json::at(r, "id"));
    return out;
}

TEST(ScheduledTaskUtils, RowListsOfEveryPayloadShape)
{
    struct Case
    {
        const char *payload;
        QStringList ids;
    };
    // Rows come from a bare list or from the first of the keys that is present and not null.
    // Elements that are not objects are dropped without failing the rest: the first payload holds
    // four elements and yields a and b.
    const Case cases[] = {
        {R"([{"id":"a"},7,"x",{"id":"b"}])", {"a", "b"}},
        {R"({"jobs":[{"id":"a"}],"items":[{"id":"i"}]})", {"a"}},
        {R"({"items":[{"id":"i"},null]})", {"i"}},
        {R"({"tasks":[{"id":"t"}]})", {"t"}},
        // A null `jobs` does not count as present: the next key is read.
        {R"({"jobs":null,"items":[{"id":"i"}]})", {"i"}},
        // Present but not a list: nothing, even when a later key has rows.
        {R"({"jobs":{"id":"a"},"items":[{"id":"i"}]})", {}},
        {R"("jobs")", {}},
        {R"(null)", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ids(scheduledTaskRawRowsFromPayload(j(c.payload))), c.ids) << c.payload;

    // The key is given by the caller here, so a list under a name that the fixed lookup above is
    // not shown to read can still be fetched.
    EXPECT_EQ(ids(objectListFromPayload(j(R"({"entries":[{"id":"e"}]})"), "entries")), QStringList{"e"});
    // tasks.list reads only its own key.
    EXPECT_EQ(extractObjectList(j(R"({"tasks":[{"id":"t"},3]})"), "tasks").size(), 1);
    EXPECT_TRUE(extractObjectList(j(R"({"items":[{"id":"t"}]})"), "tasks").isEmpty());
    // A bare list is refused by this reader, although scheduledTaskRawRowsFromPayload accepts one.
    EXPECT_TRUE(extractObjectList(j(R"([{"id":"t"}])"), "tasks").isEmpty());
}

TEST(ScheduledTaskUtils, RowParsing)
{
    // Every field from its first source.
    auto full = scheduledTaskFromPayload(j(R"({
        "id":"job-1","name":"Daily","title":"ignored","message":"hello","every":"1h","cron":"0 9 * * *",
        "disabled":"yes","description":"desc","nextRunAt":"1700000000500","lastRunAt":1700000000000.9,
        "status":"idle","lastError":"outer","summary":"outer sum","sessionKey":"outer-s","runId":"outer-r",
        "state":{"lastStatus":"ok","lastRunStatus":"ok","lastError":"inner","lastSummary":"inner sum",
                 "lastSessionKey":"cron:job-1","lastRunId":"run-9","nextRunAtMs":5}})"));
    // ASSERT rather than EXPECT: the lines below dereference the optional, which is undefined when
    // it is empty.
    ASSERT_TRUE(full);
    EXPECT_EQ(full->id, "job-1");
    EXPECT_EQ(full->name, "Daily");
    EXPECT_EQ(full->message, "hello");
    // The row carries both every and cron; every wins.
    EXPECT_EQ(full->schedule, "1h");
    // Text counts as a flag here: "yes" under disabled turns the task off.
    EXPECT_FALSE(full->enabled);
    EXPECT_EQ(full->description, QStringLiteral("desc"));
    // The row's own nextRunAt, digits in a string, wins over state.nextRunAtMs, which is 5.
    EXPECT_EQ(full->nextRunAtMs, 1700000000500);
    EXPECT_EQ(full->lastRunAtMs, 1700000000000) << "a fraction is truncated";
    // Status is taken from the row first, so idle wins over the state's ok.
    EXPECT_EQ(full->status, QStringLiteral("idle"));
    EXPECT_EQ(full->lastRunStatus, QStringLiteral("ok"));
    // For the error, summary, session key and run id the order is the other way round: the nested
    // state wins over the row, hence inner and not outer.
    EXPECT_EQ(full->lastError, QStringLiteral("inner"));
    EXPECT_EQ(full->lastSummary, QStringLiteral("inner sum"));
    EXPECT_EQ(full->lastSessionKey, QStringLiteral("cron:job-1"));
    EXPECT_EQ(full->lastRunId, QStringLiteral("run-9"));

    // The fallbacks.
    auto sparse = scheduledTaskFromPayload(j(R"({
        "jobId":"j2","title":null,"systemEvent":"tick","schedule":{"kind":"every","everyMs":60000},
        "lastAt":"2026-03-04T05:06:07Z","lastError":"outer","summary":"outer sum","runId":"r0",
        "state":{"nextRunAtMs":"soon","lastStatus":"error","lastDiagnosticSummary":"diag","lastRunSessionKey":"k","runId":"r1"}})"));
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->id, "j2");
    EXPECT_EQ(sparse->name, "j2") << "a null title falls through to the id";
    EXPECT_EQ(sparse->message, "tick");
    // A schedule object is kept as compact JSON text when there is no every or cron. Its keys stay
    // in the order received; sorting them would put everyMs before kind and break the comparison.
    EXPECT_EQ(sparse->schedule, R"({"kind":"every","everyMs":60000})");
    // With neither an enabled nor a disabled key, a task counts as enabled.
    EXPECT_TRUE(sparse->enabled);
    EXPECT_EQ(sparse->description, std::nullopt);
    EXPECT_EQ(sparse->nextRunAtMs, std::nullopt) << "text that is neither a number nor a date";
    EXPECT_EQ(sparse->lastRunAtMs, QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC).toMSecsSinceEpoch());
    // No status on the row, so state.lastStatus fills in.
    EXPECT_EQ(sparse->status, QStringLiteral("error"));
    // Even the diagnostic summary of the state ranks above the row's lastError.
    EXPECT_EQ(sparse->lastError, QStringLiteral("diag"));
    // The state has no lastSummary, so the row's summary is used; the run id two lines down has
    // both sources and takes r1 from the state.
    EXPECT_EQ(sparse->lastSummary, QStringLiteral("outer sum"));
    EXPECT_EQ(sparse->lastSessionKey, QStringLiteral("k"));
    EXPECT_EQ(sparse->lastRunId, QStringLiteral("r1"));

    // Ids: an empty id drops the row (even with a jobId: `id` is present), blanks are kept here but
    // trimmed for the id reader.
    EXPECT_FALSE(scheduledTaskFromPayload(j(R"({"id":"","name":"x"})")));
    EXPECT_FALSE(scheduledTaskFromPayload(j(R"({"id":"","jobId":"j"})")));
    EXPECT_FALSE(scheduledTaskFromPayload(j(R"({"name":"x"})")));
    EXPECT_EQ(scheduledTaskFromPayload(j(R"({"id":" a "})"))->id, " a ");
    // A numeric id is accepted and turned into text.
    EXPECT_EQ(scheduledTaskFromPayload(j(R"({"id":7})"))->id, "7");
    EXPECT_EQ(scheduledTaskIdFromPayload(j(R"({"id":" a "})")), QStringLiteral("a"));
    // Trimming leaves nothing of a blank id, and the id reader reports that as no id instead of an
    // empty string.
    EXPECT_EQ(scheduledTaskIdFromPayload(j(R"({"id":"  "})")), std::nullopt);
    EXPECT_EQ(scheduledTaskIdFromPayload(j(R"({"jobId":"j"})")), QStringLiteral("j"));
}

TEST(ScheduledTaskUtils, NumbersAndTimes)
{
    struct Case
    {
        const char *value;
        std::optional<qint64> integer;
        std::optional<qint64> time;
    };
    // Built from its parts in UTC, so the expected value does not depend on the time zone of the
    // machine.
    const qint64 iso = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 600), Qt::UTC).toMSecsSinceEpoch();
    // Numbers lose their fraction toward zero, so -3.9 gives -3 and not -4, while the text "12.5"
    // is refused by both readers. The limits matter too: 18446744073709551615 fits an unsigned
    // 64-bit integer but not a signed one and is refused, and 9223372036854775807 is the largest
    // value that passes.
    const Case cases[] = {
        {"42", 42, 42},
        {"-3.9", -3, -3},
        {R"(" 17 ")", 17, 17},
        {R"("12.5")", std::nullopt, std::nullopt},
        {R"("2026-01-02T03:04:05.600Z")", std::nullopt, iso},
        {R"("tomorrow")", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {R"([1])", std::nullopt, std::nullopt},
        // Beyond what a 64-bit integer holds: refused, not wrapped.
        {"1.7672251111111111e+124", std::nullopt, std::nullopt},
        {"-1e19", std::nullopt, std::nullopt},
        {"18446744073709551615", std::nullopt, std::nullopt},
        {"9223372036854775807", std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max()},
    };
    // Both readers see every value. They differ on the ISO text alone, which is a time but not an
    // integer.
    for (const auto &c : cases) {
        EXPECT_EQ(intFromPayload(j(c.value)), c.integer) << c.value;
        EXPECT_EQ(timeMsFromPayload(j(c.value)), c.time) << c.value;
    }
}

TEST(ScheduledTaskUtils, LatestRunAndHydration)
{
    // The first entry that finished or says something is chosen over a newer "started" one.
    auto run = scheduledTaskLatestRunFromPayload(j(R"({"entries":[
        {"action":"started","status":"running","runId":"r3","ts":300},
        {"action":" finished ","status":"ok","summary":"  done  ","error":"  ","sessionKey":" cron:s ","runId":"r2","runAtMs":200},
        {"action":"finished","status":"error","error":"boom","runId":"r1","runAtMs":100}]})"));
    // r3 is newest but has merely started, so r2 is taken; r1 qualifies too but comes later in the
    // list. The action is matched after trimming, as " finished " shows.
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, QStringLiteral("ok"));
    EXPECT_EQ(run->summary, QStringLiteral("done"));
    // A blank error counts as no error, not as an empty one.
    EXPECT_EQ(run->error, std::nullopt);
    EXPECT_EQ(run->sessionKey, QStringLiteral("cron:s"));
    EXPECT_EQ(run->runId, QStringLiteral("r2"));
    EXPECT_EQ(run->runAtMs, 200);

    auto errorOnly = scheduledTaskLatestRunFromPayload(j(R"([{"status":"running","ts":9},{"error":"boom","ts":"8"}])"));
    // A bare list works as well as entries. The second element has no action and qualifies by its
    // error text; its time comes from ts, given as text, because runAtMs is missing.
    ASSERT_TRUE(errorOnly);
    EXPECT_EQ(errorOnly->error, QStringLiteral("boom"));
    EXPECT_EQ(errorOnly->runAtMs, 8);

    auto firstWhenNoneQualifies = scheduledTaskLatestRunFromPayload(j(R"({"entries":[{"status":" running ","ts":9},{"status":"queued"}]})"));
    // Neither entry finished or carries a text, so the first one is returned rather than nothing.
    ASSERT_TRUE(firstWhenNoneQualifies);
    EXPECT_EQ(firstWhenNoneQualifies->status, QStringLiteral(" running ")) << "status is kept untrimmed";
    EXPECT_EQ(firstWhenNoneQualifies->runAtMs, 9);

    EXPECT_FALSE(scheduledTaskLatestRunFromPayload(j(R"({"entries":[]})")));
    // The runs key is not read, so this payload counts as having no entries.
    EXPECT_FALSE(scheduledTaskLatestRunFromPayload(j(R"({"runs":[{"status":"ok"}]})")));

    // Each field that a run can overwrite starts with a recognisable old value, so the checks
    // below can tell replaced from kept.
    MobileScheduledTask task;
    task.id = "j";
    task.status = "idle";
    task.lastRunStatus = "error";
    task.lastError = "old error";
    task.lastSummary = "old summary";
    task.lastRunAtMs = 1;
    task.lastSessionKey = "old-s";
    task.lastRunId = "old-r";
    MobileScheduledTaskRunResult partial;
    partial.status = "ok";
    partial.summary = "new summary";
    partial.runAtMs = 5;
    const auto merged = scheduledTaskWithRunResult(task, partial);
    // The run's one status goes to both fields: idle and error both become ok.
    EXPECT_EQ(merged.status, QStringLiteral("ok"));
    EXPECT_EQ(merged.lastRunStatus, QStringLiteral("ok"));
    EXPECT_EQ(merged.lastSummary, QStringLiteral("new summary"));
    EXPECT_EQ(merged.lastRunAtMs, 5);
    // Merging works field by field, so the old error survives even though the new run ended with
    // ok.
    EXPECT_EQ(merged.lastError, QStringLiteral("old error")) << "what the run does not say stays";
    EXPECT_EQ(merged.lastSessionKey, QStringLiteral("old-s"));
    EXPECT_EQ(merged.lastRunId, QStringLiteral("old-r"));
    // A result with nothing set must leave the task equal to what it was.
    EXPECT_EQ(scheduledTaskWithRunResult(task, MobileScheduledTaskRunResult{}), task);
}

// Fixes which rows are to have their delivery switched off. The decision looks at the delivery
// target and mode first, then at the payload and session target, or at a recorded error.
TEST(ScheduledTaskUtils, DeliveryRepairRules)
{
    struct Case
    {
        const char *row;
        bool patch;
        const char *why;
    };
    // A target blocks the patch: a channel other than last, a to, an account or a thread.
    // Otherwise announce, deliver or no delivery at all leads to a patch if the payload is an
    // agentTurn or has a message without a kind, unless the session target is another one, such as
    // main. Modes and channels are compared trimmed and without regard to case, so " LAST " equals
    // last. An error containing "channel is required", in whatever case, is enough without a
    // payload.
    const Case cases[] = {
        {R"({"id":"a","delivery":{"mode":"announce"},"payload":{"kind":"agentTurn"}})", true, "announce without target"},
        {R"({"id":"a","delivery":{"mode":" Deliver "},"message":"hi"})", true, "deliver, message on the row"},
        {R"({"id":"a","delivery":{"mode":"announce","channel":"slack"},"payload":{"kind":"agentTurn"}})", false, "explicit channel"},
        {R"({"id":"a","delivery":{"mode":"announce","channel":" LAST "},"payload":{"kind":"agentTurn"}})", true, "channel last"},
        {R"({"id":"a","delivery":{"channel":"last","to":"+1555"},"payload":{"kind":"agentTurn"}})", false, "explicit to"},
        {R"({"id":"a","delivery":{"accountId":" acc "},"payload":{"kind":"agentTurn"}})", false, "explicit account"},
        {R"({"id":"a","delivery":{"threadId":"t"},"payload":{"kind":"agentTurn"}})", false, "explicit thread"},
        {R"({"id":"a","delivery":{"mode":"NONE"},"payload":{"kind":"agentTurn"}})", false, "already none"},
        {R"({"id":"a","delivery":{"mode":"webhook"},"payload":{"kind":"agentTurn"}})", false, "webhook"},
        {R"({"id":"a","delivery":{"mode":"email"},"payload":{"kind":"agentTurn"}})", false, "another mode"},
        {R"({"id":"a","payload":{"kind":"agentTurn"}})", true, "no delivery at all"},
        {R"({"id":"  ","payload":{"kind":"agentTurn"}})", false, "blank id"},
        {R"({"jobId":"j","payload":{"kind":"agentTurn"}})", true, "jobId"},
        {R"({"id":"a","payload":{"kind":"systemEvent","message":"x"}})", false, "another payload kind"},
        {R"({"id":"a","payload":{"kind":"","message":"x"}})", false, "an empty kind counts as present"},
        {R"({"id":"a","payload":{"message":"  "}})", false, "no kind and no message"},
        {R"({"id":"a","payload":{"message":"go"}})", true, "no kind with a message"},
        {R"({"id":"a","payload":{"kind":" agentTurn "},"sessionTarget":"session:abc"})", true, "session target"},
        {R"({"id":"a","payload":{"kind":"agentTurn"},"sessionTarget":"isolated"})", true, "isolated"},
        {R"({"id":"a","payload":{"kind":"agentTurn"},"sessionTarget":"current"})", true, "current"},
        {R"({"id":"a","payload":{"kind":"agentTurn"},"sessionTarget":"main"})", false, "another target"},
        {R"({"id":"a","state":{"lastError":"Delivery failed: Channel Is Required"}})", true, "channel required (state)"},
        {R"({"id":"a","state":{"lastDiagnosticSummary":"channel is required"}})", true, "channel required (diagnostic)"},
        {R"({"id":"a","lastError":"CHANNEL IS REQUIRED"})", true, "channel required (row)"},
        {R"({"id":"a","delivery":{"mode":"announce","channel":"slack"},"lastError":"channel is required"})", false,
         "an explicit target wins over the error"},
        {R"({"id":"a","state":{"lastError":"timeout"}})", false, "nothing local about it"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(scheduledTaskNeedsLocalDeliveryPatch(j(c.row)), c.patch) << c.why << ": " << c.row;
    // The patch takes no row and is the same for them all. It sets the mode that the table lists
    // as already none, so an agentTurn row that has received it does not ask for it again.
    EXPECT_EQ(json::dump(scheduledTaskLocalDeliveryPatch()), R"({"delivery":{"mode":"none"}})");
}

TEST(ScheduledTaskUtils, TimingInputAndCreateParams)
{
    struct Case
    {
        const char *input;
        ScheduledTaskTiming timing;
    };
    // A leading plus or an ISO date means at, five fields separated by blanks or tabs mean cron,
    // and a plain interval means every. The plus decides before the blanks are counted, as "+1
    // day" shows. Outer blanks go and inner ones stay; comparing whole timings also proves that
    // the other two fields are unset.
    const Case cases[] = {
        {"1h", {.every = "1h"}},
        {"  30m  ", {.every = "30m"}},
        {"+20m", {.at = "+20m"}},
        {" +1 day", {.at = "+1 day"}},
        {"2026-05-01T09:30:00Z", {.at = "2026-05-01T09:30:00Z"}},
        {"2026-05-01", {.at = "2026-05-01"}},
        {"0 9 * * 1-5", {.cron = "0 9 * * 1-5"}},
        {"*/5\t* * * *", {.cron = "*/5\t* * * *"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(scheduledTaskTimingFromInput(c.input), c.timing) << c.input;

    // Arguments run at, cron, description, every, message, name, session key and, last, an
    // optional time zone. The blank at is left out and the others are trimmed, except the message,
    // which keeps its blanks. Delivery is switched off twice, by noDeliver and by the delivery
    // mode.
    EXPECT_EQ(json::dump(scheduledTaskCreateParams(QStringLiteral("  "), std::nullopt, QStringLiteral(" notes "),
                                                   QStringLiteral(" 1h "), " Say hi ", "Greeter", "main")),
              R"({"name":"Greeter","message":" Say hi ","every":"1h","description":"notes","sessionKey":"main","noDeliver":true,"delivery":{"mode":"none"}})");
    // Two timings at once are passed on as they are, not rejected. The output puts cron before at
    // whatever the argument order.
    EXPECT_EQ(json::dump(scheduledTaskCreateParams(QStringLiteral("+5m"), QStringLiteral("0 9 * * *"), std::nullopt, std::nullopt,
                                                   "m", "n", "s")),
              R"({"name":"n","message":"m","cron":"0 9 * * *","at":"+5m","sessionKey":"s","noDeliver":true,"delivery":{"mode":"none"}})");
    EXPECT_EQ(json::dump(scheduledTaskCreateParams(std::nullopt, QStringLiteral("0 9 * * *"), QStringLiteral("d"), std::nullopt, "m", "n",
                                                   "s", QStringLiteral(" Asia/Shanghai "))),
              R"({"name":"n","message":"m","cron":"0 9 * * *","tz":"Asia/Shanghai","description":"d","sessionKey":"s","noDeliver":true,"delivery":{"mode":"none"}})");
}

// A null pointer leaves its field unset, which is not the same as an empty text. The id is fixed
// because the generated failure sentences quote it.
MobileScheduledTask task(const char *status, const char *lastRunStatus, const char *lastError = nullptr)
{
    MobileScheduledTask t;
    t.id = "job-1";
    if (status)
        t.status = status;
    if (lastRunStatus)
        t.lastRunStatus = lastRunStatus;
    if (lastError)
        t.lastError = lastError;
    return t;
}

TEST(ScheduledTaskUtils, RunStateAndSummaries)
{
    struct Case
    {
        MobileScheduledTask task;
        bool settled;
        bool failed;
        std::optional<QString> failure;
    };
    // Settled and failed are separate answers. A task that is still active can already have
    // failed, and a lastRunStatus of " FAILED " settles the run without counting as failed,
    // whereas a status of Failed counts as failed without settling it. A recorded error text
    // replaces the generated sentence and is reported even when the run was ok.
    const Case cases[] = {
        {task("idle", "ok"), true, false, std::nullopt},
        {task(" Running ", "ok"), false, false, std::nullopt},
        {task("active", "error"), false, true, QStringLiteral("Task job-1 finished with error.")},
        {task("idle", "skipped"), true, false, std::nullopt},
        {task(nullptr, " FAILED "), true, false, std::nullopt},
        {task("Failed", nullptr), false, true, QStringLiteral("Task job-1 finished with Failed.")},
        {task("idle", "error", "  exploded  "), true, true, QStringLiteral("exploded")},
        {task("idle", "ok", "warning only"), true, false, QStringLiteral("warning only")},
        {task("idle", "queued"), false, false, std::nullopt},
    };
    for (const auto &c : cases) {
        // Names the failing row, with a dash for an unset status.
        const QString label = c.task.status.value_or("-") + "/" + c.task.lastRunStatus.value_or("-");
        EXPECT_EQ(scheduledTaskRunSettled(c.task), c.settled) << label.toStdString();
        EXPECT_EQ(scheduledTaskRunFailed(c.task), c.failed) << label.toStdString();
        EXPECT_EQ(scheduledTaskFailureSummary(c.task), c.failure) << label.toStdString();
    }
    EXPECT_FALSE(scheduledTaskRunFailed(std::nullopt));
    EXPECT_EQ(scheduledTaskFailureSummary(std::nullopt), std::nullopt);
    // 300 characters are cut to 239 plus three dots, 242 in all. The temporary byte array lives
    // until the end of the statement, and by then the helper has copied it into the task.
    EXPECT_EQ(scheduledTaskFailureSummary(task("idle", "error", QString(300, u'x').toUtf8().constData()))->size(), 242);

    auto summary = task("idle", "ok", " err ");
    // Without a summary the error text stands in for it; once lastSummary is set it takes over.
    EXPECT_EQ(scheduledTaskResultSummary(summary), QStringLiteral("err"));
    summary.lastSummary = "  all good ";
    EXPECT_EQ(scheduledTaskResultSummary(summary), QStringLiteral("all good"));
    EXPECT_EQ(scheduledTaskResultSummary(task("idle", "ok")), std::nullopt);
}

// The steps build on one another: t is changed a little at a time, so moving a check changes what
// it tests.
TEST(ScheduledTaskUtils, RunBelongsToThePress)
{
    MobileScheduledTask t = task("idle", "ok");
    const qint64 pressed = 1'000'000;
    EXPECT_FALSE(scheduledTaskRunIsCurrent(t, pressed, std::nullopt)) << "no run time, no run id";
    t.lastRunAtMs = pressed - 1;
    EXPECT_FALSE(scheduledTaskRunIsCurrent(t, pressed, QStringLiteral("r2"))) << "an earlier run";
    t.lastRunId = "r2";
    // A matching id outweighs the time, which is still one millisecond before the press.
    EXPECT_TRUE(scheduledTaskRunIsCurrent(t, pressed, QStringLiteral("r2"))) << "the returned run id";
    t.lastRunAtMs = pressed + 5000;
    t.lastRunId = std::nullopt;
    EXPECT_TRUE(scheduledTaskRunIsCurrent(t, pressed, QStringLiteral("r2"))) << "no id recorded: the time decides";
    t.lastRunAtMs = pressed;
    // The comparison includes the moment of the press itself.
    EXPECT_TRUE(scheduledTaskRunIsCurrent(t, pressed, std::nullopt)) << "no id returned: recorded at the press or later";
    t.lastRunId = "r1";
    t.lastRunAtMs = pressed + 5000;
    EXPECT_FALSE(scheduledTaskRunIsCurrent(t, pressed, QStringLiteral("r2")))
        << "another run's id, however late its time on the gateway's clock";
}

TEST(ScheduledTaskUtils, ErrorTexts)
{
    const QString long300 = QString(300, u'e');
    struct Case
    {
        QString in;
        QString out;
    };
    // When the text contains "message:", just the part after it is kept, up to the next comma or
    // closing brace, and trimmed. Blank input gets a fixed sentence, so there is something to
    // show. The long text keeps 239 of its 300 characters.
    const Case cases[] = {
        {"  plain failure  ", "plain failure"},
        {"", "Unknown task error"},
        {"   ", "Unknown task error"},
        {"GatewayError(INVALID_REQUEST): {code: INVALID_REQUEST, message: schedule is invalid , field: every}", "schedule is invalid"},
        {"failed: message:   bad cron , field cron", "bad cron"},
        {"message: up to the brace} rest", "up to the brace"},
        {long300, long300.left(239) + "..."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(taskErrorMessage(c.in), c.out) << c.in.toStdString();
    // The exception overload produces the code and the message in one line; without a "message:"
    // in it, nothing is cut out.
    EXPECT_EQ(taskErrorMessage(std::make_exception_ptr(GatewayError("UNAVAILABLE", "gone"))), "GatewayError(UNAVAILABLE): gone");

    EXPECT_EQ(truncateTaskError(QString(240, u'x')), QString(240, u'x'));
    // The limit of 240 applies to the input. One character more gives 239 plus three dots, so the
    // result, at 242, is longer than the limit.
    EXPECT_EQ(truncateTaskError(QString(241, u'x')).size(), 242);
    EXPECT_EQ(truncateTaskError("  x  "), "x");
}

TEST(ScheduledTaskUtils, BackgroundTaskCards)
{
    struct Case
    {
        const char *row;
        std::optional<MobileTaskCard> card;
    };
    // The title comes from title, name, prompt or the id, in that order. A missing status becomes
    // unknown and a numeric one becomes text. An empty id drops the row even when a taskId is
    // there, as with scheduled tasks. Cards without a fourth value also check that no time is made
    // up.
    const Case cases[] = {
        {R"({"id":"t1","title":"Build","name":"n","status":"running"})", MobileTaskCard{"Build", "running", "t1"}},
        {R"({"taskId":"t2","name":"Index","prompt":"p"})", MobileTaskCard{"Index", "unknown", "t2"}},
        {R"({"id":"t3","prompt":"Summarise","status":3})", MobileTaskCard{"Summarise", "3", "t3"}},
        {R"({"id":"t4"})", MobileTaskCard{"t4", "unknown", "t4"}},
        // When the run began: its start, else its creation, else its last change; also as ISO text.
        {R"({"id":"t6","createdAtMs":1000,"startedAtMs":2000,"updatedAtMs":3000})", MobileTaskCard{"t6", "unknown", "t6", 2000}},
        {R"({"id":"t7","updatedAtMs":3000,"createdAt":"1970-01-01T00:00:01Z"})", MobileTaskCard{"t7", "unknown", "t7", 1000}},
        {R"({"id":"t8","ts":5})", MobileTaskCard{"t8", "unknown", "t8", 5}},
        {R"({"id":"","taskId":"t5"})", std::nullopt},
        {R"({"title":"no id"})", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(taskFromPayload(j(c.row)), c.card) << c.row;
}

} // namespace
