// Scheduled jobs of the stand-in gateway over the wire: the cron.* methods, runs on a sped-up
// scheduler clock, run history, delivery failures, restarts.
#include "gravlo_fixture.h"

#include "support/qt_printers.h"

#include <QDir>
#include <QFile>

using namespace gravlo_test;
using testing_support::waitUntil;

namespace {

// A job minute passes in half a second of the test.
constexpr auto kTimeScale = "120";

// Adds a fast clock and one fixed device key to the gateway fixture. Clients made by admin()
// present m_device, so a client that connects again after a restart has the same device id as
// before.
class GravloCronTest : public GravloGatewayTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // This has to come before the base SetUp, which launches the gateway, so that the setting
        // is already in the state directory at that moment.
        tool({"config", "set", "scheduler.timeScale", kTimeScale});
        GravloGatewayTest::SetUp();
    }

    // A connected admin client.
    std::unique_ptr<TestClient> admin()
    {
        // m_port is read at the call, and each startGateway picks a port afresh, so a client for a
        // restarted gateway must be made after the restart.
        auto c = std::make_unique<TestClient>(m_port);
        const Json hello = c->connect(connectAs(m_device));
        EXPECT_TRUE(isOk(hello)) << json::dump(hello).toStdString();
        return c;
    }

    // The payload of a request that must succeed.
    Json ok(TestClient &c, const QString &method, const Json &params)
    {
        const Json res = c.request(method, params);
        // A refusal is recorded without ending the test, and its message carries the whole
        // response.
        EXPECT_TRUE(isOk(res)) << method.toStdString() << ": " << json::dump(res).toStdString();
        return json::at(res, "payload");
    }

    // The newest run of a job once it has finished (null when none finishes in time).
    Json finishedRun(TestClient &c, const QString &jobId)
    {
        // Stays null until a finished entry is seen, so callers can tell a timeout from a run that
        // ended with an error.
        Json run;
        waitUntil([&] {
            // One entry is enough, because only the newest is wanted. While that entry has another
            // action the poll goes on. A run that finished earlier matches at once, so a caller
            // waiting for a second run has to compare run ids.
            const Json entries = json::at(c.request("cron.runs", Json{{"id", jobId}, {"limit", 1}})["payload"], "entries");
            if (!entries.empty() && entries[0]["action"] == "finished")
                run = entries[0];
            return !run.is_null();
        }, 10'000);
        return run;
    }

    // Picks a job out of a cron.list payload, or gives null when no job has the id.
    static Json jobIn(const Json &list, const QString &id)
    {
        for (const auto &job : json::at(list, "jobs")) {
            if (json::textOr(job["id"]) == id)
                return job;
        }
        return Json();
    }

    TestDevice m_device;
};

TEST_F(GravloCronTest, EveryMinuteJobRunsOnTimeInACronSessionAndSurvivesARestart)
{
    auto client = admin();
    const Json job = ok(*client, "cron.add", Json{{"name", "pinger"}, {"message", "ping !think"}, {"every", "1m"},
                                                  {"sessionKey", "agent:main:main"}, {"noDeliver", true},
                                                  {"delivery", Json{{"mode", "none"}}}});
    const QString id = json::textOr(job["id"]);
    const qint64 created = job["createdAtMs"].get<qint64>();
    // The first run is due one full interval after creation, 1m being 60'000 ms, and not at once.
    EXPECT_EQ(job["nextRunAtMs"], created + 60'000);

    const Json run = finishedRun(*client, id);
    ASSERT_FALSE(run.is_null()) << "no run within 10 s at " << kTimeScale << "x";
    EXPECT_EQ(run["status"], "ok");
    EXPECT_EQ(run["scheduledForMs"], created + 60'000);
    // scheduledForMs is the due time and runAtMs the actual start, so their difference is the
    // lateness in scheduler time. The bound of 30'000 ms is 30'000 / 120 = 250 ms of real time.
    const qint64 late = run["runAtMs"].get<qint64>() - (created + 60'000);
    EXPECT_GE(late, 0);
    EXPECT_LT(late, 30'000) << "a quarter of a real second at most";
    // The job's message was "ping !think", yet the quoted text is only "ping".
    EXPECT_EQ(json::textOr(run["summary"]), "You said: \"ping\"");
    const QString sessionKey = json::textOr(run["sessionKey"]);
    EXPECT_TRUE(sessionKey.contains(":cron:")) << sessionKey.toStdString();
    EXPECT_FALSE(json::textOr(run["runId"]).isEmpty());

    // The run is a chat of its own, listed as a cron session.
    const Json history = ok(*client, "chat.history", Json{{"sessionKey", sessionKey}})["messages"];
    // Ends the test before history[0] is read from an empty array.
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[0]["role"], "user");
    EXPECT_EQ(history[0]["runId"], run["runId"]);
    const Json sessions = ok(*client, "sessions.list", Json::object())["sessions"];
    // Stays null when no session has the key, and the kind check then fails.
    Json row;
    for (const auto &s : sessions) {
        if (s["key"] == sessionKey)
            row = s;
    }
    EXPECT_EQ(row["kind"], "cron");

    // The job's state mirrors its latest run. The next run is due half a real second after this
    // one, so slow steps do not belong between fetching the run and these checks.
    const Json listed = jobIn(ok(*client, "cron.list", Json{{"limit", 100}}), id);
    EXPECT_EQ(listed["state"]["lastRunStatus"], "ok");
    EXPECT_EQ(listed["state"]["lastRunId"], run["runId"]);
    EXPECT_EQ(listed["state"]["lastSessionKey"], sessionKey);

    // The client goes before its gateway. The new process gets another port but the same state
    // directory, so the job and its history can only come from what was stored there.
    client.reset();
    stopGateway();
    startGateway();
    client = admin();
    const Json again = jobIn(ok(*client, "cron.list", Json::object()), id);
    EXPECT_EQ(again["name"], "pinger");
    EXPECT_EQ(again["every"], "1m");
    // The job goes on running after the restart, so newer runs may stand ahead of the remembered
    // one. That is why up to 50 entries are searched for its id.
    const Json entries = ok(*client, "cron.runs", Json{{"id", id}, {"limit", 50}})["entries"];
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const Json &e) { return e["runId"] == run["runId"]; }))
        << "the history outlives the daemon";
}

