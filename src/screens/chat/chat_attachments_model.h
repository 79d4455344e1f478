#pragma once
// The composer's attachments as a list model for the chip tray, updated in place by id.
#include "app/mac_chat_attachment.h"

#include <QAbstractListModel>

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
        // "Image · 12.0 KB".
        CaptionRole,
        // A file URL of an image attachment that has bytes; empty otherwise.
        PreviewRole,
        PathRole,
    };
    Q_ENUM(Role)

    explicit ChatAttachmentsModel(QObject *parent = nullptr);
    void sync(const QList<MacChatAttachment> &attachments);
    int count() const { return int(m_rows.size()); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    static QString kindName(MacChatAttachmentKind kind);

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
    QList<Row> m_rows;
};
