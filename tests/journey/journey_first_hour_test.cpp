// The first hour with the app on this computer, as a person meets it: every page in both languages
// speaks of "this computer" and never of another platform's machine or file manager, and the states
// on them agree with each other (one setup step in progress, no "Sign out" while signed out, "Start"
// not offered while the local AI runs); the sign-in dialog names its server, lets the person change
// it, keeps the change and signs in there (after which the guide offers no dead "Sign in"); the chat
// page's workspace picker opens its menu; a section left forgets what was half done in it (the
// skills page's search and filter, the chat page's unsent text and attachments); a skill that needs
// setup says what to install or set.
#include "app/mac_strings.h"
#include "journey/journey_app.h"
#include "integration/relay/relay_process.h"

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

namespace journey {
namespace {

QString shownText(const JourneyApp &app, const QString &name)
{
    QQuickItem *item = app.find(name);
    return item ? item->property("text").toString() : QString();
}

// The words another platform would use for this machine or its file manager.
const QRegularExpression &otherPlatformWords()
{
    static const QRegularExpression words(QStringLiteral("\\bMac(OS)?\\b|\\bmacOS\\b|Finder"));
    return words;
}

// Every text the window shows that names another platform's machine or file manager.
QStringList otherPlatformTexts(const JourneyApp &app)
{
    QStringList found;
    for (const QString &text : app.texts())
        if (otherPlatformWords().match(text).hasMatch())
            found << text;
    return found;
}

// The setup steps whose pill says `label`.
int stepsSaying(const JourneyApp &app, const QString &label)
{
    return int(app.findWhere([&](QQuickItem *item) {
                      return item->objectName().startsWith(QStringLiteral("stepPill")) && item->property("text").toString() == label;
                  }).size());
}

// Drops the file on `target` the way a file manager's drag does.
void dropFile(JourneyApp &app, QQuickItem *target, const QString &path)
{
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    const QPointF at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(app.window(), &enter);
    app.settle(50);
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(app.window(), &move);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(app.window(), &drop);
    app.settle(100);
}

// One walk over every page in the shown language: no other platform's words anywhere, and the
// states a signed-out person with a running local AI sees agree.
void walkSignedOut(JourneyApp &a, MacLanguage language, const QString &tag)
{
    const MacStrings s(language);
    ASSERT_TRUE(a.click("nav_home"));
    ASSERT_TRUE(a.waitFor("homePage"));
    if (!a.find("setupProgressCard")) {
        ASSERT_TRUE(a.click("detailsToggle"));
    }
    ASSERT_TRUE(a.waitFor("setupProgressCard"));
    a.settle(400);
    EXPECT_LE(stepsSaying(a, s.stepInProgress()), 1) << a.texts(a.find("setupProgressCard")).join(" | ").toStdString();
    EXPECT_TRUE(otherPlatformTexts(a).isEmpty()) << "home: " << otherPlatformTexts(a).join(" | ").toStdString();
    a.shoot("home-" + tag);

    const QList<QPair<QString, QString>> sections = {
        {"nav_skills", "skillsPage"}, {"nav_tasks", "tasksPage"},       {"nav_messages", "messagesPage"},
        {"nav_guide", "guidePage"},   {"projectRow", "workspacePage"},  {"newChatButton", "chatPage"},
    };
    for (const auto &[nav, page] : sections) {
        ASSERT_TRUE(a.click(nav));
        ASSERT_TRUE(a.waitFor(page)) << page.toStdString();
        a.settle(300);
        EXPECT_TRUE(otherPlatformTexts(a).isEmpty()) << page.toStdString() << ": " << otherPlatformTexts(a).join(" | ").toStdString();
        a.shoot(page + "-" + tag);
    }

    // Settings with its diagnostics open: signed out, so no way to sign out; the local AI runs, so
    // its Start is neither enabled nor styled as the thing to do.
    ASSERT_TRUE(a.click("nav_settings"));
    ASSERT_TRUE(a.waitFor("settingsPage"));
    if (!a.find("startLocalAiButton")) {
        ASSERT_TRUE(a.click("diagnosticsSectionHeader"));
    }
    QQuickItem *start = a.waitFor("startLocalAiButton");
    ASSERT_TRUE(start);
    EXPECT_TRUE(a.waitUntil([&] { return a.find("stopLocalAiButton") && a.find("stopLocalAiButton")->isEnabled(); }, 30000))
        << "the local AI never showed as running: " << a.texts(a.find("localAiRow")).join(" | ").toStdString();
    EXPECT_FALSE(start->isEnabled()) << "Start offered while the local AI runs";
    EXPECT_EQ(start->property("style").toString(), QStringLiteral("outlined"));
    EXPECT_TRUE(a.find("accountSignInButton"));
    EXPECT_FALSE(a.find("accountSignOutButton")) << "Sign out offered while signed out";
    EXPECT_FALSE(a.findText(s.disconnectThisMac(), a.find("settingsPage")));
    EXPECT_TRUE(otherPlatformTexts(a).isEmpty()) << "settings: " << otherPlatformTexts(a).join(" | ").toStdString();
    a.shoot("settings-" + tag);

    // The sign-in dialog, opened from the home page.
    ASSERT_TRUE(a.click("nav_home"));
    ASSERT_TRUE(a.click("primaryButton"));
    ASSERT_TRUE(a.waitFor("emailField"));
    EXPECT_TRUE(otherPlatformTexts(a).isEmpty()) << "sign-in: " << otherPlatformTexts(a).join(" | ").toStdString();
    a.shoot("sign-in-" + tag);
    ASSERT_TRUE(a.click("signInCancel"));
    EXPECT_TRUE(a.waitUntil([&] { return !a.find("emailField"); }));
}

TEST_F(Journeys, FirstHourEveryPageSaysThisComputerAndItsStatesAgree)
{
    JourneyApp &a = launch();
    ASSERT_TRUE(a.running());
    ASSERT_TRUE(a.waitFor("homePage"));
    ASSERT_NO_FATAL_FAILURE(walkSignedOut(a, MacLanguage::en, "en"));

    ASSERT_TRUE(a.click("nav_settings"));
    ASSERT_TRUE(a.click("languageSegments_zh"));
    ASSERT_TRUE(a.waitUntil([&] { return a.findText(QStringLiteral("首页")) != nullptr; }, 5000))
        << a.texts(a.find("sidebar")).join(" | ").toStdString();
    ASSERT_NO_FATAL_FAILURE(walkSignedOut(a, MacLanguage::zh, "zh"));
}

TEST_F(Journeys, FirstHourSignInNamesItsServerAndKeepsTheChange)
{
    // No relay in the app's configuration: the dialog starts from the built-in server, and the
    // person points it at the stand-in relay.
    relay_testing::RelayProcess relay;
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    JourneyApp &a = launch();
    ASSERT_TRUE(a.running());
    const SignOutAtEnd signOutAtEnd{a};
    const MacStrings s(MacLanguage::en);

    ASSERT_TRUE(a.waitFor("homePage"));
    ASSERT_TRUE(a.click("createAccountButton"));
    ASSERT_TRUE(a.waitFor("relayServerText"));
    const QString builtIn = shownText(a, "relayServerText");
    EXPECT_TRUE(builtIn.startsWith(s.relayServer() + ": https://")) << builtIn.toStdString();
    EXPECT_FALSE(builtIn.contains(relay.url())) << builtIn.toStdString();

    // An address that is not one is refused in words; Cancel keeps the server it had.
    ASSERT_TRUE(a.click("relayServerChange"));
    ASSERT_TRUE(a.waitFor("relayServerField"));
    a.fill("relayServerField", QStringLiteral("relay dot example"));
    ASSERT_TRUE(a.click("relayServerUse"));
    EXPECT_EQ(shownText(a, "relayServerError"), s.relayServerInvalid());
    a.shoot("server-refused");
    ASSERT_TRUE(a.click("relayServerCancel"));
    EXPECT_EQ(shownText(a, "relayServerText"), builtIn);

    // The stand-in relay's address, with Return.
    ASSERT_TRUE(a.click("relayServerChange"));
    a.fill("relayServerField", relay.url() + u'/');
    a.key(Qt::Key_Return);
    EXPECT_TRUE(a.waitUntil([&] { return shownText(a, "relayServerText") == s.relayServer() + ": " + relay.url(); }))
        << shownText(a, "relayServerText").toStdString();
    a.shoot("server-changed");
    ASSERT_TRUE(a.click("signInCancel"));

    // Kept: the next start of the app signs in there.
    a.stop();
    ASSERT_TRUE(a.start()) << a.startError.toStdString();
    ASSERT_TRUE(a.click("createAccountButton"));
    ASSERT_TRUE(a.waitFor("relayServerText"));
    EXPECT_EQ(shownText(a, "relayServerText"), s.relayServer() + ": " + relay.url());
    a.fill("emailField", QStringLiteral("first-hour@example.test"));
    a.fill("passwordField", QStringLiteral("first-hour-pass-5317"));
    ASSERT_TRUE(a.click("signInSubmit"));
    ASSERT_TRUE(a.waitUntil([&] { return !a.find("emailField"); }, 60000))
        << "the dialog says: " << a.texts(a.find("signInErrorText")).join(" | ").toStdString();

    // Signed in: the guide offers no "Sign in" that cannot be pressed, settings offers Sign out.
    ASSERT_TRUE(a.click("nav_settings"));
    EXPECT_TRUE(a.waitUntil([&] { return shownText(a, "currentAccountRowValue") == QStringLiteral("first-hour@example.test"); }, 20000))
        << shownText(a, "currentAccountRowValue").toStdString();
    EXPECT_TRUE(a.find("accountSignOutButton"));
    ASSERT_TRUE(a.click("nav_guide"));
    ASSERT_TRUE(a.waitFor("guidePage"));
    a.settle(300);
    const QList<QQuickItem *> deadSignIn = a.findWhere([&](QQuickItem *item) {
        return item->objectName().startsWith(QStringLiteral("guideButton")) && item->property("text").toString() == s.signIn()
            && !item->isEnabled();
    });
    EXPECT_TRUE(deadSignIn.isEmpty()) << a.texts(a.find("guidePage")).join(" | ").toStdString();
    a.shoot("guide-signed-in");

    // Out again the way a person does, once signing in has finished its work (it ends by opening
    // the web app): the keyring outlives this journey.
    EXPECT_TRUE(a.waitUntil([&] { return a.fakes().wasCalled("xdg-open"); }, 20000)) << "the web app was not opened";
    ASSERT_TRUE(a.click("nav_settings"));
    ASSERT_TRUE(a.click("accountSignOutButton"));
    ASSERT_TRUE(a.click("signOutConfirm"));
    EXPECT_TRUE(a.waitUntil([&] { return shownText(a, "currentAccountRowValue") == QStringLiteral("Not signed in"); }, 30000))
        << shownText(a, "currentAccountRowValue").toStdString();
}

TEST_F(Journeys, FirstHourChatPickerAndSectionsThatForget)
{
    JourneyApp &a = launchWithInstanceChannel();
    ASSERT_TRUE(a.running());
    const MacStrings s(MacLanguage::en);
    const QString project = a.home() + QStringLiteral("/first-hour-project");

    // Skills: the one that needs setup says which program to install and which variable to set.
    ASSERT_TRUE(a.click("nav_skills"));
    QQuickItem *weather = a.waitFor("skillCard_weather", 30000);
    ASSERT_TRUE(weather) << a.texts(a.find("skillsPage")).join(" | ").toStdString();
    const QString setup = a.texts(weather).join(u'\n');
    EXPECT_TRUE(setup.contains("weather-cli") && setup.contains("WEATHER_API_KEY")) << setup.toStdString();
    QQuickItem *summarize = a.find("skillCard_summarize");
    ASSERT_TRUE(summarize);
    EXPECT_TRUE(a.findWhere([&](QQuickItem *i) { return i->objectName() == "skillSetup" && summarize->isAncestorOf(i); }).isEmpty())
        << "a ready skill has no setup steps";
    a.shoot("skills");

    // Searched and filtered, then left: back on the page, all of it shows again.
    a.fill("skillSearchField", QStringLiteral("weath"));
    EXPECT_TRUE(a.waitUntil([&] { return !a.find("skillCard_summarize"); }));
    ASSERT_TRUE(a.click("filterSegment_2"));
    a.shoot("skills-searched");
    ASSERT_TRUE(a.click("nav_tasks"));
    ASSERT_TRUE(a.waitFor("tasksPage"));
    ASSERT_TRUE(a.click("nav_skills"));
    ASSERT_TRUE(a.waitFor("skillCard_summarize", 10000)) << a.texts(a.find("skillsPage")).join(" | ").toStdString();
    EXPECT_EQ(shownText(a, "skillSearchField"), QString());
    QQuickItem *all = a.find("filterSegment_0");
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->property("chosen").toBool());

