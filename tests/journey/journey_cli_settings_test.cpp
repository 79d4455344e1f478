// The command line and the open window agree: with the window up, `veltrio-cli settings language
// zh` turns its texts Chinese and `veltrio-cli workspace select` changes the folder the workspace
// page shows, within moments, and the command line says that the running app was updated. (That
// the notice, not the periodic check, brings them is shown with the app's time held still in the
// integration test of the same path.)
#include "journey/journey_app.h"

#include <QDir>
#include <QTemporaryDir>

namespace journey {
namespace {

const QString kUpdated = QStringLiteral("The running app was updated.\n");

TEST_F(Journeys, CommandLineSettingsShowInTheOpenWindow)
{
    JourneyApp &a = launchWithInstanceChannel();
    ASSERT_TRUE(a.running());

    ASSERT_TRUE(a.waitFor("homePage"));
    ASSERT_TRUE(a.findText(QStringLiteral("Home"))) << a.texts(a.find("sidebar")).join(" | ").toStdString();
    const auto chinese = a.cli({"settings", "language", "zh"});
    ASSERT_EQ(chinese.code, 0) << chinese.err.toStdString();
    EXPECT_EQ(chinese.out, QStringLiteral("Language: zh.\n") + kUpdated);
    EXPECT_TRUE(a.waitUntil([&] { return a.findText(QStringLiteral("首页")) != nullptr; }, 5000))
        << a.texts(a.find("sidebar")).join(" | ").toStdString();
    EXPECT_FALSE(a.findText(QStringLiteral("Home")));
    a.shoot("chinese-from-cli");

    // The workspace page of the active chat session, then a folder chosen on the command line.
    const QString project = a.home() + QStringLiteral("/cli-project");
    ASSERT_TRUE(QDir().mkpath(project));
    ASSERT_TRUE(a.click("projectRow"));
    ASSERT_TRUE(a.waitFor("workspacePage"));
    const QString session = a.services().workspace().sessionKey();
    const auto selected = a.cli({"workspace", "select", project, "--session", session});
    ASSERT_EQ(selected.code, 0) << selected.err.toStdString();
    EXPECT_TRUE(selected.out.endsWith(kUpdated)) << selected.out.toStdString();
    EXPECT_TRUE(a.waitUntil([&] {
        QQuickItem *path = a.find("workspacePath");
        return path && path->property("text").toString().endsWith(QStringLiteral("cli-project"));
    }, 10000)) << a.texts(a.find("workspacePage")).join(" | ").toStdString();
    a.shoot("workspace-from-cli");

    // And back to English the same way.
    const auto english = a.cli({"settings", "language", "en"});
    EXPECT_TRUE(english.out.endsWith(kUpdated)) << english.out.toStdString();
    EXPECT_TRUE(a.waitUntil([&] { return a.findText(QStringLiteral("Home")) != nullptr; }, 5000));
}

} // namespace
} // namespace journey
