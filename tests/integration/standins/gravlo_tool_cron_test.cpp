// `gravlo cron ...` against a running stand-in gateway: the argument lists the relay bridge builds,
// one job file for tool and daemon, the gateway token and the scope-upgrade approval.
#include "gravlo_fixture.h"

#include "relay_bridge/cron_compat_args.h"
#include "support/qt_printers.h"

#include <QProcess>

using namespace gravlo_test;
using testing_support::waitUntil;

namespace {

// Runs the cron commands as child processes and compares what they print with what a connected
// gateway client sees. Arguments come from the bridge's own builders, pass through bridgeRun,
// which adds the token, and the printed JSON is read back by bridgeJson. The tool and the daemon
// share the state directory m_dir, so a job written by one must show up in the other. The tests
// cover the life of a job, refused input, and a command held back until an approval is given. A
// second fixture repeats job creation on a daemon whose clock runs faster.
class GravloToolCronTest : public GravloGatewayTest
{
protected:
    // Runs the tool the way the bridge does: the arguments as built, the state directory from the
    // environment, the token appended by the bridge's own rule.
    ToolResult bridgeRun(QStringList args, const std::optional<QString> &token = QString::fromLatin1(kToken))
    {
        args = argsWithGatewayTokenIfNeeded(args, token);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A token inherited from the developer's shell would hide the case where none is given, so
        // it is dropped; here the token can come only from the arguments.
        env.remove(QStringLiteral("GRAVLO_TOKEN"));
        env.insert(QStringLiteral("GRAVLO_HOME"), m_dir.path());
        p.setProcessEnvironment(env);
        p.start(gravloBinary(), args);
        p.waitForFinished(30'000);
        return ToolResult{p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }
    Json bridgeJson(const QStringList &args)
    {
        const ToolResult r = bridgeRun(args);
        EXPECT_EQ(r.exitCode, 0) << args.join(u' ').toStdString() << ": " << r.err.toStdString();
        // The exit code is checked with EXPECT, so a failed command is reported with its stderr
        // and the parsing still goes on.
        return compatPayload(r.out, r.out + r.err);
    }
    std::unique_ptr<TestClient> admin()
    {
        auto c = std::make_unique<TestClient>(m_port);
        EXPECT_TRUE(isOk(c->connect(connectAs(m_device))));
        return c;
    }
    // Returns a null value when no job has the id, which the removal check relies on; comparing
    // that null with a real job fails as it should.
    static Json jobIn(const Json &list, const Json &id)
    {
        for (const auto &job : json::at(list, "jobs")) {
            if (job["id"] == id)
                return job;
        }
        return Json();
    }
    QStringList jobCommand(const QString &method, const Json &id)
    {
        // Builds the request frame a client would send and lets the bridge translate it, so the
        // test does not spell out the command line itself. A method the bridge does not translate
        // gives an empty list.
        const auto request = compatRequestFrom(Json{{"type", "req"}, {"id", "1"}, {"method", method}, {"params", Json{{"id", id}}}});
        return request ? request->args : QStringList();
    }

    TestDevice m_device;
};

TEST_F(GravloToolCronTest, ToolAndGatewaySeeTheSameJobs)
{
    auto client = admin();
    // Every option the bridge builds, including a value that looks like an option.
    const Json params = {{"name", "nightly"},  {"message", "-v report please"}, {"description", "the nightly report"},
                         {"cron", "*/5 * * * *"}, {"tz", "Europe/Berlin"},       {"sessionKey", "agent:ops:chat-1"},
                         {"noDeliver", false}, {"bestEffortDeliver", true},      {"disabled", true}};
    const QStringList addArgs = cronAddCliArgs(params);
    // Joining the option and its value with "=" keeps the leading "-v" part of the message; as a
    // separate argument it could be taken for an option.
    ASSERT_TRUE(addArgs.contains("--message=-v report please")) << addArgs.join(u' ').toStdString();
    const Json job = bridgeJson(addArgs);
    EXPECT_EQ(job["name"], "nightly");
    EXPECT_EQ(job["message"], "-v report please");
    EXPECT_EQ(job["description"], "the nightly report");
    EXPECT_EQ(job["cron"], "*/5 * * * *");
    EXPECT_EQ(job["tz"], "Europe/Berlin");
    // No agent was passed: "ops" is the middle part of the session key "agent:ops:chat-1".
    EXPECT_EQ(job["agentId"], "ops");
    EXPECT_EQ(job["sessionKey"], "agent:ops:chat-1");
    // With noDeliver false the job announces its result, and bestEffortDeliver ends up inside the
    // delivery object instead of beside it.
    EXPECT_EQ(job["delivery"], Json::parse(R"({"mode":"announce","channel":"last","bestEffort":true})"));
    EXPECT_EQ(job["disabled"], true);

    const Json listed = client->request("cron.list", Json{{"limit", 100}})["payload"];
    EXPECT_EQ(jobIn(listed, job["id"]), job) << "the gateway reads the job the tool wrote";

    // The opposite direction: this job is created by the gateway and must be read by the tool.
    // Together with the first job that makes two.
    const Json other = client->request("cron.add", Json{{"name", "pinger"}, {"message", "ping"}, {"every", "10m"}, {"noDeliver", true}})["payload"];
    const Json fromTool = bridgeJson({"cron", "list", "--json"});
    ASSERT_EQ(fromTool["jobs"].size(), 2u);
    EXPECT_EQ(jobIn(fromTool, other["id"]), other);

    // enable / disable / run / rm: as the bridge builds them.
    const Json enabled = bridgeJson(jobCommand("cron.enable", job["id"]));
    EXPECT_EQ(enabled["enabled"], true);
    // The job was added disabled, so enabling it must also plan a next run.
    EXPECT_FALSE(enabled["nextRunAtMs"].is_null());
    EXPECT_EQ(jobIn(client->request("cron.list")["payload"], job["id"])["enabled"], true);
    EXPECT_EQ(bridgeJson(jobCommand("cron.disable", job["id"]))["disabled"], true);

    // "enqueued" means just that the run was accepted. The daemon carries it out later, which is
    // why the run log is polled before its status is read.
    EXPECT_EQ(bridgeJson(jobCommand("cron.run", other["id"]))["enqueued"], true);
    ASSERT_TRUE(waitUntil([&] {
        const Json entries = client->request("cron.runs", Json{{"id", other["id"]}, {"limit", 1}})["payload"]["entries"];
        return !entries.empty() && entries[0]["action"] == "finished";
    })) << "the daemon ran what the tool asked for";
    const Json run = client->request("cron.runs", Json{{"id", other["id"]}, {"limit", 1}})["payload"]["entries"][0];
    EXPECT_EQ(run["trigger"], "manual");
    EXPECT_EQ(run["status"], "ok");

    const Json removed = bridgeJson(jobCommand("cron.remove", job["id"]));
    // The id is inserted as dumped JSON, so a string id brings its own quotes and %1 must stay
    // unquoted in the template.
    EXPECT_EQ(removed, Json::parse(QStringLiteral(R"({"ok":true,"id":%1,"removed":true})").arg(json::dump(job["id"])).toUtf8()));
    EXPECT_TRUE(jobIn(client->request("cron.list")["payload"], job["id"]).is_null());

    // "--" ends the options (the bridge puts an id that begins with "-" after it).
    EXPECT_EQ(bridgeRun({"cron", "disable", "--", json::textOr(other["id"])}).exitCode, 0);
    EXPECT_EQ(jobIn(client->request("cron.list")["payload"], other["id"])["enabled"], false);
    // The message names "-nope" as an unknown id, which shows that it was read as a value and not
    // as an option.
    EXPECT_EQ(bridgeRun({"cron", "rm", "--json", "--", "-nope"}).err.trimmed(), "gravlo: id: unknown job id \"-nope\"");

    // Without a daemon nothing runs a job.
    stopGateway();
    // Listing needs no run, but cron.run depends on the daemon to execute the job, so the tool
    // must report the failure and not claim success.
    const ToolResult offline = bridgeRun(jobCommand("cron.run", other["id"]));
    EXPECT_EQ(offline.exitCode, 1);
    EXPECT_TRUE(offline.err.contains("the gateway is not running")) << offline.err.toStdString();
}

TEST_F(GravloToolCronTest, TheGatewayTokenIsCheckedAndBadInputChangesNothing)
{
    const QStringList add = cronAddCliArgs(Json{{"name", "n"}, {"message", "m"}, {"every", "1m"}});
    const ToolResult wrong = bridgeRun(add, QStringLiteral("WRONG"));
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_EQ(wrong.err.trimmed(), "gravlo: unauthorized: gateway token mismatch");
    // A refused token must not be echoed, since stderr may end up in logs.
    EXPECT_FALSE(wrong.err.contains("WRONG"));
    // nullopt makes the bridge append no token, and bridgeRun has already cleared the variable, so
    // the tool has none to present.
    const ToolResult missing = bridgeRun(add, std::nullopt);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains("gateway token missing"));
    EXPECT_EQ(tool({"cron", "list", "--json"}, {{"GRAVLO_TOKEN", kToken}}).exitCode, 0) << "the token may come from the environment";

    struct Case
    {
        Json params;
        const char *error;
    };
    // Each row breaks one rule and expects the exact message. "0m" and "1ms" are separate cases:
    // the first is not positive, the second is positive but below the one-minute minimum.
    const std::vector<Case> cases = {
        {Json{{"message", "m"}, {"every", "0m"}}, "gravlo: every: must be greater than zero, got \"0m\""},
        {Json{{"message", "m"}, {"every", "1ms"}}, "gravlo: every: must be at least 1m (one minute), got \"1ms\""},
        {Json{{"message", "m"}, {"cron", "61 * * * *"}}, "gravlo: cron: minute value 61 is out of range 0-59"},
        {Json{{"message", "m"}, {"every", "1m"}, {"tz", "Mars/Olympus"}}, "gravlo: tz: unknown time zone \"Mars/Olympus\""},
        {Json{{"message", "m"}, {"at", "2001-01-01T00:00:00Z"}}, "gravlo: at: \"2001-01-01T00:00:00Z\" is in the past"},
        {Json{{"message", "m"}}, "gravlo: schedule: give one of every, cron or at"},
        {Json::object(), "gravlo: message: a job needs a message to send"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // The valid default token is appended here, so a failure comes from the job's parameters
        // and not from authorization.
        const ToolResult r = bridgeRun(cronAddCliArgs(c.params));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.trimmed(), QString::fromUtf8(c.error));
    }
    EXPECT_EQ(bridgeRun({"cron", "enable", "nope"}).err.trimmed(), "gravlo: id: unknown job id \"nope\"");
    // Exit code 2 marks a command line the tool cannot interpret, while 1 is used above for
    // well-formed commands that are refused.
    EXPECT_EQ(bridgeRun({"cron", "frobnicate"}).exitCode, 2);
    EXPECT_EQ(tool({"devices", "list", "--every", "1m"}).exitCode, 2) << "cron options belong to cron";
    // This also covers the two adds refused for their token at the start of the test.
    EXPECT_TRUE(bridgeJson({"cron", "list", "--json"})["jobs"].empty()) << "nothing was stored";
}

TEST_F(GravloToolCronTest, ARequiredScopeUpgradeFailsTheNextCommandUntilApproved)
{
    must({"config", "set", "tool.requireScopeUpgradeFor", "[\"cron\"]"});
    const QStringList list{"cron", "list", "--json"};
    const ToolResult first = bridgeRun(list);
    EXPECT_EQ(first.exitCode, 1);
    // The bridge finds the request id by scanning the tool's text output, so the wording of the
    // refusal has to stay readable to that parser.
    const auto requestId = pendingApprovalRequestId(first.out + first.err);
    ASSERT_TRUE(requestId.has_value()) << first.err.toStdString();

    const Json pending = must({"devices", "list", "--json"}).json()["pending"];
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["requestId"], *requestId);
    EXPECT_EQ(pending[0]["clientId"], "gravlo-cli");
    EXPECT_EQ(pending[0]["scopes"], Json::array({"operator.admin"}));
    // Retrying must not open a second request; otherwise the id already shown to the user would no
    // longer be the one to approve.
    EXPECT_EQ(pendingApprovalRequestId(bridgeRun(list).err), requestId) << "still waiting for the same approval";

