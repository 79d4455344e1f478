/*
 * Serves the chat rows to QML and turns each full list given to setRows() into single insert,
 * remove and change notices, so views can keep the rows that stay in place. Keys and titles come
 * from the stored rows, but the relative time is worked out from the clock on each read, so
 * refreshTimes() only has to announce that role.
 */
#include "screens/shell/sidebar_chats_model.h"

#include "app/mac_session_presentation_policy.h"

SidebarChatsModel::SidebarChatsModel(Clock &clock, QObject *parent) : QAbstractListModel(parent), m_clock(clock) {}

void SidebarChatsModel::setRows(QList<SidebarChatRow> rows, std::optional<QString> currentKey, MacLanguage language)
{
    if (rows.size() > kMaxRows)
        rows.resize(kMaxRows);
    const int oldCount = m_rows.size();
    // The open key and the language feed the roles of all rows without being part of any row, so a
    // change in either must announce even rows that compare equal. Worked out before the old
    // values are overwritten.
    const bool everyRowChanged = currentKey != m_currentKey || language != m_language;
    m_currentKey = std::move(currentKey);
    m_language = language;

    // Walk both lists: a row whose key is at the same place is updated; a key the old list does not
    // hold further on is inserted; an old row whose key the new list does not hold further on goes.
    int i = 0;
    // Example of a chat moving to the top, old A B C and new C A B: A is still wanted later, so
    // C's old copy at 2 is removed and C is inserted at 0; A and B then match in place.
    while (i < rows.size()) {
        if (i < m_rows.size() && m_rows[i].key == rows[i].key) {
            if (m_rows[i] != rows[i] || everyRowChanged) {
                m_rows[i] = rows[i];
                emit dataChanged(index(i), index(i));
            }
            ++i;
            continue;
        }
        const bool oldRowComesLater = i < m_rows.size() && std::any_of(rows.begin() + i, rows.end(), [&](const SidebarChatRow &r) {
                                          return r.key == m_rows[i].key;
                                      });
        if (i < m_rows.size() && !oldRowComesLater) {
            beginRemoveRows({}, i, i);
            m_rows.removeAt(i);
            endRemoveRows();
            // The place i is not advanced: the next old row has moved into it and must be compared
            // too.
            continue;
        }
        // The new key: drop an older copy of it further down, then insert it here.
        for (int j = i + 1; j < m_rows.size(); ++j) {
            if (m_rows[j].key == rows[i].key) {
                beginRemoveRows({}, j, j);
                m_rows.removeAt(j);
                endRemoveRows();
                break;
            }
        }
        beginInsertRows({}, i, i);
        m_rows.insert(i, rows[i]);
        endInsertRows();
        ++i;
    }
    // Places 0 to rows.size() - 1 now match the new list, so whatever lies beyond is surplus.
    if (m_rows.size() > rows.size()) {
        beginRemoveRows({}, rows.size(), m_rows.size() - 1);
        m_rows.resize(rows.size());
        endRemoveRows();
    }
    if (m_rows.size() != oldCount)
        emit countChanged();
}

void SidebarChatsModel::refreshTimes()
{
    // An empty list has no last row to name in the range.
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(m_rows.size() - 1), {TimeRole});
}

int SidebarChatsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows.size();
}

QVariant SidebarChatsModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const SidebarChatRow &row = m_rows[index.row()];
    switch (role) {
    case KeyRole:
        return row.key;
    case Qt::DisplayRole:
    case TitleRole:
        return row.title;
    case TimeRole:
        return relativeSessionTime(m_language, row.updatedAt, m_clock.now());
    case CurrentRole:
        return m_currentKey && *m_currentKey == row.key;
    default:
        return {};
    }
}

QHash<int, QByteArray> SidebarChatsModel::roleNames() const
{
    return {{KeyRole, "key"}, {TitleRole, "title"}, {TimeRole, "time"}, {CurrentRole, "current"}};
}
