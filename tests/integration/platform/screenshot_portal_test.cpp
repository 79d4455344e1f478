// The screenshot portal client against a stand-in portal on a bus of the test's own: finding the
// portal, each way a request ends, and the time limits on the manual clock.
#include "platform/screenshot_portal.h"
#include "support/fake_screenshot_portal.h"
#include "support/log_capture.h"
#include "support/program_run.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <variant>

namespace {

using testing_support::FakeScreenshotPortal;
using Mode = FakeScreenshotPortal::Mode;
using Reason = ScreenshotPortalError::Reason;

class ScreenshotPortalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps googletest from running the test body, so no test works
        // on a missing or unconnected client.
        ASSERT_FALSE(bus.address().isEmpty()) << "no dbus-daemon";
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus.address(), clientName));
        ASSERT_TRUE(client->isConnected());
    }
    void TearDown() override
    {
        // The portal client goes first because it works over the connection that is closed last.
        // Closing by name matters too: Qt keeps a named connection until disconnectFromBus, and
        // connectToBus with a known name hands back the old one, so the next test would talk to
        // this test's bus.
        portal.reset();
        fake.reset();
        client.reset();
        QDBusConnection::disconnectFromBus(clientName);
    }
    FakeScreenshotPortal &startFake(Mode mode)
    {
        fake = std::make_unique<FakeScreenshotPortal>(bus.address());
        fake->mode = mode;
        EXPECT_TRUE(fake->registered());
        return *fake;
    }
    ScreenshotPortal &makePortal()
    {
        // The assignment destroys the client made before, so a reference returned by an earlier
        // call is dangling from here on.
        portal = std::make_unique<ScreenshotPortal>(clock, *client);
        return *portal;
    }
    // The portal's answer: taken or cancelled; the failure's reason otherwise.
    std::variant<bool, Reason> captureNow()
    {
        try {
            return testing_support::runTask(portal->capture(target()));
        } catch (const ScreenshotPortalError &e) {
            return e.reason();
        } catch (const std::exception &e) {
            ADD_FAILURE() << e.what();
            return Reason::unavailable;
        }
    }
    QString target() const { return temp.filePath(QStringLiteral("shot.png")); }
    QByteArray targetBytes() const
    {
        QFile f(target());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    testing_support::LogCapture log;
    testing_support::PrivateBus bus;
    const QString clientName = QStringLiteral("screenshot-portal-client");
    std::unique_ptr<QDBusConnection> client;
    ManualClock clock;
    QTemporaryDir temp;
    std::unique_ptr<FakeScreenshotPortal> fake;
    std::unique_ptr<ScreenshotPortal> portal;
};

TEST_F(ScreenshotPortalTest, FindsThePortalOnTheBusAndNothingWhereThereIsNone)
{
    ScreenshotPortal &none = makePortal();
    none.probe();
    EXPECT_TRUE(none.probing());
    ASSERT_TRUE(testing_support::waitUntil([&] { return !none.probing(); }));
    EXPECT_FALSE(none.available()) << "no portal on the bus";

    startFake(Mode::image);
    ScreenshotPortal &found = makePortal();
    QSignalSpy changed(&found, &ScreenshotPortal::availableChanged);
    found.probe();
    EXPECT_FALSE(found.available()) << "the answer comes later; the caller does not wait for it";
    ASSERT_TRUE(testing_support::waitUntil([&] { return !found.probing(); }));
    EXPECT_TRUE(found.available());
    EXPECT_EQ(changed.size(), 1);

    // Without a bus the answer is there at once.
    ScreenshotPortal offline(clock, QDBusConnection(QStringLiteral("no-such-connection")));
    offline.probe();
    EXPECT_FALSE(offline.probing());
    EXPECT_FALSE(offline.available());
    try {
        testing_support::runTask(offline.capture(target()));
        ADD_FAILURE() << "captured without a bus";
    } catch (const ScreenshotPortalError &e) {
        EXPECT_EQ(e.reason(), Reason::unavailable);
    }
}

