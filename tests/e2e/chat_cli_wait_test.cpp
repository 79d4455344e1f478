// veltrio-cli chat send --wait: a gateway that refuses at first (starting) is waited for and the
// message goes once it answers; one that never answers in time sends nothing and says why.
#include "core/process_runner.h"
#include "support/fake_gateway.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using testing_support::FakeGateway;

namespace {

// Each test runs the real CLI as a child process while the fake gateway lives in the test process.
// The gateway and the timer that flips its readiness are therefore served by the event loop that
// turns while the test waits for the child. The script written for the CLI hands out the token the
// fake gateway accepts, and the counters show how often the CLI connected and whether it sent
// anything.
const QString kWaitCli = QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli");

ProcessResult runWaitingCli(const QTemporaryDir &home, const QStringList &args)
{
    const QString tool = home.filePath(QStringLiteral("gravlo"));
    QFile f(tool);
    f.open(QIODevice::WriteOnly);
    // A command line that mentions gateway.auth.token prints the token; any other prints a JSON
    // list, so each call the CLI makes gets an answer and exit code 0.
    f.write("#!/bin/sh\ncase \"$*\" in\n  *gateway.auth.token*) echo tok-wait-1 ;;\n  *) echo '[\"127.0.0.1/32\"]' ;;\nesac\n");
    // Closing flushes the script and drops the write handle; Linux refuses to execute a file that
    // is still open for writing.
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ProcessRunner runner;
    ProcessRequest request;
    request.program = kWaitCli;
    request.arguments = args;
    request.env.insert(QStringLiteral("HOME"), home.path());
    request.env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    request.env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
    request.env.insert(QStringLiteral("GRAVLO_BIN"), tool);
    request.timeout = Millis(30000);
    // The outer limit is 10 s longer than the request's own 30 s, so a hung CLI is reported by the
    // runner before the wait itself gives up.
    return testing_support::runTask(runner.run(request), 40000);
}

// A gateway that answers "starting" to every connect until `ready`, and replies to a message.
struct StartingGateway
{
    StartingGateway()
    {
        gw.setHello(json::parse(R"({"protocol":3,"auth":{"role":"operator","scopes":["operator.read","operator.write"]},
                                    "features":{"events":["chat"]},
                                    "snapshot":{"sessionDefaults":{"mainSessionKey":"main"}}})"));
        // Must equal the token the script prints, or connects would be turned down even once the
        // gateway is ready.
        gw.setAcceptedTokens({QStringLiteral("tok-wait-1")});
        gw.on("connect", [this](const FakeGateway::Request &r) {
            // Counted before the readiness check, so refused connects are included.
            ++connects;
            if (!ready)
                return gw.replyError(r.id, "UNAVAILABLE", "gateway is starting");
            gw.acceptConnect(r);
        });
        gw.on("sessions.messages.subscribe", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json::object()); });
        gw.on("chat.history", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"messages", Json::array()}}); });
        gw.on("sessions.list", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"sessions", Json::array()}}); });
        gw.on("chat.send", [this](const FakeGateway::Request &r) {
            ++sends;
            // The run id is answered before the final event that carries the same id, so the
            // sender knows the run when its reply arrives.
            gw.reply(r.id, Json{{"runId", "run-1"}});
            Json p = Json::object();
            p["state"] = "final";
            p["sessionKey"] = "main";
            p["runId"] = "run-1";
            p["message"] = Json{{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", "Here now."}}})}};
            gw.sendEvent("chat", p);
        });
    }
    FakeGateway gw;
    bool ready = false;
    int connects = 0;
    int sends = 0;
};

TEST(ChatCliWait, TheMessageWaitsForAGatewayThatIsStarting)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
    QTemporaryDir home;
    StartingGateway starting;
    // Half a second lets the first connect be refused, while the 20 s wait leaves plenty of time
    // for a retry.
    QTimer::singleShot(500, [&] { starting.ready = true; });
    const ProcessResult r = runWaitingCli(home, {"chat", "send", "--wait", "20", "--url", starting.gw.url(), "hello"});
    EXPECT_EQ(r.exitCode, 0) << r.stderrText.toStdString();
    // An exact match: progress or retry lines on standard output would fail it.
    EXPECT_EQ(r.stdoutText, QStringLiteral("Here now.\n"));
    EXPECT_GE(starting.connects, 2) << "refused first, then answered";
    EXPECT_EQ(starting.sends, 1);
}

TEST(ChatCliWait, NoGatewayWithinTheWaitSendsNothing)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
    QTemporaryDir home;
    StartingGateway starting;
    // Readiness is never set here, so each connect is refused until the 3 s run out.
    const ProcessResult r = runWaitingCli(home, {"chat", "send", "--wait", "3", "--url", starting.gw.url(), "hello"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.stderrText, QStringLiteral("chat send: the gateway did not answer within 3 s; nothing was sent\n"));
    EXPECT_GE(starting.connects, 2) << "it kept trying meanwhile";
    EXPECT_EQ(starting.sends, 0);

    // One value below the range, one that is no number and one above 3600; exit code 2 marks wrong
    // usage, unlike the 1 of a wait that ran out.
    for (const char *bad : {"0", "soon", "4000"}) {
        const ProcessResult refused = runWaitingCli(home, {"chat", "send", "--wait", bad, "hello"});
        EXPECT_EQ(refused.exitCode, 2) << bad;
        EXPECT_EQ(refused.stderrText, QStringLiteral("chat send: --wait takes a number of seconds from 1 to 3600\n"));
    }
}

} // namespace
