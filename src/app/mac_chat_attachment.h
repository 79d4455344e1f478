#pragma once
// Files, folders and images attached to a chat message: a local path classified and read as far as
// the message needs (an image's bytes, the start of a text file, a folder's tree and a few text
// snippets), rendered as a prompt block and, for images, as a transport record. Reads are bounded:
// at most 96 KB of a text file, 160 tree entries and 12 snippets of 4 KB of a folder, images up to
// 8 MB. Bytes of a text file that are not UTF-8 become U+FFFD. Files are reached through the bytes
// of their names, so a name that is not UTF-8 is attached like any other (`path` keeps those bytes,
// see native_path; `name` and every text shown or sent carry U+FFFD in their place).
#include "core/errors.h"
#include "core/json.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

enum class MacChatAttachmentKind { image, textFile, file, folder };
// "Image", "Text", "File", "Folder".
QString macChatAttachmentKindLabel(MacChatAttachmentKind kind);

// Why a path could not be attached, for the screens to word in their language: it is not a file or
// folder, an image over the limit, or anything else (a read that failed).
enum class MacChatAttachmentProblem { unsupported, imageTooLarge, unreadable };

// A path that could not be attached; the text is the English line as it has always read.
class MacChatAttachmentError : public VeltrioError
{
public:
    MacChatAttachmentError(MacChatAttachmentProblem problem, const QString &text) : VeltrioError(text), m_problem(problem) {}
    MacChatAttachmentProblem problem() const { return m_problem; }

private:
    MacChatAttachmentProblem m_problem;
};

// One path of a batch that failed: its name, why, and the English line "name: message".
struct MacChatAttachmentFailure
{
    QString name;
    MacChatAttachmentProblem problem = MacChatAttachmentProblem::unreadable;
    QString line;
    bool operator==(const MacChatAttachmentFailure &) const = default;
};

struct MacChatAttachment
{
    static constexpr qint64 kMaxImageBytes = 8 * 1024 * 1024;
    static constexpr qint64 kMaxTextFileBytes = 2 * 1024 * 1024;
    static constexpr qint64 kTextReadBytes = 96 * 1024;
    static constexpr int kMaxTreeEntries = 160;
    static constexpr int kMaxSnippets = 12;
    static constexpr qint64 kSnippetBytes = 4096;

    // Unique within the app run: microseconds since the epoch, ":", a hash of the path.
    QString id;
    MacChatAttachmentKind kind = MacChatAttachmentKind::file;
    QString name;
    QString path;
    // For a folder: what the file system reports for the folder entry itself.
    qint64 sizeBytes = 0;
    std::optional<QString> mimeType;
    // Images only: the whole file.
    std::optional<QByteArray> bytes;
    // Text files: the start of the file; folders: tree and snippets.
    std::optional<QString> text;

    // Classifies and reads `path`. Fails with "Unsupported attachment: " + path for a missing path
    // or anything but a file or folder, "Image is larger than 8 MB: " + name for a big image, and
    // with the file system's error when a read fails.
    static QCoro::Task<MacChatAttachment> fromPath(QString path);
    // The last non-empty segment after turning "\" into "/"; the path itself when there is none.
    static QString fileName(const QString &path);
    // By the path's lower-cased ending; "text/plain" for anything not in the table.
    static QString mimeTypeForPath(const QString &path);

    // The block the message text carries for this attachment.
    QString toPromptContext() const;
    // An image with bytes: {type "image", name, mimeType, dataBase64}; none for anything else.
    std::optional<Json> toTransportAttachment() const;
    // "512 B", "1.5 KB", "2.0 MB".
    QString sizeLabel() const;

    bool operator==(const MacChatAttachment &) const = default;
};

namespace chat_attachment_detail {
// Whether a file of this size and path counts as text: at most 2 MB with a text extension.
bool looksTextFile(const QString &path, qint64 size);
// `path` relative to `root` ("\" as "/", the root without trailing slashes); the path itself when it
// is not below the root.
QString relativePath(const QString &root, const QString &path);
// Any "/"-separated segment starts with ".".
bool isHiddenPath(const QString &relativePath);
} // namespace chat_attachment_detail

// The attachments in the chat composer and the operation that adds a batch of paths to them.
class MacChatComposerAttachments : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    const QList<MacChatAttachment> &attachments() const { return m_attachments; }
    bool loadingAttachments() const { return m_loading; }
    // The first failure of the last batch, "name: message"; none when all were added.
    std::optional<QString> attachmentError() const { return m_error; }
    // Every failure of the last batch, one line each.
    const QStringList &attachmentErrorLines() const { return m_errorLines; }
    // The same failures with their names and reasons, for a page to word.
    const QList<MacChatAttachmentFailure> &attachmentFailures() const { return m_failures; }

    // Adds the paths in order, one after the other, skipping those already attached (also earlier in
    // the batch). A path that fails adds an error line and the rest go on.
    QCoro::Task<void> addAttachmentPaths(QStringList paths);
    void removeAttachment(const QString &id);
    void clearAttachments();
    // Puts the attachments of a message that did not go back, before any added since.
    void restoreAttachments(const QList<MacChatAttachment> &attachments);

signals:
    void changed();

private:
    QList<MacChatAttachment> m_attachments;
    bool m_loading = false;
    std::optional<QString> m_error;
    QStringList m_errorLines;
    QList<MacChatAttachmentFailure> m_failures;
};
