// Approvals of the stand-in gateway over the wire: a `!exec` or `!plugin` reply waits for an
// operator's decision, which an independent client gives.
#include "gravlo_fixture.h"

#include "support/qt_printers.h"

using namespace gravlo_test;
using testing_support::waitUntil;

namespace {

// The helpers hand out pointers into the client's frames list, which grows as frames arrive and
// may then move. Use such a pointer before the next request or wait on that client, or copy the
// value, as the tests do with the approval they compare later.
class GravloApprovalsTest : public GravloGatewayTest
{
protected:
    std::unique_ptr<TestClient> connected(const TestDevice &device)
    {
        auto c = std::make_unique<TestClient>(m_port);
        const Json hello = c->connect(connectAs(device));
        // A fatal ASSERT_ works only in functions returning void, so a failed handshake is
        // recorded here and the test goes on with the client.
        EXPECT_TRUE(isOk(hello)) << json::dump(hello).toStdString();
        return c;
    }
    // Sends a message to the main session; the run id.
    QString send(TestClient &c, const QString &text)
    {
        // Static, so the count runs on across clients and tests in this process: ap-1, ap-2 and so
        // on. A repeated idempotency key would mark a message as a retry of an earlier one.
        static int n = 0;
        const Json res = c.request("chat.send", Json{{"sessionKey", "agent:main:main"},
                                                     {"message", text},
                                                     {"idempotencyKey", QStringLiteral("ap-%1").arg(++n)}});
        EXPECT_TRUE(isOk(res)) << json::dump(res).toStdString();
        return json::textOr(res["payload"]["runId"]);
    }
    // The payload of the first event `name` (whose `field` equals `value` when given).
    const Json *event(TestClient &c, const QString &name, const char *field = nullptr, const Json &value = Json(), int limitMs = 5000)
    {
        // Without a field the name alone decides. With one, frames of the same name but another
        // value are passed over, for example an approval.changed whose status is not "pending".
        const Json *f = c.waitFor([&](const Json &frame) {
            return json::textOr(json::at(frame, "event")) == name && (!field || json::at(json::at(frame, "payload"), field) == value);
        }, 0, limitMs);
        // Null when no such event came within the limit, so callers check with ASSERT_NE before
        // they dereference it.
        return f ? &(*f)["payload"] : nullptr;
    }
    // Waits for the chat event that closes the given run, passing over its other states and the
    // events of other runs. It returns the whole frame, not the payload as event() does, or null
    // when the run does not end in time.
    const Json *chatEnd(TestClient &c, const QString &runId)
    {
        return c.waitFor([&](const Json &f) {
            const Json &p = json::at(f, "payload");
            const QString state = json::textOr(json::at(p, "state"));
            return json::textOr(json::at(f, "event")) == u"chat" && json::textOr(json::at(p, "runId")) == runId
                   && (state == u"final" || state == u"error");
        });
    }
    // Returned by value, since the response it is taken from is gone when the function returns.
    Json history(TestClient &c)
    {
        return c.request("chat.history", Json{{"sessionKey", "agent:main:main"}})["payload"]["messages"];
    }
};

TEST_F(GravloApprovalsTest, AnAllowedCommandRunsAndTheReplyGoesOn)
{
    const TestDevice device;
    auto client = connected(device);
    // The text after "!exec" becomes the command, here "ls -la /tmp"; the words before it are not
    // part of it.
    const QString runId = send(*client, "list it !exec ls -la /tmp");

    const Json *requested = event(*client, "exec.approval.requested");
    ASSERT_NE(requested, nullptr);
    // Copied because the requests below add frames, and because the whole object is compared with
    // the listed entry.
    const Json approval = *requested;
    const QString id = json::textOr(approval["id"]);
    EXPECT_EQ(approval["runId"], runId);
    EXPECT_EQ(approval["status"], "pending");
    EXPECT_TRUE(approval["createdAtMs"].is_number());
    const Json &request = approval["request"];
    EXPECT_EQ(request["command"], "ls -la /tmp");
    EXPECT_EQ(request["commandPreview"], "ls -la /tmp");
    EXPECT_EQ(request["resolvedPath"], "/tmp");
    EXPECT_EQ(request["host"], "gateway");
    EXPECT_EQ(request["security"], "allowlist");
    EXPECT_EQ(request["allowedDecisions"], Json::parse(R"(["allow-once","allow-always","deny"])"));
    // A new approval is announced twice: by the event of its own kind and by the general
    // approval.changed.
    ASSERT_NE(event(*client, "approval.changed", "status", "pending"), nullptr);

    const Json listed = client->request("exec.approval.list")["payload"];
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], approval);
    EXPECT_EQ(history(*client).back()["role"], "user") << "no reply stored yet";

    const Json resolved = client->request("exec.approval.resolve", Json{{"id", id}, {"decision", "allow-once"}});
    ASSERT_TRUE(isOk(resolved)) << json::dump(resolved).toStdString();
    // The number of frames held once the decision is answered. The run's closing frame must have
    // at least this index: with 12 frames held here, index 12 or later. A lower index would mean
    // that the run ended without waiting.
    const size_t resolvedAt = client->frames.size();
    // The status gives the outcome, "allowed", while the changed event below also carries the
    // exact decision, "allow-once".
    EXPECT_EQ(resolved["payload"]["status"], "allowed");
    const Json *changed = event(*client, "exec.approval.changed", "id", id);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ((*changed)["decision"], "allow-once");

    const Json *end = chatEnd(*client, runId);
    ASSERT_NE(end, nullptr);
    EXPECT_GE(size_t(end - client->frames.data()), resolvedAt) << "the run waited for the decision";
    EXPECT_EQ((*end)["payload"]["state"], "final");
    const Json &content = (*end)["payload"]["message"]["content"];
    // The reply holds the call, its result and then the text that goes on after the command, in
    // that order.
    ASSERT_EQ(content.size(), 3u);
    EXPECT_EQ(content[0]["type"], "toolCall");
    EXPECT_EQ(content[1]["type"], "toolResult");
    EXPECT_TRUE(json::textOr(content[1]["content"]).contains("$ ls -la /tmp"));
    // Success is shown by the absence of isError, not by a false value; the denied run below sets
    // it to true.
    EXPECT_FALSE(content[1].contains("isError"));
    EXPECT_TRUE(json::textOr(content[2]["text"]).contains("ran after it was approved"));
    EXPECT_TRUE(client->request("exec.approval.list")["payload"].empty());

    // The command is also kept as a task, whose status follows the run: "succeeded" here, "failed"
    // after a denial.
    const Json task = client->request("tasks.list", Json{{"limit", 1}})["payload"]["tasks"][0];
    EXPECT_EQ(task["title"], "exec ls -la /tmp");
    EXPECT_EQ(task["status"], "succeeded");
}

