// The composer's Screenshot entry on this computer's desktop portal (the stand-in portal on the
// run's session bus): the person opens the attachment menu, picks Screenshot and the captured image
// shows as a chip; a cancel and a failure say so in the window's language. Where no portal offers
// screenshots the menu has no Screenshot row.
#include "journey/journey_app.h"
#include "support/fake_screenshot_portal.h"

namespace journey {
namespace {

using testing_support::FakeScreenshotPortal;

QString shownText(const JourneyApp &app, const QString &name)
{
    QQuickItem *item = app.find(name);
    return item ? item->property("text").toString() : QString();
}

// Waits until the app has asked the bus for a screenshot portal (its answer is in the log).
bool portalChecked(JourneyApp &app)
{
    return app.waitUntil([&] {
        return app.log().contains(QStringLiteral("offers screenshots")) || app.log().contains(QStringLiteral("no screenshot portal"));
    });
}

void pickScreenshot(JourneyApp &app)
{
    ASSERT_TRUE(app.click("attachButton"));
    ASSERT_TRUE(app.waitFor("menuScreenshot"));
    ASSERT_TRUE(app.click("menuScreenshot"));
}

TEST_F(Journeys, AScreenshotFromTheDesktopPortalBecomesAnImageChip)
{
    FakeScreenshotPortal portal;
    ASSERT_TRUE(portal.registered()) << "no session bus: run the journeys under scripts/with-keyring";
    JourneyApp &a = launch({.gateway = false, .tool = false});
    ASSERT_TRUE(a.click("newChatButton"));
    ASSERT_TRUE(a.waitFor("chatPage"));
    ASSERT_TRUE(portalChecked(a));

    ASSERT_TRUE(a.click("attachButton"));
    ASSERT_TRUE(a.waitFor("menuScreenshot")) << "the menu has no Screenshot row";
    ASSERT_TRUE(a.find("menuAddFiles"));
    a.shoot("attach-menu");
    ASSERT_TRUE(a.click("menuScreenshot"));
    ASSERT_TRUE(a.waitFor("attachmentChip")) << a.texts(a.find("composer")).join(" | ").toStdString();
    ASSERT_EQ(portal.calls.size(), 1);
    EXPECT_EQ(portal.calls[0].value(QStringLiteral("interactive")), QVariant(true));
    const QString name = shownText(a, "attachmentName");
    EXPECT_TRUE(name.startsWith(QStringLiteral("veltrio-screenshot-")) && name.endsWith(QStringLiteral(".png"))) << name.toStdString();
    EXPECT_TRUE(a.texts(a.find("attachmentChip")).join(u' ').contains(QStringLiteral("Image")));
    a.shoot("screenshot-attached");

    // The person cancels in the portal's view: the tray says so and keeps what it had.
    portal.mode = FakeScreenshotPortal::Mode::cancel;
    ASSERT_NO_FATAL_FAILURE(pickScreenshot(a));
    EXPECT_TRUE(a.waitUntil([&] { return shownText(a, "attachmentError") == QStringLiteral("Screenshot cancelled"); }))
        << shownText(a, "attachmentError").toStdString();
    EXPECT_EQ(a.findAll("attachmentChip").size(), 1);
    EXPECT_TRUE(a.find("attachButton")->isEnabled());
    a.shoot("screenshot-cancelled");

    // In Chinese, in a narrow window: the portal fails.
    ASSERT_TRUE(a.click("nav_settings"));
    ASSERT_TRUE(a.click("languageSegments_zh"));
    a.settle(200);
    a.window()->resize(720, a.window()->height());
    ASSERT_TRUE(a.click("newChatButton"));
    ASSERT_TRUE(a.waitFor("chatPage"));
    portal.mode = FakeScreenshotPortal::Mode::fail;
    ASSERT_NO_FATAL_FAILURE(pickScreenshot(a));
    EXPECT_TRUE(a.waitUntil([&] { return shownText(a, "attachmentError") == QStringLiteral("截图失败：截图服务未能完成截图。"); }))
        << shownText(a, "attachmentError").toStdString();
    a.shoot("screenshot-failed-zh-narrow");

    portal.mode = FakeScreenshotPortal::Mode::image;
    ASSERT_NO_FATAL_FAILURE(pickScreenshot(a));
    ASSERT_TRUE(a.waitFor("attachmentChip"));
    EXPECT_TRUE(shownText(a, "attachmentError").isEmpty());
    a.shoot("screenshot-attached-zh-narrow");
    ASSERT_TRUE(a.click("attachButton"));
    ASSERT_TRUE(a.waitFor("menuScreenshot"));
    EXPECT_EQ(shownText(a, "menuScreenshot"), QStringLiteral("截图"));
    a.shoot("attach-menu-zh-narrow");
    a.key(Qt::Key_Escape);
}

TEST_F(Journeys, WithoutAScreenshotServiceTheAttachmentMenuHasNoScreenshotRow)
{
    JourneyApp &a = launch({.gateway = false, .tool = false});
    ASSERT_TRUE(a.click("newChatButton"));
    ASSERT_TRUE(a.waitFor("chatPage"));
    ASSERT_TRUE(portalChecked(a));
    EXPECT_TRUE(a.log().contains(QStringLiteral("no screenshot portal")));
    ASSERT_TRUE(a.click("attachButton"));
    ASSERT_TRUE(a.waitFor("menuAddFiles"));
    EXPECT_EQ(a.find("menuScreenshot"), nullptr);
    a.shoot("attach-menu-no-screenshot");
    a.key(Qt::Key_Escape);
}

} // namespace
} // namespace journey
