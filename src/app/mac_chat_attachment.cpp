#include "app/mac_chat_attachment.h"

#include "core/errors.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <atomic>
#include <chrono>

namespace {

const QStringList &textExtensions()
{
    static const QStringList list = {".txt", ".md", ".json", ".yaml", ".yml", ".dart", ".js", ".ts",
                                     ".tsx", ".jsx", ".py", ".swift", ".kt", ".java", ".go", ".rs",
                                     ".css", ".html", ".xml", ".sh", ".env", ".toml", ".lock"};
    return list;
}

bool hasTextExtension(const QString &path)
{
    const QString lower = path.toLower();
    for (const QString &ext : textExtensions())
        if (lower.endsWith(ext))
            return true;
    return false;
}

// Unique within the run even for two calls in the same microsecond.
QString attachmentId(const QString &path)
{
    static std::atomic<qint64> last{0};
    qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    qint64 previous = last.load();
    while (true) {
        const qint64 next = std::max(now, previous + 1);
        if (last.compare_exchange_weak(previous, next)) {
            now = next;
            break;
        }
    }
    return QString::number(now) + u':' + QString::number(qHash(path));
}

// Up to `limit` bytes from the start of a file; the file system's message on failure.
QByteArray readStart(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw VeltrioError(file.errorString());
    QByteArray bytes = file.read(limit);
    if (file.error() != QFileDevice::NoError)
        throw VeltrioError(file.errorString());
    return bytes;
}

struct FolderWalk
{
    QString root;
    QStringList tree;
    QStringList snippets;
    bool truncated = false;

    // Lists `dir` depth-first in the order the file system gives; returns false once the tree is
    // full and another entry came.
    bool list(const QString &dir)
    {
        const QFileInfo dirInfo(dir);
        if (!dirInfo.isReadable() || !dirInfo.isExecutable())
            throw VeltrioError(QStringLiteral("Cannot list folder %1: permission denied").arg(dir));
        QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        while (it.hasNext()) {
            it.next();
            const QString path = (dir.endsWith(u'/') ? dir : dir + u'/') + it.fileName();
            const QString rel = chat_attachment_detail::relativePath(root, path);
            if (chat_attachment_detail::isHiddenPath(rel))
                continue; // nor anything below it
            if (tree.size() >= MacChatAttachment::kMaxTreeEntries) {
                truncated = true;
                return false;
            }
            const QFileInfo info = it.fileInfo();
            // Links are listed but never followed: a link to a parent cannot make a loop.
            const bool isDir = !info.isSymLink() && info.isDir();
            tree << (isDir ? QStringLiteral("dir  ") : QStringLiteral("file ")) + rel;
            if (isDir) {
                if (!list(path))
                    return false;
                continue;
            }
            if (snippets.size() < MacChatAttachment::kMaxSnippets && !info.isSymLink() && info.isFile()
                && chat_attachment_detail::looksTextFile(path, info.size()))
                addSnippet(path, rel, info.size());
        }
        return true;
    }

    void addSnippet(const QString &path, const QString &rel, qint64 size)
    {
        const bool cut = size > MacChatAttachment::kSnippetBytes;
        const auto text = chat_attachment_detail::decodeUtf8Text(readStart(path, MacChatAttachment::kSnippetBytes), cut);
        if (!text)
            return; // not text after all
        snippets << QStringLiteral("### ") + rel + u'\n' + *text + (cut ? QStringLiteral("\n[Truncated]") : QString());
    }
};

MacChatAttachment folderAttachment(const QString &path)
{
    QString root = path;
    root.replace(u'\\', u'/');
    while (root.endsWith(u'/'))
        root.chop(1);
    FolderWalk walk;
    walk.root = root;
    walk.list(root.isEmpty() ? QStringLiteral("/") : root);

    const QString name = MacChatAttachment::fileName(path);
    QStringList lines;
    lines << QStringLiteral("Folder tree for ") + name + u':';
    lines << walk.tree;
    if (walk.truncated)
        lines << QStringLiteral("[Tree truncated at %1 entries]").arg(MacChatAttachment::kMaxTreeEntries);
    if (!walk.snippets.isEmpty()) {
        lines << QStringLiteral("\nSelected text snippets:");
        lines << walk.snippets;
    }

    MacChatAttachment a;
    a.id = attachmentId(path);
    a.kind = MacChatAttachmentKind::folder;
    a.name = name;
    a.path = path;
    a.sizeBytes = QFileInfo(path).size();
    a.text = lines.join(u'\n');
    return a;
}

} // namespace

