// The chat page's view model against the stand-in gateway started by the test on a fresh state
// directory: a Markdown answer with a table and code, a tool call with its result, a long answer
// stopped with Esc while it streams, and a command that waits for an approval given from the
// page's rail. The page itself is rendered over the same conversation.
#include "app/mac_gateway_controller.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "page_harness.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "screens/chat/chat_page_model.h"
#include "screens/screen_registry.h"
#include "support/fake_local_gateway_access.h"
#include "support/program_run.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/scoped_home.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::drainEvents;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

// The same value goes into the gateway's config and into access.gatewayToken in SetUp; connecting
// relies on the two being equal.
const QString kGatewayToken = QStringLiteral("ui-chat-standin-token-51d0");

// Fixture that runs a real gateway daemon as a child process, connects a controller to it and puts
// the page model on top. SetUp builds in that order and TearDown undoes it from the page
// downwards. Time inside the controller and the page comes from the manual clock, so delays pass
// only when a test advances it, while the daemon runs in real time and is waited for with
// waitUntil.
class ChatStandIn : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // This environment is only handed to the child processes. Every directory variable points
        // into the temporary home, and an inherited GRAVLO_TOKEN is dropped so that the token set
        // below is the one in use.
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
        env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
        env.insert("GRAVLO_HOME", home.filePath(".gravlo"));
        env.remove("GRAVLO_TOKEN");
        {
            // Listening on port 0 makes the system pick a free port. The inner scope closes the
            // probe before the daemon has to bind that port itself.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            port = probe.serverPort();
        }
        // The settings are written before the daemon starts, so it comes up with this port and
        // token. A failed command ends SetUp at once, and the remaining ones are not run.
        for (const QStringList &args : {QStringList{"config", "set", "gateway.port", QString::number(port)},
                                        QStringList{"config", "set", "gateway.auth.token", kGatewayToken},
                                        QStringList{"config", "set", "gateway.nodes.pairing.autoApproveCidrs", R"(["127.0.0.1/32"])"},
                                        QStringList{"daemon", "start"}}) {
            const auto r = testing_support::runProgram(testing_support::kGravloBinary, args, env);
            ASSERT_EQ(r.code, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
        }
        // Reached only when every command succeeded, including the start. GoogleTest calls
        // TearDown even after a fatal failure in SetUp, and this flag then keeps it from stopping
        // a daemon that was never started.
        started = true;
        access.gatewayToken = kGatewayToken;
        controller = std::make_unique<MacGatewayController>(identity, auth, access, prefs, clock,
                                                            MacGatewayController::Options{QStringLiteral("ws://127.0.0.1:%1").arg(port)});
        runTask(controller->connect());
        ASSERT_EQ(controller->status(), MacGatewayStatus::connected);
        ChatPageModel::Parts parts;
        parts.gateway = controller.get();
        parts.i18n = h.i18n.get();
        parts.clock = &clock;
        // The model receives raw pointers to the controller, the clock and the harness's i18n, so
        // all three have to outlive it.
        page = std::make_unique<ChatPageModel>(parts);
        ScreenRegistry::instance()->set(QStringLiteral("chat"), page.get());
    }

    void TearDown() override
    {
        // The QML page and its window go first because they are bound to the model; then the
        // registry drops its pointer, and only then is the model destroyed. The controller
        // follows, since the model points to it, and the daemon stops last.
        h.page.reset();
        h.window.reset();
        ScreenRegistry::instance()->set(QStringLiteral("chat"), nullptr);
        page.reset();
        // Null when SetUp failed before the controller was made.
        if (controller)
            controller->dispose();
        controller.reset();
        if (started)
            testing_support::runProgram(testing_support::kGravloBinary, {"daemon", "stop"}, env);
    }

    // Sends from the composer: the 120 ms settle passes on the manual clock.
    void send(const QString &text)
    {
        // A failed assertion leaves only this helper, without advancing the clock; the test body
        // carries on to its own next check.
        ASSERT_TRUE(page->send(text)) << text.toStdString();
        clock.advance(ChatPageModel::kSendDelay);
    }
    // The reply ended (and the page heard of it).
    bool replyEnded() const { return !controller->replyInProgress() && controller->messages().size() > 0; }
    // Lets the controller's 300 ms notification throttle pass, so the page shows what arrived.
    void flush()
    {
        clock.advance(300ms);
        drainEvents(10);
    }
    // Row 0 of the transcript is the newest message, so the list runs backwards compared with
    // controller->messages(), where the newest is last.
    QList<TranscriptItem> newestItems() const { return page->transcript()->itemsAt(0)->items(); }
    std::string shown() const
    {
        // Text for failure messages: one line per message, then one line of controller and page
        // flags. A star after the role marks a message still streaming. The message text is cut to
        // 60 characters, has its newlines replaced to stay on one line, and is filled in last so
        // that a percent sign in it can't be taken for a placeholder.
        QStringList out;
        for (const auto &m : controller->messages())
            out << QStringLiteral("%1 %2%3 [%4] parts=%5: %6")
                       .arg(m.id.value_or(""), m.role, m.isStreaming ? "*" : "", m.finishReason.value_or(""))
                       .arg(m.parts.size())
                       .arg(m.text().left(60).replace('\n', ' '));
        out << QStringLiteral("busy=%1 awaiting=%2 responding=%3 run=%4 stream=%5 pageBusy=%6 canSend=%7")
                   .arg(controller->replyInProgress())
                   .arg(controller->awaitingResponse())
                   .arg(controller->isResponding())
                   .arg(controller->activeRunId().value_or("-"), controller->sessionStreamMessageId().value_or("-"))
                   .arg(page->busy())
                   .arg(page->canSend());
        return out.join(u'\n').toStdString();
    }

    // Holds the daemon's state and is deleted with the fixture, which happens after TearDown has
    // stopped the daemon.
    QTemporaryDir home;
    QProcessEnvironment env;
    quint16 port = 0;
    bool started = false;
    ui_support::PageHarness h;
    testing_support::ScopedHome scopedHome;
    // Starts at the real time: the stand-in checks how old a signature is.
    ManualClock clock{QDateTime::currentDateTimeUtc()};
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    // Both stores are built from secure and clock, which therefore have to be declared above them.
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    testing_support::FakeLocalGatewayAccess access;
    std::unique_ptr<MacGatewayController> controller;
    std::unique_ptr<ChatPageModel> page;
};

