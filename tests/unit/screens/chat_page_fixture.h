/*
 * Connects a real chat controller and page model to a fake gateway, so tests can drive the page
 * and look at the requests that result. SetUp registers the gateway's answers, a test may then
 * change the scripted data, and make() builds the controller and the page, in that order. The
 * answers read the fixture's fields when a request arrives, so later changes to them count from
 * the next request on. Time in the controller and the page moves only when a test advances the
 * clock, while settle() lets network traffic finish without moving it.
 */
#pragma once
// The chat page's view model over a chat controller connected to the in-process fake gateway, on a
// manual clock, with a scriptable screenshot tool and a temporary folder for screenshots and
// pasted images.
#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "screens/chat/chat_page_model.h"
#include "support/fake_gateway.h"
#include "support/fake_local_gateway_access.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/scoped_home.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace chat_page_testing {

using testing_support::FakeGateway;

// Writes `bytes` to the target path (none: writes nothing) and yields `code`; or fails.
class ScriptedScreenshots : public ScreenshotTool
{
public:
    bool present = true;
    // The exit code and the bytes are independent: a non-zero code with bytes set plays a tool
    // that wrote a file and then failed.
    int code = 0;
    // The length is given explicitly: one byte for \x89 and eight for the characters after it.
    QByteArray bytes = QByteArray("\x89PNG fake", 9);
    std::optional<QString> failure;
    QStringList paths;

    bool available() const override { return present; }
    // Takes the path by value, so the coroutine owns its copy for as long as it runs.
    QCoro::Task<int> capture(QString path) override
    {
        // Recorded before anything can fail, so a test can check the path of a failed capture as
        // well.
        paths << path;
        // Comes before the write, so a scripted failure leaves no file. The exception reaches the
        // caller when it awaits the task.
        if (failure)
            throw VeltrioError(*failure);
        if (!bytes.isEmpty()) {
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(bytes);
        }
        const int result = code;
        co_return result;
    }
};

class ChatPageTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        // The hello makes "main" the main session, which is why the events in the tests carry that
        // session key.
        gw.setHello(Json{{"protocol", 3},
                         {"server", {{"host", "fake-gateway"}}},
                         {"auth", {{"role", "operator"}, {"scopes", {"operator.read", "operator.write", "operator.approvals"}}}},
                         {"features", {{"events", {"chat"}}}},
                         {"snapshot", {{"sessionDefaults", {{"mainSessionKey", "main"}}}}}});
        gw.on("sessions.messages.subscribe", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json::object()); });
        gw.on("sessions.list", [this](const FakeGateway::Request &r) {
            Json list = Json::array();
            for (const Json &row : rows)
                list.push_back(row);
            gw.reply(r.id, Json{{"sessions", list}});
        });
        gw.on("chat.history", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"messages", Json::array()}}); });
        // Each send is answered with the same run id, so events for "run-1" belong to the message
        // just sent.
        gw.on("chat.send", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"runId", "run-1"}}); });
        gw.on("chat.abort", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"ok", true}}); });
        gw.on("sessions.patch", [this](const FakeGateway::Request &r) {
            if (refusePatch)
                return gw.replyError(r.id, "FORBIDDEN", "patch refused");
            gw.reply(r.id, Json::object());
        });
        for (const char *kind : {"exec", "plugin"}) {
            const QString k = QString::fromLatin1(kind);
            // `k` is captured by value because it ends with the loop round, while the handler runs
            // later. A kind without an entry in `approvals` gets an empty list.
            gw.on(k + ".approval.list", [this, k](const FakeGateway::Request &r) { gw.reply(r.id, approvals.value(k, Json::array())); });
            gw.on(k + ".approval.resolve", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"ok", true}}); });
        }
    }
    // The page goes first because it holds a plain pointer to the controller. The check covers a
    // test that ended before make().
    void TearDown() override
    {
        page.reset();
        if (controller)
            controller->dispose();
    }

    // `language`: the page's language controller (the fixture's own when none).
    ChatPageModel &make(bool connect = true, MacI18n *language = nullptr)
    {
        // Meant to be called once per test: a second call would replace the controller while the
        // earlier page still points to it.
        controller = std::make_unique<MacGatewayController>(identity, auth, access, prefs, clock, MacGatewayController::Options{gw.url()});
        if (connect) {
            testing_support::runTask(controller->connect());
            settle();
        }
        // The gateway, language and clock are passed as plain pointers and stay owned by the
        // fixture or the test.
        ChatPageModel::Parts parts;
        parts.gateway = controller.get();
        parts.i18n = language ? language : &i18n;
        parts.clock = &clock;
        parts.screenshots = screenshots;
        parts.tempDir = temp.path();
        parts.workspace = workspace;
        page = std::make_unique<ChatPageModel>(parts);
        return *page;
    }

    // Lets work started without waiting (refreshes, sends) reach the gateway and come back.
    void settle()
    {
        // No request count equals -1, so at least one round runs.
        int before = -1;
        // Each round waits out its limit on a condition that stays false, and the loop ends after
        // a round that brought no new request. With 3 requests at first and 5 after one round, a
        // second round still finds 5 and the loop stops.
        while (before != int(gw.requests().size())) {
            before = int(gw.requests().size());
            testing_support::waitUntil([] { return false; }, 60);
        }
    }
    // Passes the composer's 120 ms and lets the send reach the gateway.
    void sendNow()
    {
        clock.advance(ChatPageModel::kSendDelay);
        settle();
    }

    // Counts from the start of the test, the requests made while connecting included.
    int requestCount(const QString &method) const
    {
        int n = 0;
        for (const auto &r : gw.requests())
            n += r.method == method ? 1 : 0;
        return n;
    }

    // The file is closed when `f` goes out of scope, so its content is complete before the caller
    // uses the path.
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = temp.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }

    // The order of these members matters: later ones are built from earlier ones and destroyed
    // before them, so the controller and the page stand last.
    testing_support::ScopedHome home;
    ManualClock clock;
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    MacI18n i18n{prefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    testing_support::FakeLocalGatewayAccess access;
    FakeGateway gw;
    QTemporaryDir temp;
    std::shared_ptr<ScriptedScreenshots> screenshots = std::make_shared<ScriptedScreenshots>();
    QList<Json> rows;
    // Keyed by approval kind, "exec" or "plugin", as in the method names registered in SetUp.
    QMap<QString, Json> approvals;
    bool refusePatch = false;
    // The workspace service the page follows, when a test gives one.
    WorkspaceService *workspace = nullptr;
    std::unique_ptr<MacGatewayController> controller;
    std::unique_ptr<ChatPageModel> page;
};

} // namespace chat_page_testing
