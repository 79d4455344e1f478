// Background tasks of the stand-in gateway over the wire: tool calls and scheduled runs.
#include "gravlo_fixture.h"

#include "support/qt_printers.h"

using namespace gravlo_test;
using testing_support::waitUntil;

namespace {

Json sendParams(const QString &text, const QString &key)
{
    return Json{{"sessionKey", "agent:main:main"}, {"message", text}, {"idempotencyKey", key}};
}

// The statuses the session.tool events gave a task, in order.
QStringList statusesOf(const TestClient &c, const QString &taskId)
{
    QStringList out;
    for (const Json &e : c.events("session.tool")) {
        if (json::textOr(e["taskId"]) == taskId)
            out << json::textOr(e["status"]);
    }
    return out;
}

TEST_F(GravloGatewayTest, ToolCallsAndScheduledRunsAreTasks)
{
    const TestDevice device;
    TestClient client(m_port);
    const Json hello = client.connect(connectAs(device));
    ASSERT_TRUE(isOk(hello));
    EXPECT_TRUE(json::stringList(hello["payload"]["methods"]).contains("tasks.list"));
    EXPECT_TRUE(json::stringList(hello["payload"]["features"]["events"]).contains("session.tool"));

    const Json sent = client.request("chat.send", sendParams("look !tool:grep", "t-1"));
    const QString runId = json::textOr(sent["payload"]["runId"]);
    // The final chat event is awaited first, so the tool call inside the reply is over before the
    // list is read.
    ASSERT_TRUE(client.waitFor([&](const Json &f) { return json::textOr(json::at(f, "event")) == u"chat" && json::textOr(json::at(json::at(f, "payload"), "state")) == u"final"; }));
    const Json tasks = client.request("tasks.list", Json{{"limit", 50}})["payload"]["tasks"];
    ASSERT_EQ(tasks.size(), 1u);
    const Json &task = tasks[0];
    EXPECT_EQ(task["title"], "grep README.md");
    EXPECT_EQ(task["kind"], "tool");
    EXPECT_EQ(task["status"], "succeeded");
    EXPECT_EQ(task["runId"], runId);
    EXPECT_EQ(task["sessionKey"], "agent:main:main");
    // Equal stamps pass, since two steps can fall within the same millisecond.
    EXPECT_LE(task["createdAtMs"].get<qint64>(), task["startedAtMs"].get<qint64>());
    EXPECT_LE(task["startedAtMs"].get<qint64>(), task["endedAtMs"].get<qint64>());
    EXPECT_EQ(statusesOf(client, json::textOr(task["id"])), (QStringList{"queued", "running", "succeeded"}));

    // A reply stopped before its tool ran leaves the task cancelled.
    must({"config", "set", "assistant.chunkDelayMs", "40"});
    // The 40 ms delay between chunks stretches the reply, leaving time for the abort to arrive
    // before the tool starts.
    const QString slowRun = json::textOr(client.request("chat.send", sendParams("think first !think !tool", "t-2"))["payload"]["runId"]);
    ASSERT_TRUE(isOk(client.request("chat.abort", Json{{"sessionKey", "agent:main:main"}, {"runId", slowRun}})));
    const Json newest = client.request("tasks.list", Json{{"limit", 1}})["payload"]["tasks"];
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0]["runId"], slowRun);
    EXPECT_EQ(newest[0]["status"], "cancelled");
    must({"config", "set", "assistant.chunkDelayMs", "0"});

    // A scheduled run: its channel delivery fails, so its task fails.
    const Json job = client.request("cron.add", Json{{"name", "nightly"}, {"message", "report"}, {"every", "1d"}})["payload"];
    ASSERT_TRUE(isOk(client.request("cron.run", Json{{"id", job["id"]}})));
    Json cronTask;
    // Until the scheduled run has a task, the newest entry is still the aborted reply's, hence the
    // check on kind. An empty list gives a null value, which matches no kind and keeps the polling
    // going.
    ASSERT_TRUE(waitUntil([&] {
        const Json list = client.request("tasks.list", Json{{"limit", 1}})["payload"]["tasks"];
        cronTask = list.empty() ? Json() : list[0];
        return cronTask["kind"] == "cron" && cronTask["status"] != "running";
    }));
    EXPECT_EQ(cronTask["title"], "Cron: nightly");
    EXPECT_EQ(cronTask["jobId"], job["id"]);
    EXPECT_EQ(cronTask["status"], "failed");
    EXPECT_TRUE(json::textOr(cronTask["error"]).contains("delivery")) << json::dump(cronTask).toStdString();
    EXPECT_EQ(statusesOf(client, json::textOr(cronTask["id"])), (QStringList{"queued", "running", "failed"}));
}

} // namespace
