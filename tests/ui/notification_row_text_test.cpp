// The message center's notification rows: a reply written in Markdown, a JSON payload and a title
// with a request id read as plain sentences, and markup in a reply is shown, not rendered.
#include "page_harness.h"
#include "screens/activity/message_center_model.h"
#include "screens/screen_registry.h"

#include <QQuickItem>
#include <QTimeZone>
#include <gtest/gtest.h>

using ui_support::PageHarness;

namespace {

// Checks the text that reaches the notification rows of MessagesPage.qml after the model has
// worked on raw replies, payloads and titles. The test applies three notifications, loads the page
// and walks the visual tree with this recursive helper, which gathers each title and body item
// into one list. The texts are then split by item name, sorted and compared as whole lists.
void collectNotificationItems(QQuickItem *item, QList<QQuickItem *> &out)
{
    if (item->objectName() == u"notificationBody" || item->objectName() == u"notificationTitle")
        out << item;
    for (QQuickItem *child : item->childItems())
        collectNotificationItems(child, out);
}

class NotificationRowText : public ::testing::Test
{
protected:
    void SetUp() override
    {
        model = std::make_unique<MessageCenterModel>(nullptr, h.i18n.get(), clock);
        ScreenRegistry::instance()->set("messages", model.get());
    }
    void TearDown() override { ScreenRegistry::instance()->set("messages", nullptr); }

    ManualClock clock{QDateTime(QDate(2026, 5, 14), QTime(10, 0), QTimeZone::utc())};
    PageHarness h;
    std::unique_ptr<MessageCenterModel> model;
};

TEST_F(NotificationRowText, MarkdownJsonAndIdsReadAsSentences)
{
    MessageCenterState s;
    s.connected = true;
    const QDateTime now = clock.now();
    s.notifications = {
        {"Veltrio", "## Disk usage\n| Item | Value |\n|---|---|\n| Home | **80%** |\nSee <b>report</b>.", now},
        {"Veltrio", R"({"type":"reply","message":{"text":"Backup finished."},"runId":"r-7"})", now.addSecs(-60)},
        {"Approve command (id: 3f2a9c10-4b7e-4d21-9a0b-1c2d3e4f5a6b)", "make deploy", now.addSecs(-120)},
    };
    model->apply(s);
    ASSERT_TRUE(h.load("MessagesPage.qml", 1000, 800)) << h.errors.toStdString();

    QStringList bodies;
    QStringList titles;
    QList<QQuickItem *> items;
    collectNotificationItems(h.window->contentItem(), items);
    for (QQuickItem *item : items) {
        if (item->objectName() == u"notificationBody") {
            // With plain text as the format, the <b> tags left in the string appear as typed
            // characters.
            EXPECT_EQ(item->property("textFormat").toInt(), int(Qt::PlainText)) << "markup in a reply is not rendered";
            bodies << item->property("text").toString();
        } else if (item->objectName() == u"notificationTitle") {
            titles << item->property("text").toString();
        }
    }
    // Sorting makes the comparison independent of the order in which the rows are visited, so the
    // order of the feed is not tested here.
    bodies.sort();
    titles.sort();
    // The heading marks, the table's separator line and the asterisks are gone: "| Home | **80%**
    // |" reads "Home · 80%". The JSON payload is reduced to its message text.
    EXPECT_EQ(bodies, (QStringList{"Backup finished.", "Disk usage\nItem · Value\nHome · 80%\nSee <b>report</b>.", "make deploy"}));
    // The "(id: …)" part is cut from the approval's title, along with the space before it.
    EXPECT_EQ(titles, (QStringList{"Approve command", "Veltrio", "Veltrio"}));
    h.shoot("messages-plain-text-en");
    h.setLanguage("zh");
    h.shoot("messages-plain-text-zh");
}

} // namespace
