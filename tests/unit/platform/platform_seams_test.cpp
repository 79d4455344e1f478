// The operating-system seams of service control against fake programs on PATH: the service
// manager probes (systemd user unit, launchd job) and the browser opener.
#include "core/errors.h"
#include "platform/bridge_service_manager.h"
#include "platform/url_opener.h"
#include "support/fake_programs.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QFile>
#include <gtest/gtest.h>

using testing_support::FakePrograms;
using testing_support::runTask;
using testing_support::startTask;
using testing_support::waitUntil;

namespace {

// The probe counts as running only if the program exits with zero and one of its lines is the
// exact state.
TEST(SystemdUserServiceManager, ActiveOnlyWhenTheUnitSaysExactlyActive)
{
    struct Case
    {
        const char *name;
        QString body;
        bool running;
    };
    // "inactive" contains "active", so searching for the word alone would be wrong. The non-zero
    // exit case prints the right line and must still be false.
    const Case cases[] = {
        {"active", "echo ActiveState=active", true},
        {"among other lines", "printf 'Id=veltrio-bridge.service\\nActiveState=active\\n'", true},
        {"activating", "echo ActiveState=activating", false},
        {"inactive", "echo ActiveState=inactive", false},
        {"failed", "echo ActiveState=failed", false},
        {"non-zero exit", "echo ActiveState=active; exit 1", false},
        {"no user bus", "echo 'Failed to connect to bus: No medium found' >&2; exit 1", false},
    };
    for (const Case &c : cases) {
        // A new set of fakes each round keeps the recorded calls of one case out of the next.
        FakePrograms fakes;
        fakes.add("systemctl", c.body);
        ProcessRunner runner;
        SystemdUserBridgeServiceManager manager(runner);
        EXPECT_EQ(runTask(manager.isRunning()), c.running) << c.name;
        // The recorded arguments form one flat list, so equality also shows that the program ran
        // once; a second run would add five more entries.
        EXPECT_EQ(fakes.calls("systemctl"), (QStringList{"--user", "show", "-p", "ActiveState", "veltrio-bridge.service"}));
    }
}

TEST(SystemdUserServiceManager, AProbePastItsFiveSecondsCountsAsNotRunning)
{
    FakePrograms fakes;
    // The marker file tells the test that the program is running. exec puts sleep in the place of
    // the shell, so ending the process leaves no child behind.
    fakes.add("systemctl", QStringLiteral("touch '%1'; exec sleep 30").arg(fakes.path("started")));
    ManualClock clock;
    ProcessRunner runner(clock);
    SystemdUserBridgeServiceManager manager(runner);
    auto probe = startTask(manager.isRunning());
    // Starting a process takes real time that the manual clock does not measure, so the clock is
    // moved only after the marker appears.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(fakes.path("started")); }));
    // 4999 ms must leave the probe waiting and the next one ends it, long before the 30 real
    // seconds of the sleep.
    clock.advance(std::chrono::milliseconds(4999));
    testing_support::drainEvents();
    EXPECT_FALSE(probe->done);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(waitUntil([&] { return probe->done; }));
    // Running out of time is an ordinary answer of false, not an exception the caller has to
    // handle.
    EXPECT_FALSE(probe->error);
    EXPECT_EQ(probe->value, false);
}

TEST(SystemdUserServiceManager, AMissingSystemctlCountsAsNotRunning)
{
    // Read before the fakes exist, because they work through PATH and the outside value is the one
    // to restore.
    const QByteArray previous = qgetenv("PATH");
    FakePrograms empty;
    // PATH now holds just an empty directory, so a systemctl installed on the machine cannot be
    // found.
    qputenv("PATH", empty.dir().toUtf8());
    ProcessRunner runner;
    SystemdUserBridgeServiceManager manager(runner);
    // The result is kept and PATH restored before the check, so later tests see the usual programs
    // again.
    const bool running = runTask(manager.isRunning());
    qputenv("PATH", previous);
    EXPECT_FALSE(running);
}

TEST(LaunchdServiceManager, RunningWhenTheJobPrintsItsRunningState)
{
    if (!QFile::exists("/bin/zsh"))
        GTEST_SKIP() << "the launchd probe runs through /bin/zsh";
    struct Case
    {
        const char *name;
        QString body;
        bool running;
    };
    // The state is one indented line inside a larger block, so the probe has to find it among
    // others. A job in another state and a failed command both count as not running.
    const Case cases[] = {
        {"running", "printf 'gui/501/com.veltrio.bridge = {\\n\\tstate = running\\n}\\n'", true},
        {"waiting", "printf '\\tstate = waiting\\n'", false},
        {"no such job", "echo 'Could not find service' >&2; exit 113", false},
    };
    for (const Case &c : cases) {
        FakePrograms fakes;
        fakes.add("launchctl", c.body);
        ProcessRunner runner;
        LaunchdBridgeServiceManager manager(runner);
        EXPECT_EQ(runTask(manager.isRunning()), c.running) << c.name;
        const QStringList args = fakes.calls("launchctl");
        ASSERT_EQ(args.size(), 2) << c.name;
        EXPECT_EQ(args[0], "print");
        // The middle part is the id of the user running the test and differs between machines, so
        // the fixed ends are compared and an empty middle is ruled out.
        EXPECT_TRUE(args[1].startsWith("gui/") && args[1].endsWith("/com.veltrio.bridge")) << args[1].toStdString();
        EXPECT_NE(args[1], "gui//com.veltrio.bridge") << "the user id is filled in";
    }
}

TEST(UrlOpenerTest, OpensWebLinksAsOneArgumentWithoutAShell)
{
    FakePrograms fakes;
    // The opener fails on purpose: its exit code and error text must come back in the result
    // instead of as an exception.
    fakes.add("xdg-open", "echo 'no display' >&2; exit 3");
    ProcessRunner runner;
    ProcessUrlOpener opener(runner, "xdg-open");
    // The ampersand, quotes and command substitution would each mean something to a shell. The
    // link must arrive unchanged as one argument, and no file named nope may appear.
    const QString link = "https://relay.example/handoff/abc?x=1&y='$(touch nope)';z";
    const OpenResult result = runTask(opener.open(link));
    EXPECT_EQ(fakes.calls("xdg-open"), QStringList{link});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.stderrText, "no display\n");
    EXPECT_FALSE(QFile::exists("nope"));

