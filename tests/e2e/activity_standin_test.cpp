// Approvals, notifications and scheduled tasks of the chat controller against the stand-in gateway
// started by the test on a fresh state directory: an approval asked for during a reply, run-now of
// a scheduled task followed on the manual clock, and the same through veltrio-cli.
#include "app/mac_gateway_controller.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "support/fake_local_gateway_access.h"
#include "support/program_run.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/scoped_home.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::startTask;
using testing_support::waitUntil;

namespace {

const QString &kGravlo = testing_support::kGravloBinary;
const QString &kCli = testing_support::kCliBinary;
const QString kGatewayToken = QStringLiteral("e2e-activity-token-7c21d4");

using Outcome = testing_support::ProgramOutcome;

// Each test gets a temporary home, a free port and a daemon of its own. There are two ways into
// that gateway: connected() builds a controller inside the test process, and cli() starts
// veltrio-cli as a separate program. Both use url(), while gravlo() reaches the gateway's own tool
// with the same environment, so a test can compare what a client shows with what the gateway
// recorded.
class StandInActivity : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The environment must be complete before the first gravlo() call, since the settings
        // written below land under this home.
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
        env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
        env.insert("GRAVLO_HOME", home.filePath(".gravlo"));
        env.insert("GRAVLO_BIN", kGravlo);
        // A token inherited from the caller's shell would otherwise reach every program started
        // with this environment.
        env.remove("GRAVLO_TOKEN");
        {
            // Listening on port 0 lets the system pick a free port. The end of the block closes
            // the probe, which has to happen before the daemon can listen on the same number.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            port = probe.serverPort();
        }
        // The daemon start stands last in the list, so the gateway comes up with the port and
        // token already written.
        for (const QStringList &args : {QStringList{"config", "set", "gateway.port", QString::number(port)},
                                        QStringList{"config", "set", "gateway.auth.token", kGatewayToken},
                                        QStringList{"config", "set", "gateway.nodes.pairing.autoApproveCidrs", R"(["127.0.0.1/32"])"},
                                        QStringList{"config", "set", "assistant.chunkDelayMs", "0"}, QStringList{"daemon", "start"}}) {
            const Outcome r = gravlo(args);
            // A failure here leaves `started` false. The test body is then not run, but TearDown
            // still is, and it sends no stop command.
            ASSERT_EQ(r.code, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
        }
        started = true;
        // The in-process controller gets its token through this fake, so it must match the one set
        // in the gateway's config.
        access.gatewayToken = kGatewayToken;
    }

    void TearDown() override
    {
        // The controller goes before the daemon is stopped, so it never sees its gateway disappear
        // at the end of a test.
        controller.reset();
        if (started)
            gravlo({"daemon", "stop"});
    }

    Outcome gravlo(const QStringList &args) { return testing_support::runProgram(kGravlo, args, env); }
    Outcome cli(QStringList args)
    {
        // Appended to every command, so that veltrio-cli talks to this test's gateway and its
        // random port.
        args << "--url" << url();
        return testing_support::runProgram(kCli, args, env);
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(port); }

    MacGatewayController &connected()
    {
        // A second call replaces the controller and leaves the earlier returned reference
        // dangling. The identity, auth and preference stores belong to the fixture and carry over
        // to the new one.
        controller = std::make_unique<MacGatewayController>(identity, auth, access, prefs, clock, MacGatewayController::Options{url()});
        runTask(controller->connect());
        // ASSERT needs a function returning void, so a failed connection is only recorded here and
        // the test goes on.
        EXPECT_EQ(controller->status(), MacGatewayStatus::connected);
        return *controller;
    }

    // The stand-in's own record of a job's runs, newest first.
    Json runsOf(const QString &id)
    {
        const Outcome r = gravlo({"cron", "runs", id, "--json", "--token", kGatewayToken});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        const auto doc = json::tryParse(r.out.toUtf8());
        // Output that does not parse gives a null value in place of the list.
        return doc ? json::at(*doc, "entries") : Json();
    }

