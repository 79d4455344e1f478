// The three kinds of schedule from the task center's form: an interval, a cron expression with its
// time zone (a zone the gateway does not know is said in the form, which keeps what was typed) and
// one time in a zone. One task is run at once: the card stops saying Running when the run ends and
// the run is on top of the background runs with its time. When the gateway's scheduler runs a task
// on its own, the card's next run moves on without anyone pressing Refresh.
#include "journey/journey_app.h"

#include <QFile>
#include <QTimeZone>

namespace journey {
namespace {

QQuickItem *cardNamed(const JourneyApp &app, const QString &name)
{
    const auto cards = app.findWhere([&](QQuickItem *i) {
        return i->objectName().startsWith("taskCard_") && i->property("name").toString() == name;
    });
    return cards.isEmpty() ? nullptr : cards.first();
}

// The text of the card's chip with that caption ("next", "last", ...), empty when it has none.
QString chip(QQuickItem *card, const QString &caption)
{
    if (!card)
        return {};
    for (const QVariant &c : card->property("chips").toList())
        if (c.toMap().value("caption").toString() == caption)
            return c.toMap().value("text").toString();
    return {};
}

// The child of `parent` with that objectName (visible or not).
QQuickItem *childNamed(QQuickItem *parent, const QString &name)
{
    if (!parent)
        return nullptr;
    for (QQuickItem *child : parent->childItems()) {
        if (child->objectName() == name)
            return child;
        if (QQuickItem *found = childNamed(child, name))
            return found;
    }
    return nullptr;
}

// The gateway's job of that name, as its job file holds it.
Json gatewayJob(const JourneyApp &app, const QString &name)
{
    QFile file(app.home() + "/.gravlo/cron.json");
    const auto doc = file.open(QIODevice::ReadOnly) ? json::tryParse(file.readAll()) : std::nullopt;
    if (!doc)
        return Json();
    for (const Json &job : json::at(*doc, "jobs"))
        if (json::textOr(json::at(job, "name")) == name)
            return job;
    return Json();
}

// Scrolls the page that holds `item` so that it shows.
void scrollTo(JourneyApp &app, QQuickItem *item)
{
    for (QQuickItem *p = item ? item->parentItem() : nullptr; p; p = p->parentItem()) {
        if (p->inherits("QQuickFlickable")) {
            const QPointF at = item->mapToItem(p->property("contentItem").value<QQuickItem *>(), QPointF(0, 0));
            const qreal most = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
            p->setProperty("contentY", std::clamp<qreal>(at.y() - 16, 0, most));
            app.settle(100);
            return;
        }
    }
}

// Opens the form, fills it and presses Create.
bool fillAndCreate(JourneyApp &a, const QString &kind, const QString &name, const QString &when, const QString &zone)
{
    if (!a.click("addTaskButton") || !a.waitFor("createTaskName"))
        return false;
    a.fill("createTaskName", name);
    if (!a.click("createTaskKind_" + kind))
        return false;
    a.fill(kind == u"every" ? "createTaskEvery" : kind == u"cron" ? "createTaskCron" : "createTaskAt", when);
    if (!zone.isEmpty())
        a.fill("createTaskTimeZone", zone);
    a.click("createTaskMessage");
    a.type("Report on " + name);
    return a.click("createTaskConfirm");
}

// The form closed and the task has its card.
bool created(JourneyApp &a, const QString &name)
{
    return a.waitUntil([&] { return !a.find("createTaskName") && cardNamed(a, name); });
}

TEST_F(Journeys, ScheduledTasksOfEveryKindRunAndStayCurrent)
{
    JourneyApp &a = launch();
    ASSERT_TRUE(a.running());
    ASSERT_TRUE(a.click("nav_tasks"));
    ASSERT_TRUE(a.waitFor("addTaskButton"));

    // An interval.
    ASSERT_TRUE(fillAndCreate(a, "every", "Hourly digest", "1h", QString()));
    ASSERT_TRUE(created(a, "Hourly digest")) << a.texts().join(" | ").toStdString();

    // A cron expression: first in a zone the gateway does not know, then in a real one.
    ASSERT_TRUE(fillAndCreate(a, "cron", "Weekday standup", "0 9 * * 1-5", "Mars/Olympus"));
    QQuickItem *error = nullptr;
    ASSERT_TRUE(a.waitUntil([&] {
        error = a.find("createTaskError");
        return error && !error->property("text").toString().isEmpty();
    })) << a.texts().join(" | ").toStdString();
    EXPECT_TRUE(error->property("text").toString().contains("time zone")) << error->property("text").toString().toStdString();
    for (const QString &text : a.texts())
        EXPECT_FALSE(text.contains("GatewayError") || text.contains("cron.add")) << text.toStdString();
    EXPECT_EQ(a.find("createTaskCron")->property("text").toString(), "0 9 * * 1-5") << "the form keeps what was typed";
    a.shoot("unknown-zone");
    a.fill("createTaskTimeZone", "Asia/Shanghai");
    ASSERT_TRUE(a.click("createTaskConfirm"));
    ASSERT_TRUE(a.waitUntil([&] { return !a.find("createTaskName") && cardNamed(a, "Weekday standup"); }))
        << a.texts().join(" | ").toStdString();
    const Json standup = gatewayJob(a, "Weekday standup");
    EXPECT_EQ(json::textOr(json::at(standup, "cron")), "0 9 * * 1-5") << json::dump(standup).toStdString();
    EXPECT_EQ(json::textOr(json::at(standup, "tz")), "Asia/Shanghai");

    // One time, written as a person writes it, in a zone of its own.
    ASSERT_TRUE(fillAndCreate(a, "at", "Launch day", "2031-05-01 09:00", "Europe/Berlin"));
    ASSERT_TRUE(created(a, "Launch day")) << a.texts().join(" | ").toStdString();
    const Json launchDay = gatewayJob(a, "Launch day");
    const qint64 berlinNine = QDateTime(QDate(2031, 5, 1), QTime(9, 0), QTimeZone("Europe/Berlin")).toMSecsSinceEpoch();
    EXPECT_EQ(json::readInt(json::at(json::at(launchDay, "schedule"), "atMs")), berlinNine) << json::dump(launchDay).toStdString();
    EXPECT_EQ(chip(cardNamed(a, "Launch day"), "next"),
              QDateTime::fromMSecsSinceEpoch(berlinNine, QTimeZone::systemTimeZone()).toString("MM-dd HH:mm"));
    a.shoot("three-kinds");

    // Run now: the card says Running while it runs and not after; the run is on top of the
    // background runs with the time it began.
    QQuickItem *digest = cardNamed(a, "Hourly digest");
    ASSERT_TRUE(digest);
    const QString pressedAt = QDateTime::currentDateTime().toString("MM-dd HH:mm");
    QQuickItem *run = childNamed(digest, "runButton");
    ASSERT_TRUE(run && run->isEnabled());
    a.click(run);
    EXPECT_TRUE(a.waitUntil([&] { return digest->property("running").toBool(); }, 5000));
    ASSERT_TRUE(a.waitUntil([&] { return !digest->property("running").toBool() && chip(digest, "last") == "ok"; }, 30000))
        << a.texts(a.find("tasksPage")).join(" | ").toStdString();
    EXPECT_EQ(digest->property("statusText").toString(), "Enabled");
    QQuickItem *top = nullptr;
    ASSERT_TRUE(a.waitUntil([&] {
        top = a.find("backgroundRun_0");
        return top && top->property("title").toString() == "Cron: Hourly digest" && top->property("status").toString() == "succeeded";
    })) << a.texts(a.find("backgroundPanel")).join(" | ").toStdString();
    EXPECT_TRUE(top->property("timeText").toString().startsWith(pressedAt.left(8))) << top->property("timeText").toString().toStdString();
    a.settle(300);
    a.shoot("ran");
    scrollTo(a, a.find("backgroundPanel"));
    a.shoot("ran-background-runs");
    scrollTo(a, a.find("scheduledPanel"));

    // The gateway's scheduler runs the interval task on its own (its clock sped up, an hour in a
    // few seconds): the card's next run moves on, and the card is not left saying Running.
    const QString nextBefore = chip(digest, "next");
    ASSERT_FALSE(nextBefore.isEmpty());
    ASSERT_EQ(a.gravlo({"config", "set", "scheduler.timeScale", "900"}).code, 0);
    EXPECT_TRUE(a.waitUntil([&] { return chip(digest, "next") != nextBefore; }, 30000))
        << "next run still " << nextBefore.toStdString();
    ASSERT_EQ(a.gravlo({"config", "set", "scheduler.timeScale", "1"}).code, 0);
    EXPECT_TRUE(a.waitUntil([&] { return !digest->property("running").toBool(); }, 30000));
    a.settle(300);
    a.shoot("next-run-moved");

    ASSERT_TRUE(a.click("nav_settings"));
    ASSERT_TRUE(a.click("languageSegments_zh"));
    ASSERT_TRUE(a.click("nav_tasks"));
    ASSERT_TRUE(a.waitUntil([&] { return a.findText("定时任务") != nullptr; }));
    a.settle(300);
    a.shoot("zh");
}

} // namespace
} // namespace journey
