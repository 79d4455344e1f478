// veltrio-cli chat send against the stand-in gateway started by its own tool: the whole road of a
// message (token from the tool, signed connect, chat.send, streamed reply) through the controller.
#include "core/json.h"

#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString kGravlo = QStringLiteral(VELTRIO_BINARY_DIR "/standins/gravlo/gravlo");
const QString kCli = QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli");

struct ProcessOutcome
{
    int code = -1;
    QString out;
    QString err;
};

ProcessOutcome run(const QString &program, const QStringList &args, const QProcessEnvironment &env, int limitMs = 90000)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    ProcessOutcome r;
    if (!p.waitForFinished(limitMs)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("timed out");
        return r;
    }
    r.code = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

bool portTaken(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    return s.waitForConnected(300);
}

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
    ASSERT_EQ(run(kGravlo, {"daemon", "start"}, env).code, 0);

    const ProcessOutcome first = run(kCli, {"chat", "send", "hello"}, env);
    EXPECT_EQ(first.code, 0) << first.err.toStdString();
    EXPECT_TRUE(first.out.contains(QStringLiteral("You said: \"hello\""))) << first.out.toStdString();
    EXPECT_FALSE(first.err.contains("token=")) << "no token reaches the terminal";

    const ProcessOutcome side = run(kCli, {"chat", "send", "--session", "side", "second", "message"}, env);
    EXPECT_EQ(side.code, 0) << side.err.toStdString();
    EXPECT_TRUE(side.out.contains(QStringLiteral("You said: \"second message\""))) << side.out.toStdString();

    const ProcessOutcome failing = run(kCli, {"chat", "send", "!error now"}, env);
    EXPECT_EQ(failing.code, 1);
    EXPECT_TRUE(failing.err.contains(QStringLiteral("chat error "))) << failing.err.toStdString();

    run(kGravlo, {"daemon", "stop"}, env);
}

} // namespace
