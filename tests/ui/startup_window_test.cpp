// Loads the main window offscreen, checks the window options and the start-up screen in both
// states and the shell, and saves a screenshot of each.
#include "app/app_root.h"
#include "app_fixture.h"
#include "core/preference_store.h"
#include "support/run_task.h"
#include "ui/qml_setup.h"
#include "ui/quick_items.h"

#include <QDir>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

namespace {

// One AppRoot, made once for the suite, is shared by all tests, while each test loads the main QML
// file into an engine of its own. Start-up state therefore outlives a test, and SetUp puts it back
// before loading. A test then moves that state on with failStartup or finishStartup, drains the
// event loop so that the screen can follow, and looks items up by name under the window's content
// item.
class StartupWindow : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        root = new AppRoot();
        VeltrioUi::registerTypes(root);
    }

    void SetUp() override
    {
        // Reset before the load, so the first bindings see a start-up in progress even when the
        // previous test failed or finished it.
        root->resetStartup();
        engine = std::make_unique<QQmlApplicationEngine>();
        VeltrioUi::prepareEngine(*engine);
        engine->load(VeltrioUi::mainUrl());
        ASSERT_FALSE(engine->rootObjects().isEmpty());
        // The engine owns this object, so the pointer is good only until engine.reset().
        window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());
        ASSERT_NE(window, nullptr);
    }

    void TearDown() override { engine.reset(); }

    QQuickItem *find(const char *name) { return ui_support::findItem(window->contentItem(), QString::fromLatin1(name)); }


    QImage shoot(const QString &name)
    {
        window->show();
        // Exposure arrives through the event loop some time after show(); the few drained events
        // that follow let the scene settle before it is grabbed.
        testing_support::waitUntil([&] { return window->isExposed(); }, 3000);
        testing_support::drainEvents(10);
        QImage image = window->grabWindow();
        QDir().mkpath(VELTRIO_SCREENSHOT_DIR);
        image.save(QStringLiteral(VELTRIO_SCREENSHOT_DIR "/%1.png").arg(name));
        return image;
    }

    static inline AppRoot *root = nullptr;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;
};

TEST_F(StartupWindow, WindowOptionsAndHiddenUntilShown)
{
    EXPECT_EQ(window->title(), QStringLiteral("Veltrio Desktop"));
    EXPECT_EQ(window->size(), QSize(880, 660));
    EXPECT_EQ(window->minimumSize(), QSize(720, 560));
    EXPECT_FALSE(window->isVisible()) << "the window appears only when the native side shows it";
}

TEST_F(StartupWindow, StartingScreenShowsSpinnerAndText)
{
    auto *title = find("bootTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Starting Veltrio"));
    EXPECT_TRUE(find("bootSpinner")->isVisible());
    EXPECT_FALSE(find("bootWarning")->isVisible());
    EXPECT_EQ(find("bootSpinner")->width(), 18);
    const QImage image = shoot("startup-starting");
    // grabWindow() returns device pixels, so this equals the window size only at a device pixel
    // ratio of 1.
    EXPECT_EQ(image.size(), QSize(880, 660));
    EXPECT_EQ(image.pixelColor(5, 5), QColor("#FFFFFF"));
}

TEST_F(StartupWindow, FailureScreenShowsWarningAndError)
{
    const QString longError = QStringLiteral("Could not read the language preference: ") + QString(200, u'x');
    root->failStartup(longError);
    testing_support::drainEvents();
    EXPECT_EQ(find("bootTitle")->property("text").toString(), QStringLiteral("Veltrio failed to start"));
    EXPECT_TRUE(find("bootWarning")->isVisible());
    EXPECT_FALSE(find("bootSpinner")->isVisible());
    auto *error = find("bootError");
    EXPECT_EQ(error->property("text").toString(), longError);
    shoot("startup-failed");
    // The run of 200 x's has no word break, so an item sized by its content would be far wider
    // than this.
    EXPECT_LE(error->width(), 420);
    // A failed start-up does not move on to the shell.
    root->finishStartup();
    testing_support::drainEvents();
    EXPECT_NE(find("bootstrapScreen"), nullptr);
}

TEST_F(StartupWindow, ShellReplacesStartupScreen)
{
    MemoryPreferenceStore store;
    MacI18n i18n(store, MacLanguageMode::en, [] { return QStringLiteral("en_US"); });
    ui_support::AppFixture app(&i18n);
    root->finishStartup();
    testing_support::drainEvents();
    EXPECT_EQ(find("bootstrapScreen"), nullptr);
    ASSERT_NE(find("shell"), nullptr);
    shoot("shell");
    // The window goes first here: app, i18n and store are locals that die at the end of this body,
    // before TearDown would destroy the engine and the shell using them.
    engine.reset();
}

} // namespace
