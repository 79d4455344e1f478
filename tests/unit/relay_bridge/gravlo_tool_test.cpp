/*
 * Exercises three sides of the gravlo command-line wrapper: finding the executable, hiding secrets
 * in the arguments and messages it reports, and running it as a child process. The locate tests
 * change HOME, PATH and GRAVLO_BIN through ScopedEnv, in blocks so that one setting does not leak
 * into the next check. The run tests start a scripted fake, or in one case a real shell script,
 * through ProcessRunner, and wait for the returned task with runTask. The time limit test starts
 * its task without waiting, because it has to move a ManualClock while the child is still running.
 */
#include "core/errors.h"
#include "relay_bridge/gravlo_tool.h"
#include "support/run_task.h"
#include "support/scoped_env.h"
#include "unit/relay_bridge/fake_gravlo_tool.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::FakeGravloTool;
using testing_support::runTask;
using testing_support::ScopedEnv;

namespace {

// Writes the script without setting an execute permission, so the locate tests show that an
// existing file is enough to be picked. ASSERT_TRUE leaves only this helper, not the calling test.
void makeTool(const QString &dir)
{
    QDir().mkpath(dir);
    QFile f(dir + "/gravlo");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
}

TEST(GravloToolLocate, SearchListDependsOnHome)
{
    const QStringList system = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
    {
        ScopedEnv home("HOME", QByteArray("/Users/ada"));
        EXPECT_EQ(gravlo::toolSearchDirs(),
                  QStringList({"/Users/ada/.nvm/versions/node/v22.22.2/bin", "/Users/ada/.npm-global/bin",
                               "/Users/ada/.local/bin"})
                      + system);
    }
    {
        // With HOME unset the three per-user directories drop out altogether; no path built on an
        // empty prefix may appear.
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(gravlo::toolSearchDirs(), system);
    }
    EXPECT_EQ(gravlo::adminPathDirs(), system);
    // The inherited PATH goes after the given directories, so those win when a name exists in
    // both.
    ScopedEnv path("PATH", QByteArray("/parent/bin"));
    EXPECT_EQ(gravlo::childPath({"/a", "/b"}), "/a:/b:/parent/bin");
}

TEST(GravloToolLocate, EnvironmentThenFirstExistingDirThenBareName)
{
    QTemporaryDir tmp;
    // At first only `second` holds a tool: `empty` exists without one and `first` is just a path.
    // The search must pass over both kinds of miss.
    const QString first = tmp.filePath("first"), second = tmp.filePath("second"), empty = tmp.filePath("empty");
    makeTool(second);
    QDir().mkpath(empty);
    const QStringList dirs = {empty, first, second};

    {
        ScopedEnv bin("GRAVLO_BIN", std::nullopt);
        EXPECT_EQ(gravlo::locate(dirs), second + "/gravlo");
        // Once `first` has a tool too, it wins over `second` because it comes earlier in the list.
        makeTool(first);
        EXPECT_EQ(gravlo::locate(dirs), first + "/gravlo");
        EXPECT_EQ(gravlo::locate({empty}), "gravlo");
    }
    {
        // Trimmed, and only when the file exists.
        ScopedEnv bin("GRAVLO_BIN", ("  " + tmp.filePath("second/gravlo") + "\n").toUtf8());
        // `first` would win the directory search by now, so getting `second` proves that the
        // variable was used.
        EXPECT_EQ(gravlo::locate(dirs), second + "/gravlo");
    }
    {
        // A variable that names a missing file is ignored, not reported, and the search gives
        // `first` again.
        ScopedEnv bin("GRAVLO_BIN", tmp.filePath("missing/gravlo").toUtf8());
        EXPECT_EQ(gravlo::locate(dirs), first + "/gravlo");
    }
}

TEST(GravloToolRedaction, SecretArgumentsAreHidden)
{
    struct Case
    {
        QStringList args;
        QString shown;
    };
    // Masking depends on position and content: the value after --token, a JSON value holding an
    // apiKey, and the value set for a token key. A trailing --token has nothing to mask, and
    // `config get` carries only a key name.
    const Case cases[] = {
        {{"devices", "approve", "--json", "req-1", "--token", "tok-123"}, "devices approve --json req-1 --token ***"},
        {{"cron", "list", "--json", "--token"}, "cron list --json --token"},
        {{"config", "set", "models.providers.veltrio", R"({"apiKey":"k-1"})", "--strict-json"},
         "config set models.providers.veltrio *** --strict-json"},
        {{"config", "set", "gateway.auth.token", "ot_abc"}, "config set gateway.auth.token ***"},
        {{"config", "set", "agents.defaults.model", "veltrio/deepseek"}, "config set agents.defaults.model veltrio/deepseek"},
        {{"config", "get", "gateway.auth.token"}, "config get gateway.auth.token"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(gravlo::redactedArguments(c.args).join(' '), c.shown) << c.shown.toStdString();
}

TEST(GravloToolRedaction, FailureTextMasksSecretsEchoedByTheTool)
{
    const QStringList args = {"devices", "approve", "--json", "req-1", "--token", "tok-123"};
    // The secret is taken from the arguments and replaced wherever the tool's own text repeats it;
    // the rest, with its newline, stays.
    EXPECT_EQ(gravlo::failureText(args, "bad token tok-123\n"),
              "gravlo devices approve --json req-1 --token *** failed: bad token ***\n");
}

TEST(GravloToolRun, OutputIsStdoutThenStderrAndFailureIsRedacted)
{
    FakeGravloTool fake;
    fake.on("status --json", {{.out = "{\"a\":1}\n", .err = "warn\n"}});
    fake.on("config set gateway.auth.token *", {{.out = "rejected ot_secret\n", .code = 3}});
    ProcessRunner runner;
    GravloTool tool(runner, GravloToolProfile::standard());
    EXPECT_EQ(tool.executable(), fake.path());

    EXPECT_EQ(runTask(tool.output({"status", "--json"})), "{\"a\":1}\nwarn\n");
    const QStringList set = {"config", "set", "gateway.auth.token", "ot_secret"};
    const GravloRun soft = runTask(tool.run(set));
    EXPECT_EQ(soft.exitCode, 3);
    // With true as the second argument a non-zero exit gives back the output as it is, unmasked,
    // instead of throwing.
    EXPECT_EQ(runTask(tool.output(set, true)), "rejected ot_secret\n");
    try {
        runTask(tool.output(set));
        FAIL() << "expected a failure";
    } catch (const VeltrioError &e) {
        EXPECT_EQ(e.text(), "gravlo config set gateway.auth.token *** failed: rejected ***\n");
    }
    // One run() and two output() calls make 3. Matching the real value shows that redaction
    // touches only messages, not what the child receives.
    EXPECT_EQ(fake.count("config set gateway.auth.token ot_secret"), 3);
}

TEST(GravloToolRun, ChildGetsTheProfilePath)
{
    QTemporaryDir tmp;
    const QString tool = tmp.filePath("gravlo");
    {
        // The block closes the file, which flushes it, before the script is started.
        QFile f(tool);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // No newline is printed, so the output is exactly the PATH the child saw.
        f.write("#!/bin/sh\nprintf '%s' \"$PATH\"\n");
    }
    QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ScopedEnv bin("GRAVLO_BIN", tool.toUtf8());
    ScopedEnv path("PATH", QByteArray("/parent/bin:/usr/bin:/bin"));
    ProcessRunner runner;
    GravloTool gravloTool(runner, {{"/first", "/second"}, 5s});
    EXPECT_EQ(runTask(gravloTool.output({"anything"})), "/first:/second:/parent/bin:/usr/bin:/bin");
}

TEST(GravloToolRun, TimeLimitAppliesToSoftRunsToo)
{
    FakeGravloTool fake;
    // The gate keeps the fake from finishing, so only the time limit can end the task.
    fake.on("skills check --json", {{.out = "{}", .gate = "never"}});
    ManualClock clock;
    ProcessRunner runner(clock);
    GravloTool tool(runner, GravloToolProfile::localAdmin());
    auto state = testing_support::startTask(tool.output({"skills", "check", "--json"}, true));
    // The clock must not move until the child has been called, or the limit would not be measured
    // on a running tool.
    ASSERT_TRUE(testing_support::waitUntil([&] { return fake.calls().size() == 1; }));
    // 19.9 s is just short of the limit; the further 100 ms make 20 s.
    clock.advance(19900ms);
    testing_support::drainEvents();
    EXPECT_FALSE(state->done);
    clock.advance(100ms);
    ASSERT_TRUE(testing_support::waitUntil([&] { return state->done; }));
    // The soft flag forgives exit codes only, so a timeout still throws.
    EXPECT_THROW(std::rethrow_exception(state->error), TimeoutError);
}

} // namespace
