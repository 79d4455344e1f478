// The home page rendered in every situation of the hub, in both languages (screenshots
// home-<situation>-<en|zh>.png), with the details toggle, the activity summary, a narrow and a wide
// page, and the animations that run only while the page can be seen.
#include "page_harness.h"
#include "screens/home/home_page_model.h"
#include "screens/screen_registry.h"
#include "support/qt_printers.h"

#include <QQuickItem>
#include <gtest/gtest.h>

using ui_support::findItem;
using ui_support::PageHarness;

namespace {

MacControlStatus statusOf(bool I, bool R, bool O, bool K, bool B)
{
    MacControlStatus s;
    s.initializing = I;
    s.bridgeConfigured = R;
    s.gravloOnline = O;
    s.gravloChecking = K;
    // One flag drives both links, so no row of the table has the bridge up with the relay down, or
    // the reverse.
    s.bridgeOnline = B;
    s.relayOnline = B;
    // A username exists exactly when the bridge is configured, so the "launch" and "signed-out"
    // rows carry none.
    s.username = R ? std::optional<QString>(QStringLiteral("ada.lovelace@example.com")) : std::nullopt;
    return s;
}

// The name goes into the screenshot file names and is compared with "ready" in a test, so renaming
// a row changes both.
struct Situation
{
    const char *name;
    MacControlStatus status;
    HomeChatState chat;
};

// Tests take rows 1, 3 and 6 by position, so a new row belongs at the end. The list is static,
// which keeps the references handed to show() valid.
const QList<Situation> &situations()
{
    // The flags are initializing, bridge configured, gateway online, gateway being checked, and
    // bridge with relay online. "chat-reconnecting" has the same status as "ready" and differs in
    // its chat state alone.
    static const QList<Situation> list{
        {"launch", statusOf(true, false, false, false, false), {}},
        {"signed-out", statusOf(false, false, true, false, false), {}},
        {"checking", statusOf(false, true, false, true, false), {}},
        {"ready", statusOf(false, true, true, false, true), {.connected = true}},
        {"chat-reconnecting", statusOf(false, true, true, false, true), {.reconnectScheduled = true}},
        {"local-offline", statusOf(false, true, false, false, true), {}},
        {"remote-connecting", statusOf(false, true, true, false, false), {}},
    };
    return list;
}

// A null item gives "<missing>", so a failed lookup shows up as a readable mismatch instead of a
// crash.
QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
}

class HomePage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        model = std::make_unique<HomePageModel>(nullptr, nullptr, nullptr, h.i18n.get());
        model->setActionsAvailable(true);
        ScreenRegistry::instance()->set("home", model.get());
    }
    // Runs before the fixture's members are destroyed, so the registry does not keep a pointer to
    // a deleted model.
    void TearDown() override { ScreenRegistry::instance()->set("home", nullptr); }

    // Feeds the situation; once a page is loaded, waits for the details' cross-fade to end and for
    // the layout to settle (a grab polishes and renders a frame).
    void show(const Situation &s)
    {
        model->setStatus(s.status);
        model->setChatState(s.chat);
        settle();
    }
    void settle()
    {
        testing_support::drainEvents();
        // find() reads the window, which is null until load() has run, so the window is tested
        // first.
        if (QQuickItem *details = h.window ? h.find("details") : nullptr) {
            const double target = model->detailsShown() ? 1.0 : 0.0;
            // Running out of the two seconds is not reported here; the caller's own expectations
            // then see the page as it stands.
            testing_support::waitUntil([&] { return details->opacity() == target; }, 2000);
        }
        if (h.window)
            h.window->grabWindow();
    }
    // isVisible() takes hidden ancestors into account, but opacity() is the item's own, so a
    // faded-out parent that is still visible does not count as hiding it. A missing item reads as
    // not shown.
    bool shown(const char *name) const
    {
        QQuickItem *item = h.find(name);
        return item && item->isVisible() && item->opacity() > 0;
    }

    // Declared before the model, which holds a pointer to the harness's i18n, so the model is
    // destroyed first.
    PageHarness h;
    std::unique_ptr<HomePageModel> model;
};

