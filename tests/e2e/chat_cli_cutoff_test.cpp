// veltrio-cli chat send against an in-process fake gateway that ends the connection in the middle of
// a reply or is still starting (--wait), and the command's argument rules.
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

const QString kCli = QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli");

// A gravlo tool that knows one token and agrees to everything else.
QString writeFakeTool(const QTemporaryDir &dir)
{
    const QString path = dir.filePath(QStringLiteral("gravlo"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    // `$*` joins the arguments, so a command naming gateway.auth.token prints the token the fake
    // gateways accept. Any other command prints an address list and also succeeds.
    f.write("#!/bin/sh\ncase \"$*\" in\n  *gateway.auth.token*) echo tok-cli-1 ;;\n  *) echo '[\"127.0.0.1/32\"]' ;;\nesac\n");
    // Closing writes out the buffered script and comes before any run, since a file still open for
    // writing can't be executed on Linux.
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Runs the CLI to its end with a HOME of its own and the fake tool, which is written anew on each
// call. The fake gateway lives in this process and must be served meanwhile. The runner's limit of
// 30 s comes before the 40 s of the outer wait.
ProcessResult runCli(const QTemporaryDir &home, const QStringList &args)
{
    ProcessRunner runner;
    ProcessRequest request;
    request.program = kCli;
    request.arguments = args;
    request.env.insert(QStringLiteral("HOME"), home.path());
    request.env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    request.env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
    request.env.insert(QStringLiteral("GRAVLO_BIN"), writeFakeTool(home));
    request.timeout = Millis(30000);
    return testing_support::runTask(runner.run(request), 40000);
}

Json deltaEvent(const char *state, const char *text)
{
    Json p = Json::object();
    p["state"] = state;
    p["sessionKey"] = "main";
    p["runId"] = "run-1";
    p["seq"] = 1;
    p["message"] = Json{{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
    return p;
}

TEST(ChatCli, AReplyCutOffByTheConnectionIsAFailure)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
    // goingAway sends a close code, dropped cuts the connection without a closing handshake, and
    // finished is the counterpart that shows the same setup succeeds when the final event arrives.
    enum class End { goingAway, dropped, finished };
    for (const End end : {End::goingAway, End::dropped, End::finished}) {
        SCOPED_TRACE(static_cast<int>(end));
        QTemporaryDir home;
        FakeGateway gw;
        gw.setHello(json::parse(R"({"protocol":3,"auth":{"role":"operator","scopes":["operator.read","operator.write"]},
                                    "features":{"events":["chat"]},
                                    "snapshot":{"sessionDefaults":{"mainSessionKey":"main"}}})"));
        // Must be the token that the script in writeFakeTool() prints.
        gw.setAcceptedTokens({QStringLiteral("tok-cli-1")});
        gw.on("sessions.messages.subscribe", [&](const FakeGateway::Request &r) { gw.reply(r.id, Json::object()); });
        gw.on("chat.history", [&](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"messages", Json::array()}}); });
        gw.on("sessions.list", [&](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"sessions", Json::array()}}); });
        gw.on("chat.send", [&](const FakeGateway::Request &r) {
            // The run is acknowledged before its first event, so the client knows run-1 when the
            // partial text arrives.
            gw.reply(r.id, Json{{"runId", "run-1"}});
            gw.sendEvent("chat", deltaEvent("delta", "Half a rep"));
            // The connection ends a moment later, once what was sent has gone out.
            QTimer::singleShot(100, &gw, [&] {
                if (end == End::goingAway)
                    gw.closeClient(1001, QStringLiteral("restarting"));
                else if (end == End::dropped)
                    gw.abortClient();
                else
                    gw.sendEvent("chat", deltaEvent("final", "Half a reply, and the rest."));
            });
        });

        const ProcessResult r = runCli(home, {"chat", "send", "--url", gw.url(), "hello"});
        if (end == End::finished) {
            EXPECT_EQ(r.exitCode, 0) << r.stderrText.toStdString();
            // The final event repeats the text already sent as a delta, yet the output must
            // contain the reply just once.
            EXPECT_EQ(r.stdoutText, QStringLiteral("Half a reply, and the rest.\n"));
        } else {
            EXPECT_EQ(r.exitCode, 1);
            // What did arrive is still printed and ended with a newline, while the reason goes to
            // standard error and the exit code tells a script that the reply is incomplete.
            EXPECT_EQ(r.stdoutText, QStringLiteral("Half a rep\n"));
            EXPECT_TRUE(r.stderrText.endsWith(QStringLiteral("connection closed before the reply finished\n")))
                << r.stderrText.toStdString();
        }
    }
}

// A gateway that answers "starting" to every connect until `ready`, and replies to a message.
struct StartingGateway
{
    // The handlers capture `this`, so the object has to stay where it was built and must not be
    // copied or moved.
    StartingGateway()
    {
        gw.setHello(json::parse(R"({"protocol":3,"auth":{"role":"operator","scopes":["operator.read","operator.write"]},
                                    "features":{"events":["chat"]},
                                    "snapshot":{"sessionDefaults":{"mainSessionKey":"main"}}})"));
        gw.setAcceptedTokens({QStringLiteral("tok-cli-1")});
        // Takes over the handshake in order to count each attempt. A refused attempt gets an
        // UNAVAILABLE error; once `ready` is set, acceptConnect() completes the connection.
        gw.on("connect", [this](const FakeGateway::Request &r) {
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
            gw.reply(r.id, Json{{"runId", "run-1"}});
            gw.sendEvent("chat", deltaEvent("final", "Here now."));
        });
    }
    FakeGateway gw;
    bool ready = false;
    int connects = 0;
    int sends = 0;
};