    // The chat page's workspace picker opens its menu, not another page.
    ASSERT_TRUE(QDir().mkpath(project));
    ASSERT_TRUE(a.click("newChatButton"));
    ASSERT_TRUE(a.waitFor("chatPage"));
    const auto selected = a.cli({"workspace", "select", project, "--session", a.services().workspace().sessionKey()});
    ASSERT_EQ(selected.code, 0) << selected.err.toStdString();
    ASSERT_TRUE(a.click("workspacePickerButton"));
    ASSERT_TRUE(a.waitFor("pickerHeaderName"));
    EXPECT_TRUE(a.find("chatPage")) << "the picker left the chat page";
    EXPECT_TRUE(a.find("pickerHeaderName"));
    EXPECT_TRUE(a.find("pickerChooseEntry"));
    EXPECT_TRUE(a.find("pickerSettingsEntry"));
    EXPECT_TRUE(a.findText(s.chooseWorkspace()));
    EXPECT_TRUE(a.findText(s.openWorkspaceSettings()));
    EXPECT_TRUE(a.waitUntil([&] { return shownText(a, "pickerHeaderPath").endsWith(QStringLiteral("first-hour-project")); }, 10000))
        << shownText(a, "pickerHeaderPath").toStdString();
    EXPECT_TRUE(a.find("recentEntry_0")) << shownText(a, "pickerHeaderPath").toStdString();
    a.shoot("picker-menu");
    a.key(Qt::Key_Escape);
    EXPECT_TRUE(a.waitUntil([&] { return !a.find("pickerHeaderName"); }));
    ASSERT_TRUE(a.click("workspacePickerButton"));
    ASSERT_TRUE(a.click("pickerSettingsEntry"));
    EXPECT_TRUE(a.waitFor("workspacePage"));