// The page is loaded once and then taken through 2 languages × 7 situations, so each row also
// tests the change from the one before it. Expected texts come from the model: this checks the
// bindings, not the wording.
TEST_F(HomePage, EverySituationInBothLanguages)
{
    WorkspaceProfile workspace;
    workspace.name = QStringLiteral("veltrio-notes");
    workspace.agentInstructions = QStringLiteral("# Notes\nKeep answers short.");
    model->setWorkspace(workspace);
    ASSERT_TRUE(h.load("HomePage.qml", 980, 900)) << h.errors.toStdString();
    for (const QString lang : {"en", "zh"}) {
        h.setLanguage(lang);
        for (const Situation &s : situations()) {
            SCOPED_TRACE(std::string(s.name) + " " + lang.toStdString());
            show(s);
            EXPECT_EQ(textOf(h.find("pageTitle")), model->headline());
            EXPECT_EQ(textOf(h.find("pageSubtitle")), model->description());
            QQuickItem *primary = h.find("primaryButton");
            ASSERT_TRUE(primary);
            EXPECT_EQ(textOf(primary), model->primaryLabel());
            EXPECT_EQ(primary->isEnabled(), model->primaryEnabled());
            // True for the "launch" and "signed-out" rows, the two without a configured bridge.
            EXPECT_EQ(shown("createAccountButton"), !s.status.bridgeConfigured);
            EXPECT_EQ(textOf(h.find("situationBadge")), model->badgeText());
            EXPECT_EQ(shown("details"), QString(s.name) != "ready") << "details start hidden only when all is ready";
            h.shoot(QStringLiteral("home-%1-%2").arg(s.name, lang));
        }
    }
}

TEST_F(HomePage, ShowDetailsRevealsTheSetupAndTheDetailCards)
{
    // Row 3 is "ready", the situation in which the details start hidden and the toggle has
    // something to reveal.
    show(situations().at(3));
    model->setActivity({MobileScheduledTask{.id = "job-1", .name = "Morning digest", .lastRunStatus = QStringLiteral("ok")}},
                       {MacCronSessionSummary{QStringLiteral("Nightly backup"), std::nullopt, std::nullopt}}, 2,
                       {MobileTaskCard{"exec ls ~/Projects", "running"}});
    ASSERT_TRUE(h.load("HomePage.qml", 1100, 1300)) << h.errors.toStdString();
    QQuickItem *toggle = h.find("detailsToggle");
    ASSERT_TRUE(toggle);
    settle();
    EXPECT_EQ(textOf(toggle), "Show details");
    EXPECT_FALSE(shown("details"));
    h.click(toggle);
    // Waits for full opacity, the end of the fade, so the cards below are judged on a finished
    // page.
    ASSERT_TRUE(testing_support::waitUntil([&] { return h.find("details")->opacity() == 1.0; }, 2000));
    EXPECT_EQ(textOf(toggle), "Hide details");
    EXPECT_TRUE(shown("setupProgressCard"));
    // All four steps count as done in the "ready" row.
    EXPECT_EQ(textOf(h.find("setupProgressCount")), "4/4");
    EXPECT_TRUE(shown("activitySummaryCard"));
    QQuickItem *openWeb = h.find("openWebButton");
    ASSERT_TRUE(openWeb);
    EXPECT_TRUE(openWeb->isEnabled());
    h.shoot("home-ready-details-en");
    h.setLanguage("zh");
    h.shoot("home-ready-details-zh");

    // click() aims at the centre of the item's current geometry, so the layout has to settle after
    // the language change.
    settle();
    h.click(toggle);
    // Waits on visibility, not opacity: after fading, the details must also leave the scene.
    ASSERT_TRUE(testing_support::waitUntil([&] { return !h.find("details")->isVisible(); }, 2000));
}

