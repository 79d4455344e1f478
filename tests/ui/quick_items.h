#pragma once
// Finding items of a Qt Quick scene by objectName. The visual tree is searched, not the QObject
// tree: a Loader's item is not a QObject child of the loader.
#include <QQuickItem>
#include <QString>

namespace ui_support {

inline QQuickItem *findItem(QQuickItem *item, const QString &name)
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

// How many items below `item` (itself included) have an objectName starting with `prefix`.
inline int countItems(QQuickItem *item, const QString &prefix)
{
    if (!item)
        return 0;
    int n = item->objectName().startsWith(prefix) ? 1 : 0;
    for (QQuickItem *child : item->childItems())
        n += countItems(child, prefix);
    return n;
}

} // namespace ui_support
