/*
 * Serves rows of named values to QML and turns a whole new row list into the smallest set of model
 * signals by position. Roles are positions in the name list, so that list fixes the numbering for
 * data(), roleNames() and setRows() alike.
 */
#include "screens/home/row_list_model.h"

RowListModel::RowListModel(QStringList roleNames, QObject *parent)
    : QAbstractListModel(parent), m_names(std::move(roleNames))
{
}

int RowListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant RowListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const int column = role - (Qt::UserRole + 1);
    if (column < 0 || column >= m_names.size())
        return {};
    return m_rows.at(index.row()).value(m_names.at(column));
}

QHash<int, QByteArray> RowListModel::roleNames() const
{
    QHash<int, QByteArray> names;
    for (int i = 0; i < m_names.size(); ++i)
        names.insert(Qt::UserRole + 1 + i, m_names.at(i).toUtf8());
    return names;
}

QVariant RowListModel::value(int row, const QString &name) const
{
    if (row < 0 || row >= m_rows.size())
        return {};
    return m_rows.at(row).value(name);
}

void RowListModel::setRows(const QList<QVariantMap> &rows)
{
    const int common = int(std::min(rows.size(), m_rows.size()));
    for (int i = 0; i < common; ++i) {
        if (m_rows.at(i) == rows.at(i))
            continue;
        // Only named values count here. A row that differs in some other key is stored without a
        // signal.
        QList<int> changedRoles;
        for (int c = 0; c < m_names.size(); ++c)
            if (m_rows.at(i).value(m_names.at(c)) != rows.at(i).value(m_names.at(c)))
                changedRoles << Qt::UserRole + 1 + c;
        m_rows[i] = rows.at(i);
        if (!changedRoles.isEmpty())
            emit dataChanged(index(i), index(i), changedRoles);
    }
    if (rows.size() > m_rows.size()) {
        // The last index is inclusive: growing from 2 rows to 5 announces 2 to 4. Rows may change
        // only between the begin and end calls.
        beginInsertRows(QModelIndex(), int(m_rows.size()), int(rows.size()) - 1);
        for (qsizetype i = m_rows.size(); i < rows.size(); ++i)
            m_rows.append(rows.at(i));
        endInsertRows();
        emit countChanged();
    } else if (rows.size() < m_rows.size()) {
        beginRemoveRows(QModelIndex(), int(rows.size()), int(m_rows.size()) - 1);
        m_rows.resize(rows.size());
        endRemoveRows();
        emit countChanged();
    }
}
