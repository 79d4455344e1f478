// veltrio-cli settings and workspace select where the preferences file cannot be written: a
// read-only folder, a configuration folder that is a file, the file-size limit, a full disk. Each
// command exits 1 with the reason, never claims it saved, and the old file stays as it was.
#include "support/program_run.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Breaks a throwaway home in one of four ways, runs the real command-line program against it and
// compares exit code, output and file bytes. For each row of the case table a new Home is built, a
// first command writes good preferences, the row's function then spoils the folder, and two more
// commands have to fail. The file is read once after the spoiling and again after each command, so
// the order of these steps matters. Rows that mount something depend on a mount namespace entered
// once for the whole process.
const QString &kCli = testing_support::kCliBinary;

struct CliRun
{
    bool exitedNormally = false;
    int code = -1;
    QString out;
    QString err;
};

// A run that outlasts 60 seconds is killed and returned with the defaults, exitedNormally false
// and code -1, so the caller's checks on either one fail.
CliRun runCli(const QStringList &args, const QProcessEnvironment &env, std::optional<rlim_t> fileSizeLimit)
{
    QProcess p;
    p.setProcessEnvironment(env);
    // The limit is set in the child between fork and exec, so this test process can still write
    // its own files. It counts for regular files, not for the pipes that carry the child's output.
    if (fileSizeLimit)
        p.setChildProcessModifier([limit = *fileSizeLimit] {
            const rlimit r{limit, limit};
            setrlimit(RLIMIT_FSIZE, &r);
        });
    p.start(kCli, args);
    // A child that reads its input sees the end of it at once instead of waiting for the timeout.
    p.closeWriteChannel();
    CliRun r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("timed out");
        return r;
    }
    r.exitedNormally = p.exitStatus() == QProcess::NormalExit;
    r.code = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// A file that cannot be opened gives a marker instead of empty bytes, so a lost file is not
// mistaken for an empty one.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Mounts made from here on are seen by this test process and its children only (needs root).
bool privateMounts()
{
    // Being static, the result is worked out on the first call and reused. Unsharing alone is not
    // enough where mounts propagate; marking the whole tree private keeps later mounts from
    // reaching the host.
    static const bool ok = geteuid() == 0 && unshare(CLONE_NEWNS) == 0
                           && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return ok;
}

// A home whose configuration folder holds the preferences a first, successful command wrote.
struct Home
{
    Home()
    {
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", dir.path());
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.insert("XDG_DATA_HOME", dir.filePath("data"));
        QDir().mkpath(workspace());
    }
    ~Home()
    {
        // This body runs before the members are destroyed, so the mount is gone when dir removes
        // its tree. Detaching works even while something still holds the folder open.
        if (mounted)
            umount2(configDir().toLocal8Bit().constData(), MNT_DETACH);
    }
    QString configDir() const { return dir.filePath("config/veltrio"); }
    QString preferences() const { return configDir() + "/preferences.ini"; }
    QString workspace() const { return dir.filePath("code/sensor"); }

    QTemporaryDir dir;
    QProcessEnvironment env;
    bool mounted = false;
};

bool makeReadOnly(Home &home)
{
    const QByteArray folder = home.configDir().toLocal8Bit();
    // Binding the folder onto itself makes it a mount point of its own, which the second call can
    // then turn read-only without touching the rest of the file system. Permission bits would not
    // do, as root passes over them. The flag is set after the first call so that Home unmounts
    // even if the second fails.
    home.mounted = mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) == 0;
    return home.mounted
           && mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// A small file system holding the old file and a filler that takes every free block.
bool fillDisk(Home &home)
{
    // Read before mounting, because the new file system hides the folder's earlier content.
    const QByteArray old = readAll(home.preferences());
    const QByteArray folder = home.configDir().toLocal8Bit();
    home.mounted = mount("tmpfs", folder.constData(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    if (!home.mounted || !writeFile(home.preferences(), old))
        return false;
    QFile filler(home.configDir() + "/filler");
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(4096, 'x');
    // Flushing after each 4096-byte block hands it to the system, so the loop sees the write that
    // no longer fits. At 64k there is room for 16 such blocks, less what the old file takes.
    while (filler.write(block) == block.size() && filler.flush())
        ;
    return true;
}

bool configFolderIsAFile(Home &home)
{
    QDir(home.configDir()).removeRecursively();
    return writeFile(home.configDir(), "not a folder\n");
}

TEST(SettingsCliWrite, AFailedWriteExitsOneWithTheReasonAndKeepsTheOldFile)
{
    struct Case
    {
        const char *what;
        bool needsMounts;
        std::function<bool(Home &)> breakIt;
        std::optional<rlim_t> fileSizeLimit;
        QString reason;
    };
    // The file-size row changes nothing on disk: its 16-byte limit is applied to each failing
    // command instead. Three reasons are the system's own error texts; the folder that is a file
    // has no such text here, so its row expects a message naming the path.
    const Case cases[] = {
        {"read-only folder", true, makeReadOnly, std::nullopt, "Read-only file system"},
        {"configuration folder is a file", false, configFolderIsAFile, std::nullopt, "/config/veltrio is not a folder"},
        {"file-size limit", false, [](Home &) { return true; }, 16, "File too large"},
        {"full disk", true, fillDisk, std::nullopt, "No space left on device"},
    };
    struct Command
    {
        QStringList args;
        QString prefix;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The namespace is requested just for rows that need it, so the other two still run
        // without root.
        if (c.needsMounts && !privateMounts()) {
            std::fprintf(stderr, "[  SKIPPED ] %s: needs root and a private mount namespace\n", c.what);
            continue;
        }
        Home home;
        const Command commands[] = {
            {{"settings", "language", "zh"}, "settings language: the language was not saved: Cannot write "},
            {{"workspace", "select", home.workspace()}, "workspace select: the workspace was not saved: Cannot write "},
        };
        // Runs without a limit and before the break, since the mounts need an existing folder and
        // fillDisk copies the file written here.
        const CliRun first = runCli({"settings", "language", "en"}, home.env, std::nullopt);
        ASSERT_EQ(first.code, 0) << first.err.toStdString();
        ASSERT_TRUE(c.breakIt(home));
        // Where the folder was replaced by a file, that file is what has to survive, as the
        // preferences went with the folder.
        const QString target = QFileInfo(home.configDir()).isDir() ? home.preferences() : home.configDir();
        const QByteArray before = readAll(target);
        for (const Command &command : commands) {
            SCOPED_TRACE(command.args.join(' ').toStdString());
            const CliRun r = runCli(command.args, home.env, c.fileSizeLimit);
            // Writing past the file-size limit raises SIGXFSZ, which by default kills the process,
            // so a plain exit shows the program got as far as reporting the error.
            EXPECT_TRUE(r.exitedNormally) << "no signal ends the command";
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.out, "") << "nothing claims it was saved";
            EXPECT_TRUE(r.err.startsWith(command.prefix)) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(c.reason)) << r.err.toStdString();
            EXPECT_EQ(readAll(target), before);
        }
    }
}

} // namespace