    QTemporaryDir home;
    QProcessEnvironment env;
    quint16 port = 0;
    bool started = false;

    // The controller in this process, on a manual clock that starts at the real time (the stand-in
    // checks how old a signature is).
    testing_support::ScopedHome scopedHome;
    // In this class's tests time moves only through clock.advance(), so waits measured on this
    // clock need the test to push them along.
    ManualClock clock{QDateTime::currentDateTimeUtc()};
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    testing_support::FakeLocalGatewayAccess access;
    // Declared last, so that it is destroyed before the stores and the clock handed to its
    // constructor, even if TearDown did not reset it.
    std::unique_ptr<MacGatewayController> controller;
};

// What the chat shows, for failure messages.
std::string shown(const MacGatewayController &c)
{
    QStringList out{QStringLiteral("responding=%1 awaiting=%2").arg(c.isResponding()).arg(c.awaitingResponse())};
    // One line per message, with a star while it streams and at most 120 characters of text: a
    // streaming reply "Hi" reads "assistant* []: Hi". All four values go through one arg call, so
    // a "%1" inside a message's text is left alone.
    for (const auto &m : c.messages())
        out << QStringLiteral("%1%2 [%3]: %4").arg(m.role, m.isStreaming ? "*" : "", m.finishReason.value_or(""), m.text().left(120));
    return out.join(u'\n').toStdString();
}

// The reply has ended and shows the approved command's output.
bool replyDone(const MacGatewayController &c)
{
    // Both conditions are needed: the controller can be idle before the approved command has
    // produced any text, and the text can be there while the reply is still going on.
    if (c.isResponding() || c.awaitingResponse())
        return false;
    for (const auto &m : c.messages())
        if (m.role == u"assistant" && !m.isStreaming && m.text().contains(QStringLiteral("the command was approved")))
            return true;
    return false;
}

// Two requests are raised in two chats, checked for order and duplicates, then answered in the
// reverse order of the list. The second half follows the main chat's reply to its end.
TEST_F(StandInActivity, ApprovalsAskedDuringRepliesAppearOnceInOrderAndLetTheReplyGoOn)
{
    auto &c = connected();
    ASSERT_TRUE(c.canResolveApprovals());
    // Kept now because creating a session moves the selection away from the main chat, which is
    // selected again by this key.
    const QString mainKey = c.selectedSessionKey();

    // A plug-in approval in a new chat, then an exec approval in the main chat.
    runTask(c.createSession());
    runTask(c.sendMessage("!plugin:calendar book the dentist"));
    // Waiting for the first request before sending the second message fixes their order, which the
    // index checks below rely on.
    ASSERT_TRUE(waitUntil([&] { return c.approvals().size() == 1; }, 10000));
    runTask(c.selectSession(mainKey));
    runTask(c.sendMessage("!exec ls -la"));
    ASSERT_TRUE(waitUntil([&] { return c.approvals().size() == 2; }, 10000));
    // Every event has been answered by its refresh by now: still one entry and one notice each.
    runTask(c.refreshApprovals());
    ASSERT_EQ(c.approvals().size(), 2);
    // Copies, not references: both are used after answering has changed the list, and `exec` once
    // more when it is empty.
    const MobileApprovalRequest exec = c.approvals()[0];
    const MobileApprovalRequest plugin = c.approvals()[1];
    EXPECT_EQ(exec.kind, "exec") << "the newer request comes first";
    EXPECT_EQ(exec.title, "Approve command");
    EXPECT_EQ(exec.description, "ls -la\nHost: gateway");
    EXPECT_EQ(exec.allowedDecisions, (QStringList{"allow-once", "allow-always", "deny"}));
    EXPECT_EQ(plugin.kind, "plugin");
    EXPECT_EQ(plugin.title, "Allow the calendar plug-in to act?");
    QStringList titles;
    for (const auto &n : c.notifications())
        titles << n.title;
    // Comparing the whole list proves both the newest-first order and that neither request was
    // notified twice, even after the extra refresh.
    EXPECT_EQ(titles, (QStringList{exec.title, plugin.title}));

    // The plug-in request came from the other chat and is answered while the main chat is
    // selected, so answering does not depend on the selection.
    EXPECT_TRUE(runTask(c.resolveApprovalRequest(plugin, "deny")));
    EXPECT_TRUE(runTask(c.resolveApprovalRequest(exec, "allow-once")));
    ASSERT_TRUE(waitUntil([&] { return replyDone(c); }, 15000)) << "the reply goes on after the approval\n" << shown(c);
    for (const auto &m : c.messages())
        EXPECT_NE(m.finishReason, QStringLiteral("tool_error")) << shown(c);
    // Notifications are newest first, so the reply's own notice now stands ahead of the two
    // approval notices.
    EXPECT_EQ(c.notifications().first().title, "Veltrio") << "and its end is notified";
    ASSERT_TRUE(waitUntil([&] { return c.approvals().isEmpty(); }, 5000));

    // Answering again what was already answered ends quietly.
    EXPECT_EQ(runTask(c.resolveApprovalRequestOutcome(exec, "allow-once")), MacGatewayController::ApprovalResolveOutcome::alreadyResolved);
}

