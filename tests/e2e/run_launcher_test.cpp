// scripts/run's launcher twice for one user without a session bus or a display: the first launch
// starts a keyring session and the app in an owner-only runtime folder that stays put; the second
// reuses both, reaches the running app, which brings its window forward, and exits 0. Ending the
// first launcher ends its app and the session it started. With the stand-ins, the app is started
// with the stand-in gateway and relay answering and sign-in pointed at that relay; both stop with it.
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

const QString kLauncher = QStringLiteral(VELTRIO_SOURCE_DIR "/scripts/lib/launch-app");
const QString kApp = QStringLiteral(VELTRIO_BINARY_DIR "/src/Veltrio");

QProcessEnvironment headless(const QTemporaryDir &dir)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME",
                             "XDG_DATA_HOME", "GRAVLO_BIN", "VELTRIO_IN_KEYRING"})
        e.remove(QString::fromLatin1(name));
    e.insert("HOME", dir.filePath("home"));
    e.insert("TMPDIR", dir.filePath("tmp"));
    e.insert("QT_QPA_PLATFORM", "offscreen");
    e.insert("QT_QUICK_BACKEND", "software");
    return e;
}

// A launcher run; one still running at the end is asked to stop (it stops its app and its session)
// before it is killed, so a failing test leaves nothing behind.
class Launch
{
public:
    explicit Launch(const QProcessEnvironment &env)
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(kLauncher, {"--no-standins", kApp});
    }
    ~Launch()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(15000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    QProcess process;
};

bool waitFor(QProcess &p, QString &output, const QString &text, int limitMs = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!output.contains(text) && t.elapsed() < limitMs && p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(100);
        output += QString::fromUtf8(p.readAll());
    }
    output += QString::fromUtf8(p.readAll());
    return output.contains(text);
}

TEST(RunLauncher, ASecondLaunchReachesTheFirstThroughTheSameRuntimeFolder)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("home"));
    QDir().mkpath(dir.filePath("tmp"));
    const QProcessEnvironment env = headless(dir);
    const QString rundir = dir.filePath(QStringLiteral("tmp/veltrio-run-%1").arg(getuid()));

    Launch firstLaunch(env);
    QProcess &first = firstLaunch.process;
    QString firstOut;
    ASSERT_TRUE(waitFor(first, firstOut, "[SingleInstance] Listening for later copies")) << firstOut.toStdString();
    EXPECT_TRUE(firstOut.contains("run: started a keyring session")) << firstOut.toStdString();
    EXPECT_EQ(QFileInfo(rundir).permissions() & 0x0077, 0) << "owner-only";
    EXPECT_TRUE(QFileInfo(rundir + "/veltrio-bus").exists());

    Launch secondLaunch(env);
    QProcess &second = secondLaunch.process;
    ASSERT_TRUE(second.waitForFinished(30000));
    const QString secondOut = QString::fromUtf8(second.readAll());
    EXPECT_EQ(second.exitCode(), 0) << secondOut.toStdString();
    EXPECT_TRUE(secondOut.contains("run: using the keyring session of the running Veltrio Desktop")) << secondOut.toStdString();
    EXPECT_TRUE(secondOut.contains("asked it to come forward")) << secondOut.toStdString();
    EXPECT_TRUE(waitFor(first, firstOut, "[App] Brought the window to the front")) << firstOut.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running) << "the first copy keeps running";

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << QString::fromUtf8(first.readAll()).toStdString();
    EXPECT_FALSE(QFileInfo(rundir + "/veltrio-bus").exists()) << "the session the first launch started ends with it";
}

bool answers(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    return s.waitForConnected(300);
}

TEST(RunLauncher, StartsTheStandInsAndPointsSignInAtTheRelay)
{
    if (answers(18789) || answers(8787))
        GTEST_SKIP() << "a gateway or relay already runs on this machine";
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("home"));
    QDir().mkpath(dir.filePath("tmp"));
    QProcessEnvironment env = headless(dir);
    env.remove("VELTRIO_RELAY_BASE_URL");
    env.insert("GRAVLO_BIN", QStringLiteral(VELTRIO_BINARY_DIR "/standins/gravlo/gravlo"));
    env.insert("VELTRIO_RELAY_BIN", QStringLiteral(VELTRIO_BINARY_DIR "/standins/relay/veltrio-relay"));
    env.insert("VELTRIO_CLI", QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli"));
    // The app's stand-in: what it would see of both stand-ins and of the relay setting.
    const QString app = dir.filePath("app");
    QFile script(app);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n"
                 "curl -fsS http://127.0.0.1:18789/health >/dev/null && echo gateway answers\n"
                 "curl -fsS \"$VELTRIO_RELAY_BASE_URL/health\" >/dev/null && echo relay answers\n"
                 "exec \"$VELTRIO_CLI\" settings relay-url\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcess launch;
    launch.setProcessEnvironment(env);
    launch.setProcessChannelMode(QProcess::MergedChannels);
    launch.start(kLauncher, {app});
    ASSERT_TRUE(launch.waitForFinished(60000));
    const QString out = QString::fromUtf8(launch.readAll());
    EXPECT_EQ(launch.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("gateway answers\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("relay answers\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("Relay server: http://127.0.0.1:8787 (environment VELTRIO_RELAY_BASE_URL")) << out.toStdString();
    EXPECT_FALSE(answers(18789)) << "the gateway it started stops with the app";
    EXPECT_FALSE(answers(8787)) << "the relay it started stops with the app";
}

} // namespace
