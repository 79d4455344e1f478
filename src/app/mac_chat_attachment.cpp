/*
 * Turns local paths into chat attachments and manages the composer's list of them. fromPath looks
 * at the path's status first: a folder is walked recursively into a tree and snippets, a regular
 * file is read as an image or as text by its ending and size, or is kept as bare metadata. The
 * result is then rendered twice, as prompt text and, for images, as a JSON record. The composer
 * awaits one path at a time, gathers results and failures locally, and publishes them together at
 * the end of the batch.
 */
#include "app/mac_chat_attachment.h"

#include "core/errors.h"
#include "core/native_path.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QStringList &textExtensions()
{
    static const QStringList list = {".txt", ".md", ".json", ".yaml", ".yml", ".dart", ".js", ".ts",
                                     ".tsx", ".jsx", ".py", ".swift", ".kt", ".java", ".go", ".rs",
                                     ".css", ".html", ".xml", ".sh", ".env", ".toml", ".lock"};
    return list;
}

// Compares endings rather than a parsed suffix, so a file named just ".env" matches too, as does
// "NOTES.MD" after lower-casing.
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
        // Takes the clock, or one more than the last id if the clock has not moved past it: with
        // last at 1000 and now at 1000, the id gets 1001. A clock set back therefore still gives
        // rising numbers.
        const qint64 next = std::max(now, previous + 1);
        // On failure the exchange loads the current value into previous, so the next turn computes
        // from what the other thread stored.
        if (last.compare_exchange_weak(previous, next)) {
            now = next;
            break;
        }
    }
    return QString::number(now) + u':' + QString::number(qHash(path));
}

// File names may hold bytes that are not UTF-8: every file below is reached through the bytes of
// its name (native_path), never through Qt's decoded form of it.

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The file's status, following symbolic links (or not); none when it cannot be read.
std::optional<struct stat> statusOf(const QString &path, bool followLinks)
{
    struct stat st {};
    const QByteArray bytes = native_path::toBytes(path);
    if ((followLinks ? ::stat(bytes.constData(), &st) : ::lstat(bytes.constData(), &st)) != 0)
        return std::nullopt;
    return st;
}

