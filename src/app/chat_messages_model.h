#pragma once
// The chat controller's messages as a list model for QML. The controller hands it every new list
// after a visible change; the model brings its rows to that list in place: a streamed delta that
// replaced one message changes that row's data, a new message inserts a row, a message that went
// away removes its row. Only a list that shares nothing with the shown one (another session) resets
// the model.
#include "features/gateway/gateway_models.h"

#include <QAbstractListModel>
#include <QList>
#include <QStringList>

namespace keyed_splice {

// The smallest contiguous replacement that turns `before` into `after`, judged by keys: rows
// [from, from + removed) of `before` give way to rows [from, from + inserted) of `after`; every row
// outside that range keeps its key (and its position relative to the end). `reset` is set when the
// two lists share neither a first nor a last key (nothing worth keeping).
struct Splice
{
    qsizetype from = 0;
    qsizetype removed = 0;
    qsizetype inserted = 0;
    bool reset = false;
    bool none() const { return !reset && removed == 0 && inserted == 0; }
};
Splice compute(const QStringList &before, const QStringList &after);

} // namespace keyed_splice

// A message's key in a list: its id, else its idempotency key; when neither is set (or empty),
// "<position>-<role>-<createdAt in microseconds>".
QString chatMessageKey(const MobileChatMessage &message, qsizetype position);

// Whether two messages hold the same content. Cheap for copies of one message: parts lists that
// share their data are equal without comparing texts.
bool sameChatMessage(const MobileChatMessage &a, const MobileChatMessage &b);

class ChatMessagesModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        IdRole,
        RoleRole,
        TextRole,
        IsUserRole,
        IsStreamingRole,
        FinishReasonRole,
        CreatedAtRole,
        IsErrorRole,
        PartCountRole,
    };
    Q_ENUM(Role)

    explicit ChatMessagesModel(QObject *parent = nullptr);

    // Brings the rows to `messages` (see the file comment). A list object already shown costs one
    // pointer comparison.
    void sync(const QList<MobileChatMessage> &messages);

    const QList<MobileChatMessage> &messages() const { return m_messages; }
    int count() const { return int(m_messages.size()); }
    // Row of the message with this key; -1 when none.
    Q_INVOKABLE int rowOfKey(const QString &key) const { return int(m_keys.indexOf(key)); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    // The usual streamed delta: only the last message changed (same count, same key). Updates that
    // one row without recomputing every key; false when more than that changed.
    bool syncLastOnly(const QList<MobileChatMessage> &messages);
    QList<MobileChatMessage> m_messages;
    QStringList m_keys;
};
