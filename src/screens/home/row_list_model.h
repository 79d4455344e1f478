#pragma once
// A small list model for the home group's pages: rows of named values (one role per name, from
// Qt::UserRole + 1), replaced as a whole by setRows() but updated in place: rows whose values did
// not change are left alone, changed rows get dataChanged, and rows are inserted or removed only at
// the end. QML reads a row's values by their names (`model.title`).
#include <QAbstractListModel>
#include <QList>
#include <QStringList>
#include <QVariantMap>

class RowListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    explicit RowListModel(QStringList roleNames, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setRows(const QList<QVariantMap> &rows);
    const QList<QVariantMap> &rows() const { return m_rows; }
    // One value of one row (an invalid QVariant outside the list).
    Q_INVOKABLE QVariant value(int row, const QString &name) const;

signals:
    void countChanged();

private:
    QStringList m_names;
    QList<QVariantMap> m_rows;
};