// Up to `limit` bytes from the start of a regular file; the file system's message on failure.
QByteArray readStart(const QString &path, qint64 limit)
{
    // Non-blocking: a file that turned into a pipe since it was looked at cannot hold the read up.
    const int fd = ::open(native_path::toBytes(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw VeltrioError(systemError(errno));
    QFile file;
    // Once this succeeds the QFile owns the descriptor and closes it on every way out, the throws
    // below included. If it fails, the descriptor is still ours to close.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw VeltrioError(file.errorString());
    }
    struct stat st {};
    // Checks the opened descriptor, not the path, so the file judged here is the very one read
    // below even if the name was pointed elsewhere in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw MacChatAttachmentError(MacChatAttachmentProblem::unsupported, QStringLiteral("Unsupported attachment: ") + native_path::display(path));
    QByteArray bytes = file.read(limit);
    // An empty result alone does not tell an empty file from a failed read; the error state does.
    if (file.error() != QFileDevice::NoError)
        throw VeltrioError(file.errorString());
    return bytes;
}

// The names in a folder, one at a time in the order the file system gives them.
class FolderEntries
{
public:
    // If opening fails the constructor throws, so the destructor does not run; there is no handle
    // to close at that point. m_dir is declared before m_handle and is already set when fail()
    // uses it.
    explicit FolderEntries(const QString &dir) : m_dir(dir), m_handle(::opendir(native_path::toBytes(dir).constData()))
    {
        if (!m_handle)
            fail(errno);
    }
    ~FolderEntries()
    {
        if (m_handle)
            ::closedir(m_handle);
    }
    // A copy would close the same directory handle a second time.
    FolderEntries(const FolderEntries &) = delete;
    FolderEntries &operator=(const FolderEntries &) = delete;

    // The next name; none at the end.
    std::optional<QString> next()
    {
        while (true) {
            // readdir returns null both at the end and on an error, and leaves errno alone at the
            // end. Without this reset an old errno would look like a listing failure.
            errno = 0;
            const dirent *entry = ::readdir(m_handle);
            if (!entry) {
                if (errno != 0)
                    fail(errno);
                return std::nullopt;
            }
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                return native_path::fromBytes(name);
        }
    }

private:
    [[noreturn]] void fail(int error) const
    {
        throw VeltrioError(QStringLiteral("Cannot list folder %1: %2").arg(native_path::display(m_dir), systemError(error)));
    }

    QString m_dir;
    DIR *m_handle;
};

// The state shared by all levels of one recursive walk: the entry and snippet limits count over
// the whole folder, not per subfolder.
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
        // Each level keeps its own directory open while it goes into subfolders, and closes it on
        // return or when an exception passes through.
        FolderEntries entries(dir);
        while (const std::optional<QString> name = entries.next()) {
            // The root folder already ends with a slash, so none is added there and "/etc" does
            // not become "//etc".
            const QString path = (dir.endsWith(u'/') ? dir : dir + u'/') + *name;
            const QString rel = chat_attachment_detail::relativePath(root, path);
            // Tested before the limit, so hidden entries use up none of the 160 places and do not
            // mark the tree as truncated.
            if (chat_attachment_detail::isHiddenPath(rel))
                continue; // nor anything below it
            // A folder with exactly 160 visible entries is complete; the 161st is what sets the
            // flag.
            if (tree.size() >= MacChatAttachment::kMaxTreeEntries) {
                truncated = true;
                return false;
            }
            // Links are listed but never followed: a link to a parent cannot make a loop.
            const std::optional<struct stat> st = statusOf(path, false);
            // An entry whose status cannot be read is listed as a file and gets no snippet.
            const bool isDir = st && S_ISDIR(st->st_mode);
            tree << (isDir ? QStringLiteral("dir  ") : QStringLiteral("file ")) + native_path::display(rel);
            if (isDir) {
                // Passes the stop up through every level, so the walk ends at once instead of
                // going on with the parent's next entry.
                if (!list(path))
                    return false;
                continue;
            }
            // The snippets are the first 12 text files in walk order. A 3 MB .json file is listed
            // in the tree but is too big to count as text.
            if (snippets.size() < MacChatAttachment::kMaxSnippets && st && S_ISREG(st->st_mode)
                && chat_attachment_detail::looksTextFile(path, st->st_size))
                addSnippet(path, rel, st->st_size);
        }
        return true;
    }

    void addSnippet(const QString &path, const QString &rel, qint64 size)
    {
        // Decided from the size measured during the walk: 5000 bytes gives the first 4096 and the
        // marker, exactly 4096 gives no marker.
        const bool cut = size > MacChatAttachment::kSnippetBytes;
        const QString text = QString::fromUtf8(readStart(path, MacChatAttachment::kSnippetBytes));
        snippets << QStringLiteral("### ") + native_path::display(rel) + u'\n' + text
                        + (cut ? QStringLiteral("\n[Truncated]") : QString());
    }
};

// A subfolder that cannot be listed or a snippet that cannot be read throws out of the walk, so
// the whole folder fails rather than giving a partial result.
MacChatAttachment folderAttachment(const QString &path)
{
    QString root = path;
    root.replace(u'\\', u'/');
    while (root.endsWith(u'/'))
        root.chop(1);
    FolderWalk walk;
    walk.root = root;
    // The path "/" has been chopped to an empty string by now. The walk needs the slash back to
    // open it, while walk.root stays empty so that relativePath turns "/etc" into "etc".
    walk.list(root.isEmpty() ? QStringLiteral("/") : root);

    const QString name = native_path::display(MacChatAttachment::fileName(path));
    QStringList lines;
    lines << QStringLiteral("Folder tree for ") + name + u':';
    lines << walk.tree;
    if (walk.truncated)
        lines << QStringLiteral("[Tree truncated at %1 entries]").arg(MacChatAttachment::kMaxTreeEntries);
    if (!walk.snippets.isEmpty()) {
        // The leading line break leaves a blank line between the tree and the snippets once the
        // lines are joined.
        lines << QStringLiteral("\nSelected text snippets:");
        lines << walk.snippets;
    }

    MacChatAttachment a;
    a.id = attachmentId(path);
    a.kind = MacChatAttachmentKind::folder;
    a.name = name;
    a.path = path;
    // Follows links, as fromPath did when it took the path for a folder. If the folder has gone
    // since, the size is 0.
    const std::optional<struct stat> st = statusOf(path, true);
    a.sizeBytes = st ? st->st_size : 0;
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
    // Reached only with a value outside the enum; having no default case lets the compiler warn
    // when a new kind is not handled.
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
    // The slash at the end of the prefix keeps siblings apart: with root "/a/b", "/a/b/c.txt"
    // gives "c.txt" but "/a/bc/d.txt" comes back whole.
    const QString prefix = r + u'/';
    return p.startsWith(prefix) ? p.mid(prefix.size()) : p;
}