// The task is run twice, because a second run could wrongly be given the first one's stored
// result. Each press is compared with the gateway's own record, and the two run ids must differ.
TEST_F(StandInActivity, RunNowFollowsThisRunToItsResult)
{
    auto &c = connected();
    ASSERT_TRUE(c.canManageTasks());
    ASSERT_TRUE(c.supportsTasksList());
    ASSERT_TRUE(runTask(c.createScheduledTask(std::nullopt, std::nullopt, std::nullopt, "1h", "Say hi", "Greeter")));
    ASSERT_EQ(c.scheduledTasks().size(), 1);
    const QString id = c.scheduledTasks()[0].id;
    EXPECT_EQ(c.scheduledTasks()[0].schedule, "1h");

    // "-" stands for no progress label. A label is added only when it differs from the last one,
    // so repeated change signals for the same state leave one entry.
    QStringList labels{"-"};
    QObject::connect(&c, &MacGatewayController::changed, [&] {
        const QString label = c.scheduledTaskRunProgressLabel(id).value_or("-");
        if (labels.last() != label)
            labels << label;
    });
    QStringList runIds;
    for (int press = 0; press < 2; ++press) {
        labels = QStringList{"-"};
        // Started without waiting for its end, since the run can only get on when the loop below
        // moves the manual clock.
        auto run = startTask(c.runScheduledTaskNow(id));
        ASSERT_TRUE(waitUntil([&] { return labels.last() == "Running task"; }, 5000));
        // Ten rounds of two seconds allow at most 20 seconds on the manual clock. A round ends
        // when the run is done or the label reads "Running task", which calls for another advance.
        for (int round = 0; round < 10 && !run->done; ++round) {
            clock.advance(2s);
            waitUntil([&] { return run->done || labels.last() == "Running task"; }, 5000);
        }
        ASSERT_TRUE(run->done);
        EXPECT_TRUE(*run->value) << c.taskError().value_or("").toStdString();
        // Only the first four labels are fixed. A slow run can repeat "Running task" and "Checking
        // result", so the length of the rest varies, but the label must be gone at the end.
        EXPECT_EQ(labels.mid(0, 4), (QStringList{"-", "Sending run request", "Running task", "Checking result"}));
        EXPECT_EQ(labels.last(), "-");
        // The gateway lists runs newest first, so entry 0 belongs to the press just made.
        const Json latest = runsOf(id)[0];
        const auto &task = c.scheduledTasks()[0];
        EXPECT_EQ(task.lastRunId, json::textOf(latest["runId"])) << "the result of this run, press " << press;
        EXPECT_EQ(task.lastRunStatus, QStringLiteral("ok"));
        EXPECT_TRUE(scheduled_task_utils::scheduledTaskResultSummary(task).value_or("").contains("Say hi"));
        runIds << task.lastRunId.value_or("");
    }
    EXPECT_NE(runIds[0], runIds[1]);
}

