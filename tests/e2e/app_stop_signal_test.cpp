// SIGTERM (a session's logout) ends the app cleanly even while a status pass waits for a relay that
// never answers: the request still in flight when the app ends must not wake code whose services
// are gone (that crashed, or spun forever, on the way out).
#include "app/controller_files.h"
#include "support/program_run.h"
#include "support/scoped_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <csignal>
#include <gtest/gtest.h>

namespace {

const QString kAppProgram = QStringLiteral(VELTRIO_BINARY_DIR "/src/Veltrio");

TEST(AppStopSignal, SigtermWhileTheRelayNeverAnswersEndsTheAppCleanly)
{
    ASSERT_TRUE(QFile::exists(kAppProgram)) << kAppProgram.toStdString();
    // A relay that takes connections and never answers them.
    QTcpServer silentRelay;
    ASSERT_TRUE(silentRelay.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> held;
    QObject::connect(&silentRelay, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = silentRelay.nextPendingConnection())
            held << s;
    });

    testing_support::ScopedHome home;
    controller_files::saveControllerConfig(
        {{QString::fromLatin1(controller_files::kRelayBaseUrlKey), QStringLiteral("http://127.0.0.1:%1").arg(silentRelay.serverPort())}});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.remove("XDG_CONFIG_HOME");
    env.remove("XDG_DATA_HOME");
    env.insert("XDG_RUNTIME_DIR", home.path() + "/run");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QUICK_BACKEND", "software");
    env.insert("GRAVLO_HOME", home.path() + "/.gravlo");
    QDir().mkpath(home.path() + "/run");
    QFile::setPermissions(home.path() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcess app;
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(kAppProgram, {});
    ASSERT_TRUE(app.waitForStarted(10000));

    // Wait until the status pass has asked the relay for its health.
    QElapsedTimer t;
    t.start();
    while (held.isEmpty() && t.elapsed() < 20000 && app.state() == QProcess::Running) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        app.waitForReadyRead(50);
    }
    ASSERT_FALSE(held.isEmpty()) << "the app never asked the relay: " << app.readAll().toStdString();

    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    const bool ended = app.waitForFinished(15000);
    const QString output = QString::fromUtf8(app.readAll());
    if (!ended) {
        app.kill();
        app.waitForFinished(5000);
    }
    ASSERT_TRUE(ended) << "the app did not end after SIGTERM:\n" << output.toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
    qDeleteAll(held);
}

} // namespace
