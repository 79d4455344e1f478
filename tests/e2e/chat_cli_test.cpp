// veltrio-cli chat send against the stand-in gateway started by its own tool: the whole road of a
// message (token from the tool, signed connect, chat.send, streamed reply) through the controller.
#include "core/json.h"
#include "support/program_run.h"

#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString &kGravlo = testing_support::kGravloBinary;
const QString &kCli = testing_support::kCliBinary;
using ProcessOutcome = testing_support::ProgramOutcome;

ProcessOutcome run(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    return testing_support::runProgram(program, args, env);
}

bool portTaken(quint16 port) { return testing_support::loopbackPortTaken(port); }

TEST(ChatCli, SendsAndStreamsAReplyFromTheStandInGateway)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
    if (portTaken(18789))
        GTEST_SKIP() << "127.0.0.1:18789 is in use by another gateway";
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("GRAVLO_HOME", home.filePath(".gravlo"));
    env.insert("GRAVLO_BIN", kGravlo);
    // An assertion that returns here leaves no later step to run; the checks below are
    // expectations, so a failed one still reaches the daemon stop at the end.
    ASSERT_EQ(run(kGravlo, {"daemon", "start"}, env).code, 0);

    const ProcessOutcome first = run(kCli, {"chat", "send", "hello"}, env);
    EXPECT_EQ(first.code, 0) << first.err.toStdString();
    EXPECT_TRUE(first.out.contains(QStringLiteral("You said: \"hello\""))) << first.out.toStdString();
    EXPECT_FALSE(first.err.contains("token=")) << "no token reaches the terminal";

    // The text is passed as two arguments and comes back as "second message", so the words are
    // joined with one space.
    const ProcessOutcome side = run(kCli, {"chat", "send", "--session", "side", "second", "message"}, env);
    EXPECT_EQ(side.code, 0) << side.err.toStdString();
    EXPECT_TRUE(side.out.contains(QStringLiteral("You said: \"second message\""))) << side.out.toStdString();

    const ProcessOutcome failing = run(kCli, {"chat", "send", "!error now"}, env);
    EXPECT_EQ(failing.code, 1);
    EXPECT_TRUE(failing.err.contains(QStringLiteral("chat error "))) << failing.err.toStdString();

    run(kGravlo, {"daemon", "stop"}, env);
}

} // namespace
