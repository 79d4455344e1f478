// The task center and message center view models against the stand-in gateway: a task created
// through the task center with "1m" under the stand-in's sped-up scheduler appears, runs on its own
// and shows its result; run-now shows its progress label and ends with this run's summary; an
// approval asked for during a chat reply appears in the message center and is allowed there.
#include "app/mac_gateway_controller.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "screens/activity/message_center_model.h"
#include "screens/activity/task_center_model.h"
#include "support/fake_local_gateway_access.h"
#include "support/program_run.h"
#include "support/run_task.h"
#include "support/scoped_home.h"

#include <QAbstractItemModelTester>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::startTask;
using testing_support::waitUntil;

namespace {

const QString kToken = QStringLiteral("e2e-centers-token-51a9e0");

// Keys are the model's role names, so a test looks up the same names a QML delegate would use.
QVariantMap rowAt(const QAbstractItemModel &model, int row)
{
    QVariantMap out;
    const auto roles = model.roleNames();
    for (auto it = roles.begin(); it != roles.end(); ++it)
        out.insert(QString::fromUtf8(it.value()), model.data(model.index(row, 0), it.key()));
    return out;
}

// Gives the text of the first chip with this caption. A missing chip yields an empty string, so
// comparing it with an expected text simply fails.
QString chip(const QVariantMap &row, const QString &caption)
{
    for (const QVariant &c : row.value("chips").toList())
        if (c.toMap().value("caption") == caption)
            return c.toMap().value("text").toString();
    return {};
}

class CentersOnStandIn : public ::testing::Test
{
protected:
    void SetUp() override
    {
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
        env.insert("GRAVLO_HOME", home.filePath(".gravlo"));
        env.remove("GRAVLO_TOKEN");
        {
            // Listening on port 0 makes the system choose a free port. The inner scope closes the
            // probe again before the daemon is started on that number.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            port = probe.serverPort();
        }
        // The daemon start comes last so that it begins with the settings before it in place. A
        // time scale of 60 turns the one-minute schedule into about one second, and a chunk delay
        // of 0 keeps replies quick.
        for (const QStringList &args : {QStringList{"config", "set", "gateway.port", QString::number(port)},
                                        QStringList{"config", "set", "gateway.auth.token", kToken},
                                        QStringList{"config", "set", "gateway.nodes.pairing.autoApproveCidrs", R"(["127.0.0.1/32"])"},
                                        QStringList{"config", "set", "assistant.chunkDelayMs", "0"},
                                        QStringList{"config", "set", "scheduler.timeScale", "60"}, QStringList{"daemon", "start"}}) {
            const auto r = testing_support::runProgram(testing_support::kGravloBinary, args, env);
            ASSERT_EQ(r.code, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
        }
        // Set once the daemon start has succeeded; if an earlier command fails, TearDown still
        // runs but has no daemon to stop.
        started = true;
        access.gatewayToken = kToken;
        controller = std::make_unique<MacGatewayController>(identity, auth, access, prefs, clock,
                                                            MacGatewayController::Options{QStringLiteral("ws://127.0.0.1:%1").arg(port)});
        // The connection is completed before the models exist, so they are built on a controller
        // that is already connected.
        runTask(controller->connect());
        ASSERT_EQ(controller->status(), MacGatewayStatus::connected);
        tasks = std::make_unique<TaskCenterModel>(controller.get(), nullptr);
        messages = std::make_unique<MessageCenterModel>(controller.get(), nullptr, clock);
        // The testers watch the models through the whole test and end the process on an
        // inconsistent row or change signal, even one that no expectation here looks at.
        tasksTester.emplace(tasks->scheduledTasks(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        approvalsTester.emplace(messages->approvals(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    }

    void TearDown() override
    {
        // Testers go before the models they observe, and the models before the controller they
        // were given as a raw pointer. Resetting an empty pointer does nothing, so this also works
        // after a SetUp that stopped halfway.
        tasksTester.reset();
        approvalsTester.reset();
        tasks.reset();
        messages.reset();
        controller.reset();
        if (started)
            testing_support::runProgram(testing_support::kGravloBinary, {"daemon", "stop"}, env);
    }

    // The stand-in's own newest run record of a job.
    Json latestRun(const QString &id)
    {
        // Asks the gateway's own tool instead of the controller, which gives the tests a second
        // source to compare the card with. Output that cannot be parsed gives a null value.
        const auto r = testing_support::runProgram(testing_support::kGravloBinary, {"cron", "runs", id, "--json", "--token", kToken}, env);
        const auto doc = json::tryParse(r.out.toUtf8());
        return doc ? json::at(*doc, "entries")[0] : Json();
    }

    QTemporaryDir home;
    QProcessEnvironment env;
    quint16 port = 0;
    bool started = false;

    testing_support::ScopedHome scopedHome;
    // Stands still until a test advances it. It is declared above the identity and auth stores
    // because members are built in declaration order and both take it, as they do the secure
    // store.
    ManualClock clock{QDateTime::currentDateTimeUtc()};
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    testing_support::FakeLocalGatewayAccess access;
    std::unique_ptr<MacGatewayController> controller;
    std::unique_ptr<TaskCenterModel> tasks;
    std::unique_ptr<MessageCenterModel> messages;
    std::optional<QAbstractItemModelTester> tasksTester;
    std::optional<QAbstractItemModelTester> approvalsTester;
};

TEST_F(CentersOnStandIn, AMinuteTaskAppearsRunsOnItsOwnAndRunNowShowsThisRunsResult)
{
    ASSERT_TRUE(tasks->mayManage());
    // The blanks around the name and the interval are deliberate: the row must show them trimmed,
    // as Heartbeat and 1m.
    tasks->create(" Heartbeat ", " 1m ", "Say hi to the team", "");
    ASSERT_TRUE(waitUntil([&] { return tasks->scheduledTasks()->rowCount() == 1; }, 10000));
    QVariantMap row = rowAt(*tasks->scheduledTasks(), 0);
    const QString id = row["taskId"].toString();
    EXPECT_EQ(row["name"].toString(), "Heartbeat");
    EXPECT_EQ(chip(row, "schedule"), "1m");
    EXPECT_EQ(tasks->countText(), "1/1");

    // At sixty times the pace the job runs about every second; each refresh shows the latest run.
    bool ranOnItsOwn = false;
    // Up to 40 looks with a pause of 250 ms between them give the scheduler some ten seconds, room
    // for several runs at about one a second.
    for (int look = 0; look < 40 && !ranOnItsOwn; ++look) {
        auto refresh = startTask(controller->refreshScheduledTasks());
        waitUntil([&] { return refresh->done; }, 5000);
        row = rowAt(*tasks->scheduledTasks(), 0);
        // Both parts are needed: the chip tells that the last run ended well, the text that its
        // result belongs to this task.
        ranOnItsOwn = chip(row, "last") == "ok" && row["result"].toString().contains("Say hi to the team");
        // The condition cannot become true, so this is a plain pause of 250 ms.
        if (!ranOnItsOwn)
            waitUntil([] { return false; }, 250);
    }
    ASSERT_TRUE(ranOnItsOwn) << json::dump(latestRun(id)).toStdString();

    // Paused, it runs only when asked, so the run below is the only one.
    tasks->toggleEnabled(id);
    ASSERT_TRUE(waitUntil([&] { return rowAt(*tasks->scheduledTasks(), 0)["statusText"] == "Disabled"; }, 10000));
    // The first number went from 1 to 0 while the task is still listed, so it counts enabled tasks
    // and the second the total.
    EXPECT_EQ(tasks->countText(), "0/1");
    // Kept to prove later that run-now made a new run instead of showing the previous one again.
    const QString before = json::textOr(latestRun(id)["runId"]);

    // Run now: the button spins with the progress label until this run's result is in.
    QStringList tooltips;
    // Labels are recorded from the change signal because a short-lived one could come and go
    // between two waits. Repeats in a row are dropped, so the list reads as the sequence of labels
    // shown.
    QObject::connect(tasks->scheduledTasks(), &QAbstractItemModel::dataChanged, [&] {
        const QString tip = rowAt(*tasks->scheduledTasks(), 0)["runTooltip"].toString();
        if (tooltips.isEmpty() || tooltips.last() != tip)
            tooltips << tip;
    });
    tasks->runNow(id);
    ASSERT_TRUE(waitUntil([&] { return tooltips.contains("Running task"); }, 5000)) << tooltips.join(" | ").toStdString();
    EXPECT_FALSE(rowAt(*tasks->scheduledTasks(), 0)["canRun"].toBool());
    // Each round moves the app's clock by two seconds, at most 40 in total, then waits until the
    // run has ended or the label is back at Running task, which means another step of the clock is
    // due.
    for (int round = 0; round < 20 && rowAt(*tasks->scheduledTasks(), 0)["running"].toBool(); ++round) {
        clock.advance(2s);
        waitUntil([&] { return !rowAt(*tasks->scheduledTasks(), 0)["running"].toBool() || tooltips.last() == "Running task"; }, 5000);
    }
    row = rowAt(*tasks->scheduledTasks(), 0);
    // Also catches the loop having used up its 20 rounds with the task still running.
    ASSERT_FALSE(row["running"].toBool());
    EXPECT_TRUE(tooltips.contains("Sending run request")) << tooltips.join(" | ").toStdString();
    EXPECT_TRUE(tooltips.contains("Checking result")) << tooltips.join(" | ").toStdString();
    EXPECT_EQ(tooltips.last(), "Run now");
    EXPECT_TRUE(row["canRun"].toBool());
    EXPECT_EQ(tasks->bannerText(), "") << "the run ended well";
    // From here the card is held against the gateway's record: the newest run differs from the one
    // before, the controller points at that same run, and the shown result is its summary without
    // surrounding blanks.
    const auto &task = controller->scheduledTasks()[0];
    const Json run = latestRun(id);
    EXPECT_NE(json::textOr(run["runId"]), before) << "a new run was made";
    EXPECT_EQ(task.lastRunId.value_or(""), json::textOr(run["runId"])) << "the card shows the run it started";
    EXPECT_EQ(row["result"].toString(), json::textOr(run["summary"]).trimmed());
}

TEST_F(CentersOnStandIn, AnApprovalFromAChatIsAllowedInTheMessageCenter)
{
    EXPECT_EQ(messages->approvalCount(), 0);
    // Started without waiting for its end, because the reply cannot finish until the approval it
    // asks for has been decided further down.
    auto reply = startTask(controller->sendMessage("!exec ls"));
    ASSERT_TRUE(waitUntil([&] { return messages->approvals()->rowCount() == 1; }, 10000));
    const QVariantMap card = rowAt(*messages->approvals(), 0);
    EXPECT_EQ(card["title"].toString(), "Approve command");
    // The command stands on its own line of the card; the description no longer repeats it.
    EXPECT_EQ(card["command"].toString(), "ls");
    EXPECT_FALSE(card["description"].toString().startsWith("ls")) << card["description"].toString().toStdString();
    QStringList decisions;
    for (const QVariant &d : card["decisions"].toList())
        decisions << d.toMap().value("decision").toString();
    // Checked before deciding, so that a card without this choice fails here with the list it did
    // offer.
    ASSERT_TRUE(decisions.contains("allow-once")) << decisions.join(',').toStdString();
    // The same request has to show up as a notification too, not just as a card to decide on.
    ASSERT_TRUE(waitUntil([&] { return messages->notifications()->rowCount() >= 1; }, 5000));
    EXPECT_EQ(rowAt(*messages->notifications(), 0)["title"].toString(), "Approve command");

    // The identifier is taken from the card, as a click on it would do, and the card must then
    // leave the list before the reply is expected to end.
    messages->decide(card["requestId"].toString(), "allow-once");
    ASSERT_TRUE(waitUntil([&] { return messages->approvals()->rowCount() == 0; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return reply->done; }, 15000));
    // Looks for a finished assistant message, skipping any still being streamed, and keeps polling
    // since the text may reach the message list after the send itself is done.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto &m : controller->messages())
            if (m.role == u"assistant" && !m.isStreaming && m.text().contains("the command was approved"))
                return true;
        return false;
    }, 15000)) << "the reply goes on after the approval";
}

} // namespace