    // The scheme is matched without regard to case; a refusal would throw here.
    runTask(opener.open("HTTP://Example.COM/"));
    EXPECT_EQ(fakes.calls("xdg-open").size(), 2);
}

TEST(UrlOpenerTest, RefusesEverythingButHttpAndHttpsBeforeStartingAnything)
{
    FakePrograms fakes;
    fakes.add("xdg-open", "exit 0");
    ProcessRunner runner;
    ProcessUrlOpener opener(runner, "xdg-open");
    // The list covers other schemes, one that merely begins with http, an option, a path without a
    // scheme, http without a host, and an empty link.
    for (const QString &link : {QString("file:///etc/passwd"), QString("javascript:alert(1)"), QString("ftp://relay.example/x"),
                               QString("httpx://relay.example"), QString("--help"), QString("/handoff/abc"), QString("http://"),
                               QString("")}) {
        try {
            runTask(opener.open(link));
            ADD_FAILURE() << "opened " << link.toStdString();
        } catch (const ArgumentError &e) {
            EXPECT_TRUE(e.text().contains("Refusing to open a link that is not an http or https address")) << e.text().toStdString();
        }
    }
    // Checked after the loop, so it covers every link: the refusal has to come before a process is
    // started.
    EXPECT_FALSE(fakes.wasCalled("xdg-open"));
    EXPECT_EQ(platformOpenerProgram(), "xdg-open");
}

TEST(UrlOpenerTest, AMissingOpenerFailsWithItsName)
{
    ProcessRunner runner;
    // No program has this name, so the start itself fails. That is an exception naming the
    // program, unlike an opener that ran and returned a non-zero code.
    ProcessUrlOpener opener(runner, "veltrio-no-such-opener");
    try {
        runTask(opener.open("https://relay.example/"));
        ADD_FAILURE() << "no failure";
    } catch (const VeltrioError &e) {
        EXPECT_TRUE(e.text().contains("veltrio-no-such-opener")) << e.text().toStdString();
    }
}

} // namespace
