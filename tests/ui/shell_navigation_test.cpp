// The shell in a real window: the sidebar's items switch pages (cross-fading), the titlebar's back
// button follows the back stack, the sidebar button hides the sidebar so the page takes the whole
// width, "New chat" is greyed while a command runs, and the Message center entry counts the
// pending approval requests.
#include "app/app_root.h"
#include "app_fixture.h"
#include "core/async.h"
#include "page_harness.h"
#include "screens/screen_registry.h"
#include "screens/shell/shell_model.h"
#include "support/fake_gateway.h"
#include "support/run_task.h"

#include <QQmlApplicationEngine>
#include <gtest/gtest.h>

namespace {

using ui_support::findItem;

// Each test runs on a freshly loaded main window. SetUp registers the QML types and the language
// object before the engine loads the main page, because bindings are evaluated during the load.
// Tests then act through clicks or through app->controller, and read the result back as properties
// of items looked up by object name.
class ShellNavigation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = std::make_unique<AppRoot>();
        VeltrioUi::registerTypes(root.get());
        // Mode and locale are both fixed, so the English texts and labels compared below do not
        // depend on the settings of the machine running the tests.
        i18n = std::make_unique<MacI18n>(store, MacLanguageMode::en, [] { return QStringLiteral("en_US"); });
        VeltrioUi::setI18n(i18n.get());
        app = std::make_unique<ui_support::AppFixture>(i18n.get());
        root->finishStartup();
        engine = std::make_unique<QQmlApplicationEngine>();
        VeltrioUi::prepareEngine(*engine);
        engine->load(VeltrioUi::mainUrl());
        // A QML error leaves rootObjects() empty, and first() must not be called on an empty list.
        // A fatal failure in SetUp also makes gtest skip the test body, so no test runs with a
        // null window.
        ASSERT_FALSE(engine->rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());
        window->resize(1200, 760);
        window->show();
        // show() only asks for the window. Exposure arrives later through the event loop, so
        // events have to run before anything is clicked or grabbed.
        testing_support::waitUntil([&] { return window->isExposed(); }, 3000);
        testing_support::drainEvents(10);
    }
    void TearDown() override
    {
        // The order matters: the engine goes first, since its QML objects are bound to models that
        // live in app. The language pointer is cleared last, while i18n still exists, because the
        // member itself is destroyed only with the fixture.
        engine.reset();
        app.reset();
        VeltrioUi::setI18n(nullptr);
    }

    QQuickItem *find(const char *name) { return findItem(window->contentItem(), QString::fromLatin1(name)); }
    void click(QQuickItem *item)
    {
        // A fatal assertion in a helper returns from the helper alone. With a null item the click
        // is skipped and recorded as a failure, but the calling test goes on to its next line.
        ASSERT_NE(item, nullptr);
        ui_support::clickItem(window, item);
    }
    // The page shown once the cross-fade has finished: the loader at full opacity.
    QString shownPage()
    {
        // Pages alternate between two loaders, so either one may hold the current page. Once
        // fading has ended, A at opacity 1.0 means A is shown, otherwise B. Reading earlier would
        // be wrong: halfway through a fade A is below 1.0 and B would be picked whatever the
        // direction. Only the file name of the source URL is returned, such as HomePage.qml.
        QQuickItem *a = find("pageLoaderA");
        QQuickItem *b = find("pageLoaderB");
        QQuickItem *area = find("pageArea");
        testing_support::waitUntil([&] { return !area->property("fading").toBool(); }, 2000);
        QQuickItem *shown = a->opacity() == 1.0 ? a : b;
        return shown->property("source").toUrl().fileName();
    }
    void shoot(const QString &name)
    {
        // Pending events run first so that the grabbed frame shows the latest state. mkpath also
        // succeeds when the directory already exists.
        testing_support::drainEvents(10);
        QDir().mkpath(QStringLiteral(VELTRIO_SCREENSHOT_DIR));
        window->grabWindow().save(QStringLiteral(VELTRIO_SCREENSHOT_DIR "/%1.png").arg(name));
    }

    // Members are destroyed in reverse order, so root and store, declared ahead of i18n, outlive
    // it.
    std::unique_ptr<AppRoot> root;
    MemoryPreferenceStore store;
    std::unique_ptr<MacI18n> i18n;
    std::unique_ptr<ui_support::AppFixture> app;
    std::unique_ptr<QQmlApplicationEngine> engine;
    // Owned by the engine as its root object, so it dangles once TearDown has reset the engine.
    QQuickWindow *window = nullptr;
};

