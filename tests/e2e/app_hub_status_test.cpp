// The app against the stand-in gateway on its fixed address: the hub status reaches "online" after
// start-up, a stopped gateway shows the reconnecting hold, and a restarted one brings the app back
// online without restarting it. The app logs every status change it draws.
#include "support/program_run.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString kApp = QStringLiteral(VELTRIO_BINARY_DIR "/src/Veltrio");

// The gateway listens on its fixed port here, so these tests need 18789 free and are skipped
// otherwise. The app's output is gathered in one growing string, and positions in it separate what
// was logged before and after each step.
class AppHubStatus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip leaves `started` false, so TearDown does not send a stop command for a gateway
        // the test did not start.
        if (testing_support::loopbackPortTaken(18789))
            GTEST_SKIP() << "a gateway already answers on 127.0.0.1:18789";
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
        env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
        env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
        env.insert("GRAVLO_HOME", home.filePath(".gravlo"));
        env.insert("GRAVLO_BIN", testing_support::kGravloBinary);
        // With offscreen windows and software rendering the app needs neither a display nor a
        // graphics card.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_QUICK_BACKEND", "software");
        env.remove("GRAVLO_TOKEN");
        QDir().mkpath(home.filePath("run"));
        // The XDG rules want the runtime folder to be accessible to its owner alone, and Qt checks
        // this.
        QFile::setPermissions(home.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        ASSERT_EQ(gravlo({"daemon", "start"}).code, 0);
        started = true;
    }
    void TearDown() override
    {
        // The app is ended before its gateway, and a test that failed halfway leaves no process
        // behind.
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(5000);
        }
        if (started)
            gravlo({"daemon", "stop"});
    }

    testing_support::ProgramOutcome gravlo(const QStringList &args)
    {
        return testing_support::runProgram(testing_support::kGravloBinary, args, env);
    }
    // Waits for a status line holding every one of `parts`, after output position `from`.
    bool waitForStatus(const QStringList &parts, qsizetype from, int limitMs = 20000)
    {
        QElapsedTimer t;
        t.start();
        // An app that exits ends the wait at once instead of using up the time limit.
        while (t.elapsed() < limitMs && app.state() == QProcess::Running) {
            app.waitForReadyRead(100);
            output += QString::fromUtf8(app.readAll());
            // Everything after `from` is searched again on each pass, so a line that arrived in
            // two pieces is still found once it is whole.
            for (const QString &line : output.mid(from).split(u'\n')) {
                // All parts must stand on the same line; "local=online" from one status and
                // "checking=no" from another do not count.
                if (line.contains(QStringLiteral("[MacController] status ")) &&
                    std::all_of(parts.begin(), parts.end(), [&](const QString &p) { return line.contains(p); }))
                    return true;
            }
        }
        return false;
    }

    QTemporaryDir home;
    QProcessEnvironment env;
    bool started = false;
    QProcess app;
    QString output;
};

TEST_F(AppHubStatus, FollowsTheGatewayDownAndUpAgain)
{
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(kApp, {});
    ASSERT_TRUE(app.waitForStarted(10000));
    // The fresh home has no account, so the hub stays at notSetUp while the local gateway is
    // online.
    ASSERT_TRUE(waitForStatus({"hub=notSetUp", "local=online", "checking=no"}, 0)) << output.toStdString();

    // Taken before the command, so status lines logged while it runs are searched too.
    const qsizetype beforeStop = output.size();
    ASSERT_EQ(gravlo({"daemon", "stop"}).code, 0);
    EXPECT_TRUE(waitForStatus({"local=offline", "checking=yes", "detail=Gateway is reconnecting"}, beforeStop))
        << output.mid(beforeStop).toStdString();

    // The start-up status also reads local=online and checking=no; searching from here keeps that
    // old line from matching.
    const qsizetype beforeStart = output.size();
    ASSERT_EQ(gravlo({"daemon", "start"}).code, 0);
    EXPECT_TRUE(waitForStatus({"local=online", "checking=no"}, beforeStart)) << output.mid(beforeStart).toStdString();
    // The app was started only once, so it recovered within the same process.
    EXPECT_EQ(app.state(), QProcess::Running);
}

} // namespace
