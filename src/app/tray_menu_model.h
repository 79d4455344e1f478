#pragma once
// The entries of the tray menu, in order, labelled in the current language. The menu is the same in
// every hub state; it is empty until a language controller is known, and follows every language
// change in place (labels change, rows stay). Choosing an entry announces its key.
#include "app/mac_strings.h"

#include <QAbstractListModel>
#include <QPointer>

class MacI18n;

class TrayMenuModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(QString toolTip READ toolTip NOTIFY toolTipChanged)

public:
    enum Role {
        // The entry's key ("show", "refresh", ...; "separator" for a separator).
        KeyRole = Qt::UserRole + 1,
        // The label in the current language (empty for a separator).
        LabelRole,
        SeparatorRole,
    };
    Q_ENUM(Role)

    static constexpr auto kSeparator = "separator";

    explicit TrayMenuModel(QObject *parent = nullptr);

    // Labels follow `i18n` from now on; none empties the menu.
    void setI18n(MacI18n *i18n);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // "Veltrio Desktop" in the current language; empty while no language is known.
    QString toolTip() const;

    // Announces `triggered(key)` for an entry's key; an unknown key or a separator does nothing.
    Q_INVOKABLE void trigger(const QString &key);

signals:
    void triggered(const QString &key);
    void toolTipChanged();

private:
    void relabel();

    QPointer<MacI18n> m_i18n;
    QMetaObject::Connection m_connection;
    MacStrings m_strings;
    int m_rows = 0;
};
