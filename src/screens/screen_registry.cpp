/*
 * Keeps the pages' view models as named properties that QML can read. The page groups' creators,
 * run one after another by createScreenModels(), fill the slots through set().
 */
#include "screens/screen_registry.h"

#include <QCoreApplication>
#include <QQmlEngine>

ScreenRegistry::ScreenRegistry(QObject *parent) : QQmlPropertyMap(this, parent) {}

ScreenRegistry *ScreenRegistry::instance()
{
    static ScreenRegistry *registry = [] {
        auto *r = new ScreenRegistry(QCoreApplication::instance());
        QQmlEngine::setObjectOwnership(r, QQmlEngine::CppOwnership);
        return r;
    }();
    return registry;
}

void ScreenRegistry::set(const QString &name, QObject *model)
{
    if (model) {
        QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
        // A model that goes away leaves its slot empty, never dangling.
        connect(model, &QObject::destroyed, this, [this, name](QObject *gone) {
            // Compares before clearing: when another model has been published under this name
            // meanwhile, the late destruction of the old one must not empty the new one's slot.
            if (value(name).value<QObject *>() == gone)
                insert(name, QVariant::fromValue<QObject *>(nullptr));
        });
    }
    insert(name, QVariant::fromValue(model));
}

QObject *ScreenRegistry::model(const QString &name) const
{
    return value(name).value<QObject *>();
}

void createScreenModels(const ScreenContext &context)
{
    createShellScreenModels(context);
    createHomeScreenModels(context);
    createChatScreenModels(context);
    createActivityScreenModels(context);
}
