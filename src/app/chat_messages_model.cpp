/*
 * Keeps a list model in step with a message list while telling views as little as possible. A sync
 * first tries the cheapest answers, an identical shared list or a change in the newest message
 * alone, and otherwise compares row keys to find one run of rows to remove and insert. Kept rows
 * are then compared by content. Messages and keys are parallel lists, so every change to the rows
 * must touch both.
 */
#include "app/chat_messages_model.h"

namespace keyed_splice {

Splice compute(const QStringList &before, const QStringList &after)
{
    Splice s;
    const qsizetype n = before.size();
    const qsizetype m = after.size();
    qsizetype prefix = 0;
    while (prefix < n && prefix < m && before[prefix] == after[prefix])
        ++prefix;
    // The suffix may not reach into the prefix, or duplicate keys would count twice: [a, a] to [a]
    // gives prefix 1 and suffix 0, so one row is removed; an unbounded suffix would make inserted
    // -1.
    qsizetype suffix = 0;
    while (suffix < n - prefix && suffix < m - prefix && before[n - 1 - suffix] == after[m - 1 - suffix])
        ++suffix;
    s.from = prefix;
    s.removed = n - prefix - suffix;
    s.inserted = m - prefix - suffix;
    // Only two non-empty lists with no common end reset; filling an empty list stays an insertion
    // and emptying one a removal.
    s.reset = n > 0 && m > 0 && prefix == 0 && suffix == 0;
    return s;
}

} // namespace keyed_splice

QString chatMessageKey(const MobileChatMessage &message, qsizetype position)
{
    if (message.id && !message.id->isEmpty())
        return *message.id;
    if (message.idempotencyKey && !message.idempotencyKey->isEmpty())
        return *message.idempotencyKey;
    // The fallback key holds the position, so it changes when the message moves; an invalid time
    // counts as 0, giving for example "3-user-0".
    const qint64 micros = message.createdAt.isValid() ? message.createdAt.toMSecsSinceEpoch() * 1000 : 0;
    return QStringLiteral("%1-%2-%3").arg(QString::number(position), message.role, QString::number(micros));
}

bool sameChatMessage(const MobileChatMessage &a, const MobileChatMessage &b)
{
    if (a.id != b.id || a.idempotencyKey != b.idempotencyKey || a.isStreaming != b.isStreaming || a.seq != b.seq
        || a.finishReason != b.finishReason || a.role != b.role || a.createdAt != b.createdAt)
        return false;
    if (a.parts.size() != b.parts.size())
        return false;
    // Lists of equal size on the same storage are one implicitly shared list, which spares
    // comparing long texts part by part.
    if (a.parts.constData() == b.parts.constData())
        return true;
    return a.parts == b.parts;
}

ChatMessagesModel::ChatMessagesModel(QObject *parent) : QAbstractListModel(parent) {}