TEST_F(ScreenshotPortalTest, EachAnswerOfThePortalEndsTheRequestItsWay)
{
    struct Case
    {
        const char *name;
        Mode mode;
        // Variants are equal only when they hold the same alternative, so a cancelled capture,
        // false, can never pass for a failure reason whatever its numeric value.
        std::variant<bool, Reason> outcome;
    };
    const Case cases[] = {
        {"image", Mode::image, true},
        // The answer comes before the call's reply: only a client listening before it calls gets it.
        {"image before the reply", Mode::imageBeforeReply, true},
        {"image on another request object", Mode::imageOtherPath, true},
        {"cancelled", Mode::cancel, false},
        {"failed", Mode::fail, Reason::failed},
        {"left the bus", Mode::leave, Reason::gone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The image rows leave a file behind; without this the cancelled row would find it and
        // fail its check that nothing was written.
        QFile::remove(target());
        startFake(c.mode);
        makePortal();
        EXPECT_EQ(captureNow(), c.outcome);
        ASSERT_EQ(fake->calls.size(), 1);
        EXPECT_EQ(fake->calls[0].value(QStringLiteral("interactive")), QVariant(true));
        EXPECT_EQ(fake->callers[0], client->baseService());
        if (c.outcome == std::variant<bool, Reason>(true))
            EXPECT_EQ(targetBytes(), fake->image) << "the image is copied to the app's own file";
        else
            EXPECT_FALSE(QFile::exists(target()));
        fake.reset();
    }
}

TEST_F(ScreenshotPortalTest, AnAnswerThatNamesNoReadableFileFails)
{
    // The three answers fail for different causes: an address that is not a local file, a
    // directory, and a local path where nothing exists.
    for (const QString &uri : {QStringLiteral("https://example.invalid/shot.png"), QUrl::fromLocalFile(temp.path()).toString(),
                               QUrl::fromLocalFile(temp.filePath(QStringLiteral("missing.png"))).toString()}) {
        SCOPED_TRACE(uri.toStdString());
        startFake(Mode::image).uri = uri;
        makePortal();
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ(captureNow(), (std::variant<bool, Reason>(Reason::unreadable)));
        EXPECT_FALSE(QFile::exists(target()));
        fake.reset();
    }
}

TEST_F(ScreenshotPortalTest, AnAnswerFromAnotherPeerOnTheRequestPathIsIgnored)
{
    startFake(Mode::silent);
    makePortal();
    auto state = testing_support::startTask(portal->capture(target()));
    ASSERT_TRUE(testing_support::waitUntil([&] { return log.contains(QStringLiteral("the portal took the request")); }));
    const QString path = ScreenshotPortal::requestPath(client->baseService(), fake->calls[0].value(QStringLiteral("handle_token")).toString());

    // Someone else on the bus answers in the portal's place with a file of its choosing.
    QFile planted(temp.filePath(QStringLiteral("planted.png")));
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.write("not the screenshot");
    planted.close();
    const QString otherName = QStringLiteral("screenshot-portal-other");
    {
        QDBusConnection other = QDBusConnection::connectToBus(bus.address(), otherName);
        // Path, interface and member match a real answer and code 0 reports success, so the sender
        // is the one thing that sets this signal apart.
        QDBusMessage forged = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        forged << uint(0) << QVariantMap{{QStringLiteral("uri"), QUrl::fromLocalFile(planted.fileName()).toString()}};
        ASSERT_TRUE(other.send(forged));
    }
    // The condition never holds, so this simply runs the event loop for 200 ms of real time and
    // gives the signal a chance to arrive. The block above has dropped its handle by then, as Qt
    // closes a connection only when no handle to it is left.
    testing_support::waitUntil([] { return false; }, 200);
    QDBusConnection::disconnectFromBus(otherName);
    EXPECT_FALSE(state->done) << "the forged answer ended the request";
    EXPECT_FALSE(QFile::exists(target()));

    // The portal's own answer (here: cancelled) ends it.
    fake->answer(fake->requests.last(), 1);
    ASSERT_TRUE(testing_support::waitUntil([&] { return state->done; }));
    EXPECT_FALSE(state->error);
    EXPECT_EQ(state->value, std::optional<bool>(false));
    EXPECT_FALSE(QFile::exists(target()));
}

TEST_F(ScreenshotPortalTest, APortalThatNeverAnswersEndsTheRequestOnTheClock)
{
    // No reply to the call at all.
    startFake(Mode::noReply);
    makePortal();
    auto call = testing_support::startTask(portal->capture(target()));
    // The clock may move only once the call is under way, or the advance would be spent before the
    // limit starts to count.
    ASSERT_TRUE(testing_support::waitUntil([&] { return !fake->calls.isEmpty(); }));
    // One millisecond short of the limit the task must still wait; the further millisecond below
    // reaches it exactly.
    clock.advance(ScreenshotPortal::kCallTimeout - Millis(1));
    testing_support::drainEvents();
    EXPECT_FALSE(call->done);
    clock.advance(Millis(1));
    ASSERT_TRUE(testing_support::waitUntil([&] { return call->done; }));
    ASSERT_TRUE(call->error);
    try {
        std::rethrow_exception(call->error);
    } catch (const ScreenshotPortalError &e) {
        EXPECT_EQ(e.reason(), Reason::noAnswer);
    }
    fake.reset();

    // A reply, then no answer: the request is closed so the portal's view goes too.
    startFake(Mode::silent);
    makePortal();
    auto answer = testing_support::startTask(portal->capture(target()));
    // The log line marks the change from waiting for the reply to waiting for the answer, so the
    // advance below runs out kAnswerTimeout and not the call's limit.
    ASSERT_TRUE(testing_support::waitUntil([&] { return log.contains(QStringLiteral("the portal took the request")); }));
    clock.advance(ScreenshotPortal::kAnswerTimeout);
    ASSERT_TRUE(testing_support::waitUntil([&] { return answer->done && !fake->closed.isEmpty(); }));
    ASSERT_TRUE(answer->error);
    try {
        std::rethrow_exception(answer->error);
    } catch (const ScreenshotPortalError &e) {
        EXPECT_EQ(e.reason(), Reason::noAnswer);
    }
    const QString path = ScreenshotPortal::requestPath(client->baseService(), fake->calls[0].value(QStringLiteral("handle_token")).toString());
    EXPECT_EQ(fake->closed, QStringList{path});
}

// The command line takes a screenshot through the same portal: the image into the named file, a
// cancel or no portal with exit code 1 and no file.
TEST_F(ScreenshotPortalTest, TheCommandLineTakesAScreenshotIntoAFile)
{
    struct Case
    {
        const char *name;
        std::optional<Mode> portal;
        int exitCode;
        QString said;
    };
    const Case cases[] = {
        {"image", Mode::image, 0, {}},
        {"cancelled", Mode::cancel, 1, QStringLiteral("screenshot: cancelled")},
        {"no portal", std::nullopt, 1, QStringLiteral("Screenshot failed: this computer has no screenshot service.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(target());
        if (c.portal)
            startFake(*c.portal);
        QProcess cli;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The program inherits everything else, but its session bus becomes the private one, so a
        // portal on the developer's desktop cannot answer.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        cli.setProcessEnvironment(env);
        // The stand-in portal answers from this process's event loop while the command runs.
        cli.start(testing_support::kCliBinary, {QStringLiteral("screenshot"), QStringLiteral("--out"), target()});
        // Waiting with QProcess::waitForFinished would block this loop, and the program would sit
        // without an answer until the wait gave up. The 20 s are real time: the manual clock does
        // not reach into another process.
        ASSERT_TRUE(testing_support::waitUntil([&] { return cli.state() == QProcess::NotRunning; }, 20000));
        const QString said = QString::fromUtf8(cli.readAllStandardError()).trimmed();
        EXPECT_EQ(cli.exitCode(), c.exitCode) << said.toStdString();
        if (c.exitCode == 0) {
            EXPECT_EQ(targetBytes(), fake->image);
            EXPECT_EQ(QString::fromUtf8(cli.readAllStandardOutput()).trimmed(), target());
        } else {
            EXPECT_EQ(said, c.said);
            EXPECT_FALSE(QFile::exists(target()));
        }
        fake.reset();
    }
}

} // namespace
