// The chat page's Screenshot entry on the desktop portal (the stand-in on a bus of the test's own):
// the entry appears once the portal is found, a capture becomes an image chip, a cancel and a
// failure say so in the page's language, and nothing of the bus's detail reaches the page.
#include "app/mac_i18n.h"
#include "core/preference_store.h"
#include "platform/screenshot_portal.h"
#include "screens/chat/chat_page_model.h"
#include "screens/chat/screenshot_tool.h"
#include "support/fake_screenshot_portal.h"
#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using testing_support::FakeScreenshotPortal;

// Everything runs on one private bus and a manual clock. The page gets raw pointers to `i18n` and
// `clock`, and `i18n` a reference to `prefs`, so the members are declared with the page last:
// members are destroyed in reverse order, and the page goes before what it points to.
class ChatScreenshotPortalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(bus.address().isEmpty()) << "no dbus-daemon";
        // Registers the connection under clientName; makePage() later fetches it by that name
        // alone, so this has to come first.
        ASSERT_TRUE(QDBusConnection::connectToBus(bus.address(), clientName).isConnected());
    }
    void TearDown() override
    {
        // The page goes first, then the portal it may be talking to, and the named connection
        // last, once neither is in use.
        page.reset();
        fake.reset();
        QDBusConnection::disconnectFromBus(clientName);
    }
    // The page over the portal tool of the test's bus, once the tool has asked the bus.
    ChatPageModel &makePage(MacLanguageMode language = MacLanguageMode::en)
    {
        // The old page is dropped before the translator it points to, and the translator before
        // the preferences it refers to. Replacing `prefs` or `i18n` first would leave the old
        // objects with dangling pointers.
        page.reset();
        i18n.reset();
        prefs = std::make_unique<MemoryPreferenceStore>();
        // The locale callback is fixed to en_US, so the machine's own locale has no say in the
        // texts.
        i18n = std::make_unique<MacI18n>(*prefs, language, [] { return QStringLiteral("en_US"); });
        tool = std::make_shared<PortalScreenshotTool>(clock, QDBusConnection(clientName));
        ChatPageModel::Parts parts;
        parts.i18n = i18n.get();
        parts.clock = &clock;
        parts.screenshots = tool;
        parts.tempDir = temp.path();
        page = std::make_unique<ChatPageModel>(parts);
        return *page;
    }
    // True once the search is over, whether or not a portal was found; screenshotAvailable() tells
    // which.
    bool probed() { return testing_support::waitUntil([&] { return !tool->portal().probing(); }); }
    // Takes a screenshot through the page and waits until it is over.
    void capture()
    {
        page->captureScreenshot();
        // The flag has to be up as soon as captureScreenshot() returns. If it rose later, the wait
        // below would be satisfied at once and the caller would look at the page before the
        // capture had happened.
        EXPECT_TRUE(page->loadingAttachments()) << "the attachment button waits while the portal works";
        EXPECT_TRUE(testing_support::waitUntil([&] { return !page->loadingAttachments(); }));
    }
    // Looks in the folder given to the page as tempDir, so it sees the copies the app writes, not
    // the portal's own file.
    QStringList screenshotFiles() const
    {
        return QDir(temp.path()).entryList({QStringLiteral("veltrio-screenshot-*")}, QDir::Files);
    }

    testing_support::PrivateBus bus;
    const QString clientName = QStringLiteral("chat-screenshot-client");
    ManualClock clock;
    testing_support::LogCapture log;
    std::unique_ptr<MemoryPreferenceStore> prefs;
    QTemporaryDir temp;
    std::unique_ptr<FakeScreenshotPortal> fake;
    std::unique_ptr<MacI18n> i18n;
    std::shared_ptr<PortalScreenshotTool> tool;
    std::unique_ptr<ChatPageModel> page;
};