TEST_F(HomePage, NarrowAndWidePagesKeepTheirText)
{
    show(situations().at(6)); // remote access connecting: step 3 is current
    for (const QString lang : {"en", "zh"}) {
        h.setLanguage(lang);
        // Loads afresh in each round, because the previous round left its window 1360 wide.
        ASSERT_TRUE(h.load("HomePage.qml", 480, 900)) << h.errors.toStdString();
        h.shoot(QStringLiteral("home-remote-connecting-%1-narrow").arg(lang));
        QQuickItem *primary = h.find("primaryButton");
        // The page sits at the window's origin, so the button's right edge in scene coordinates
        // can be held against the page width.
        EXPECT_LE(primary->mapToScene(QPointF(primary->width(), 0)).x(), 480);
        h.resize(1360, 900);
        h.shoot(QStringLiteral("home-remote-connecting-%1-wide").arg(lang));
        QQuickItem *title = h.find("pageTitle");
        // On a page 1360 wide the title is still held to 980.
        EXPECT_LE(title->width(), 980);
    }
}

TEST_F(HomePage, TheCurrentStepPulsesOnlyWhileThePageIsSeen)
{
    show(situations().at(6));
    ASSERT_TRUE(h.load("HomePage.qml", 1000, 900)) << h.errors.toStdString();
    // Item names count from 0, so stepMarker2 belongs to step 3, the current one in row 6.
    QQuickItem *marker = h.find("stepMarker2");
    QQuickItem *connector = h.find("stepConnector1");
    // Although the variable is called idle, this connector is expected to run as well while the
    // window is shown.
    QQuickItem *idle = h.find("stepConnector2");
    ASSERT_TRUE(marker && connector && idle);
    EXPECT_TRUE(marker->property("pulsing").toBool());
    EXPECT_TRUE(connector->property("running").toBool()) << "done step above the current one";
    EXPECT_TRUE(idle->property("running").toBool()) << "below the current step";
    EXPECT_FALSE(h.find("stepMarker0")->property("pulsing").toBool());

    // A hidden window (the app in the tray) draws nothing.
    h.window->hide();
    testing_support::drainEvents();
    EXPECT_FALSE(marker->property("pulsing").toBool());
    EXPECT_FALSE(connector->property("running").toBool());
    h.window->show();
    testing_support::drainEvents();
    EXPECT_TRUE(marker->property("pulsing").toBool());

    // Once everything is up, nothing is current and nothing moves.
    show(situations().at(3));
    // "ready" hides the details, so they are opened again; otherwise a still marker could be put
    // down to being hidden rather than to having no current step.
    model->toggleDetails();
    testing_support::drainEvents();
    EXPECT_FALSE(marker->property("pulsing").toBool());
    EXPECT_FALSE(connector->property("running").toBool());
}

TEST_F(HomePage, StepTitlesAreWholeInTheDefaultWindow)
{
    // The window opens 880 wide; the sidebar takes 238 of it.
    constexpr int kPageWidth = 880 - 238;
    show(situations().at(1)); // signed out: the setup card shows
    ASSERT_TRUE(h.load("HomePage.qml", kPageWidth, 1100)) << h.errors.toStdString();
    for (const QString lang : {"en", "zh"}) {
        SCOPED_TRACE(lang.toStdString());
        h.setLanguage(lang);
        settle();
        QQuickItem *card = h.find("setupProgressCard");
        ASSERT_TRUE(card && card->isVisible());
        // Counts the pills that carry the in-progress label, looked up in the language now shown;
        // each match adds 1, and exactly one of the four steps may match.
        int inProgress = 0;
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            QQuickItem *title = h.find(QStringLiteral("trackTitle%1").arg(i));
            ASSERT_TRUE(title);
            EXPECT_EQ(textOf(title), model->steps()->value(i, "title").toString());
            EXPECT_FALSE(title->property("truncated").toBool()) << textOf(title).toStdString();
            // Mapped into the card's own coordinates, so the bounds are 0 and the card's width
            // however deeply the title is nested.
            const QRectF box = title->mapRectToItem(card, QRectF(0, 0, title->width(), title->height()));
            EXPECT_GE(box.left(), 0);
            EXPECT_LE(box.right(), card->width());
            EXPECT_FALSE(h.find(QStringLiteral("stepValue%1").arg(i))->property("truncated").toBool());
            inProgress += textOf(h.find(QStringLiteral("stepPill%1").arg(i))) == MacStrings(h.i18n->language()).stepInProgress();
        }
        EXPECT_EQ(inProgress, 1);
        h.shoot(QStringLiteral("home-signed-out-%1-880").arg(lang));
    }
}

} // namespace
