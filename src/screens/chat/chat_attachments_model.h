#pragma once
// The composer's attachments as a list model for the chip tray, updated in place by id, with the
// words the tray shows (a chip's kind, a failed path's line) in the shown language.
#include "app/mac_chat_attachment.h"
#include "app/mac_strings.h"

#include <QAbstractListModel>
#include <QPointer>

class MacI18n;

class ChatAttachmentsModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        // "image", "textFile", "file", "folder".
        KindRole,
        // "Image · 12.0 KB" ("图片 · 12.0 KB").
        CaptionRole,
        // A file URL of an image attachment that has bytes; empty otherwise.
        PreviewRole,
        PathRole,
    };
    Q_ENUM(Role)

    // Follows `i18n` (none: English): a language change rewords the captions.
    explicit ChatAttachmentsModel(MacI18n *i18n = nullptr, QObject *parent = nullptr);
    void sync(const QList<MacChatAttachment> &attachments);
    int count() const { return int(m_rows.size()); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    static QString kindName(MacChatAttachmentKind kind);
    // "Image", "Text", "File", "Folder" and their Chinese forms.
    static QString kindLabel(MacChatAttachmentKind kind, MacLanguage language);
    // The tray's line for a path that was not attached: in English the line as the composer made it
    // ("name: Unsupported attachment: /path"), in Chinese a sentence naming the file and the reason.
    static QString failureText(const MacChatAttachmentFailure &failure, MacLanguage language);

signals:
    void countChanged();

private:
    struct Row
    {
        QString id;
        QString name;
        QString kind;
        QString caption;
        QString preview;
        QString path;
        bool operator==(const Row &) const = default;
    };
    MacLanguage language() const;

    QPointer<MacI18n> m_i18n;
    QList<MacChatAttachment> m_attachments;
    QList<Row> m_rows;
};
