// Where the app's files live on this system, and the one-time move from the locations earlier
// versions used on Linux.
#include "core/app_paths.h"
#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/scoped_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using testing_support::ScopedHome;

namespace {

#if !defined(Q_OS_MACOS)

// Qt reports the current user's own access in the User bits, next to the Owner bits. They are
// masked out so that a file with mode 0600 compares equal to ReadOwner | WriteOwner. Group and
// other bits stay in, so a file that is too open fails the comparison.
QFileDevice::Permissions modeOf(const QString &path)
{
    return QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

// Creates the folders first, then writes the file, which is closed when f goes out of scope.
// ASSERT_TRUE returns from this helper only, so after a failed open the calling test goes on.
void put(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// The marker text tells an absent file from an empty one.
QByteArray contentOf(const QString &path)
{
    return AppPaths::readFile(path).value_or("<missing>");
}

// Paths are asked for again after each change of the environment, so AppPaths must follow the XDG
// variables as they are now and can't keep its first answer.
TEST(AppPathsLayout, ConfigurationAndDataFollowTheXdgBaseDirectories)
{
    ScopedHome home;
    const QString config = home.path() + "/.config/veltrio";
    const QString data = home.path() + "/.local/share/veltrio";
    EXPECT_EQ(AppPaths::configDir(), config);
    EXPECT_EQ(AppPaths::dataDir(), data);
    EXPECT_EQ(AppPaths::controllerDir(), config);
    EXPECT_EQ(AppPaths::controllerConfigFile(), config + "/controller.env");
    EXPECT_EQ(AppPaths::bridgeEnvFile(), config + "/bridge.env");
    EXPECT_EQ(AppPaths::supportDir("VeltrioBridge"), config);
    EXPECT_EQ(AppPaths::preferencesFile(), config + "/preferences.ini");
    EXPECT_EQ(AppPaths::supportDir("Veltrio"), data) << "the bridge owner id is data";
    EXPECT_EQ(AppPaths::legacyControllerConfigFile(), home.path() + "/Library/Application Support/GravloController/controller.env");

    qputenv("XDG_CONFIG_HOME", "/srv/cfg");
    qputenv("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(AppPaths::bridgeEnvFile(), "/srv/cfg/veltrio/bridge.env");
    EXPECT_EQ(AppPaths::supportDir("Veltrio"), "/srv/data/veltrio");
    // A relative value is not a base directory: ignored.
    qputenv("XDG_CONFIG_HOME", "relative/cfg");
    // An empty value counts as unset, so the data folder falls back to the one under HOME.
    qputenv("XDG_DATA_HOME", "");
    EXPECT_EQ(AppPaths::controllerConfigFile(), config + "/controller.env");
    EXPECT_EQ(AppPaths::dataDir(), data);
    // The environment belongs to the whole process, so values left here would reach the tests that
    // follow.
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");
}

// The old files are laid out before the first AppPaths call, since the move happens once per HOME
// and would miss what is written later.
TEST(AppPathsLayout, FilesAtTheOldLinuxLocationsMoveOverOnce)
{
    ScopedHome home;
    const QString old = home.path() + "/Library/Application Support";
    put(old + "/VeltrioController/controller.env", "RELAY_BASE_URL=https://r\n");
    put(old + "/VeltrioController/device-auth.debug/dev.operator.json", "{\"token\":\"t\"}");
    put(old + "/VeltrioBridge/bridge.env", "RELAY_URL=wss://r\n");
    put(old + "/Veltrio/preferences.ini", "[General]\nk=v\n");
    put(old + "/Veltrio/bridge_identity.json", "{\"bridgeOwnerId\":\"owner-1\"}");
    put(old + "/GravloController/controller.env", "RELAY_BASE_URL=https://legacy\n");
    // A newer file at the new place wins; the old copy stays where it was.
    put(home.path() + "/.local/share/veltrio/bridge_identity.json", "{\"bridgeOwnerId\":\"owner-new\"}");

    // The capture has to exist before the paths are asked for, because the move logs as it goes.
    testing_support::LogCapture logs;
    const QString config = AppPaths::configDir();
    const QString data = AppPaths::dataDir();
    // Two old controller files exist: the one from VeltrioController is moved here, and the text
    // of the GravloController one must not take its place.
    EXPECT_EQ(contentOf(config + "/controller.env"), "RELAY_BASE_URL=https://r\n");
    EXPECT_EQ(contentOf(config + "/device-auth.debug/dev.operator.json"), "{\"token\":\"t\"}");
    EXPECT_EQ(contentOf(config + "/bridge.env"), "RELAY_URL=wss://r\n");
    EXPECT_EQ(contentOf(config + "/preferences.ini"), "[General]\nk=v\n");
    EXPECT_EQ(contentOf(data + "/bridge_identity.json"), "{\"bridgeOwnerId\":\"owner-new\"}");
    EXPECT_EQ(contentOf(old + "/Veltrio/bridge_identity.json"), "{\"bridgeOwnerId\":\"owner-1\"}");

    // This amounts to mode 0700 for the folder, which also holds the device token file, and 0600
    // for the file.
    EXPECT_EQ(modeOf(config), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(modeOf(config + "/bridge.env"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_FALSE(QFileInfo::exists(old + "/VeltrioController")) << "emptied folders are removed";
    EXPECT_FALSE(QFileInfo::exists(old + "/VeltrioBridge"));
    EXPECT_TRUE(QFileInfo::exists(old + "/GravloController/controller.env")) << "the legacy file is only read";
    EXPECT_TRUE(logs.contains("[AppPaths] moved " + old + "/VeltrioBridge/bridge.env to " + config + "/bridge.env"));
    EXPECT_TRUE(logs.contains("[AppPaths] kept " + data + "/bridge_identity.json"));

    // Once per HOME: a file appearing later at an old place is not picked up by this process.
    put(old + "/VeltrioBridge/bridge.env", "RELAY_URL=wss://again\n");
    EXPECT_EQ(contentOf(AppPaths::bridgeEnvFile()), "RELAY_URL=wss://r\n");
}

#endif

// The paths needn't exist, and the test sits outside the platform condition, so it runs on macOS
// as well.
TEST(AppPathsLayout, SameOrInsideComparesWholePathSegments)
{
    struct Case
    {
        const char *root;
        const char *path;
        bool inside;
    };
    // A plain prefix test would accept /work/project-other/secret for the root /work/project; the
    // match must end at a slash or at the end of the path. Roots that already end in a slash, "/"
    // included, must still work, and an empty root or path is never a match.
    const Case cases[] = {
        {"/work/project", "/work/project", true},
        {"/work/project", "/work/project/src/main.cpp", true},
        {"/work/project/", "/work/project/src", true},
        {"/work/project", "/work/project-other/secret", false},
        {"/work/project", "/work", false},
        {"/", "/etc/passwd", true},
        {"", "/work/project", false},
        {"/work/project", "", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AppPaths::isSameOrInside(QString::fromLatin1(c.root), QString::fromLatin1(c.path)), c.inside)
            << c.root << " / " << c.path;
}

} // namespace
