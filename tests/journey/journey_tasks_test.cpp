// A scheduled task made from the task center in the Chinese window: intervals the gateway refuses
// keep the form open with what was typed and one message in Chinese; a good one makes the task,
// which then runs at once. The run's session is not a chat: neither the sidebar nor, after a
// restart, the sessions the app kept show it.
#include "journey/journey_app.h"

#include <QRegularExpression>

namespace journey {
namespace {

bool hasChinese(const QString &text)
{
    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    return han.match(text).hasMatch();
}

QString fieldText(const JourneyApp &app, const QString &name)
{
    QQuickItem *field = app.find(name);
    return field ? field->property("text").toString() : QStringLiteral("<no %1>").arg(name);
}

// The sidebar's chat titles.
QStringList sidebarChats(const JourneyApp &app)
{
    QStringList titles = app.texts(app.find("chatList"));
    titles.removeAll(QStringLiteral("now"));
    titles.removeAll(QStringLiteral("刚刚"));
    return titles;
}

TEST_F(Journeys, ScheduledTaskWithARefusedAndAGoodInterval)
{
    JourneyApp &a = launch();
    ASSERT_TRUE(a.running());

    ASSERT_TRUE(a.click("nav_settings"));
    ASSERT_TRUE(a.click("languageSegments_zh"));
    ASSERT_TRUE(a.waitUntil([&] { return a.findText("任务中心") != nullptr; }));
    ASSERT_TRUE(a.click("nav_tasks"));
    ASSERT_TRUE(a.click("addTaskButton"));

    a.fill("createTaskName", "日报");
    a.click("createTaskMessage");
    a.type("总结今天的进展");
    for (const QString refused : {"0m", "1ms"}) {
        SCOPED_TRACE(refused.toStdString());
        a.fill("createTaskEvery", refused);
        ASSERT_TRUE(a.click("createTaskConfirm"));
        QQuickItem *error = nullptr;
        EXPECT_TRUE(a.waitUntil([&] {
            error = a.find("createTaskError");
            return error && !error->property("text").toString().isEmpty();
        })) << "the form says nothing: " << a.texts().join(" | ").toStdString();
        a.settle(300);
        a.shoot("refused-" + refused);
        // Still open, with what was typed.
        EXPECT_EQ(fieldText(a, "createTaskName"), "日报");
        EXPECT_EQ(fieldText(a, "createTaskEvery"), refused);
        EXPECT_EQ(fieldText(a, "createTaskMessage"), "总结今天的进展");
        if (error) {
            const QString said = error->property("text").toString();
            EXPECT_TRUE(hasChinese(said)) << said.toStdString();
            EXPECT_FALSE(said.contains("cron.add") || said.contains("must be")) << "the gateway's raw text: " << said.toStdString();
            // Said once: no banner or toast repeats it.
            const QStringList all = a.texts();
            EXPECT_EQ(all.count(said), 1) << all.join(" | ").toStdString();
        }
    }

    a.fill("createTaskEvery", "1h");
    ASSERT_TRUE(a.click("createTaskConfirm"));
    EXPECT_TRUE(a.waitUntil([&] { return !a.find("createTaskName"); })) << a.texts().join(" | ").toStdString();
    QQuickItem *card = nullptr;
    ASSERT_TRUE(a.waitUntil([&] {
        const auto cards = a.findWhere([](QQuickItem *i) { return i->objectName().startsWith("taskCard_"); });
        card = cards.isEmpty() ? nullptr : cards.first();
        return card != nullptr;
    })) << a.texts(a.find("tasksPage")).join(" | ").toStdString();
    EXPECT_EQ(card->property("name").toString(), "日报");
    EXPECT_TRUE(a.find("taskBanner") == nullptr) << a.find("taskBanner")->property("text").toString().toStdString();
    a.shoot("created");

    // Run now: it runs, and ends with a result or an error on the card, not with silence.
    const QStringList chatsBefore = sidebarChats(a);
    ASSERT_TRUE(a.click("runButton"));
    EXPECT_TRUE(a.waitUntil([&] { return card->property("running").toBool(); }, 5000));
    EXPECT_TRUE(a.waitUntil([&] {
        return !card->property("running").toBool()
            && !(card->property("result").toString() + card->property("error").toString()).isEmpty();
    }, 30000)) << a.texts(a.find("tasksPage")).join(" | ").toStdString();
    a.settle(500);
    a.shoot("ran");
    EXPECT_EQ(sidebarChats(a), chatsBefore) << "the run's session came in as a chat";

    // After a restart the sessions the app kept hold no run sessions either.
    a.stop();
    ASSERT_TRUE(a.start()) << a.startError.toStdString();
    ASSERT_TRUE(a.waitUntil([&] { return !sidebarChats(a).isEmpty(); }));
    a.settle(1000);
    EXPECT_EQ(sidebarChats(a), chatsBefore) << "the run's session came back as a chat";
    ASSERT_TRUE(a.click("nav_tasks"));
    EXPECT_TRUE(a.waitUntil([&] { return a.findText("日报") != nullptr; }));
    a.shoot("after-restart");

    // Deleted through its confirmation dialog.
    ASSERT_TRUE(a.click("deleteButton"));
    ASSERT_TRUE(a.waitFor("deleteTaskName"));
    a.shoot("delete-dialog");
    ASSERT_TRUE(a.click("deleteTaskConfirm"));
    EXPECT_TRUE(a.waitUntil([&] { return a.find("scheduledEmpty") != nullptr; })) << a.texts(a.find("tasksPage")).join(" | ").toStdString();
}

} // namespace
} // namespace journey