bool isHiddenPath(const QString &relativePath)
{
    // Looks at each segment, so "src/.cache/x.txt" is hidden because of its folder. Pass a path
    // relative to the attached root, or a dot folder above the root would hide everything.
    for (const QStringView segment : QStringView(relativePath).split(u'/'))
        if (segment.startsWith(u'.'))
            return true;
    return false;
}

} // namespace chat_attachment_detail

QString MacChatAttachment::fileName(const QString &path)
{
    QString p = path;
    p.replace(u'\\', u'/');
    // Skipping empty parts makes "/home/docs/" give "docs"; "/" has no segments and comes back as
    // it is.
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
    // No ending in the table is the tail of another (".json" does not end in ".js"), so the order
    // of the rows does not matter.
    for (const auto &[ending, mime] : table)
        if (lower.endsWith(QLatin1String(ending)))
            return QString::fromLatin1(mime);
    return QStringLiteral("text/plain");
}

QCoro::Task<MacChatAttachment> MacChatAttachment::fromPath(QString path)
{
    // Follows links, so an attached link is classified by what it points to, unlike the links met
    // inside a folder.
    const std::optional<struct stat> st = statusOf(path, true);
    if (st && S_ISDIR(st->st_mode))
        co_return folderAttachment(path);
    if (!st || !S_ISREG(st->st_mode))
        throw MacChatAttachmentError(MacChatAttachmentProblem::unsupported, QStringLiteral("Unsupported attachment: ") + native_path::display(path));

    MacChatAttachment a;
    a.id = attachmentId(path);
    a.name = native_path::display(fileName(path));
    a.path = path;
    a.sizeBytes = st->st_size;
    a.mimeType = mimeTypeForPath(path);
    if (a.mimeType->startsWith(QStringLiteral("image/"))) {
        // Refuses by the measured size first, so a huge image is not read at all.
        if (a.sizeBytes > kMaxImageBytes)
            throw MacChatAttachmentError(MacChatAttachmentProblem::imageTooLarge, QStringLiteral("Image is larger than 8 MB: ") + a.name);
        // One byte more than the limit is enough to see that the file has grown past it, without
        // reading the rest.
        QByteArray bytes = readStart(path, kMaxImageBytes + 1);
        if (bytes.size() > kMaxImageBytes) // grew since it was measured
            throw MacChatAttachmentError(MacChatAttachmentProblem::imageTooLarge, QStringLiteral("Image is larger than 8 MB: ") + a.name);
        a.kind = MacChatAttachmentKind::image;
        a.bytes = std::move(bytes);
        co_return a;
    }
    // A text file over 2 MB does not pass this test and ends up as a plain file without content.
    if (chat_attachment_detail::looksTextFile(path, a.sizeBytes)) {
        // Bytes that are not UTF-8, a character cut by the limit among them, become U+FFFD.
        QString text = QString::fromUtf8(readStart(path, kTextReadBytes));
        // A 100 KB file is 102400 bytes, above the 98304 read, so it gets "[Truncated at 96 KB]".
        if (a.sizeBytes > kTextReadBytes)
            text += QStringLiteral("\n\n[Truncated at %1 KB]").arg(kTextReadBytes / 1024);
        a.kind = MacChatAttachmentKind::textFile;
        a.text = std::move(text);
        co_return a;
    }
    // Text and bytes stay unset here, so the prompt carries the name, size and path alone.
    a.kind = MacChatAttachmentKind::file;
    co_return a;
}

QString MacChatAttachment::sizeLabel() const
{
    // The limits belong to the larger unit: 1023 gives "1023 B" and 1024 gives "1.0 KB".
    if (sizeBytes < 1024)
        return QString::number(sizeBytes) + QStringLiteral(" B");
    if (sizeBytes >= 1024 * 1024)
        return QString::number(double(sizeBytes) / (1024 * 1024), 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(sizeBytes) / 1024, 'f', 1) + QStringLiteral(" KB");
}

