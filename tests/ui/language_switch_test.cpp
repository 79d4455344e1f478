// Switches the language of a loaded window: the title and the shell's texts change at once, in the
// same window and items (nothing reloads), and the shell is shot in both languages.
#include "app/app_root.h"
#include "app/mac_i18n.h"
#include "core/preference_store.h"
#include "support/run_task.h"
#include "ui/qml_setup.h"
#include "ui/quick_items.h"
#include "app_fixture.h"

#include <QDir>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

namespace {

using ui_support::findItem;

// Loads the application's main window and changes the language mode under it, checking title,
// labels and item identity. One AppRoot serves every test in the process and has its start-up
// state reset around each, while the i18n object, the app fixture and the engine are built anew.
// The i18n object is installed before the engine loads the window, and the engine is torn down
// before it is withdrawn. Screenshots are taken at two window widths, which also checks how the
// shell shares out its space.
class LanguageSwitch : public ::testing::Test
{
protected:
    // Built by the first test that asks and never deleted, so the types are registered once and
    // the registered root stays valid for every later engine.
    static AppRoot *sharedRoot()
    {
        static AppRoot *root = [] {
            auto *r = new AppRoot();
            VeltrioUi::registerTypes(r);
            return r;
        }();
        return root;
    }

    void SetUp() override
    {
        root = sharedRoot();
        // Both the mode and the system locale are fixed here, so the results do not depend on the
        // language of the machine.
        i18n = std::make_unique<MacI18n>(store, MacLanguageMode::en, [] { return QStringLiteral("en_US"); });
        VeltrioUi::setI18n(i18n.get());
        app = std::make_unique<ui_support::AppFixture>(i18n.get());
        // The root is shared, so whatever an earlier test left is cleared before start-up is
        // marked finished and the window is loaded.
        root->resetStartup();
        root->finishStartup();
        engine = std::make_unique<QQmlApplicationEngine>();
        VeltrioUi::prepareEngine(*engine);
        engine->load(VeltrioUi::mainUrl());
        // A failed load leaves no root objects. A fatal failure here skips the test body, but
        // TearDown() still runs.
        ASSERT_FALSE(engine->rootObjects().isEmpty());
        // The engine owns the window, so this pointer is good only until engine.reset().
        window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());
        ASSERT_NE(window, nullptr);
    }

    void TearDown() override
    {
        // The QML objects go first, while the fixture and the strings they use still exist.
        engine.reset();
        app.reset();
        VeltrioUi::setI18n(nullptr);
        root->resetStartup();
    }

    QQuickItem *find(const char *name) { return findItem(window->contentItem(), QString::fromLatin1(name)); }

    QImage shoot(const QString &name)
    {
        window->show();
        testing_support::waitUntil([&] { return window->isExposed(); }, 3000);
        testing_support::drainEvents(10);
        QImage image = window->grabWindow();
        QDir().mkpath(VELTRIO_SCREENSHOT_DIR);
        image.save(QStringLiteral(VELTRIO_SCREENSHOT_DIR "/%1.png").arg(name));
        return image;
    }

    // The narrowest and a wide window: the sidebar keeps its width, the page area takes the rest and
    // no sidebar label is cut.
    void shootAtBothWidths(const QString &name)
    {
        // The sidebar stays at 238, so the page area must be 720 − 238 = 482 in the narrow window
        // and 1600 − 238 = 1362 in the wide one.
        for (const auto &[width, suffix] : {std::pair{720, "narrow"}, std::pair{1600, "wide"}}) {
            window->resize(width, 720);
            testing_support::drainEvents(10);
            shoot(name + u'-' + QString::fromLatin1(suffix));
            QQuickItem *sidebar = find("sidebar");
            QQuickItem *area = find("pageArea");
            // A fatal assertion leaves only this helper, which is why it returns void; the calling
            // test goes on.
            ASSERT_NE(sidebar, nullptr);
            ASSERT_NE(area, nullptr);
            EXPECT_EQ(sidebar->width(), 238) << suffix;
            EXPECT_EQ(area->width(), width - 238) << suffix;
        }
    }

    // Declared before i18n, which is built on it, so it is destroyed after it.
    MemoryPreferenceStore store;
    std::unique_ptr<MacI18n> i18n;
    std::unique_ptr<ui_support::AppFixture> app;
    AppRoot *root = nullptr;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;
};

TEST_F(LanguageSwitch, TitleAndShellTextsChangeWithoutReloading)
{
    // Kept through the whole test: comparing this pointer after the switch proves that the item
    // was updated in place.
    QQuickItem *newChat = find("newChatButton");
    ASSERT_NE(newChat, nullptr);
    EXPECT_EQ(window->title(), QStringLiteral("Veltrio Desktop"));
    EXPECT_EQ(newChat->property("label").toString(), QStringLiteral("New chat"));
    EXPECT_EQ(find("hubBadgeLabel")->property("text").toString(), QStringLiteral("Not set up"));
    shootAtBothWidths(QStringLiteral("shell-default-en"));

    i18n->setMode(MacLanguageMode::zh);
    testing_support::drainEvents();
    EXPECT_EQ(window->title(), QStringLiteral("Veltrio 桌面端"));
    EXPECT_EQ(find("newChatButton"), newChat) << "the same item, not a reloaded one";
    EXPECT_EQ(newChat->property("label").toString(), QStringLiteral("新对话"));
    EXPECT_EQ(find("hubBadgeLabel")->property("text").toString(), QStringLiteral("未设置"));
    EXPECT_EQ(find("nav_tasks")->property("label").toString(), QStringLiteral("任务中心"));
    EXPECT_EQ(find("chatListEmpty")->property("text").toString(), QStringLiteral("点击新对话开始"));
    // The same check for the window: the engine's first root object must still be the one loaded
    // in SetUp().
    EXPECT_EQ(qobject_cast<QQuickWindow *>(engine->rootObjects().first()), window);
    shootAtBothWidths(QStringLiteral("shell-default-zh"));

    // Back to the system language, which here is English.
    i18n->setMode(MacLanguageMode::system);
    testing_support::drainEvents();
    EXPECT_EQ(window->title(), QStringLiteral("Veltrio Desktop"));
    EXPECT_EQ(newChat->property("label").toString(), QStringLiteral("New chat"));
}

TEST_F(LanguageSwitch, QmlCannotOverwriteATextOfTheTable)
{
    QQmlComponent component(engine.get());
    // Component.onCompleted runs within create(), so the write has already been tried when the
    // checks start. The component itself must still be created.
    component.setData("import QtQuick\nimport Veltrio.Core\nQtObject { Component.onCompleted: Strings.appTitle = 'hacked' }",
                      QUrl(QStringLiteral("qrc:/probe.qml")));
    std::unique_ptr<QObject> probe(component.create());
    ASSERT_NE(probe, nullptr) << component.errorString().toStdString();
    testing_support::drainEvents();
    EXPECT_EQ(window->title(), QStringLiteral("Veltrio Desktop"));
    // Looks at the table as well as the title, so a changed entry would be noticed even if the
    // window had not followed it.
    EXPECT_EQ(VeltrioUi::strings()->value(QStringLiteral("appTitle")).toString(), QStringLiteral("Veltrio Desktop"));
}

} // namespace