TEST_F(ChatScreenshotPortalTest, TheEntryShowsOnceThePortalIsFoundAndACaptureBecomesAnImageChip)
{
    fake = std::make_unique<FakeScreenshotPortal>(bus.address());
    ChatPageModel &p = makePage();
    // Attached before the wait in probed(), so that the change made by the finished search is
    // counted.
    QSignalSpy entry(&p, &ChatPageModel::screenshotAvailableChanged);
    ASSERT_TRUE(probed());
    EXPECT_TRUE(p.screenshotAvailable());
    EXPECT_EQ(entry.size(), 1) << "the page tells QML that the entry changed";

    capture();
    // Must be an ASSERT, since first() on an empty list is not allowed.
    ASSERT_EQ(p.composerAttachments().size(), 1) << p.attachmentError().toStdString();
    const MacChatAttachment &shot = p.composerAttachments().first();
    EXPECT_EQ(shot.kind, MacChatAttachmentKind::image);
    EXPECT_EQ(shot.bytes, std::optional<QByteArray>(fake->image));
    EXPECT_TRUE(shot.path.startsWith(temp.path())) << "the image is the app's own copy, not the portal's file";
    EXPECT_TRUE(p.attachmentError().isEmpty());
}

// The bus is private, so a real portal running on the developer's desktop cannot be found and turn
// this result around.
TEST_F(ChatScreenshotPortalTest, WithoutAPortalTheEntryStaysHidden)
{
    ChatPageModel &p = makePage();
    ASSERT_TRUE(probed());
    EXPECT_FALSE(p.screenshotAvailable());
}

// Each of the three modes runs in English and in Chinese, and each pair gets a new portal and a
// new page. The folder is shared by all the cases, so a file left by one would also fail those
// after it.
TEST_F(ChatScreenshotPortalTest, ACancelOrAFailureSaysSoInThePagesLanguageAndLeavesNoFile)
{
    struct Case
    {
        FakeScreenshotPortal::Mode mode;
        MacLanguageMode language;
        QString error;
    };
    const Case cases[] = {
        {FakeScreenshotPortal::Mode::cancel, MacLanguageMode::en, QStringLiteral("Screenshot cancelled")},
        {FakeScreenshotPortal::Mode::cancel, MacLanguageMode::zh, QStringLiteral("截图已取消")},
        {FakeScreenshotPortal::Mode::fail, MacLanguageMode::en, QStringLiteral("Screenshot failed: the screenshot service could not take it.")},
        {FakeScreenshotPortal::Mode::fail, MacLanguageMode::zh, QStringLiteral("截图失败：截图服务未能完成截图。")},
        {FakeScreenshotPortal::Mode::leave, MacLanguageMode::en, QStringLiteral("Screenshot failed: the screenshot service stopped.")},
        {FakeScreenshotPortal::Mode::leave, MacLanguageMode::zh, QStringLiteral("截图失败：截图服务已停止运行。")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        fake = std::make_unique<FakeScreenshotPortal>(bus.address());
        // The mode is set before the page exists, so the portal already behaves as the case wants
        // when the capture is asked for.
        fake->mode = c.mode;
        ChatPageModel &p = makePage(c.language);
        ASSERT_TRUE(probed());
        capture();
        EXPECT_EQ(p.attachmentError(), c.error);
        EXPECT_TRUE(p.composerAttachments().isEmpty());
        EXPECT_TRUE(screenshotFiles().isEmpty());
        // Both are cleared here because the assignment at the top of the loop builds the new
        // portal before it destroys the old one; without this, two would be on the bus for a
        // moment.
        page.reset();
        fake.reset();
    }
}

TEST_F(ChatScreenshotPortalTest, APortalThatNeverAnswersFreesTheAttachmentButton)
{
    fake = std::make_unique<FakeScreenshotPortal>(bus.address());
    fake->mode = FakeScreenshotPortal::Mode::silent;
    ChatPageModel &p = makePage(MacLanguageMode::zh);
    ASSERT_TRUE(probed());
    p.captureScreenshot();
    // Time moves only after the log shows that the portal has the request. This makes the case one
    // of a request taken and never answered, not one still on its way.
    ASSERT_TRUE(testing_support::waitUntil([&] { return log.contains(QStringLiteral("the portal took the request")); }));
    EXPECT_TRUE(p.loadingAttachments());
    // The manual clock moves only when told to, so the test does not sit through the real timeout.
    // Advancing by exactly kAnswerTimeout must be enough to end the capture.
    clock.advance(ScreenshotPortal::kAnswerTimeout);
    ASSERT_TRUE(testing_support::waitUntil([&] { return !p.loadingAttachments(); }));
    EXPECT_EQ(p.attachmentError(), QStringLiteral("截图失败：截图服务没有响应。"));
}

} // namespace