QString macChatAttachmentKindLabel(MacChatAttachmentKind kind)
{
    switch (kind) {
    case MacChatAttachmentKind::image: return QStringLiteral("Image");
    case MacChatAttachmentKind::textFile: return QStringLiteral("Text");
    case MacChatAttachmentKind::file: return QStringLiteral("File");
    case MacChatAttachmentKind::folder: return QStringLiteral("Folder");
    }
    return {};
}

namespace chat_attachment_detail {

bool looksTextFile(const QString &path, qint64 size)
{
    return size <= MacChatAttachment::kMaxTextFileBytes && hasTextExtension(path);
}

QString relativePath(const QString &root, const QString &path)
{
    QString r = root;
    r.replace(u'\\', u'/');
    while (r.endsWith(u'/'))
        r.chop(1);
    QString p = path;
    p.replace(u'\\', u'/');
    const QString prefix = r + u'/';
    return p.startsWith(prefix) ? p.mid(prefix.size()) : p;
}

bool isHiddenPath(const QString &relativePath)
{
    for (const QStringView segment : QStringView(relativePath).split(u'/'))
        if (segment.startsWith(u'.'))
            return true;
    return false;
}

std::optional<QString> decodeUtf8Text(const QByteArray &bytes, bool cut)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int length;
        unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            return std::nullopt;
        }
        qsizetype k = 1;
        for (; k < length && i + k < n; ++k) {
            const unsigned char b = s[i + k];
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
                return std::nullopt;
        }
        if (k < length) {
            // A character cut by the read limit: the only incomplete one allowed.
            if (!cut)
                return std::nullopt;
            return QString::fromUtf8(bytes.constData(), i) + QChar(QChar::ReplacementCharacter);
        }
        i += length;
    }
    return QString::fromUtf8(bytes);
}

} // namespace chat_attachment_detail

QString MacChatAttachment::fileName(const QString &path)
{
    QString p = path;
    p.replace(u'\\', u'/');
    const QStringList segments = p.split(u'/', Qt::SkipEmptyParts);
    return segments.isEmpty() ? path : segments.last();
}

QString MacChatAttachment::mimeTypeForPath(const QString &path)
{
    static const std::pair<const char *, const char *> table[] = {
        {".png", "image/png"},   {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},   {".webp", "image/webp"},
        {".gif", "image/gif"},   {".heic", "image/heic"},       {".json", "application/json"}, {".md", "text/markdown"},
        {".html", "text/html"},  {".css", "text/css"},          {".js", "text/javascript"},
    };
    const QString lower = path.toLower();
    for (const auto &[ending, mime] : table)
        if (lower.endsWith(QLatin1String(ending)))
            return QString::fromLatin1(mime);
    return QStringLiteral("text/plain");
}

