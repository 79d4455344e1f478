// Web chat from the home page: a person creates an account in the sign-in dialog (which gives the
// local gateway its token and links this computer to the stand-in relay), opens "Web chat" from
// Home's details, and chats in the browser that opens (headless Chromium on the captured link)
// through the relay's tunnel and this app's own bridge to the gateway.
#include "e2e/web_chat_driver.h"
#include "journey/journey_app.h"

#include <QElapsedTimer>

#include <algorithm>

namespace journey {
namespace {

const QString kEmail = QStringLiteral("web-journey@example.test");
const QString kMessage = QStringLiteral("hello through the tunnel");

// Moves the page under `item` (its flickable) so far down that the item is wholly in the window.
bool scrolledIntoWindow(JourneyApp &app, QQuickItem *item)
{
    QQuickItem *page = item->parentItem();
    while (page && !page->inherits("QQuickFlickable"))
        page = page->parentItem();
    const auto below = [&] { return item->mapToScene(QPointF(0, item->height())).y() - app.window()->height(); };
    if (page && below() > 0) {
        const qreal most = std::max<qreal>(0, page->property("contentHeight").toReal() - page->height());
        page->setProperty("contentY", std::min(most, page->property("contentY").toReal() + below() + 16));
        app.settle(100);
    }
    return below() <= 0;
}

TEST_F(Journeys, OpenWebChatFromHomeAndChatThroughTheTunnel)
{
    if (const QString missing = web_chat_testing::browserMissing(); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    JourneyApp &a = launch({.gateway = true, .relay = true});
    ASSERT_TRUE(a.running());
    const SignOutAtEnd signOutAtEnd{a};

    ASSERT_TRUE(a.waitFor("homePage"));
    ASSERT_TRUE(a.click("createAccountButton"));
    a.fill("emailField", kEmail);
    a.fill("passwordField", QStringLiteral("web-journey-pass-5170"));
    ASSERT_TRUE(a.click("signInSubmit"));
    ASSERT_TRUE(a.waitUntil([&] { return !a.find("emailField"); }, 60000))
        << "the dialog says: " << a.texts(a.find("signInErrorText")).join(" | ").toStdString();
    // Sign-in opens the web app once by itself; the link of Home's button comes after that one.
    ASSERT_TRUE(a.waitUntil([&] { return a.fakes().wasCalled("xdg-open"); }, 30000)) << "sign-in opened no web app";
    const qsizetype openedBefore = a.fakes().calls("xdg-open").size();

    // Home offers Web chat once the hub is ready. The status loop's 5-second cycles are skipped,
    // one per half second of real time, so requests in flight still get their real time.
    QQuickItem *openWeb = nullptr;
    QElapsedTimer sinceSkip;
    sinceSkip.start();
    const bool ready = a.waitUntil([&] {
        // The details open once their toggle's chevron points down (a second click would close them).
        if (QQuickItem *toggle = a.find("detailsToggle"); toggle && toggle->property("icon").toString() == u"chevronDown")
            a.click(toggle);
        openWeb = a.find("openWebButton");
        if (openWeb && openWeb->isEnabled())
            return true;
        if (sinceSkip.elapsed() > 500) {
            a.skip(Millis(5000));
            sinceSkip.restart();
        }
        return false;
    }, 60000);
    ASSERT_TRUE(ready) << a.texts(a.find("homePage")).join(" | ").toStdString();
    // The details may still be settling into place: scrolled again until the button stays in view.
    ASSERT_TRUE(a.waitUntil([&] { return scrolledIntoWindow(a, openWeb); }, 5000)) << "the Web chat button cannot be scrolled to";
    a.shoot("home-web-chat");
    a.click(openWeb);
    ASSERT_TRUE(a.waitUntil([&] { return a.fakes().calls("xdg-open").size() > openedBefore; }, 30000))
        << "Web chat opened no browser";
    const QString link = a.fakes().calls("xdg-open").last();
    ASSERT_TRUE(link.startsWith(a.relayUrl() + QStringLiteral("/handoff/"))) << link.toStdString();

    // The browser chats while the app (its bridge included) runs on.
    const QString shot = QStringLiteral(VELTRIO_SCREENSHOT_DIR "/journey-OpenWebChatFromHomeAndChatThroughTheTunnel-browser-en.png");
    QFile::remove(shot);
    QProcess driver;
    web_chat_testing::startDriver(driver, link, shot, kMessage);
    ASSERT_TRUE(a.waitUntil([&] { return driver.state() == QProcess::NotRunning; }, 120000)) << "the browser never finished";
    QString driverErrors;
    const Json shown = web_chat_testing::driverResult(driver, &driverErrors);
    ASSERT_FALSE(shown.is_null()) << driverErrors.toStdString();
    web_chat_testing::expectChatRoundTrip(shown, kEmail, kMessage);
    EXPECT_GT(QFileInfo(shot).size(), 0);
}

} // namespace
} // namespace journey
