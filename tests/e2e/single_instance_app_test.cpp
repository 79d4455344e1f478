// Launches the app binary twice (offscreen) for one user: the second launch exits 0 at once and the
// first brings its window forward; a launch for another user is not affected.
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString kApp = QStringLiteral(VELTRIO_BINARY_DIR "/src/Veltrio");

// A user of the machine: own HOME and own private runtime directory.
struct User
{
    QTemporaryDir home;
    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("HOME"), home.path());
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
        e.remove(QStringLiteral("XDG_CONFIG_HOME"));
        e.remove(QStringLiteral("XDG_DATA_HOME"));
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        e.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        return e;
    }
    User()
    {
        const QString run = home.filePath(QStringLiteral("run"));
        QDir().mkpath(run);
        QFile::setPermissions(run, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
};

// A running app whose standard error is collected as it comes.
class RunningApp
{
public:
    explicit RunningApp(const User &user)
    {
        m_process.setProcessEnvironment(user.env());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(kApp, {});
    }
    ~RunningApp()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QProcess &process() { return m_process; }
    // Waits until the output holds `text`; false after `limitMs`.
    bool waitFor(const QString &text, int limitMs = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (!m_output.contains(text)) {
            if (t.elapsed() > limitMs || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
            m_output += QString::fromUtf8(m_process.readAll());
        }
        return true;
    }
    QString output() const { return m_output; }

private:
    QProcess m_process;
    QString m_output;
};

struct Outcome
{
    bool finished = false;
    int code = -1;
    QString output;
};

Outcome launchToEnd(const User &user)
{
    QProcess p;
    p.setProcessEnvironment(user.env());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(kApp, {});
    Outcome r;
    r.finished = p.waitForFinished(20000);
    if (!r.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.output = QString::fromUtf8(p.readAll());
    return r;
}

TEST(SingleInstanceApp, SecondLaunchBringsTheFirstForwardAndExits)
{
    ASSERT_TRUE(QFile::exists(kApp)) << kApp.toStdString();
    User user;
    RunningApp first(user);
    ASSERT_TRUE(first.waitFor(QStringLiteral("[SingleInstance] Listening for later copies"))) << first.output().toStdString();
    EXPECT_FALSE(first.output().contains(QStringLiteral("Brought the window to the front")));

    const Outcome second = launchToEnd(user);
    ASSERT_TRUE(second.finished) << "the second launch must end on its own";
    EXPECT_EQ(second.code, 0) << second.output.toStdString();
    EXPECT_TRUE(second.output.contains(QStringLiteral("asked it to come forward"))) << second.output.toStdString();

    EXPECT_TRUE(first.waitFor(QStringLiteral("[App] Brought the window to the front"))) << first.output().toStdString();
    EXPECT_EQ(first.process().state(), QProcess::Running) << "the first copy keeps running";

    // Another user on the same machine runs a copy of their own.
    User other;
    RunningApp theirs(other);
    EXPECT_TRUE(theirs.waitFor(QStringLiteral("[SingleInstance] Listening for later copies"))) << theirs.output().toStdString();
}

} // namespace
