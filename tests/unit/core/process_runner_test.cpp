/*
 * Runs real /bin/sh children through ProcessRunner and checks what comes back: exit code, both
 * output streams, environment, and the errors for a failed start and for a timeout. Each test
 * fills a ProcessRequest and waits for the task that run() returns. Only the time limit test uses
 * a manual clock, so that 30 seconds pass at once.
 */
#include "core/errors.h"
#include "core/process_runner.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <signal.h>

using namespace std::chrono_literals;
using testing_support::runTask;

namespace {

TEST(ProcessRunner, CollectsExitCodeAndBothStreams)
{
    ProcessRunner runner;
    ProcessRequest req;
    req.program = "/bin/sh";
    // After -c and the script, "sh" becomes $0 and the last item $1. It comes back whole,
    // semicolon included, so arguments reach the program without another shell reading them.
    req.arguments = {"-c", "printf 'out %s' \"$1\"; printf err >&2; exit 3", "sh", "a b; rm -rf /nope"};
    const ProcessResult r = runTask(runner.run(req));
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.stdoutText, QStringLiteral("out a b; rm -rf /nope"));
    EXPECT_EQ(r.stderrText, QStringLiteral("err"));
    EXPECT_FALSE(r.crashed);
}

TEST(ProcessRunner, EnvironmentPathPrefixWorkingDirectoryAndStdin)
{
    QTemporaryDir dir;
    ProcessRunner runner;
    ProcessRequest req;
    req.program = "/bin/sh";
    // ${PATH%%:*} is the first entry of PATH. cat returns only at the end of its input, so the
    // runner has to close stdin after writing "piped".
    req.arguments = {"-c", "echo \"$VELTRIO_X|${PATH%%:*}|$(pwd)|$(cat)\""};
    req.env = {{"VELTRIO_X", "set"}};
    req.pathPrefix = "/opt/first/bin";
    req.workingDirectory = dir.path();
    req.stdinData = "piped";
    const ProcessResult r = runTask(runner.run(req));
    // pwd may print the folder with symbolic links resolved, hence the canonical path.
    EXPECT_EQ(r.stdoutText.trimmed(), QStringLiteral("set|/opt/first/bin|%1|piped").arg(QDir(dir.path()).canonicalPath()));

    ProcessRequest replaced;
    replaced.program = "/bin/sh";
    replaced.arguments = {"-c", "echo \"$PATH\""};
    // Replaces the inherited PATH; the prefix still goes in front.
    replaced.path = "/usr/bin:/bin";
    replaced.pathPrefix = "/pre";
    EXPECT_EQ(runTask(runner.run(replaced)).stdoutText.trimmed(), QStringLiteral("/pre:/usr/bin:/bin"));
}

TEST(ProcessRunner, MissingProgramFailsAtOnce)
{
    ProcessRunner runner;
    ProcessRequest req;
    req.program = "/nonexistent/veltrio-tool";
    // Far above the 5 seconds allowed below, so the failure cannot come from the time limit.
    req.timeout = 60s;
    QElapsedTimer t;
    t.start();
    try {
        runTask(runner.run(req), 5000);
        FAIL() << "expected a failure";
    } catch (const VeltrioError &e) {
        EXPECT_TRUE(e.text().startsWith("Failed to start /nonexistent/veltrio-tool")) << e.text().toStdString();
    }
    EXPECT_LT(t.elapsed(), 5000);
}

TEST(ProcessRunner, TimeLimitKillsTheChild)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath("pid");
    ManualClock clock;
    ProcessRunner runner(clock);
    ProcessRequest req;
    req.program = "/bin/sh";
    // exec keeps the process id, so the number in the file is that of the sleeping process itself.
    req.arguments = {"-c", QStringLiteral("echo $$ > '%1'; exec sleep 30").arg(pidFile)};
    req.timeout = 30s;
    auto state = testing_support::startTask(runner.run(req));
    // The clock may move only once the child has written its id, or there would be nothing to look
    // for afterwards.
    ASSERT_TRUE(testing_support::waitUntil([&] { return QFile(pidFile).size() > 0; }, 5000));
    QFile f(pidFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const pid_t pid = f.readAll().trimmed().toInt();
    ASSERT_GT(pid, 0);
    // Signal 0 is not delivered; it only tells whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    clock.advance(30s);
    ASSERT_TRUE(testing_support::waitUntil([&] { return state->done; }, 5000));
    EXPECT_THROW(std::rethrow_exception(state->error), TimeoutError);
    // An ended child that nobody has waited for would still be found, so this also shows that it
    // was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the timed-out child must be killed";
}

} // namespace