// The steps share one gateway and build on each other: the first listing expects exactly the two
// tasks added before it, and the scope change at the end affects every command after it.
TEST_F(StandInActivity, CommandLine)
{
    // veltrio-cli is a process of its own and cannot use the fixture's in-memory secure store, so
    // it needs a session with a keyring.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
    const Outcome added = cli({"tasks", "add", "--every", "1h", "--message", "Say hi", "--name", "Greeter"});
    ASSERT_EQ(added.code, 0) << added.err.toStdString();
    EXPECT_TRUE(added.out.startsWith("Created Greeter (")) << added.out.toStdString();
    EXPECT_TRUE(added.out.contains("schedule: 1h")) << added.out.toStdString();

    // A job made for channel delivery elsewhere is switched to none when listed.
    const Outcome other = gravlo({"cron", "add", "--json", "--message", "Report", "--every", "2h", "--name", "Deliverer", "--token", kGatewayToken});
    ASSERT_EQ(other.code, 0) << other.err.toStdString();
    const QString delivererId = json::textOr(json::parse(other.out.toUtf8())["id"]);
    // Without this check, the later test for "none" could pass on a job that had that mode from
    // the start.
    ASSERT_NE(json::textOr(json::parse(other.out.toUtf8())["delivery"]["mode"]), "none") << other.out.toStdString();

    const Outcome listed = cli({"tasks", "--json"});
    ASSERT_EQ(listed.code, 0) << listed.err.toStdString();
    const Json doc = json::parse(listed.out.toUtf8());
    QStringList schedules;
    for (const Json &t : doc["scheduledTasks"])
        schedules << json::textOr(t["name"]) + "=" + json::textOr(t["schedule"]);
    EXPECT_EQ(schedules, (QStringList{"Greeter=1h", "Deliverer=2h"}));
    // Read from the gateway after the listing above, because it is veltrio-cli's listing that
    // switches the mode.
    const Outcome jobs = gravlo({"cron", "list", "--json", "--token", kGatewayToken});
    for (const Json &job : json::parse(jobs.out.toUtf8())["jobs"])
        EXPECT_EQ(json::textOr(job["delivery"]["mode"]), "none") << json::dump(job).toStdString();

    const Outcome plain = cli({"tasks"});
    EXPECT_EQ(plain.code, 0);
    EXPECT_TRUE(plain.out.contains("Greeter  schedule: 1h  enabled")) << plain.out.toStdString();
    EXPECT_TRUE(plain.out.contains("Background tasks:")) << plain.out.toStdString();

    // A cron expression read in a time zone of its own; a zone the gateway does not know is refused.
    const Outcome zoned = cli({"tasks", "add", "--cron", "0 9 * * 1-5", "--tz", "Asia/Shanghai", "--message", "Stand up", "--name", "Standup"});
    ASSERT_EQ(zoned.code, 0) << zoned.err.toStdString();
    const Outcome zonedList = cli({"tasks", "--json"});
    const Json zonedDoc = json::parse(zonedList.out.toUtf8());
    QStringList withZone;
    for (const Json &t : zonedDoc["scheduledTasks"])
        withZone << json::textOr(t["name"]) + "=" + json::textOr(t["schedule"]);
    // QStringList::contains matches whole entries, so this also shows that the schedule is listed
    // as the bare expression, without its zone.
    EXPECT_TRUE(withZone.contains("Standup=0 9 * * 1-5")) << zonedList.out.toStdString() << zonedList.err.toStdString();
    // The zone reaches the gateway: one it does not know is refused.
    const Outcome badZone = cli({"tasks", "add", "--cron", "0 9 * * *", "--tz", "Mars/Olympus", "--message", "m"});
    EXPECT_EQ(badZone.code, 1);
    EXPECT_TRUE(badZone.err.contains("time zone")) << badZone.err.toStdString();

    const Outcome unknown = cli({"tasks", "run", "no-such-job"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_FALSE(unknown.err.trimmed().isEmpty());

    const Outcome none = cli({"approvals"});
    EXPECT_EQ(none.code, 0) << none.err.toStdString();
    EXPECT_EQ(none.out, "No pending approval requests.\n");
    const Outcome missing = cli({"approvals", "resolve", "nope", "allow"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "No pending approval request nope.\n");

    // Without operator.approvals: the message, and no requests at all.
    ASSERT_EQ(gravlo({"config", "set", "gateway.auth.grantApprovalsScope", "false"}).code, 0);
    const Outcome refused = cli({"approvals", "--json"});
    EXPECT_EQ(refused.code, 1);
    // Standard output stays empty, so a script reading the JSON cannot take the refusal for an
    // empty list of requests.
    EXPECT_TRUE(refused.out.isEmpty()) << refused.out.toStdString();
    EXPECT_TRUE(refused.err.contains("operator.approvals")) << refused.err.toStdString();
}

TEST_F(StandInActivity, CommandLineAnswersTheApprovalAReplyWaitsFor)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
    // The chat command waits for the approval, so it runs in the background while separate
    // veltrio-cli processes find and answer the request.
    QProcess chat;
    chat.setProcessEnvironment(env);
    chat.start(kCli, {"chat", "send", "!exec ls -la", "--url", url()});
    ASSERT_TRUE(chat.waitForStarted());

    QString id;
    // An empty list means the reply has not asked yet. There is no sleep between tries; the time
    // each veltrio-cli run takes spaces them out.
    for (int attempt = 0; attempt < 50 && id.isEmpty(); ++attempt) {
        const Outcome listed = cli({"approvals", "--json"});
        ASSERT_EQ(listed.code, 0) << listed.err.toStdString();
        const Json list = json::parse(listed.out.toUtf8());
        if (!list.empty()) {
            ASSERT_EQ(list.size(), 1u) << listed.out.toStdString();
            EXPECT_EQ(json::textOr(list[0]["title"]), "Approve command");
            id = json::textOr(list[0]["id"]);
        }
    }
    ASSERT_FALSE(id.isEmpty()) << "the reply asked for an approval";
    const Outcome plain = cli({"approvals"});
    // Each line of the request's description is indented on its own, so "ls -la\nHost: gateway"
    // prints as two lines with four spaces before each.
    EXPECT_TRUE(plain.out.startsWith(id + "  [exec, warning]  Approve command\n    ls -la\n    Host: gateway\n")) << plain.out.toStdString();

    const Outcome answered = cli({"approvals", "resolve", id, "allow"});
    EXPECT_EQ(answered.code, 0) << answered.err.toStdString();
    // The short answer "allow" is sent as the narrower allow-once, not allow-always.
    EXPECT_EQ(answered.out, id + ": allow-once\n");
    ASSERT_TRUE(chat.waitForFinished(60000));
    const QString reply = QString::fromUtf8(chat.readAllStandardOutput());
    EXPECT_EQ(chat.exitCode(), 0) << QString::fromUtf8(chat.readAllStandardError()).toStdString();
    EXPECT_TRUE(reply.contains("the command was approved")) << reply.toStdString();

    // A late answer fails here, whereas the controller reports alreadyResolved for the same
    // situation.
    const Outcome again = cli({"approvals", "resolve", id, "deny"});
    EXPECT_EQ(again.code, 1) << "no longer pending";
}

} // namespace
