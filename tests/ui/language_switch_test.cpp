// Switches the language of a loaded window: the title and the shell's texts change at once, in the
// same window and items (nothing reloads), and the shell is shot in both languages.
#include "app/app_root.h"
#include "app/mac_i18n.h"
#include "core/preference_store.h"
#include "support/run_task.h"
#include "ui/qml_setup.h"

#include <QDir>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

namespace {

QQuickItem *findItem(QQuickItem *item, const QString &name)
{
    if (!item)
        return nullptr;
    if (item->objectName() == name)
        return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findItem(child, name))
            return found;
    return nullptr;
}

class LanguageSwitch : public ::testing::Test
{
protected:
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
        i18n = std::make_unique<MacI18n>(store, MacLanguageMode::en, [] { return QStringLiteral("en_US"); });
        VeltrioUi::setI18n(i18n.get());
        root->resetStartup();
        root->finishStartup();
        engine = std::make_unique<QQmlApplicationEngine>();
        VeltrioUi::prepareEngine(*engine);
        engine->load(VeltrioUi::mainUrl());
        ASSERT_FALSE(engine->rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());
        ASSERT_NE(window, nullptr);
    }

    void TearDown() override
    {
        engine.reset();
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

    // The narrowest and a wide window; the page placeholder stays inside the page area at both.
    void shootAtBothWidths(const QString &name)
    {
        for (const auto &[width, suffix] : {std::pair{720, "narrow"}, std::pair{1600, "wide"}}) {
            window->resize(width, 720);
            testing_support::drainEvents(10);
            shoot(name + u'-' + QString::fromLatin1(suffix));
            QQuickItem *area = find("pageArea");
            QQuickItem *placeholder = find("pagePlaceholder");
            ASSERT_NE(placeholder, nullptr);
            const QRectF box = placeholder->mapRectToItem(area, placeholder->boundingRect());
            EXPECT_TRUE(QRectF(0, 0, area->width(), area->height()).contains(box)) << suffix;
            EXPECT_FALSE(find("pagePlaceholderDetail")->property("truncated").toBool()) << suffix;
        }
    }

    MemoryPreferenceStore store;
    std::unique_ptr<MacI18n> i18n;
    AppRoot *root = nullptr;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;
};

TEST_F(LanguageSwitch, TitleAndShellTextsChangeWithoutReloading)
{
    QQuickItem *title = find("sidebarTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(window->title(), QStringLiteral("Veltrio Desktop"));
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Veltrio Desktop"));
    shootAtBothWidths(QStringLiteral("shell-default-en"));

    i18n->setMode(MacLanguageMode::zh);
    testing_support::drainEvents();
    EXPECT_EQ(window->title(), QStringLiteral("Veltrio 桌面端"));
    EXPECT_EQ(find("sidebarTitle"), title) << "the same item, not a reloaded one";
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Veltrio 桌面端"));
    EXPECT_EQ(qobject_cast<QQuickWindow *>(engine->rootObjects().first()), window);
    EXPECT_EQ(find("pagePlaceholderTitle")->property("text").toString(), QStringLiteral("首页"));
    shootAtBothWidths(QStringLiteral("shell-default-zh"));

    // Back to the system language, which here is English.
    i18n->setMode(MacLanguageMode::system);
    testing_support::drainEvents();
    EXPECT_EQ(window->title(), QStringLiteral("Veltrio Desktop"));
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Veltrio Desktop"));
}

TEST_F(LanguageSwitch, QmlCannotOverwriteATextOfTheTable)
{
    QQmlComponent component(engine.get());
    component.setData("import QtQuick\nimport Veltrio.Core\nQtObject { Component.onCompleted: Strings.appTitle = 'hacked' }",
                      QUrl(QStringLiteral("qrc:/probe.qml")));
    std::unique_ptr<QObject> probe(component.create());
    ASSERT_NE(probe, nullptr) << component.errorString().toStdString();
    testing_support::drainEvents();
    EXPECT_EQ(window->title(), QStringLiteral("Veltrio Desktop"));
    EXPECT_EQ(VeltrioUi::strings()->value(QStringLiteral("appTitle")).toString(), QStringLiteral("Veltrio Desktop"));
}

} // namespace