QCoro::Task<MacChatAttachment> MacChatAttachment::fromPath(QString path)
{
    const QFileInfo info(path); // follows symbolic links
    if (info.isDir())
        co_return folderAttachment(path);
    if (!info.isFile())
        throw VeltrioError(QStringLiteral("Unsupported attachment: ") + path);

    MacChatAttachment a;
    a.id = attachmentId(path);
    a.name = fileName(path);
    a.path = path;
    a.sizeBytes = info.size();
    a.mimeType = mimeTypeForPath(path);
    if (a.mimeType->startsWith(QStringLiteral("image/"))) {
        if (a.sizeBytes > kMaxImageBytes)
            throw VeltrioError(QStringLiteral("Image is larger than 8 MB: ") + a.name);
        QByteArray bytes = readStart(path, kMaxImageBytes + 1);
        if (bytes.size() > kMaxImageBytes) // grew since it was measured
            throw VeltrioError(QStringLiteral("Image is larger than 8 MB: ") + a.name);
        a.kind = MacChatAttachmentKind::image;
        a.bytes = std::move(bytes);
        co_return a;
    }
    if (chat_attachment_detail::looksTextFile(path, a.sizeBytes)) {
        const bool cut = a.sizeBytes > kTextReadBytes;
        if (auto text = chat_attachment_detail::decodeUtf8Text(readStart(path, kTextReadBytes), cut)) {
            if (cut)
                *text += QStringLiteral("\n\n[Truncated at %1 KB]").arg(kTextReadBytes / 1024);
            a.kind = MacChatAttachmentKind::textFile;
            a.text = std::move(*text);
            co_return a;
        }
    }
    a.kind = MacChatAttachmentKind::file;
    co_return a;
}

QString MacChatAttachment::sizeLabel() const
{
    if (sizeBytes < 1024)
        return QString::number(sizeBytes) + QStringLiteral(" B");
    if (sizeBytes >= 1024 * 1024)
        return QString::number(double(sizeBytes) / (1024 * 1024), 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(sizeBytes) / 1024, 'f', 1) + QStringLiteral(" KB");
}

QString MacChatAttachment::toPromptContext() const
{
    if (kind == MacChatAttachmentKind::image)
        return QStringLiteral("- Image: %1 (%2, %3)").arg(name, sizeLabel(), mimeType.value_or(mimeTypeForPath(path)));
    const QString head = QStringLiteral("- %1: %2 (%3)\n  Path: %4").arg(macChatAttachmentKindLabel(kind), name, sizeLabel(), path);
    const QString body = text.value_or(QString()).trimmed();
    if (body.isEmpty())
        return head;
    return head + QStringLiteral("\n\n```text\n") + body + QStringLiteral("\n```");
}

std::optional<Json> MacChatAttachment::toTransportAttachment() const
{
    if (kind != MacChatAttachmentKind::image || !bytes)
        return std::nullopt;
    Json out = Json::object();
    out["type"] = "image";
    out["name"] = name;
    out["mimeType"] = mimeType.value_or(mimeTypeForPath(path));
    out["dataBase64"] = bytes->toBase64().toStdString();
    return out;
}

// ---- the composer's batch ----

QCoro::Task<void> MacChatComposerAttachments::addAttachmentPaths(QStringList paths)
{
    QPointer<MacChatComposerAttachments> self(this);
    m_loading = true;
    m_error.reset();
    emit changed();

    QSet<QString> present;
    for (const auto &a : std::as_const(m_attachments))
        present.insert(QDir::cleanPath(a.path));
    QList<MacChatAttachment> added;
    QStringList errors;
    for (const QString &path : paths) {
        const QString key = QDir::cleanPath(path);
        if (present.contains(key))
            continue;
        present.insert(key);
        std::exception_ptr failure;
        try {
            added << co_await MacChatAttachment::fromPath(path);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (failure)
            errors << MacChatAttachment::fileName(path) + QStringLiteral(": ") + errorText(failure);
    }
    m_attachments += added;
    m_errorLines = errors;
    m_error = errors.isEmpty() ? std::nullopt : std::optional<QString>(errors.first());
    m_loading = false;
    emit changed();
}

void MacChatComposerAttachments::removeAttachment(const QString &id)
{
    if (m_attachments.removeIf([&](const MacChatAttachment &a) { return a.id == id; }) > 0)
        emit changed();
}

void MacChatComposerAttachments::clearAttachments()
{
    if (m_attachments.isEmpty() && !m_error)
        return;
    m_attachments.clear();
    m_error.reset();
    m_errorLines.clear();
    emit changed();
}
