/*
 * Tests the places where settings, secrets and files are kept: the in-memory and file-based
 * preference stores, the in-memory secure store, and the path and file helpers of AppPaths. Both
 * preference stores go through the same exercise() steps, so they must behave alike. The file
 * tests work in temporary folders and also check permissions, since files and folders have to stay
 * closed to other users. The AppPaths test points HOME at such a folder for its duration.
 */
#include "core/app_paths.h"
#include "core/errors.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using testing_support::runTask;

namespace {

// Expects an empty store and leaves the recent list behind, which the persistence test reads back.
// The order matters, as later checks rely on what earlier writes left.
void exercise(PreferenceStore &store)
{
    EXPECT_FALSE(store.getString("veltrio.mac.languageMode").has_value());
    store.setString("veltrio.mac.languageMode", "zh");
    EXPECT_EQ(store.getString("veltrio.mac.languageMode"), QStringLiteral("zh"));
    store.setStringList("veltrio.mac.archivedSessions.v1", {"one"});
    EXPECT_EQ(store.getStringList("veltrio.mac.archivedSessions.v1"), QStringList{"one"});
    EXPECT_FALSE(store.getString("veltrio.mac.archivedSessions.v1").has_value()) << "a list is not text";
    // Space, comma and equals sign have a meaning in an INI file, so they show whether values are
    // quoted properly.
    store.setStringList("veltrio.mac.workspace.recent.v1", {"/a b/c", "/d,e", "x=y"});
    EXPECT_EQ(store.getStringList("veltrio.mac.workspace.recent.v1"), (QStringList{"/a b/c", "/d,e", "x=y"}));
    store.setString("veltrio.mac.archivedSessions.v1", "now text");
    // Writing text under the key replaced the list; a key holds one kind of value at a time.
    EXPECT_FALSE(store.getStringList("veltrio.mac.archivedSessions.v1").has_value());
    store.remove("veltrio.mac.languageMode");
    EXPECT_FALSE(store.getString("veltrio.mac.languageMode").has_value());
    // Two texts, two lists and one removal; reads do not count.
    EXPECT_EQ(store.writeCount(), 5);
}

TEST(PreferenceStore, MemoryStore)
{
    MemoryPreferenceStore store;
    exercise(store);
}

TEST(PreferenceStore, SettingsStorePersistsAcrossInstances)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath("prefs.ini");
    {
        // The inner scope ends this store before the next one opens, so the values below can come
        // only from the file.
        SettingsPreferenceStore store(ini);
        exercise(store);
    }
    SettingsPreferenceStore again(ini);
    EXPECT_EQ(again.getStringList("veltrio.mac.workspace.recent.v1"), (QStringList{"/a b/c", "/d,e", "x=y"}));
}

constexpr auto kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// A folder needs the execute bit as well, or its owner could not enter it.
constexpr auto kOwnerDir = kOwnerFile | QFileDevice::ExeOwner;
// Permission bits only (QFile reports the "user" bits too).
QFileDevice::Permissions modeOf(const QString &path)
{
    return QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

TEST(PreferenceStore, SettingsFileAndFolderAreOwnerOnlyEvenWhenTheyWereNot)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("Veltrio");
    const QString ini = folder + "/prefs.ini";
    {
        // Neither folder nor file exists yet, so both modes checked below come from the store.
        SettingsPreferenceStore store(ini);
        store.setString("veltrio.mac.chatCache.v1", "a transcript");
        EXPECT_EQ(modeOf(ini), kOwnerFile);
        EXPECT_EQ(modeOf(folder), kOwnerDir);
    }
    // Left readable by an earlier version: tightened when the store opens and after each write.
    QFile::setPermissions(folder, kOwnerDir | QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup);
    QFile::setPermissions(ini, kOwnerFile | QFileDevice::ReadOther | QFileDevice::ReadGroup);
    SettingsPreferenceStore again(ini);
    // Checked before any write: opening alone has to tighten the modes.
    EXPECT_EQ(modeOf(ini), kOwnerFile);
    EXPECT_EQ(modeOf(folder), kOwnerDir);
    again.setString("veltrio.mac.chatCache.v1", "more");
    EXPECT_EQ(modeOf(ini), kOwnerFile);
}

