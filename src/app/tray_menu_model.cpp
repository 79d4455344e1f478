/*
 * Serves one fixed table of menu entries as a flat list model whose row count is either zero or
 * the whole table. Setting a language controller fills the rows and connects its change signal to
 * a relabel step; clearing it empties them again. Labels and the tooltip come from a copied string
 * set, replaced when the rows appear or the shown language differs. A chosen key is checked
 * against the same table before it is announced.
 */
#include "app/tray_menu_model.h"

#include "app/mac_i18n.h"

#include <array>
#include <optional>

namespace {

struct Entry
{
    const char *key;
    std::optional<MacStringKey> label; // none: a separator
};

const std::array<Entry, 13> kEntries{{
    {"show", MacStringKey::trayShow},
    {TrayMenuModel::kSeparator, std::nullopt},
    {"refresh", MacStringKey::trayRefresh},
    {TrayMenuModel::kSeparator, std::nullopt},
    {"start-gravlo", MacStringKey::trayStartLocal},
    {"stop-gravlo", MacStringKey::trayStopLocal},
    {"restart-gravlo", MacStringKey::trayRestartLocal},
    {TrayMenuModel::kSeparator, std::nullopt},
    {"connect-relay", MacStringKey::trayConnectMac},
    {"open-web", MacStringKey::trayOpenWeb},
    {"restart-bridge", MacStringKey::trayRestartBridge},
    {TrayMenuModel::kSeparator, std::nullopt},
    {"quit", MacStringKey::trayQuit},
}};

} // namespace

TrayMenuModel::TrayMenuModel(QObject *parent) : QAbstractListModel(parent) {}

void TrayMenuModel::setI18n(MacI18n *i18n)
{
    // Drops the previous controller's signal first, so replacing a controller does not leave the
    // old one calling relabel().
    QObject::disconnect(m_connection);
    m_i18n = i18n;
    if (!i18n) {
        if (m_rows > 0) {
            beginRemoveRows({}, 0, m_rows - 1);
            m_rows = 0;
            endRemoveRows();
            emit toolTipChanged();
        }
        return;
    }
    m_connection = connect(i18n, &MacI18n::changed, this, &TrayMenuModel::relabel);
    if (m_rows == 0) {
        beginInsertRows({}, 0, int(kEntries.size()) - 1);
        // Set before endInsertRows(), because a view may read the new rows as soon as that signal
        // arrives.
        m_strings = i18n->strings();
        m_rows = int(kEntries.size());
        endInsertRows();
        emit toolTipChanged();
        return;
    }
    relabel();
}

void TrayMenuModel::relabel()
{
    if (!m_i18n || m_rows == 0)
        return;
    const MacStrings strings = m_i18n->strings();
    // A change that leaves the shown language as it was ends here, which spares the views a
    // needless refresh.
    if (strings.shownLanguage() == m_strings.shownLanguage())
        return;
    m_strings = strings;
    emit dataChanged(index(0), index(m_rows - 1), {LabelRole, Qt::DisplayRole});
    emit toolTipChanged();
}

int TrayMenuModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

QVariant TrayMenuModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) || index.row() >= m_rows)
        return {};
    const Entry &entry = kEntries[size_t(index.row())];
    switch (role) {
    case KeyRole:
        return QString::fromLatin1(entry.key);
    case Qt::DisplayRole:
    case LabelRole:
        return entry.label ? m_strings.text(*entry.label) : QString();
    case SeparatorRole:
        return !entry.label.has_value();
    default:
        return {};
    }
}

QHash<int, QByteArray> TrayMenuModel::roleNames() const
{
    return {{KeyRole, "key"}, {LabelRole, "label"}, {SeparatorRole, "separator"}};
}

QString TrayMenuModel::toolTip() const
{
    return m_rows > 0 ? m_strings.appTitle() : QString();
}

void TrayMenuModel::trigger(const QString &key)
{
    if (m_rows == 0)
        return;
    for (const Entry &entry : kEntries) {
        // The label test keeps separators out: they share a key, which would otherwise match and
        // be announced.
        if (entry.label && key == QLatin1String(entry.key)) {
            emit triggered(key);
            return;
        }
    }
}