TEST(ChatCli, WithWaitTheMessageWaitsForAGatewayThatIsStarting)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
    QTemporaryDir home;
    StartingGateway starting;
    // Fires while runCli() is waiting, so attempts in the first 500 ms are refused and a later one
    // gets through. The timer refers to `starting`, which therefore has to outlive it.
    QTimer::singleShot(500, [&] { starting.ready = true; });
    const ProcessResult r = runCli(home, {"chat", "send", "--wait", "20", "--url", starting.gw.url(), "hello"});
    EXPECT_EQ(r.exitCode, 0) << r.stderrText.toStdString();
    EXPECT_EQ(r.stdoutText, QStringLiteral("Here now.\n"));
    EXPECT_GE(starting.connects, 2) << "refused first, then answered";
    // Only the connection is retried: the message must go out once, however many attempts came
    // before it.
    EXPECT_EQ(starting.sends, 1);

    // Never ready within the wait: nothing is sent, and the command says why.
    StartingGateway never;
    // The 3 s are far below the 30 s limit in runCli(), so the exit comes from the command's own
    // limit.
    const ProcessResult late = runCli(home, {"chat", "send", "--wait", "3", "--url", never.gw.url(), "hello"});
    EXPECT_EQ(late.exitCode, 1);
    EXPECT_EQ(late.stderrText, QStringLiteral("chat send: the gateway did not answer within 3 s; nothing was sent\n"));
    EXPECT_GE(never.connects, 2) << "it kept trying meanwhile";
    EXPECT_EQ(never.sends, 0);
}

// These are all usage errors with exit code 2, unlike the 1 of a send that failed. No gateway is
// started, because the arguments must be refused before one is needed.
TEST(CliOptions, FlagsNeverTakeTheMessageAndUnknownOptionsAreRefused)
{
    QTemporaryDir home;
    struct Case
    {
        QStringList args;
        int code;
        const char *error;
    };
    // The cases cover options that lack a value, flags given one, unknown names, stray words and
    // excluded pairs. For --wait, 0 is below the range and "soon" is no number, and both give the
    // same message.
    const Case cases[] = {
        {{"chat", "send", "--bogus", "x"}, 2, "chat send: unknown option --bogus\n"},
        {{"chat", "send", "hello", "--url"}, 2, "chat send: option --url needs a value\n"},
        {{"chat", "send", "--verbose=yes", "hi"}, 2, "chat send: option --verbose takes no value\n"},
        {{"chat", "send", "--verbose"}, 2, "chat send: a message text or --attach PATH is required\n"},
        {{"chat", "send", "hi", "--attach"}, 2, "chat send: option --attach needs a value\n"},
        {{"chat", "send", "--new", "--session", "side", "hi"}, 2, "chat send: --new and --session exclude each other\n"},
        {{"chat", "send", "--wait", "0", "hi"}, 2, "chat send: --wait takes a number of seconds from 1 to 3600\n"},
        {{"chat", "send", "--wait", "soon", "hi"}, 2, "chat send: --wait takes a number of seconds from 1 to 3600\n"},
        {{"chat", "sessions", "--json=1"}, 2, "chat sessions: option --json takes no value\n"},
        {{"chat", "sessions", "extra"}, 2, "chat sessions: unexpected argument extra\n"},
        {{"gateway", "hello", "--url", "ws://", "--tokn", "x"}, 2, "gateway hello: unknown option --tokn\n"},
        {{"lsp", "serve", "--workspace"}, 2, "lsp serve: option --workspace needs a value\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const ProcessResult r = runCli(home, c.args);
        EXPECT_EQ(r.exitCode, c.code);
        // The whole text is compared, so an extra warning on standard error fails the case too.
        EXPECT_EQ(r.stderrText, QString::fromLatin1(c.error));
    }
}

TEST(CliOptions, AFlagBeforeTheMessageLeavesTheMessageWhole)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
    QTemporaryDir home;
    FakeGateway gw;
    gw.setHello(json::parse(R"({"protocol":3,"auth":{"role":"operator","scopes":["operator.read","operator.write"]},
                                "features":{"events":["chat"]},"snapshot":{"sessionDefaults":{"mainSessionKey":"main"}}})"));
    gw.on("sessions.messages.subscribe", [&](const FakeGateway::Request &r) { gw.reply(r.id, Json::object()); });
    gw.on("chat.history", [&](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"messages", Json::array()}}); });
    gw.on("sessions.list", [&](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"sessions", Json::array()}}); });
    gw.on("chat.send", [&](const FakeGateway::Request &r) {
        gw.reply(r.id, Json{{"runId", "run-1"}});
        gw.sendEvent("chat", deltaEvent("final", "ok"));
    });
    // If --verbose took the next word as its value, only "there" would be sent. The two loose
    // words must be joined with one space, and an option after the message must still be
    // recognised.
    const ProcessResult r = runCli(home, {"chat", "send", "--verbose", "hello", "there", "--url", gw.url()});
    EXPECT_EQ(r.exitCode, 0) << r.stderrText.toStdString();
    // Checked first because the next line dereferences the result.
    ASSERT_TRUE(gw.lastRequest("chat.send"));
    EXPECT_EQ(gw.lastRequest("chat.send")->params["message"], "hello there");
}

} // namespace
