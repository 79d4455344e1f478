#pragma once
// A list model's row as a map from role name to value, as QML sees it.
#include <QAbstractItemModel>
#include <QVariantMap>

namespace testing_support {

inline QVariantMap rowAt(const QAbstractItemModel &model, int row)
{
    QVariantMap out;
    const auto roles = model.roleNames();
    for (auto it = roles.begin(); it != roles.end(); ++it)
        out.insert(QString::fromUtf8(it.value()), model.data(model.index(row, 0), it.key()));
    return out;
}

} // namespace testing_support