// Walks the back stack from empty to filled and back to empty, then checks the page width with the
// sidebar hidden and shown.
TEST_F(ShellNavigation, SidebarItemsBackButtonAndSidebarToggle)
{
    EXPECT_EQ(shownPage(), QStringLiteral("HomePage.qml"));
    QQuickItem *back = find("backButton");
    ASSERT_NE(back, nullptr);
    EXPECT_FALSE(back->property("buttonEnabled").toBool());

    // Pairs of the item to click and the page file it must open. The order counts: guide and
    // settings come last, so one step back from settings has to land on GuidePage.qml.
    const std::pair<const char *, const char *> steps[] = {
        {"nav_skills", "SkillsPage.qml"},     {"nav_tasks", "TasksPage.qml"},   {"nav_messages", "MessagesPage.qml"},
        {"projectRow", "WorkspacePage.qml"}, {"nav_guide", "GuidePage.qml"},   {"nav_settings", "SettingsPage.qml"},
    };
    for (const auto &[item, page] : steps) {
        click(find(item));
        // shownPage() also waits for the fade to end, so the next click never lands in the middle
        // of a transition.
        EXPECT_EQ(shownPage(), QString::fromLatin1(page)) << item;
    }
    EXPECT_TRUE(back->property("buttonEnabled").toBool());
    click(back);
    EXPECT_EQ(shownPage(), QStringLiteral("GuidePage.qml"));
    // After the single step back there are still earlier pages on the stack. Going home must drop
    // them all, which is why the button is disabled again rather than leading to the workspace
    // page.
    click(find("nav_home"));
    EXPECT_EQ(shownPage(), QStringLiteral("HomePage.qml"));
    EXPECT_FALSE(back->property("buttonEnabled").toBool()) << "home empties the back stack";

    QQuickItem *sidebar = find("sidebar");
    QQuickItem *area = find("pageArea");
    click(find("sidebarButton"));
    EXPECT_FALSE(sidebar->isVisible());
    // The layout may need several event rounds to follow, so the width is polled. In the 1200 wide
    // window the page area must reach exactly 1200 here, and 1200 - 238 = 962 once the sidebar is
    // back.
    EXPECT_TRUE(testing_support::waitUntil([&] { return area->width() == window->width(); }, 2000)) << area->width();
    click(find("sidebarButton"));
    EXPECT_TRUE(sidebar->isVisible());
    EXPECT_TRUE(testing_support::waitUntil([&] { return area->width() == window->width() - 238; }, 2000)) << area->width();
}

TEST_F(ShellNavigation, NewChatIsGreyedWhileACommandRuns)
{
    QQuickItem *newChat = find("newChatButton");
    ASSERT_NE(newChat, nullptr);
    EXPECT_TRUE(newChat->property("enabledItem").toBool());
    // The gate holds the hub's command open until complete() is called. It has to be in place
    // before startLocalAi(), or the command could finish during drainEvents() and the greyed state
    // would never be seen.
    app->hub.gate = std::make_shared<Completer<bool>>();
    app->controller->startLocalAi();
    testing_support::drainEvents();
    EXPECT_FALSE(newChat->property("enabledItem").toBool());
    // The property alone would only prove the look. The click shows that a greyed item does
    // nothing: the section stays home.
    click(newChat);
    EXPECT_EQ(app->controller->section(), MacSection::home);
    app->hub.gate->complete(true);
    // The command resumes through the event loop after the gate opens, so the item is polled until
    // it is enabled again.
    ASSERT_TRUE(testing_support::waitUntil([&] { return newChat->property("enabledItem").toBool(); }));
}