QString MacChatAttachment::toPromptContext() const
{
    // The picture itself travels through toTransportAttachment, so the prompt names it in one
    // line.
    if (kind == MacChatAttachmentKind::image)
        return QStringLiteral("- Image: %1 (%2, %3)").arg(name, sizeLabel(), mimeType.value_or(mimeTypeForPath(path)));
    // The four strings go into one arg() call, which replaces them in a single pass; in chained
    // calls a name holding "%1" would be taken for a placeholder.
    const QString head = QStringLiteral("- %1: %2 (%3)\n  Path: %4")
                             .arg(macChatAttachmentKindLabel(kind), name, sizeLabel(), native_path::display(path));
    const QString body = text.value_or(QString()).trimmed();
    if (body.isEmpty())
        return head;
    return head + QStringLiteral("\n\n```text\n") + body + QStringLiteral("\n```");
}

std::optional<Json> MacChatAttachment::toTransportAttachment() const
{
    // Callers can pass attachments of every kind and skip the empty results.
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
    // The composer can be destroyed while a path is awaited. This pointer then turns null, and it
    // must be tested after each await before a member is touched.
    QPointer<MacChatComposerAttachments> self(this);
    m_loading = true;
    m_error.reset();
    emit changed();

    // Keys are cleaned paths, so "/a/b/" and "/a/./b" count as the same attachment.
    QSet<QString> present;
    for (const auto &a : std::as_const(m_attachments))
        present.insert(QDir::cleanPath(a.path));
    QList<MacChatAttachment> added;
    QStringList errors;
    QList<MacChatAttachmentFailure> failures;
    for (const QString &path : paths) {
        const QString key = QDir::cleanPath(path);
        if (present.contains(key))
            continue;
        // Recorded before the read, so a failing path that appears twice in the batch is tried and
        // reported once.
        present.insert(key);
        // The exception is kept rather than handled in the catch, so that success and failure both
        // pass the check for a destroyed composer first.
        std::exception_ptr failure;
        try {
            added << co_await MacChatAttachment::fromPath(path);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (failure) {
            MacChatAttachmentFailure f;
            f.name = native_path::display(MacChatAttachment::fileName(path));
            f.line = f.name + QStringLiteral(": ") + errorText(failure);
            try {
                // Thrown again just to recover its type: an attachment error brings its own
                // reason, and anything else keeps the default, unreadable.
                std::rethrow_exception(failure);
            } catch (const MacChatAttachmentError &e) {
                f.problem = e.problem();
            } catch (...) {
            }
            errors << f.line;
            failures << f;
        }
    }
    // Appended to the list as it stands now, so attachments removed while the batch was running
    // stay removed.
    m_attachments += added;
    m_errorLines = errors;
    m_failures = failures;
    m_error = errors.isEmpty() ? std::nullopt : std::optional<QString>(errors.first());
    m_loading = false;
    emit changed();
}

void MacChatComposerAttachments::removeAttachment(const QString &id)
{
    // Signals only when an entry went, so an unknown id causes no needless update.
    if (m_attachments.removeIf([&](const MacChatAttachment &a) { return a.id == id; }) > 0)
        emit changed();
}

void MacChatComposerAttachments::clearAttachments()
{
    // A failed batch can leave an error with no attachments, and that still has to be cleared and
    // announced.
    if (m_attachments.isEmpty() && !m_error)
        return;
    m_attachments.clear();
    m_error.reset();
    m_errorLines.clear();
    m_failures.clear();
    emit changed();
}

void MacChatComposerAttachments::restoreAttachments(const QList<MacChatAttachment> &attachments)
{
    QSet<QString> present;
    for (const auto &a : std::as_const(m_attachments))
        present.insert(QDir::cleanPath(a.path));
    QList<MacChatAttachment> restored;
    for (const auto &a : attachments)
        if (!present.contains(QDir::cleanPath(a.path)))
            restored << a;
    if (restored.isEmpty())
        return;
    // With [a, b] restored and c added since, the list becomes [a, b, c]. Paths already present
    // were filtered out above, and the newer entry is the one kept.
    m_attachments = restored + m_attachments;
    emit changed();
}