    // The bridge's automatic path: approve with the token, run the command again.
    const ToolResult approved = bridgeRun(approveArgs(*requestId, QString::fromLatin1(kToken)), std::nullopt);
    // approveArgs already carries the token, so bridgeRun was given nullopt to add none of its
    // own.
    ASSERT_EQ(approved.exitCode, 0) << approved.err.toStdString();
    EXPECT_EQ(bridgeRun(list).exitCode, 0);
    EXPECT_EQ(bridgeRun(list).exitCode, 0) << "the requirement was used up";
    // The setting itself is gone after the approved command, so the requirement applies once and
    // later cron commands run freely.
    EXPECT_TRUE(tool({"config", "get", "tool.requireScopeUpgradeFor"}).err.contains("undefined"));
}

class GravloToolCronClockTest : public GravloGatewayTest
{
protected:
    // The time scale is written before the base SetUp so that the gateway finds it when it starts.
    // At 120, a one-minute interval takes 60 s / 120 = 0.5 s of real time.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        tool({"config", "set", "scheduler.timeScale", "120"});
        GravloGatewayTest::SetUp();
    }
};

// The tool plans a job on the daemon's sped-up clock, so it runs on time.
TEST_F(GravloToolCronClockTest, AToolMadeJobRunsOnTheDaemonsClock)
{
    const TestDevice device;
    TestClient client(m_port);
    ASSERT_TRUE(isOk(client.connect(connectAs(device))));
    // The marker job serves to read the daemon's current time from createdAtMs. Being daily, it
    // would first come due after 86,400 s / 120 = 720 s, long after the test ends.
    const qint64 gatewayNow = client.request("cron.add", Json{{"message", "marker"}, {"every", "1d"}})["payload"]["createdAtMs"].get<qint64>();
    const ToolResult added = tool({"cron", "add", "--json", "--message", "tick", "--every", "1m", "--no-deliver", "--token", kToken});
    ASSERT_EQ(added.exitCode, 0) << added.err.toStdString();
    const Json job = added.json();
    // The daemon's clock runs ahead of real time, so a job stamped with the system clock could
    // appear older than the marker.
    EXPECT_GE(job["createdAtMs"].get<qint64>(), gatewayNow);
    EXPECT_EQ(job["delivery"]["mode"], "none");

    Json run;
    // The 10 s limit is real time and spans 20 minutes on the daemon's clock, ample for a job due
    // after one minute.
    ASSERT_TRUE(waitUntil([&] {
        const Json entries = client.request("cron.runs", Json{{"id", job["id"]}, {"limit", 1}})["payload"]["entries"];
        run = entries.empty() ? Json() : entries[0];
        return run["action"] == "finished";
    }, 10'000));
    EXPECT_EQ(run["scheduledForMs"], job["createdAtMs"].get<qint64>() + 60'000);
    // Both stamps are on the scaled clock, so the allowed lag of 30,000 ms is 30,000 / 120 = 250
    // ms of real time.
    EXPECT_LT(run["runAtMs"].get<qint64>() - run["scheduledForMs"].get<qint64>(), 30'000);
    EXPECT_TRUE(json::textOr(run["sessionKey"]).contains(":cron:"));
}

} // namespace
