/*
 * Gives chat tests a real controller talking to a scripted gateway whose answers come from plain
 * members. A test fills the table and the failure switches, calls make() or connected(), acts on
 * the controller, and then reads the requests, logs, visible chats or messages back through the
 * helpers. The handlers look at those members when a request arrives, so a change made in the
 * middle of a test counts from the next request on. The stores and the clock belong to the fixture
 * and not to the controller, so a second make() starts from what the first controller saved.
 */
#pragma once
// A chat controller connected to the in-process fake gateway, which keeps a small session table:
// sessions.list, sessions.create (labels unique), sessions.patch, chat.history per session,
// workspace.set and chat.send. Time runs on a manual clock.
#include "app/mac_gateway_controller.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "support/fake_gateway.h"
#include "support/fake_local_gateway_access.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

namespace chat_testing {

using testing_support::FakeGateway;

class ChatGatewayTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        gw.on("sessions.messages.subscribe", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json::object()); });
        gw.on("sessions.list", [this](const FakeGateway::Request &r) {
            Json list = Json::array();
            for (const Json &row : rows)
                list.push_back(row);
            gw.reply(r.id, Json{{"sessions", list}});
        });
        gw.on("chat.history", [this](const FakeGateway::Request &r) {
            // The histories map is keyed by std::string, hence the conversion here and back again
            // for the failure set.
            const std::string key = json::textOr(r.params["sessionKey"]).toStdString();
            if (failHistoryFor.contains(QString::fromStdString(key)))
                return gw.replyError(r.id, "UNAVAILABLE", "history is gone");
            // A session without a stored history answers with an empty list, not with an error.
            gw.reply(r.id, Json{{"messages", histories.contains(key) ? histories[key] : Json::array()}});
        });
        gw.on("sessions.create", [this](const FakeGateway::Request &r) {
            const QString label = json::textOr(r.params["label"]);
            // Only labels a test put in labelsInUse clash. The refusal comes before the counter
            // moves, so the first session created is s-1 even after refused attempts.
            if (labelsInUse.contains(label))
                return gw.replyError(r.id, "INVALID_REQUEST", QStringLiteral("label already in use: ") + label);
            const QString key = QStringLiteral("s-%1").arg(++created);
            rows.push_back(Json{{"key", key}, {"label", label}, {"kind", "direct"}, {"messageCount", 0}});
            gw.reply(r.id, Json{{"key", key}});
        });
        gw.on("sessions.patch", [this](const FakeGateway::Request &r) {
            if (refusePatch)
                return gw.replyError(r.id, "FORBIDDEN", "patch refused");
            const QString key = json::textOr(r.params["key"]);
            // Copies only the label and archived fields, and only when the request carries them. A
            // key that matches no row changes nothing and still gets a successful answer.
            for (Json &row : rows)
                if (json::textOr(row["key"]) == key)
                    for (const char *field : {"label", "archived"})
                        if (r.params.contains(field))
                            row[field] = r.params[field];
            gw.reply(r.id, Json::object());
        });
        gw.on("workspace.set", [this](const FakeGateway::Request &r) {
            if (refuseWorkspace)
                return gw.replyError(r.id, "INVALID_REQUEST", "no such folder");
            gw.reply(r.id, Json::object());
        });
        gw.on("chat.abort", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json::object()); });
    }

    // Replaces any earlier controller, so references returned before are dead after this call.
    MacGatewayController &make()
    {
        controller = std::make_unique<MacGatewayController>(identity, auth, access, prefs, clock, MacGatewayController::Options{gw.url()});
        return *controller;
    }

    // Connects (which refreshes the sessions and the history) and lets the prefetch finish.
    MacGatewayController &connected()
    {
        if (!controller)
            make();
        // connect() has to finish before settling: the prefetch it starts is not awaited by its
        // task, and tests would otherwise count requests too early.
        testing_support::runTask(controller->connect());
        settle();
        return *controller;
    }

    // Lets the work started without waiting (prefetch, refreshes) run to its end.
    void settle()
    {
        // Starting at -1 forces at least one wait. With 5 requests at first and 7 after the first
        // wait, a second wait follows; if the count is still 7, the loop ends.
        int before = -1;
        while (before != int(gw.requests().size())) {
            before = int(gw.requests().size());
            // The condition is never true, so this waits out its full time.
            testing_support::waitUntil([] { return false; }, 60);
        }
    }

    // Counts from the start of the fixture, refused requests included. Compare with a count taken
    // before the action when earlier traffic may hold the same method.
    int requestCount(const QString &method) const
    {
        int n = 0;
        for (const auto &r : gw.requests())
            n += r.method == method ? 1 : 0;
        return n;
    }

    // In order of arrival with repeats kept, so a test can check both the order and a double
    // fetch.
    QStringList requestedKeys(const QString &method, const char *param) const
    {
        QStringList out;
        for (const auto &r : gw.requests())
            if (r.method == method)
                out << json::textOr(r.params[param]);
        return out;
    }

    // Needs a controller, like the other helpers that read from it; call make() or connected()
    // first.
    int logCount(const QString &prefix) const
    {
        int n = 0;
        for (const auto &line : controller->logs())
            n += line.text.startsWith(prefix) ? 1 : 0;
        return n;
    }

    QStringList logsStartingWith(const QString &prefix) const
    {
        QStringList out;
        for (const auto &line : controller->logs())
            if (line.text.startsWith(prefix))
                out << line.text;
        return out;
    }

    // "key" or "key*" (new chat) per visible chat.
    QString visibleChats() const
    {
        QStringList out;
        for (const auto &c : controller->visibleChatSessions())
            out << c.key + (c.isNewChat ? QStringLiteral("*") : QString());
        return out.join(u',');
    }

    QStringList texts() const
    {
        QStringList out;
        for (const auto &m : controller->messages())
            out << m.text();
        return out;
    }

    // The default time is fixed, so messages built without one share the same timestamp; pass one
    // when order by time matters.
    static Json message(const char *id, const char *role, const char *text, qint64 createdAtMs = 1'700'000'000'000)
    {
        return Json{{"id", id}, {"role", role}, {"content", text}, {"createdAtMs", createdAtMs}};
    }

    // The order of these members matters: the identity and auth stores refer to secure and clock,
    // which must exist first.
    testing_support::ScopedHome home;
    ManualClock clock;
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    testing_support::FakeLocalGatewayAccess access;
    FakeGateway gw;

    // The gateway's table.
    QList<Json> rows;
    std::map<std::string, Json> histories;
    QSet<QString> failHistoryFor;
    QSet<QString> labelsInUse;
    bool refusePatch = false;
    bool refuseWorkspace = false;
    int created = 0;

    // Declared last and therefore destroyed first, while the stores, the clock and the gateway it
    // refers to are still alive.
    std::unique_ptr<MacGatewayController> controller;
};

} // namespace chat_testing
