#pragma once
// A list model whose rows carry a key, brought to a new list in place: rows that went away are
// removed, rows that moved are moved, new rows are inserted and rows whose values changed report
// dataChanged. A view keeps its scroll position, its delegates and their state across updates, and
// an update that changes nothing emits nothing.
//
// Row needs a `QString key` (unique within a list; see makeKeysUnique) and operator==.
#include <QAbstractListModel>
#include <QHash>
#include <QList>

template<typename Row>
class KeyedListModel : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override { return parent.isValid() ? 0 : int(m_rows.size()); }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
            return {};
        return roleData(m_rows.at(index.row()), role);
    }

    const QList<Row> &rows() const { return m_rows; }
    int count() const { return int(m_rows.size()); }

    void sync(const QList<Row> &next)
    {
        QHash<QString, int> wanted;
        for (int i = 0; i < next.size(); ++i)
            wanted.insert(next[i].key, i);

        for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
            if (wanted.contains(m_rows[i].key))
                continue;
            int first = i;
            while (first > 0 && !wanted.contains(m_rows[first - 1].key))
                --first;
            beginRemoveRows(QModelIndex(), first, i);
            m_rows.remove(first, i - first + 1);
            endRemoveRows();
            i = first;
        }

        for (int i = 0; i < next.size(); ++i) {
            const Row &row = next[i];
            if (i < m_rows.size() && m_rows[i].key == row.key) {
                update(i, row);
                continue;
            }
            int from = -1;
            for (int j = i + 1; j < m_rows.size(); ++j) {
                if (m_rows[j].key == row.key) {
                    from = j;
                    break;
                }
            }
            if (from >= 0) {
                beginMoveRows(QModelIndex(), from, from, QModelIndex(), i);
                m_rows.move(from, i);
                endMoveRows();
                update(i, row);
            } else {
                beginInsertRows(QModelIndex(), i, i);
                m_rows.insert(i, row);
                endInsertRows();
            }
        }
    }

    // Appends "#2", "#3", ... to the keys of later rows that repeat an earlier key.
    static void makeKeysUnique(QList<Row> &rows)
    {
        QHash<QString, int> seen;
        for (Row &row : rows) {
            const int n = ++seen[row.key];
            if (n > 1)
                row.key += QStringLiteral("#%1").arg(n);
        }
    }

protected:
    virtual QVariant roleData(const Row &row, int role) const = 0;

private:
    void update(int i, const Row &row)
    {
        if (m_rows[i] == row)
            return;
        m_rows[i] = row;
        const QModelIndex at = index(i);
        emit dataChanged(at, at);
    }

    QList<Row> m_rows;
};