TEST_F(GravloApprovalsTest, ADeniedCommandEndsTheRunWithAToolError)
{
    const TestDevice device;
    auto client = connected(device);
    const QString runId = send(*client, "clean up !exec rm -rf ./build");
    const Json *requested = event(*client, "exec.approval.requested");
    ASSERT_NE(requested, nullptr);
    const QString id = json::textOr((*requested)["id"]);
    // This command is classed "danger" and comes with a warning text, where the plain listing in
    // the test above was "allowlist".
    EXPECT_EQ((*requested)["request"]["security"], "danger");
    EXPECT_FALSE(json::textOr((*requested)["request"]["warningText"]).isEmpty());

    ASSERT_TRUE(isOk(client->request("exec.approval.resolve", Json{{"id", id}, {"decision", "deny"}})));
    const Json *end = chatEnd(*client, runId);
    ASSERT_NE(end, nullptr);
    const Json &payload = (*end)["payload"];
    EXPECT_EQ(payload["state"], "error");
    EXPECT_EQ(payload["errorKind"], "tool_error");
    EXPECT_TRUE(json::textOr(payload["errorMessage"]).contains("exec `rm -rf ./build` was not run: the operator denied it"))
        << json::dump(payload).toStdString();

    // The user's message, the tool's result and the reply make at least three. With exactly three,
    // the tool message is at index 1, just before the reply.
    const Json messages = history(*client);
    ASSERT_GE(messages.size(), 3u);
    const Json &tool = messages[messages.size() - 2];
    EXPECT_EQ(tool["role"], "tool");
    EXPECT_EQ(tool["isError"], true);
    const Json &reply = messages.back();
    EXPECT_EQ(reply["stopReason"], "error");
    EXPECT_EQ(reply["content"].back()["isError"], true) << "the tool result block says it failed";
    EXPECT_EQ(client->request("tasks.list", Json{{"limit", 1}})["payload"]["tasks"][0]["status"], "failed");

    // Answering again, or with a decision it does not offer, changes nothing.
    const Json twice = client->request("exec.approval.resolve", Json{{"id", id}, {"decision", "allow-once"}});
    EXPECT_EQ(errorCode(twice), "INVALID_REQUEST");
    EXPECT_TRUE(errorMessage(twice).contains("already resolved (deny)")) << errorMessage(twice).toStdString();
}