// Writes 2 x 8 = 16 images, from shell-home-en to shell-settings-zh. It compares no pixels, so the
// images are for looking at.
TEST_F(ShellNavigation, ScreenshotsOfEverySectionInBothLanguages)
{
    for (const char *lang : {"en", "zh"}) {
        i18n->setMode(QString::fromLatin1(lang) == QLatin1String("zh") ? MacLanguageMode::zh : MacLanguageMode::en);
        for (const char *section : {"home", "chat", "tasks", "messages", "workspace", "skills", "guide", "settings"}) {
            app->controller->navigateTo(QString::fromLatin1(section));
            // Called only for its wait: the result is dropped, but without it the screenshot could
            // catch two pages blended together.
            shownPage();
            shoot(QStringLiteral("shell-%1-%2").arg(QString::fromLatin1(section), QString::fromLatin1(lang)));
        }
        app->controller->navigateTo(QStringLiteral("home"));
    }
}

TEST_F(ShellNavigation, TheControllerOpensTheSignInAndSignOutDialogs)
{
    // The dialog is built the first time it opens.
    QQuickItem *host = find("signInDialog");
    ASSERT_NE(host, nullptr);
    // The host item exists from the start while its popup property stays null until the first
    // opening, so the popup cannot be fetched once up front.
    EXPECT_EQ(host->property("popup").value<QObject *>(), nullptr);
    app->controller->openRelaySetup(true);
    QObject *signIn = nullptr;
    // The property is read anew on every poll because the popup appears only after the request.
    // The lambda leaves the found object in signIn for the steps below.
    ASSERT_TRUE(testing_support::waitUntil([&] {
        signIn = host->property("popup").value<QObject *>();
        return signIn && signIn->property("visible").toBool();
    }, 2000));
    // The true passed to openRelaySetup() must have reached the registered model, not just opened
    // the dialog.
    EXPECT_TRUE(ScreenRegistry::instance()->model(QStringLiteral("signIn"))->property("createAccount").toBool());
    shoot(QStringLiteral("shell-sign-in-en"));

    // Sign-out: Cancel runs nothing.
    QObject::connect(app->controller.get(), &MacControllerScreen::signOutRequested, [] {});
    // The first dialog is closed before the second opens, so that it neither covers the Cancel
    // button nor appears in the screenshot.
    signIn->setProperty("visible", false);
    app->controller->disconnectBridge();
    QQuickItem *cancel = nullptr;
    ASSERT_TRUE(testing_support::waitUntil([&] { return (cancel = find("signOutCancel")) && cancel->isVisible(); }, 2000));
    shoot(QStringLiteral("shell-sign-out-en"));
    click(cancel);
    testing_support::drainEvents();
    // hub.commands records what was run. Its being empty shows that neither asking to disconnect
    // nor pressing Cancel ran a command; sign-out needs the confirmation.
    EXPECT_TRUE(app->hub.commands.isEmpty());
}

