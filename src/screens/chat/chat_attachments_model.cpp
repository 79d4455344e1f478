/*
 * Keeps the list of attachment chips in step with the composer's attachments. sync() builds a
 * complete new set of rows, compares ids with the old rows and announces the smallest set of
 * changes that keyed_splice reports, or a reset when it asks for one. Row text is worded during
 * sync(), so a language change runs sync() again on the remembered attachments. The static
 * functions supply the words and can be used without a model.
 */
#include "screens/chat/chat_attachments_model.h"

#include "app/chat_messages_model.h"
#include "app/mac_i18n.h"
#include "core/native_path.h"
#include "screens/screen_texts.h"

#include <QUrl>

namespace {

const QList<ScreenText> &texts()
{
    static const QList<ScreenText> table = {
        {"image", "Image", "图片"},
        {"textFile", "Text", "文本"},
        {"file", "File", "文件"},
        {"folder", "Folder", "文件夹"},
        // %1 is the file's name; English keeps the composer's own line (see failureText).
        {"unsupported", "%1: Unsupported attachment", "无法附加“%1”：不支持这种附件。"},
        {"imageTooLarge", "%1: Image is larger than 8 MB", "无法附加“%1”：图片超过 8 MB。"},
        {"unreadable", "%1: Cannot be read", "无法附加“%1”：读取失败。"},
    };
    return table;
}

} // namespace

ChatAttachmentsModel::ChatAttachmentsModel(MacI18n *i18n, QObject *parent) : QAbstractListModel(parent), m_i18n(i18n)
{
    // The ids are unchanged on this run, so rows stay in place and the reworded captions go out as
    // dataChanged.
    if (i18n)
        connect(i18n, &MacI18n::changed, this, [this] { sync(m_attachments); });
}

MacLanguage ChatAttachmentsModel::language() const
{
    return m_i18n ? m_i18n->language() : MacLanguage::en;
}

QString ChatAttachmentsModel::kindLabel(MacChatAttachmentKind kind, MacLanguage language)
{
    return ScreenTexts::text(texts(), kindName(kind), language);
}

QString ChatAttachmentsModel::failureText(const MacChatAttachmentFailure &failure, MacLanguage language)
{
    // The key chosen below must be a row of texts(); a problem other than the first two is worded
    // as a failed read.
    if (language == MacLanguage::en)
        return failure.line;
    const char *key = failure.problem == MacChatAttachmentProblem::unsupported     ? "unsupported"
                      : failure.problem == MacChatAttachmentProblem::imageTooLarge ? "imageTooLarge"
                                                                                   : "unreadable";
    return ScreenTexts::text(texts(), QString::fromLatin1(key), language).arg(failure.name);
}

// These names are also the row keys in texts(), which kindLabel relies on, so a renamed kind must
// change in both places.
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
    m_attachments = attachments;
    QList<Row> next;
    QStringList after;
    for (const MacChatAttachment &a : attachments) {
        Row r;
        r.id = a.id;
        r.name = a.name;
        r.kind = kindName(a.kind);
        r.caption = kindLabel(a.kind, language()) + QStringLiteral(" · ") + a.sizeLabel();
        // A preview needs an image whose bytes were read and are not empty; otherwise the row's
        // preview stays blank.
        if (a.kind == MacChatAttachmentKind::image && a.bytes && !a.bytes->isEmpty())
            r.preview = native_path::toLocalFileUrl(a.path).toString();
        r.path = native_path::display(a.path);
        next << r;
        after << r.id;
    }
    QStringList before;
    for (const Row &r : std::as_const(m_rows))
        before << r.id;
    // Taken before the rows change, so swapping one attachment for another emits no countChanged.
    const int oldCount = count();
    const keyed_splice::Splice splice = keyed_splice::compute(before, after);
    if (splice.reset) {
        beginResetModel();
        m_rows = next;
        endResetModel();
    } else {
        // Qt wants the last row inclusive: from 1 with 2 removed announces rows 1 to 2. Removal
        // comes before insertion, because the insertion position counts the rows that remain.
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
        // By now m_rows has the ids and length of next, so equal indexes mean the same attachment.
        // Rows that differ in name, caption, preview or path are replaced one by one.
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
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : count();
}

QVariant ChatAttachmentsModel::data(const QModelIndex &index, int role) const
{
    // Refuses an invalid index, one of another model and a row out of range before m_rows.at() is
    // reached.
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
