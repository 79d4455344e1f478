// scripts/run's launcher twice for one user without a session bus or a display: the first launch
// starts a keyring session and the app in an owner-only runtime folder that stays put; the second
// reuses both, reaches the running app, which brings its window forward, and exits 0. Ending the
// first launcher ends its app and the session it started.
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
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

} // namespace