// All four turns share one conversation, so their order matters: later waits must not be satisfied
// by what an earlier turn left behind.
TEST_F(ChatStandIn, MarkdownToolsStopAndApprovalThroughThePage)
{
    ASSERT_TRUE(h.load(QStringLiteral("ChatPage.qml"), 760, 900)) << h.errors.toStdString();

    // A table and a code block.
    send(QStringLiteral("!markdown show me"));
    ASSERT_TRUE(waitUntil([&] { return replyEnded(); }, 15000)) << shown();
    flush();
    QList<TranscriptItem> items = newestItems();
    QStringList kinds;
    for (const auto &i : items)
        kinds << i.kind;
    EXPECT_TRUE(kinds.contains(QStringLiteral("code"))) << kinds.join(',').toStdString();
    bool table = false, code = false;
    for (const auto &i : items) {
        // The table stays inside a markdown item, while the fenced block becomes an item of its
        // own with its language and without the fence.
        table = table || (i.kind == u"markdown" && i.text.contains(QStringLiteral("| Item | Value |")));
        code = code || (i.kind == u"code" && i.language == u"cpp" && i.text == u"int answer() { return 42; }");
    }
    EXPECT_TRUE(table && code) << shown();

    // A tool call with its result, as one row.
    send(QStringLiteral("!tool read it"));
    // The first reply has already ended, so replyEnded alone proves nothing here. A question and
    // an answer for each of two turns make the four messages.
    ASSERT_TRUE(waitUntil([&] { return replyEnded() && controller->messages().size() >= 4; }, 15000)) << shown();
    flush();
    items = newestItems();
    ASSERT_FALSE(items.isEmpty());
    EXPECT_EQ(items[0].title, QStringLiteral("Used read_file"));
    EXPECT_EQ(items[0].summary, QStringLiteral("read_file finished: 3 lines read."));
    // The input is shown as indented JSON, followed by the output; only the start is compared.
    EXPECT_TRUE(items[0].text.startsWith(QStringLiteral("Input\n{\n  \"path\": \"README.md\"\n}\n\nOutput\n"))) << items[0].text.toStdString();
    h.shoot(QStringLiteral("chat-standin-en"));

    // A long answer, stopped with Esc while it streams.
    send(QStringLiteral("!long !slow tell me everything"));
    // Waiting for the run id makes sure there is a run to stop.
    ASSERT_TRUE(waitUntil([&] { return controller->activeRunId().has_value(); }, 15000)) << shown();
    flush();
    EXPECT_TRUE(page->busy());
    EXPECT_TRUE(page->transcript()->data(page->transcript()->index(0), TranscriptModel::ShowCursorRole).toBool());
    ASSERT_TRUE(page->handleEscape());
    // No wait, flush or clock advance comes between Esc and these checks, so the model, the
    // message and the cursor must all change within the call itself.
    EXPECT_FALSE(page->busy()) << "the stop shows at once";
    const MobileChatMessage stopped = controller->messages().last();
    EXPECT_FALSE(stopped.isStreaming);
    EXPECT_EQ(stopped.finishReason, QStringLiteral("cancelled"));
    EXPECT_FALSE(page->transcript()->data(page->transcript()->index(0), TranscriptModel::ShowCursorRole).toBool());

    // A command that waits for an approval: the rail shows it, allow-once lets the reply go on.
    send(QStringLiteral("!exec ls"));
    ASSERT_TRUE(waitUntil([&] { return page->approvals().size() == 1; }, 15000)) << shown();
    const QVariantMap request = page->approvals()[0].toMap();
    EXPECT_EQ(request["title"].toString(), QStringLiteral("Approve command"));
    page->resolveApproval(request["id"].toString(), QStringLiteral("allow-once"));
    // The cancelled turn also counts as ended, so the text of the last message is what ties this
    // wait to the approved command.
    ASSERT_TRUE(waitUntil(
        [&] {
            return replyEnded() && controller->messages().last().text().contains(QStringLiteral("the command was approved"));
        },
        15000))
        << shown();
    flush();
    // The rail is emptied separately from the end of the reply, hence a wait of its own.
    EXPECT_TRUE(waitUntil([&] { return page->approvals().isEmpty(); }, 5000));
    EXPECT_EQ(newestItems()[0].title, QStringLiteral("Used exec"));
    EXPECT_TRUE(page->replyError().isEmpty()) << page->replyError().toStdString();
}

} // namespace