TEST_F(GravloCronTest, ChannelDeliveryFailsItsRunsNamingDeliveryUntilRepaired)
{
    auto client = admin();
    // No word about delivery: the job announces its result, and this gateway has no channel.
    const Json job = ok(*client, "cron.add", Json{{"name", "report"}, {"message", "status"}, {"every", "1h"}});
    const QString id = json::textOr(job["id"]);
    EXPECT_EQ(job["delivery"]["mode"], "announce");

    // An hourly job is first due after 3600 / 120 = 30 real seconds, which leaves room for runs
    // asked for by hand before the schedule adds its own.
    EXPECT_EQ(ok(*client, "cron.run", Json{{"id", id}})["ran"], true);
    // A run whose delivery fails still ends with the action "finished", so the helper returns it,
    // and only status and error tell it from a good one.
    const Json failed = finishedRun(*client, id);
    EXPECT_EQ(failed["status"], "error");
    EXPECT_TRUE(json::textOr(failed["error"]).contains("delivery failed: channel is required")) << json::dump(failed).toStdString();
    const Json row = jobIn(ok(*client, "cron.list", Json::object()), id);
    EXPECT_EQ(row["state"]["lastError"], failed["error"]);
    EXPECT_EQ(row["state"]["lastRunStatus"], "error");

    // The app's repair: delivery none.
    const Json patched = ok(*client, "cron.update", Json{{"id", id}, {"patch", Json{{"delivery", Json{{"mode", "none"}}}}}});
    EXPECT_EQ(patched["delivery"]["mode"], "none");
    ok(*client, "cron.run", Json{{"id", id}});
    // Until the second run ends, the failed one can still be the newest finished entry. Waiting
    // for a different runId keeps the status check below from reading the old result.
    ASSERT_TRUE(waitUntil([&] { return finishedRun(*client, id)["runId"] != failed["runId"]; }));
    EXPECT_EQ(finishedRun(*client, id)["status"], "ok");
}