TEST_F(GravloApprovalsTest, PluginApprovalsOfferTheirOwnDecisionsAndExpire)
{
    // Set before the approval is created. 400 ms lets the expiry fall well within the 3000 ms wait
    // below, but the listings and refused decisions before it need the approval still pending, so
    // a lower value narrows their window.
    tool({"config", "set", "approvals.timeoutMs", "400"});
    const TestDevice device;
    auto client = connected(device);
    const QString runId = send(*client, "book it !plugin:mail");
    const Json *requested = event(*client, "plugin.approval.requested");
    ASSERT_NE(requested, nullptr);
    const QString id = json::textOr((*requested)["id"]);
    EXPECT_EQ((*requested)["request"]["severity"], "warning");
    EXPECT_TRUE(json::textOr((*requested)["request"]["title"]).contains("mail"));
    // Each kind has its own list: the plug-in approval shows here and not among the exec
    // approvals.
    EXPECT_EQ(client->request("plugin.approval.list")["payload"].size(), 1u);
    EXPECT_TRUE(client->request("exec.approval.list")["payload"].empty());

    // Plug-in approvals offer no "allow-always". Being refused does not use up the approval: it
    // stays pending and later expires.
    const Json refused = client->request("plugin.approval.resolve", Json{{"id", id}, {"decision", "allow-always"}});
    EXPECT_EQ(errorCode(refused), "INVALID_REQUEST");
    EXPECT_TRUE(errorMessage(refused).contains("decision: \"allow-always\" is not one of allowedDecisions (allow-once, deny)"));
    // The exec method does not know plug-in ids, so an approval can be resolved only through the
    // method of its own kind.
    const Json wrongKind = client->request("exec.approval.resolve", Json{{"id", id}, {"decision", "allow-once"}});
    EXPECT_TRUE(errorMessage(wrongKind).contains("unknown exec approval id"));

    // Nobody answers: the approval expires on the daemon's clock and the run ends with a tool error.
    const Json *expired = event(*client, "plugin.approval.changed", "status", "expired", 3000);
    ASSERT_NE(expired, nullptr);
    const Json *end = chatEnd(*client, runId);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ((*end)["payload"]["errorKind"], "tool_error");
    EXPECT_TRUE(json::textOr((*end)["payload"]["errorMessage"]).contains("plug-in mail was not run: its approval expired"));
    // An expired approval is still remembered: a late answer is told that it has expired, not that
    // the id is unknown.
    EXPECT_TRUE(errorMessage(client->request("plugin.approval.resolve", Json{{"id", id}, {"decision", "allow-once"}}))
                    .contains("has expired"));
}

TEST_F(GravloApprovalsTest, OnlyApproversSeeThemAndPendingOnesOutliveARestart)
{
    const TestDevice approver;
    auto client = connected(approver);
    // The run id is not kept, because this run is still waiting for its decision when the daemon
    // stops.
    send(*client, "!exec make test");
    const Json *requested = event(*client, "exec.approval.requested");
    ASSERT_NE(requested, nullptr);
    // Copied so that it can be compared with the entry listed after the restart, through a
    // different client.
    const Json approval = *requested;

    // A connection without operator.approvals (operator.admin is not enough) neither lists nor hears.
    must({"config", "set", "gateway.auth.grantApprovalsScope", "false"});
    // Connected after the setting changed, so this device goes without the approvals scope. The
    // first client connected earlier and still hears the next request.
    const TestDevice other;
    auto admin = connected(other);
    const Json refused = admin->request("exec.approval.list");
    EXPECT_EQ(errorCode(refused), "FORBIDDEN");
    EXPECT_TRUE(errorMessage(refused).contains("operator.approvals")) << errorMessage(refused).toStdString();
    EXPECT_EQ(errorCode(admin->request("exec.approval.resolve", Json{{"id", approval["id"]}, {"decision", "deny"}})), "FORBIDDEN");
    send(*client, "!exec uname -a");
    // Two events, one for "make test" and one for "uname -a". Waiting until the approver has the
    // second shows that it was sent; without that, the empty lists checked next could just mean
    // that it had not gone out yet.
    EXPECT_TRUE(waitUntil([&] { return client->events("exec.approval.requested").size() == 2; }));
    EXPECT_TRUE(admin->events("exec.approval.requested").empty());
    EXPECT_TRUE(admin->events("approval.changed").empty());

    // The daemon stops with both requests pending (their runs end with it).
    stopGateway();
    // Granted again before the start, so that the approver's new connection may list and resolve
    // approvals.
    must({"config", "set", "gateway.auth.grantApprovalsScope", "true"});
    startGateway();
    // The old connection ended with the daemon, so the same device connects again through a new
    // client.
    auto again = connected(approver);
    const Json listed = again->request("exec.approval.list")["payload"];
    // Both requests survive the restart, the older one first, which is why the first entry is
    // compared with the saved copy.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], approval) << "the same request, unchanged";
    const Json ok = again->request("exec.approval.resolve", Json{{"id", approval["id"]}, {"decision", "allow-once"}});
    EXPECT_TRUE(isOk(ok)) << json::dump(ok).toStdString();
    // A restored approval can still be decided. Resolving the first leaves only the one for "uname
    // -a".
    EXPECT_EQ(again->request("exec.approval.list")["payload"].size(), 1u);
}

} // namespace