void ChatMessagesModel::sync(const QList<MobileChatMessage> &messages)
{
    // Holding a share of the list makes this test sound: a sender that changes its copy detaches
    // to other storage first.
    if (messages.size() == m_messages.size() && messages.constData() == m_messages.constData())
        return;
    if (syncLastOnly(messages))
        return;
    QStringList keys;
    keys.reserve(messages.size());
    for (qsizetype i = 0; i < messages.size(); ++i)
        keys << chatMessageKey(messages[i], i);

    const int before = count();
    const keyed_splice::Splice splice = keyed_splice::compute(m_keys, keys);
    if (splice.reset) {
        beginResetModel();
        m_messages = messages;
        m_keys = keys;
        endResetModel();
    } else {
        // Rows outside the splice keep their keys; those whose content changed report it.
        if (splice.removed > 0) {
            // Qt expects the last row inclusive: from 2 with 3 removed means rows 2 to 4. An empty
            // run would end before it starts, hence the guard.
            beginRemoveRows(QModelIndex(), int(splice.from), int(splice.from + splice.removed - 1));
            m_messages.remove(splice.from, splice.removed);
            m_keys.remove(splice.from, splice.removed);
            endRemoveRows();
        }
        if (splice.inserted > 0) {
            beginInsertRows(QModelIndex(), int(splice.from), int(splice.from + splice.inserted - 1));
            // Blank rows are inserted in one go and filled before endInsertRows(), when views may
            // start reading them.
            m_messages.insert(splice.from, splice.inserted, MobileChatMessage());
            for (qsizetype i = 0; i < splice.inserted; ++i) {
                m_messages[splice.from + i] = messages[splice.from + i];
                m_keys.insert(splice.from + i, keys[splice.from + i]);
            }
            endInsertRows();
        }
        // Every kept row is compared with the new list (a positional key may have shifted too).
        qsizetype changedFrom = -1;
        // Joins neighbouring changed rows into one signal; `end` is exclusive, so changes in rows
        // 2 to 4 are reported as 2..4 on reaching the unchanged row 5.
        const auto flush = [&](qsizetype end) {
            if (changedFrom >= 0)
                emit dataChanged(index(int(changedFrom)), index(int(end - 1)));
            changedFrom = -1;
        };
        for (qsizetype i = 0; i < messages.size(); ++i) {
            // Inserted rows were already announced by the insertion, so they only end a run of
            // changes.
            const bool kept = i < splice.from || i >= splice.from + splice.inserted;
            if (kept && (m_keys[i] != keys[i] || !sameChatMessage(std::as_const(m_messages)[i], messages[i]))) {
                m_messages[i] = messages[i];
                m_keys[i] = keys[i];
                if (changedFrom < 0)
                    changedFrom = i;
            } else {
                flush(i);
            }
        }
        flush(messages.size());
        // The model now shares the controller's list, so the next unchanged sync is one comparison.
        m_messages = messages;
    }
    if (count() != before)
        emit countChanged();
}

// Returns false before touching anything, so sync() can go on to the full comparison from intact
// rows.
bool ChatMessagesModel::syncLastOnly(const QList<MobileChatMessage> &messages)
{
    // Read through a const view: a non-const index would detach the list and copy every message.
    const QList<MobileChatMessage> &mine = std::as_const(m_messages);
    const qsizetype n = messages.size();
    if (n == 0 || n != mine.size())
        return false;
    for (qsizetype i = 0; i + 1 < n; ++i) {
        if (!sameChatMessage(mine[i], messages[i]))
            return false;
    }
    // Earlier keys need no check, as they derive from fields just found equal and from the same
    // positions.
    if (chatMessageKey(messages[n - 1], n - 1) != m_keys.at(n - 1))
        return false;
    if (sameChatMessage(mine[n - 1], messages[n - 1]))
        return true;
    // Only the newest message is copied, into a list of the model's own: sharing the sender's list
    // would make the sender's next change to it (the next streamed delta) copy every message.
    m_messages[n - 1] = messages[n - 1];
    emit dataChanged(index(int(n - 1)), index(int(n - 1)));
    return true;
}

int ChatMessagesModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant ChatMessagesModel::data(const QModelIndex &index, int role) const
{
    // Also rejects rows out of range, which keeps the at() calls below within bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const MobileChatMessage &m = m_messages.at(index.row());
    switch (role) {
    case KeyRole: return m_keys.at(index.row());
    case IdRole: return m.id.value_or(QString());
    case RoleRole: return m.role;
    case Qt::DisplayRole:
    case TextRole: return m.text();
    case IsUserRole: return m.role.toLower() == u"user";
    case IsStreamingRole: return m.isStreaming;
    case FinishReasonRole: return m.finishReason.value_or(QString());
    case CreatedAtRole: return m.createdAt;
    case IsErrorRole:
        return std::any_of(m.parts.begin(), m.parts.end(), [](const MobileChatPart &p) { return p.isError; });
    case PartCountRole: return int(m.parts.size());
    default: return {};
    }
}

QHash<int, QByteArray> ChatMessagesModel::roleNames() const
{
    return {{KeyRole, "key"},
            {IdRole, "messageId"},
            {RoleRole, "role"},
            {TextRole, "text"},
            {IsUserRole, "isUser"},
            {IsStreamingRole, "isStreaming"},
            {FinishReasonRole, "finishReason"},
            {CreatedAtRole, "createdAt"},
            {IsErrorRole, "isError"},
            {PartCountRole, "partCount"}};
}