TEST_F(GravloCronTest, JobsAreManagedAndBadRequestsChangeNothing)
{
    auto client = admin();
    // The expression means 09:00 from Monday to Friday, in the given zone. Both strings must come
    // back as they were sent.
    const Json job = ok(*client, "cron.add", Json{{"name", "daily"}, {"message", "hello"}, {"cron", "0 9 * * 1-5"},
                                                  {"tz", "Europe/Berlin"}, {"noDeliver", true}});
    const QString id = json::textOr(job["id"]);
    EXPECT_EQ(job["cron"], "0 9 * * 1-5");
    EXPECT_EQ(job["tz"], "Europe/Berlin");

    // One request that must be refused, with a part of the message it must give. Matching a part
    // leaves the rest of the wording free.
    struct Case
    {
        const char *method;
        Json params;
        const char *fragment;
    };
    // Intervals fail in two ways: "0m" and "-5m" are not positive, while "1ms" and "30s" are
    // positive but under the one-minute minimum. Some updates name the real job, so a patch
    // applied in spite of its error would show in the list comparison after the loop.
    const std::vector<Case> cases = {
        {"cron.add", Json{{"message", "m"}, {"every", "0m"}}, "cron.add: every: must be greater than zero"},
        {"cron.add", Json{{"message", "m"}, {"every", "-5m"}}, "every: must be greater than zero"},
        {"cron.add", Json{{"message", "m"}, {"every", "1ms"}}, "cron.add: every: must be at least 1m (one minute), got \"1ms\""},
        {"cron.update", Json{{"id", id}, {"patch", Json{{"every", "30s"}}}}, "every: must be at least 1m"},
        {"cron.add", Json{{"message", "m"}, {"cron", "61 * * * *"}}, "cron: minute value 61"},
        {"cron.add", Json{{"message", "m"}, {"cron", "* * * *"}}, "cron: expected five fields"},
        {"cron.add", Json{{"message", "m"}, {"every", "1m"}, {"tz", "Mars/Olympus"}}, "tz: unknown time zone"},
        {"cron.add", Json{{"message", "m"}, {"at", "2001-01-01T00:00:00Z"}}, "at: \"2001-01-01T00:00:00Z\" is in the past"},
        {"cron.add", Json{{"every", "1m"}}, "message: a job needs a message"},
        {"cron.update", Json{{"id", "nope"}, {"patch", Json{{"name", "x"}}}}, "id: unknown job id \"nope\""},
        {"cron.update", Json{{"id", id}, {"patch", Json{{"delivery", Json{{"mode", "pigeon"}}}}}}, "delivery.mode"},
        {"cron.remove", Json{{"id", "nope"}}, "id: unknown job id"},
        {"cron.enable", Json::object(), "id: a job id is required"},
        {"cron.runs", Json{{"id", "nope"}}, "id: unknown job id"},
        {"cron.run", Json{{"id", "nope"}}, "id: unknown job id"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fragment);
        const Json res = client->request(c.method, c.params);
        EXPECT_EQ(errorCode(res), "INVALID_REQUEST");
        EXPECT_TRUE(errorMessage(res).contains(QString::fromLatin1(c.fragment))) << errorMessage(res).toStdString();
    }
    // Comparing the whole array with the job as first returned catches an added job as well as a
    // changed field.
    EXPECT_EQ(ok(*client, "cron.list", Json::object())["jobs"], Json::array({job})) << "nothing stored changed";

    const Json disabled = ok(*client, "cron.disable", Json{{"id", id}});
    EXPECT_EQ(disabled["disabled"], true);
    // A disabled job has no next run, which is reported as null and not as an old time.
    EXPECT_TRUE(disabled["nextRunAtMs"].is_null());
    // The id is passed as jobId here, which cron.enable accepts as well as id. The next run is the
    // same as before because a cron expression names fixed moments, not an interval counted from
    // enabling.
    EXPECT_EQ(ok(*client, "cron.enable", Json{{"jobId", id}})["nextRunAtMs"], job["nextRunAtMs"]);
    EXPECT_EQ(ok(*client, "cron.remove", Json{{"id", id}})["removed"], true);
    EXPECT_TRUE(ok(*client, "cron.list", Json::object())["jobs"].empty());

    // Reading needs operator.read; changing needs operator.admin.
    TestDevice readerDevice;
    // The token is the same as the admin client's, so the refusal below comes from the scopes
    // alone. They are set before connect, because build() signs them.
    ConnectRequest readOnly = connectAs(readerDevice);
    readOnly.scopes = {QStringLiteral("operator.read")};
    TestClient reader(m_port);
    ASSERT_TRUE(isOk(reader.connect(readOnly)));
    EXPECT_TRUE(isOk(reader.request("cron.list", Json::object())));
    const Json refused = reader.request("cron.add", Json{{"message", "m"}, {"every", "1m"}});
    EXPECT_EQ(errorCode(refused), "FORBIDDEN");
    EXPECT_TRUE(errorMessage(refused).contains("operator.admin"));
}

TEST_F(GravloCronTest, ADamagedJobFileIsReportedAndKeptAside)
{
    auto client = admin();
    // The text breaks off after a key, so it cannot be parsed as JSON.
    const QByteArray garbage = "{\"jobs\": [{\"id\": ";
    {
        // The inner block closes the file, which flushes the bytes before the request below makes
        // the gateway look at them.
        QFile f(m_dir.filePath(QStringLiteral("cron.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(garbage);
    }
    // Whoever reads it first (this request or the scheduler's next look) reports it.
    const Json res = client->request("cron.list", Json::object());
    EXPECT_TRUE(errorMessage(res).contains("damaged") || gatewayOutput().contains("damaged")) << json::dump(res).toStdString();
    const QStringList aside = QDir(m_dir.path()).entryList({QStringLiteral("cron.json.damaged-*")});
    // Exactly one copy: both the scheduler and requests read the job file, but the damage is set
    // aside once.
    ASSERT_EQ(aside.size(), 1);
    QFile kept(m_dir.filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), garbage);
    // With the damaged file out of the way the gateway answers normally again, with an empty list.
    EXPECT_EQ(ok(*client, "cron.list", Json::object())["jobs"], Json::array());
}

} // namespace
