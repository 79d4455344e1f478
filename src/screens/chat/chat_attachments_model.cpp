#include "screens/chat/chat_attachments_model.h"

#include "app/chat_messages_model.h"
#include "core/native_path.h"

#include <QUrl>

ChatAttachmentsModel::ChatAttachmentsModel(QObject *parent) : QAbstractListModel(parent) {}

QString ChatAttachmentsModel::kindName(MacChatAttachmentKind kind)
{
    switch (kind) {
    case MacChatAttachmentKind::image: return QStringLiteral("image");
    case MacChatAttachmentKind::textFile: return QStringLiteral("textFile");
    case MacChatAttachmentKind::file: return QStringLiteral("file");
    case MacChatAttachmentKind::folder: return QStringLiteral("folder");
    }
    return {};
}

void ChatAttachmentsModel::sync(const QList<MacChatAttachment> &attachments)
{
    QList<Row> next;
    QStringList after;
    for (const MacChatAttachment &a : attachments) {
        Row r;
        r.id = a.id;
        r.name = a.name;
        r.kind = kindName(a.kind);
        r.caption = macChatAttachmentKindLabel(a.kind) + QStringLiteral(" · ") + a.sizeLabel();
        if (a.kind == MacChatAttachmentKind::image && a.bytes && !a.bytes->isEmpty())
            r.preview = native_path::toLocalFileUrl(a.path).toString();
        r.path = native_path::display(a.path);
        next << r;
        after << r.id;
    }
    QStringList before;
    for (const Row &r : std::as_const(m_rows))
        before << r.id;
    const int oldCount = count();
    const keyed_splice::Splice splice = keyed_splice::compute(before, after);
    if (splice.reset) {
        beginResetModel();
        m_rows = next;
        endResetModel();
    } else {
        if (splice.removed > 0) {
            beginRemoveRows(QModelIndex(), int(splice.from), int(splice.from + splice.removed - 1));
            m_rows.remove(splice.from, splice.removed);
            endRemoveRows();
        }
        if (splice.inserted > 0) {
            beginInsertRows(QModelIndex(), int(splice.from), int(splice.from + splice.inserted - 1));
            for (qsizetype i = 0; i < splice.inserted; ++i)
                m_rows.insert(splice.from + i, next[splice.from + i]);
            endInsertRows();
        }
        for (qsizetype i = 0; i < next.size(); ++i) {
            if (m_rows[i] == next[i])
                continue;
            m_rows[i] = next[i];
            emit dataChanged(index(int(i)), index(int(i)));
        }
    }
    if (count() != oldCount)
        emit countChanged();
}

int ChatAttachmentsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant ChatAttachmentsModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &r = m_rows.at(index.row());
    switch (role) {
    case IdRole: return r.id;
    case Qt::DisplayRole:
    case NameRole: return r.name;
    case KindRole: return r.kind;
    case CaptionRole: return r.caption;
    case PreviewRole: return r.preview;
    case PathRole: return r.path;
    default: return {};
    }
}

QHash<int, QByteArray> ChatAttachmentsModel::roleNames() const
{
    return {{IdRole, "attachmentId"}, {NameRole, "name"}, {KindRole, "kind"}, {CaptionRole, "caption"}, {PreviewRole, "preview"}, {PathRole, "path"}};
}