// QSettings keeps the first error it met for good: the store must still see a later write succeed.
TEST(PreferenceStore, SettingsStoreReportsAFailedWriteUntilOneSucceeds)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("Veltrio");
    const QString ini = folder + "/prefs.ini";
    {
        // A plain file where the folder should be makes every write fail, whatever rights the test
        // runs with. Opening it for writing creates it, and the end of the scope closes it.
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    testing_support::LogCapture log;
    SettingsPreferenceStore store(ini);
    // Opening the store on a bad path is no error yet; only a write reports one.
    EXPECT_EQ(store.writeError(), "");
    store.setString("veltrio.mac.languageMode", "zh");
    store.setStringList("veltrio.mac.archivedSessions.v1", {"one"});
    EXPECT_EQ(store.writeError(), "Cannot write " + ini + ": " + folder + " is not a folder");
    EXPECT_EQ(store.getString("veltrio.mac.languageMode"), QStringLiteral("zh")) << "in effect for this run";
    EXPECT_EQ(log.lines(), QStringList{"[Preferences] Cannot write " + ini + ": " + folder + " is not a folder"})
        << "logged once, not once per write";

    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().mkpath(folder));
    // This key was never set, but removing it still writes the file. That one write also has to
    // carry the two values whose own writes failed, as the checks below show.
    store.remove("veltrio.mac.workspace.currentPath");
    EXPECT_EQ(store.writeError(), "");
    const QByteArray saved = AppPaths::readFile(ini).value_or(QByteArray());
    EXPECT_TRUE(saved.contains("veltrio.mac.languageMode=zh")) << saved.toStdString();
    EXPECT_TRUE(saved.contains("veltrio.mac.archivedSessions.v1=one")) << saved.toStdString();
    EXPECT_TRUE(log.contains("[Preferences] saved " + ini + " again"));
}

TEST(SecureStore, MemoryStoreReadWriteDeleteAndFailure)
{
    MemorySecureStore store;
    EXPECT_EQ(runTask(store.read("svc", "acct")), std::nullopt);
    runTask(store.write("svc", "acct", "secret"));
    EXPECT_EQ(runTask(store.read("svc", "acct")), QStringLiteral("secret"));
    runTask(store.remove("svc", "acct"));
    // Removing an entry that is already gone is not an error.
    runTask(store.remove("svc", "acct"));
    EXPECT_EQ(runTask(store.read("svc", "acct")), std::nullopt);
    // From here on the store fails, and a read throws instead of looking like a missing entry.
    store.setFailure(QStringLiteral("locked"));
    EXPECT_THROW(runTask(store.read("svc", "acct")), VeltrioError);
}

TEST(AppPaths, HomeRelativePathsAndAtomicWrites)
{
    QTemporaryDir dir;
    // HOME belongs to the whole process, so it is kept here and put back at the end for the tests
    // that follow.
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", dir.path().toUtf8());
#if defined(Q_OS_MACOS)
    EXPECT_EQ(AppPaths::controllerDir(), dir.path() + "/Library/Application Support/VeltrioController");
#else
    // Unset so that the folder follows from HOME; a value from the user's session would lead
    // elsewhere.
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(AppPaths::controllerDir(), dir.path() + "/.config/veltrio");
#endif
    const QString file = AppPaths::supportDir("VeltrioBridge") + "/bridge.env";
    EXPECT_FALSE(AppPaths::readFile(file).has_value());
    ASSERT_TRUE(AppPaths::writeFileAtomic(file, "A=1\n"));
    EXPECT_EQ(AppPaths::readFile(file), QByteArray("A=1\n"));
    // The second write goes over an existing file and has to replace its content in full.
    ASSERT_TRUE(AppPaths::writeFileAtomic(file, "A=2\n"));
    EXPECT_EQ(AppPaths::readFile(file), QByteArray("A=2\n"));
    EXPECT_EQ(modeOf(file), kOwnerFile);
    EXPECT_EQ(modeOf(AppPaths::supportDir("VeltrioBridge")), kOwnerDir);
    QString error;
    // No ordinary file can be created under /proc, so the write fails and has to fill in the
    // reason.
    EXPECT_FALSE(AppPaths::writeFileAtomic("/proc/veltrio-nope/x", "1", &error));
    EXPECT_FALSE(error.isEmpty());
    qputenv("HOME", oldHome);
}

} // namespace
