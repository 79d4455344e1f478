#pragma once
// Loads one page of the app (a file under qrc:/Veltrio/pages/) into its own offscreen window at a
// given size, in either language, finds items by objectName, and saves screenshots into
// build/screenshots/<name>.png. The page reads its view model from the `Screens` registry: publish
// it with ScreenRegistry::instance()->set(name, model) before load().
#include "app/app_root.h"
#include "app/mac_i18n.h"
#include "core/preference_store.h"
#include "support/run_task.h"
#include "ui/quick_items.h"
#include "ui/qml_setup.h"

#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlError>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <memory>

namespace ui_support {

// Clicks the centre of an item the way a mouse does (pointer handlers and mouse areas both see it).
inline void clickItem(QQuickWindow *window, QQuickItem *item)
{
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // Clicks in quick succession would otherwise read as double clicks.
    QTest::lastMouseTimestamp += 1000;
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    testing_support::drainEvents();
}

// Registers the QML singletons once per process (a shared AppRoot, already past start-up).
inline void registerOnce()
{
    static bool done = [] {
        auto *root = new AppRoot();
        VeltrioUi::registerTypes(root);
        root->finishStartup();
        return true;
    }();
    Q_UNUSED(done);
}

class PageHarness
{
public:
    PageHarness()
    {
        registerOnce();
        i18n = std::make_unique<MacI18n>(store, MacLanguageMode::en, [] { return QStringLiteral("en_US"); });
        VeltrioUi::setI18n(i18n.get());
    }
    ~PageHarness()
    {
        page.reset();
        window.reset();
        engine.reset();
        VeltrioUi::setI18n(nullptr);
    }

    // "en" or "zh"; the page's texts change at once.
    void setLanguage(const QString &language)
    {
        i18n->setMode(language == QLatin1String("zh") ? MacLanguageMode::zh : MacLanguageMode::en);
        testing_support::drainEvents();
    }

    // Loads pages/<file> (for example "TasksPage.qml") filling a window of the given size. Returns
    // false (with the errors in `errors`) when the page does not load.
    bool load(const QString &file, int width = 1200, int height = 800)
    {
        engine = std::make_unique<QQmlEngine>();
        VeltrioUi::prepareEngine(*engine);
        QObject::connect(engine.get(), &QQmlEngine::warnings, engine.get(), [this](const QList<QQmlError> &list) {
            for (const QQmlError &e : list)
                qmlWarnings << e.toString();
        });
        window = std::make_unique<QQuickWindow>();
        window->resize(width, height);
        window->setColor(Qt::white);
        QQmlComponent component(engine.get(), QUrl(QStringLiteral("qrc:/Veltrio/pages/") + file));
        page.reset(qobject_cast<QQuickItem *>(component.create()));
        if (!page) {
            errors = component.errorString();
            return false;
        }
        page->setParentItem(window->contentItem());
        page->setSize(QSizeF(width, height));
        QObject::connect(window.get(), &QQuickWindow::widthChanged, page.get(), [this](int w) { page->setWidth(w); });
        QObject::connect(window.get(), &QQuickWindow::heightChanged, page.get(), [this](int h) { page->setHeight(h); });
        window->show();
        testing_support::waitUntil([&] { return window->isExposed(); }, 3000);
        testing_support::drainEvents(10);
        return true;
    }

    void resize(int width, int height)
    {
        window->resize(width, height);
        testing_support::drainEvents(10);
    }

    QQuickItem *find(const QString &name) const { return findItem(window->contentItem(), name); }
    QQuickItem *find(const char *name) const { return find(QString::fromLatin1(name)); }

    // Saves build/screenshots/<name>.png and returns the image.
    QImage shoot(const QString &name)
    {
        testing_support::drainEvents(10);
        QImage image = window->grabWindow();
        QDir().mkpath(QStringLiteral(VELTRIO_SCREENSHOT_DIR));
        image.save(QStringLiteral(VELTRIO_SCREENSHOT_DIR "/%1.png").arg(name));
        return image;
    }

    // Clicks the centre of an item (mouse press and release).
    void click(QQuickItem *item);

    MemoryPreferenceStore store;
    std::unique_ptr<MacI18n> i18n;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQuickItem> page;
    QString errors;
    // What the engine warned of while the page ran (binding loops, type errors in bindings).
    QStringList qmlWarnings;
};

inline void PageHarness::click(QQuickItem *item)
{
    clickItem(window.get(), item);
}

} // namespace ui_support
