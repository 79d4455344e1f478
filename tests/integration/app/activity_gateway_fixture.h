/*
 * Answers the controller's approval, task and cron requests from tables the test fills, so a test
 * can steer both the data and the failures. The handlers registered during setup capture the
 * fixture and look at its fields when a request arrives, so a change made in mid-test shows in the
 * next answer. Requests that resolve, add, patch, toggle or remove write to the same tables the
 * list requests read, so a later list shows their effect.
 */
#pragma once
// The chat controller against the fake gateway with an activity table: pending exec and plug-in
// approvals, background tasks and scheduled jobs with their run histories. Each list can be made
// to fail; the scopes and methods of the hello are chosen per test.
#include "chat_gateway_fixture.h"

#include <QMap>

namespace chat_testing {

class ActivityGatewayTest : public ChatGatewayTest
{
public:
    void SetUp() override
    {
        ChatGatewayTest::SetUp();
        // Grants every scope and method the fixture's handlers are written around; a test that
        // needs a narrower gateway calls setHello again with its own lists.
        setHello({"operator.read", "operator.write", "operator.admin", "operator.approvals"}, {"tasks.list", "cron.list"});
        for (const char *kind : {"exec", "plugin"}) {
            const QString k = QString::fromLatin1(kind);
            // The kind is captured by value because the loop variable is gone by the time a
            // request arrives.
            gw.on(k + ".approval.list", [this, k](const FakeGateway::Request &r) {
                if (failList.contains(k))
                    return gw.replyError(r.id, "UNAVAILABLE", k + " approvals are down");
                Json list = Json::array();
                // A kind the test never filled gets an empty list here, so the answer is an empty
                // array and not an error.
                for (const Json &e : pending[k])
                    list.push_back(e);
                gw.reply(r.id, list);
            });
            gw.on(k + ".approval.resolve", [this, k](const FakeGateway::Request &r) {
                // Refusing comes before the removal, so the approval stays pending and can be
                // resolved again later.
                if (refuseResolve)
                    return gw.replyError(r.id, "UNAVAILABLE", "approvals are busy");
                const QString id = json::textOr(r.params["id"]);
                // removeIf returns how many entries it removed; 0 means an unknown id, which is
                // also what a second resolve of the same approval gets.
                if (pending[k].removeIf([&](const Json &e) { return json::textOr(e["id"]) == id; }) == 0)
                    return gw.replyError(r.id, "INVALID_REQUEST", "unknown approval id");
                gw.reply(r.id, Json{{"ok", true}});
            });
        }
        gw.on("tasks.list", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"tasks", backgroundTasks}}); });
        gw.on("cron.list", [this](const FakeGateway::Request &r) {
            // Holding wins over failing: no answer is sent, and the request id is kept for the
            // test to pass to replyCronList.
            if (holdCronList)
                return heldCronLists.append(r.id);
            if (failCronList)
                return gw.replyError(r.id, "UNAVAILABLE", "cron is down");
            replyCronList(r.id);
        });
        gw.on("cron.runs", [this](const FakeGateway::Request &r) {
            const QString id = json::textOr(r.params["id"]);
            if (failRunsFor.contains(id))
                return gw.replyError(r.id, "UNAVAILABLE", "no runs for " + id);
            // A job without recorded runs answers with an empty array; failure has to be asked for
            // through failRunsFor.
            gw.reply(r.id, Json{{"entries", runs.value(id, Json::array())}});
        });
        gw.on("cron.update", [this](const FakeGateway::Request &r) {
            const QString id = json::textOr(r.params["id"]);
            if (failUpdateFor.contains(id))
                return gw.replyError(r.id, "UNAVAILABLE", "update refused");
            for (Json &job : jobs)
                if (json::textOr(job["id"]) == id)
                    job.update(r.params["patch"]);
            gw.reply(r.id, Json{{"ok", true}});
        });
        gw.on("cron.add", [this](const FakeGateway::Request &r) {
            if (refuseAdd)
                return gw.replyError(r.id, "INVALID_REQUEST", "{code: INVALID_REQUEST, message: invalid every value, field: every}");
            Json job = r.params;
            // The id comes from the table size, so with two jobs present the new one is "job-3";
            // it replaces any id in the request.
            job["id"] = QStringLiteral("job-%1").arg(jobs.size() + 1);
            jobs.append(job);
            gw.reply(r.id, job);
        });
        gw.on("cron.remove", [this](const FakeGateway::Request &r) {
            const QString id = json::textOr(r.params["id"]);
            if (jobs.removeIf([&](const Json &j) { return json::textOr(j["id"]) == id; }) == 0)
                return gw.replyError(r.id, "NOT_FOUND", "no job " + id);
            gw.reply(r.id, Json{{"ok", true}});
        });
        for (const char *method : {"cron.enable", "cron.disable"}) {
            // The QByteArray makes this a comparison of text; two plain char pointers would
            // compare addresses.
            const bool disabled = QByteArray(method) == "cron.disable";
            gw.on(method, [this, disabled](const FakeGateway::Request &r) {
                for (Json &job : jobs)
                    if (json::textOr(job["id"]) == json::textOr(r.params["id"]))
                        job["disabled"] = disabled;
                gw.reply(r.id, Json{{"ok", true}});
            });
        }
        gw.on("cron.run", [this](const FakeGateway::Request &r) {
            // Runs before the answer goes out, so the callback can change jobs or runs before the
            // caller learns that the run was accepted.
            if (onRun)
                onRun(json::textOr(r.params["id"]));
            Json result = Json{{"ok", true}};
            if (!runIdOfRun.isEmpty())
                result["runId"] = runIdOfRun;
            gw.reply(r.id, result);
        });
    }

    void setHello(const QStringList &scopes, const QStringList &methods)
    {
        // Starting from an explicit array keeps an empty list as [] in the hello, where a default
        // Json would be null.
        Json scopeList = Json::array();
        for (const auto &s : scopes)
            scopeList.push_back(s);
        Json methodList = Json::array();
        for (const auto &m : methods)
            methodList.push_back(m);
        gw.setHello(Json{{"protocol", 3},
                         {"server", {{"host", "fake-gateway"}}},
                         {"auth", {{"role", "operator"}, {"scopes", scopeList}}},
                         {"features", {{"events", {"chat"}}}},
                         {"methods", methodList},
                         {"snapshot", {{"sessionDefaults", {{"mainSessionKey", "main"}}}}}});
    }

    void replyCronList(const QString &id)
    {
        // Built at the moment of the call, so a held request is answered with the jobs as they are
        // on release.
        Json list = Json::array();
        for (const Json &job : jobs)
            list.push_back(job);
        gw.reply(id, Json{{"jobs", list}});
    }

    static Json execEntry(const char *id, const char *command, qint64 createdAtMs)
    {
        return Json{{"id", id}, {"createdAtMs", createdAtMs}, {"request", {{"command", command}}}};
    }
    static Json pluginEntry(const char *id, const char *title, qint64 createdAtMs)
    {
        return Json{{"id", id}, {"createdAtMs", createdAtMs}, {"request", {{"title", title}, {"description", "from a plug-in"}}}};
    }

    // Approvals in the controller's order as "id:kind", so one comparison checks order, identity
    // and kind.
    QStringList approvalIds() const
    {
        QStringList out;
        for (const auto &r : controller->approvals())
            out << r.id + ":" + r.kind;
        return out;
    }
    QStringList notificationTitles() const
    {
        QStringList out;
        for (const auto &n : controller->notifications())
            out << n.title;
        return out;
    }

    // Keyed by "exec" or "plugin", the two kinds the handlers look up; execEntry and pluginEntry
    // build matching entries.
    QMap<QString, QList<Json>> pending;
    QSet<QString> failList;
    bool refuseResolve = false;

    Json backgroundTasks = Json::array();
    QList<Json> jobs;
    QMap<QString, Json> runs;
    bool failCronList = false;
    bool holdCronList = false;
    // Ids stay here after replyCronList; the test picks which to answer and in what order.
    QStringList heldCronLists;
    QSet<QString> failRunsFor;
    QSet<QString> failUpdateFor;
    bool refuseAdd = false;
    QString runIdOfRun;
    std::function<void(const QString &)> onRun;
};

} // namespace chat_testing
