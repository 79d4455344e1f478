// Signing in from the home page against the stand-in relay, creating the account on the way: the
// dialog closes, the settings page names the account, the activity log says this machine is
// connected and the web app opens through its handoff link. Signing out asks first; Cancel keeps
// the account, confirming ends it. The password never reaches a log line.
#include "app/mac_i18n.h"
#include "journey/journey_app.h"

namespace journey {
namespace {

const QString kEmail = QStringLiteral("journey@example.test");
const QString kPassword = QStringLiteral("journey-pass-8421");

QString currentAccount(const JourneyApp &app)
{
    QQuickItem *value = app.find("currentAccountRowValue");
    return value ? value->property("text").toString() : QString();
}

TEST_F(Journeys, SignInAgainstTheRelayAndSignOut)
{
    JourneyApp &a = launch({.gateway = true, .relay = true});
    ASSERT_TRUE(a.running());
    const SignOutAtEnd signOutAtEnd{a};

    ASSERT_TRUE(a.waitFor("homePage"));
    ASSERT_TRUE(a.click("createAccountButton"));
    ASSERT_TRUE(a.waitFor("emailField"));
    QQuickItem *createMode = a.find("signInMode_create");
    ASSERT_TRUE(createMode);
    a.fill("emailField", kEmail);
    a.fill("passwordField", kPassword);
    a.shoot("create-account");
    ASSERT_TRUE(a.click("signInSubmit"));
    ASSERT_TRUE(a.waitUntil([&] { return !a.find("emailField"); }, 60000))
        << "the dialog says: " << a.texts(a.find("signInErrorText")).join(" | ").toStdString();
    a.shoot("signed-in");

    ASSERT_TRUE(a.click("nav_settings"));
    EXPECT_TRUE(a.waitUntil([&] { return currentAccount(a) == kEmail; }, 20000)) << currentAccount(a).toStdString();
    // The activity log, under the diagnostics.
    ASSERT_TRUE(a.click("diagnosticsSectionHeader"));
    EXPECT_TRUE(a.waitUntil([&] { return a.texts(a.find("settingsPage")).join(u'\n').contains("Connected " + thisMachineName()); }))
        << a.texts(a.find("settingsPage")).join(" | ").toStdString();
    EXPECT_TRUE(a.waitUntil([&] { return a.fakes().wasCalled("xdg-open"); }, 20000)) << "the web app was not opened";
    a.shoot("settings-signed-in");

    ASSERT_TRUE(a.click("accountSignOutButton"));
    ASSERT_TRUE(a.click("signOutCancel"));
    a.settle(500);
    EXPECT_EQ(currentAccount(a), kEmail) << "Cancel signed out";
    ASSERT_TRUE(a.click("accountSignOutButton"));
    a.shoot("sign-out-dialog");
    ASSERT_TRUE(a.click("signOutConfirm"));
    EXPECT_TRUE(a.waitUntil([&] { return currentAccount(a) == "Not signed in"; }, 30000)) << currentAccount(a).toStdString();
    a.shoot("signed-out");

    EXPECT_FALSE(a.log().contains(kPassword)) << "the password reached the log";
}

} // namespace
} // namespace journey
