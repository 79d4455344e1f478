// Concurrent `gravlo daemon` lifecycle commands over one state directory keep the pid file naming
// the gateway that serves, so status and stop still reach it.
#include "gravlo_fixture.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>

using namespace gravlo_test;

namespace {

// Asks the port itself and not the pid file, which gives the tests an independent pid to hold
// against what status and stop print.
qint64 servingGatewayPid(quint16 port) { return gatewayHealthPid(port); }

// Returns without waiting, unlike runGravlo, so that two commands can overlap. The caller owns the
// process.
QProcess *startGravlo(const QString &stateDir, const QStringList &args)
{
    auto *p = new QProcess;
    p->start(gravloBinary(), args + QStringList{"--state-dir", stateDir});
    return p;
}

TEST(GravloDaemonRace, ConcurrentStartAndRestartLeaveTheServingGatewayUnderControl)
{
    QTemporaryDir dir;
    const quint16 port = freePort();
    // The port is fixed in the configuration, so gateways started by either command compete for
    // the same one.
    ASSERT_EQ(runGravlo(dir.path(), {"config", "set", "gateway.port", QString::number(port)}).exitCode, 0);

    // The first round begins with no gateway. Later rounds begin with the one left by the round
    // before, so start meets a running gateway while restart is replacing it.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Both commands are launched before either is waited for; waiting in between would put
        // them in sequence.
        std::unique_ptr<QProcess> start(startGravlo(dir.path(), {"daemon", "start"}));
        std::unique_ptr<QProcess> restart(startGravlo(dir.path(), {"daemon", "restart"}));
        ASSERT_TRUE(start->waitForFinished(30'000));
        ASSERT_TRUE(restart->waitForFinished(30'000));
        EXPECT_EQ(start->exitCode(), 0) << start->readAllStandardError().toStdString();
        EXPECT_EQ(restart->exitCode(), 0) << restart->readAllStandardError().toStdString();

        const qint64 serving = servingGatewayPid(port);
        ASSERT_GT(serving, 0) << "a gateway serves after both commands";
        const ToolResult status = runGravlo(dir.path(), {"daemon", "status"});
        EXPECT_EQ(status.exitCode, 0) << status.out.toStdString();
        EXPECT_TRUE(status.out.contains(QStringLiteral("pid %1").arg(serving))) << status.out.toStdString();
    }

    // Read before stop, since afterwards nothing answers and the pid would be 0.
    const qint64 serving = servingGatewayPid(port);
    const ToolResult stopped = runGravlo(dir.path(), {"daemon", "stop"});
    EXPECT_TRUE(stopped.out.contains(QStringLiteral("pid %1").arg(serving))) << stopped.out.toStdString();
    EXPECT_EQ(servingGatewayPid(port), 0) << "stop ends the gateway that served";
}

// A gateway of this state folder whose pid file is gone is adopted by start, not doubled.
TEST(GravloDaemonRace, StartAdoptsTheGatewayOfItsStateFolderWithoutAPidFile)
{
    QTemporaryDir dir;
    const quint16 port = freePort();
    ASSERT_EQ(runGravlo(dir.path(), {"config", "set", "gateway.port", QString::number(port)}).exitCode, 0);
    ASSERT_EQ(runGravlo(dir.path(), {"daemon", "start"}).exitCode, 0);
    const qint64 serving = servingGatewayPid(port);
    ASSERT_GT(serving, 0);
    // The process keeps running, so the next start has to recognise it without the file.
    ASSERT_TRUE(QFile::remove(dir.filePath("gateway.pid")));

    const ToolResult again = runGravlo(dir.path(), {"daemon", "start"});
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.contains(QStringLiteral("already running (pid %1)").arg(serving))) << again.out.toStdString();
    EXPECT_TRUE(runGravlo(dir.path(), {"daemon", "status"}).out.contains(QString::number(serving)));

    // Another state folder's start does not take over this gateway.
    QTemporaryDir other;
    // Same port but another state directory: start must fail here, and the stop below must still
    // reach the first gateway under its old pid.
    ASSERT_EQ(runGravlo(other.path(), {"config", "set", "gateway.port", QString::number(port)}).exitCode, 0);
    EXPECT_NE(runGravlo(other.path(), {"daemon", "start"}).exitCode, 0);

    EXPECT_TRUE(runGravlo(dir.path(), {"daemon", "stop"}).out.contains(QString::number(serving)));
    EXPECT_EQ(servingGatewayPid(port), 0);
}

} // namespace
