#pragma once
// The sidebar's chat list: the first twelve chats of the session options, each with its title, its
// relative time and whether it is the open chat. Rows are updated in place: a changed title or time
// changes that row, a new chat inserts one row, an archived chat removes one.
#include "app/mac_strings.h"
#include "core/clock.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <optional>

struct SidebarChatRow
{
    QString key;
    QString title;
    std::optional<QDateTime> updatedAt;
    bool operator==(const SidebarChatRow &) const = default;
};

class SidebarChatsModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    static constexpr int kMaxRows = 12;
    enum Role { KeyRole = Qt::UserRole + 1, TitleRole, TimeRole, CurrentRole };
    Q_ENUM(Role)

    explicit SidebarChatsModel(Clock &clock, QObject *parent = nullptr);

    // Takes the chats in order (only the first twelve are kept), the open chat's key (none when the
    // chat page is not current) and the language of the times.
    void setRows(QList<SidebarChatRow> rows, std::optional<QString> currentKey, MacLanguage language);
    // Re-reads the relative times ("5m" becomes "6m").
    void refreshTimes();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    Clock &m_clock;
    QList<SidebarChatRow> m_rows;
    std::optional<QString> m_currentKey;
    MacLanguage m_language = MacLanguage::en;
};