TEST_F(ShellNavigation, MessageCenterEntryCountsPendingApprovals)
{
    // A chat controller on a fake gateway listing two requests, with a sidebar model over it.
    testing_support::FakeGateway gw;
    // The greeting and the handlers below are set before connect(), which needs them while it
    // runs. Sessions and history are answered with empty lists, so the approvals are the only
    // content.
    gw.setHello(Json{{"protocol", 3},
                     {"server", {{"host", "fake-gateway"}}},
                     {"auth", {{"role", "operator"}, {"scopes", {"operator.read", "operator.write", "operator.approvals"}}}},
                     {"features", {{"events", {"chat"}}}},
                     {"snapshot", {{"sessionDefaults", {{"mainSessionKey", "main"}}}}}});
    gw.on("sessions.messages.subscribe", [&](const testing_support::FakeGateway::Request &r) { gw.reply(r.id, Json::object()); });
    gw.on("sessions.list", [&](const testing_support::FakeGateway::Request &r) { gw.reply(r.id, Json{{"sessions", Json::array()}}); });
    gw.on("chat.history", [&](const testing_support::FakeGateway::Request &r) { gw.reply(r.id, Json{{"messages", Json::array()}}); });
    // Two exec requests here and none from the plugin list below give the total of 2 that the
    // label and the badge must show.
    gw.on("exec.approval.list", [&](const testing_support::FakeGateway::Request &r) {
        gw.reply(r.id, Json::array({Json{{"id", "e1"}, {"createdAtMs", 2000}, {"request", {{"command", "rm -rf build"}, {"security", "danger"}}}},
                                    Json{{"id", "e2"}, {"createdAtMs", 1000}, {"request", {{"command", "ls"}}}}}));
    });
    gw.on("plugin.approval.list", [&](const testing_support::FakeGateway::Request &r) { gw.reply(r.id, Json::array()); });
    MacGatewayController gateway{app->identity, app->auth, app->access, app->prefs, app->clock, MacGatewayController::Options{gw.url()}};
    testing_support::runTask(gateway.connect());
    testing_support::runTask(gateway.refreshApprovals());
    ASSERT_EQ(gateway.approvals().size(), 2);

    // The app's own model is kept so that it can be put back: the registry is about to point at
    // shell, a local that ends with this test. shell is declared after gateway, so it is destroyed
    // first and its pointer to gateway stays valid.
    QObject *appShell = ScreenRegistry::instance()->model(QStringLiteral("shell"));
    ShellModel shell(nullptr, &gateway, nullptr, i18n.get(), app->clock);
    ScreenRegistry::instance()->set(QStringLiteral("shell"), &shell);
    testing_support::drainEvents(10);

    // The sidebar's rows are rebuilt when its texts change (a new model, a new language): each check
    // finds the row anew.
    QQuickItem *entry = nullptr;
    // Waits for a row with the given accessible name and leaves it in entry, so the checks that
    // follow use the current row and not one already replaced.
    const auto entryNamed = [&](const QString &name) {
        return testing_support::waitUntil([&] {
            entry = find("nav_messages");
            return entry && entry->property("accessibleName").toString() == name;
        }, 2000);
    };
    ASSERT_TRUE(entryNamed(QStringLiteral("Message center, 2 pending")));
    EXPECT_EQ(entry->property("badge").toString(), "2");
    QQuickItem *badge = findItem(entry, QStringLiteral("navBadge"));
    ASSERT_NE(badge, nullptr);
    EXPECT_TRUE(badge->isVisible());
    // The tasks row has a badge item too, so it is found but must be hidden.
    EXPECT_FALSE(findItem(find("nav_tasks"), QStringLiteral("navBadge"))->isVisible()) << "only the Message center counts";
    shoot(QStringLiteral("shell-pending-approvals-en"));
    // Compares scene coordinates, as the two items have different parents: the badge's left edge
    // must lie right of the row's middle.
    EXPECT_GT(badge->mapToScene({0, 0}).x(), entry->mapToScene({0, 0}).x() + entry->width() / 2) << "the badge sits at the row's end";
    // The rows are rebuilt for the new language, so the old entry and badge pointers must not be
    // used after this.
    i18n->setMode(MacLanguageMode::zh);
    EXPECT_TRUE(entryNamed(QString::fromUtf8("消息中心，2 条待处理")));
    shoot(QStringLiteral("shell-pending-approvals-zh"));

    // The sidebar is moved back to the app's model and given time to rebind before gateway is
    // disposed and the locals go away.
    ScreenRegistry::instance()->set(QStringLiteral("shell"), appShell);
    testing_support::drainEvents(10);
    gateway.dispose();
}

} // namespace