    // Unsent text and a dropped file, then another section: the chat comes back empty-handed.
    ASSERT_TRUE(a.click("backButton"));
    ASSERT_TRUE(a.waitFor("chatPage"));
    QFile notes(a.home() + QStringLiteral("/first-hour-notes.md"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("# Notes\n");
    notes.close();
    ASSERT_TRUE(a.click("composerInput"));
    a.type(QStringLiteral("half a thought"));
    dropFile(a, a.find("composer"), notes.fileName());
    ASSERT_TRUE(a.waitFor("attachmentChip", 5000)) << a.texts(a.find("composer")).join(" | ").toStdString();
    EXPECT_EQ(shownText(a, "composerInput"), QStringLiteral("half a thought"));
    a.shoot("chat-draft");
    // The chat's entry in the sidebar, once the top bar and the sidebar name it alike (the session
    // list may still be on its way).
    QString title;
    ASSERT_TRUE(a.waitUntil([&] { return chatEntry(a, title = chatTitle(a)) != nullptr; }, 15000))
        << title.toStdString() << ": " << a.texts(a.find("sidebar")).join(" | ").toStdString();
    ASSERT_TRUE(a.click("nav_home"));
    ASSERT_TRUE(a.waitFor("homePage"));
    QQuickItem *entry = nullptr;
    ASSERT_TRUE(a.waitUntil([&] { return (entry = chatEntry(a, title)) != nullptr; }, 15000))
        << title.toStdString() << ": " << a.texts(a.find("sidebar")).join(" | ").toStdString();
    a.click(entry);
    ASSERT_TRUE(a.waitFor("chatPage"));
    a.settle(300);
    EXPECT_EQ(shownText(a, "composerInput"), QString());
    EXPECT_TRUE(a.findAll("attachmentChip").isEmpty()) << "the attachment outlived the section";
    a.shoot("chat-forgotten");
}

} // namespace
} // namespace journey
