// Chat attachments from real files in a temporary folder: classification and limits, folder trees
// and snippets, the prompt and transport forms, and the composer's batch.
#include "app/mac_chat_attachment.h"
#include "core/errors.h"
#include "core/native_path.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using testing_support::runTask;

namespace {

// Writes real files into a temporary folder, turns each path into an attachment and checks the
// record, or the error text, that results. The fixture's from() runs the asynchronous read to its
// end, and failure() turns a thrown exception into a string, so both outcomes can be compared in
// one line. The composer tests pass whole batches of paths and look at the list, the failures and
// the change signals left behind. The AttachmentForms tests fill records by hand or call static
// helpers, and need no files.
class Attachments : public ::testing::Test
{
protected:
    QString write(const QString &rel, const QByteArray &bytes)
    {
        const QString path = dir.filePath(rel);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write(bytes);
        // The QFile closes as it goes out of scope, which flushes the bytes, so the content is on
        // disk by the time a caller reads the path.
        return path;
    }
    QString mkdir(const QString &rel)
    {
        QDir().mkpath(dir.filePath(rel));
        return dir.filePath(rel);
    }
    MacChatAttachment from(const QString &path) { return runTask(MacChatAttachment::fromPath(path)); }
    QString failure(const QString &path)
    {
        try {
            from(path);
        } catch (const std::exception &e) {
            return errorText(e);
        }
        // Reached when nothing was thrown. The fixed text differs from the real messages, so a
        // missing failure shows up as a readable mismatch.
        return QStringLiteral("(no failure)");
    }

    // A new fixture is built for each test, so each one starts with an empty folder, removed again
    // when the fixture is destroyed.
    QTemporaryDir dir;
};

TEST_F(Attachments, FilesAreClassifiedWithinTheirLimits)
{
    // 96 KB is 98'304 bytes, so 100'000 bytes are cut. sizeBytes still gives the size of the whole
    // file, not of the text kept.
    const auto md = from(write("notes.md", QByteArray(100'000, 'a')));
    EXPECT_EQ(md.kind, MacChatAttachmentKind::textFile);
    EXPECT_EQ(md.mimeType, QStringLiteral("text/markdown"));
    EXPECT_EQ(md.sizeBytes, 100'000);
    EXPECT_EQ(*md.text, QString(98'304, u'a') + QStringLiteral("\n\n[Truncated at 96 KB]"));
    EXPECT_FALSE(md.bytes);

    // A text file over its limit is not refused: it becomes a plain file without text. An image
    // over its limit fails instead, as huge.png shows below.
    const auto big = from(write("big.md", QByteArray(3 * 1024 * 1024, 'b')));
    EXPECT_EQ(big.kind, MacChatAttachmentKind::file);
    EXPECT_FALSE(big.text) << "files above 2 MB are never read as text";

    // The bytes are no complete JPEG and the extension is in capitals, so the kind and the type
    // come from the name, compared without regard to case.
    const auto jpeg = from(write("PHOTO.JPG", "\xff\xd8\xff\xe0 jpeg bytes"));
    EXPECT_EQ(jpeg.kind, MacChatAttachmentKind::image);
    EXPECT_EQ(jpeg.mimeType, QStringLiteral("image/jpeg"));
    EXPECT_EQ(*jpeg.bytes, QByteArray("\xff\xd8\xff\xe0 jpeg bytes"));

    // An SVG is neither inlined as text nor sent as an image; text/plain is the type given to
    // extensions that have no entry of their own.
    const auto svg = from(write("logo.svg", "<svg/>"));
    EXPECT_EQ(svg.kind, MacChatAttachmentKind::file);
    EXPECT_EQ(svg.mimeType, QStringLiteral("text/plain"));

    const auto env = from(write(".env", "A=1\n"));
    EXPECT_EQ(env.kind, MacChatAttachmentKind::textFile) << "a bare .env name counts as text";
    EXPECT_EQ(env.name, QStringLiteral(".env"));

    // The limit is inclusive: exactly kMaxImageBytes is accepted and one byte more is refused.
    EXPECT_EQ(from(write("exact.png", QByteArray(MacChatAttachment::kMaxImageBytes, 'p'))).kind, MacChatAttachmentKind::image);
    EXPECT_EQ(failure(write("huge.png", QByteArray(MacChatAttachment::kMaxImageBytes + 1, 'p'))),
              QStringLiteral("Image is larger than 8 MB: huge.png"));
}

TEST_F(Attachments, TextThatIsNotUtf8KeepsItsTextWithReplacementCharacters)
{
    // A hex escape runs until the first character that is not a hex digit, so the space and the m
    // end these two. A letter from a to f placed right after one would be swallowed by it.
    const auto latin1 = from(write("latin1.md", "# caf\xe9 cr\xe8me"));
    EXPECT_EQ(latin1.kind, MacChatAttachmentKind::textFile);
    EXPECT_EQ(latin1.text, QStringLiteral("# caf\uFFFD cr\uFFFDme"));
    const auto cutShort = from(write("ends-short.txt", "ok \xe6\x97"));
    EXPECT_EQ(cutShort.kind, MacChatAttachmentKind::textFile);
    // The file ends after two bytes of a three-byte character. The check looks at the start of the
    // text only, leaving open how many replacement characters the two bytes give.
    EXPECT_TRUE(cutShort.text->startsWith(QStringLiteral("ok \uFFFD"))) << cutShort.text->toStdString();

    // A character cut by the 96 KB limit becomes U+FFFD too.
    QByteArray cut(98'303, 'x');
    // The 98'303 letters leave room for one byte under the 98'304 limit, so just the first of the
    // three bytes of this character is kept and decodes to a single U+FFFD.
    cut += "\xe6\x97\xa5 and more";
    const auto t = from(write("cut.md", cut));
    ASSERT_EQ(t.kind, MacChatAttachmentKind::textFile);
    EXPECT_TRUE(t.text->endsWith(QStringLiteral("x\uFFFD\n\n[Truncated at 96 KB]")));
    EXPECT_EQ(from(write("cjk.md", "日本語")).text, QStringLiteral("日本語"));
}

// Names that are not UTF-8 are read through their bytes: attached alone, and in a folder's tree
// with a snippet, shown with U+FFFD in place of the odd bytes.
TEST_F(Attachments, NamesThatAreNotUtf8AreAttachedLikeAnyOther)
{
    mkdir("odd");
    const QByteArray folder = QFile::encodeName(dir.filePath("odd"));
    // Creates the file with the POSIX calls, since the name has to reach the system as exact bytes
    // and is not valid UTF-8. The returned QString comes from native_path, which can turn it back
    // into the same bytes.
    const auto writeRaw = [&](const QByteArray &name, const QByteArray &bytes) {
        const QByteArray path = folder + '/' + name;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0) << path.toStdString();
        EXPECT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
        ::close(fd);
        return native_path::fromBytes(path);
    };
    const QString notes = writeRaw("r\xe9sum\xe9.md", "caf\xe9");
    const QString image = writeRaw("\xff.png", "png bytes");

    const auto text = from(notes);
    EXPECT_EQ(text.kind, MacChatAttachmentKind::textFile);
    EXPECT_EQ(text.name, QStringLiteral("r\uFFFDsum\uFFFD.md"));
    EXPECT_EQ(text.path, notes) << "the path keeps the bytes, so it can be read again";
    EXPECT_EQ(text.text, QStringLiteral("caf\uFFFD"));
    EXPECT_TRUE(text.toPromptContext().contains(QStringLiteral("  Path: ") + native_path::display(notes)));
    // The character 0xDCE9 is 0xDC00 + 0xE9, the lone surrogate that stands for the byte E9 in the
    // path. It may stay in the path field but must not reach the prompt, which uses the display
    // form.
    EXPECT_FALSE(text.toPromptContext().contains(QChar(0xDCE9))) << "no kept byte leaks into the text sent";

    const auto png = from(image);
    EXPECT_EQ(png.kind, MacChatAttachmentKind::image);
    EXPECT_EQ(png.bytes, QByteArray("png bytes"));

    const auto tree = from(dir.filePath("odd"));
    const QStringList lines = tree.text->split(u'\n');
    EXPECT_TRUE(lines.contains(QStringLiteral("file r\uFFFDsum\uFFFD.md"))) << tree.text->toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("file \uFFFD.png")));
    EXPECT_TRUE(tree.text->contains(QStringLiteral("### r\uFFFDsum\uFFFD.md\ncaf\uFFFD")));

    // The name was never created, so this fails as a missing file does, and the message shows the
    // odd byte as U+FFFD.
    EXPECT_EQ(failure(native_path::fromBytes(folder + "/gone\xe9.md")),
              QStringLiteral("Unsupported attachment: ") + dir.filePath("odd/gone\uFFFD.md"));
    // Qt cannot remove these names with the temporary folder.
    for (const QString &path : {notes, image})
        ::unlink(native_path::toBytes(path).constData());
}

TEST_F(Attachments, WhatCannotBeAttached)
{
    const QString missing = dir.filePath("nope.txt");
    EXPECT_EQ(failure(missing), QStringLiteral("Unsupported attachment: ") + missing);
    // The device exists and can be opened, but it is neither a regular file nor a folder.
    EXPECT_EQ(failure("/dev/null"), QStringLiteral("Unsupported attachment: /dev/null"));
    const QString fifo = dir.filePath("pipe.txt");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    EXPECT_EQ(failure(fifo), QStringLiteral("Unsupported attachment: ") + fifo) << "never opened, so it cannot block";
    // Root can read files whatever their permission bits say, so the refusal cannot be produced
    // when the tests run as root.
    if (::geteuid() != 0) {
        const QString locked = write("locked.txt", "secret");
        QFile::setPermissions(locked, QFileDevice::Permissions());
        EXPECT_EQ(failure(locked), QStringLiteral("Permission denied"));
    }
}

TEST_F(Attachments, FolderTreeSkipsHiddenEntriesAndTakesSnippets)
{
    // A hidden folder is skipped together with its contents: neither .git nor config appears in
    // the tree. The .hidden.md file has an extension that would otherwise earn it a snippet.
    write("proj/.git/config", "[core]");
    write("proj/src/main.ts", "export const x = 1;\n");
    write("proj/.hidden.md", "no");
    const auto a = from(dir.filePath("proj/"));
    EXPECT_EQ(a.kind, MacChatAttachmentKind::folder);
    EXPECT_EQ(a.name, QStringLiteral("proj")) << "a trailing slash still names the folder";
    EXPECT_FALSE(a.mimeType);
    // The extra space after dir lines its names up with those after file. Entries are given
    // relative to the attached folder, with a blank line between the tree and the snippets.
    EXPECT_EQ(*a.text, QStringLiteral("Folder tree for proj:\n"
                                      "dir  src\n"
                                      "file src/main.ts\n"
                                      "\n"
                                      "Selected text snippets:\n"
                                      "### src/main.ts\n"
                                      "export const x = 1;\n"));
}

TEST_F(Attachments, FolderLimits)
{
    // Numbers are padded to four digits, as in f0007.txt, which keeps the names equally long.
    for (int i = 0; i < 3000; ++i)
        write(QStringLiteral("many/f%1.txt").arg(i, 4, 10, QChar(u'0')), "t");
    const auto many = from(dir.filePath("many"));
    const QStringList lines = many.text->split(u'\n');
    // Snippet content is just "t" in these files, so no snippet line can be mistaken for a tree
    // line and raise the count.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const QString &l) { return l.startsWith(QStringLiteral("file ")); }), 160);
    EXPECT_TRUE(many.text->contains(QStringLiteral("\n[Tree truncated at 160 entries]\n\nSelected text snippets:\n")));
    // The snippets have a limit of their own: 12 of the 160 listed files are quoted.
    EXPECT_EQ(many.text->count(QStringLiteral("### ")), 12);

    write("snips/long.md", QByteArray(5000, 'L'));
    write("snips/latin1.txt", "caf\xe9");
    const auto snips = from(dir.filePath("snips"));
    // A snippet is cut at 4096 bytes, far below the limit for a file attached alone, and carries a
    // shorter marker.
    EXPECT_TRUE(snips.text->contains(QStringLiteral("### long.md\n") + QString(4096, u'L') + QStringLiteral("\n[Truncated]")));
    EXPECT_TRUE(snips.text->contains(QStringLiteral("### latin1.txt\ncaf\uFFFD")));
}

TEST_F(Attachments, SymbolicLinksAreListedButNeverFollowed)
{
    write("loop/a.txt", "a");
    // The link sits inside the folder it points to, so a walk that followed it would go round
    // without end.
    ASSERT_TRUE(QFile::link(dir.filePath("loop"), dir.filePath("loop/again")));
    // The target outside.txt is never created. The link's own name ends in .txt, so the name alone
    // would make it a candidate for a snippet.
    ASSERT_TRUE(QFile::link(dir.filePath("outside.txt"), dir.filePath("loop/dangling.txt")));
    const auto a = from(dir.filePath("loop"));
    const QStringList lines = a.text->split(u'\n');
    // Even a link to a folder is listed as a file, because the walk does not look at what it
    // points to.
    EXPECT_TRUE(lines.contains("file again"));
    EXPECT_TRUE(lines.contains("file dangling.txt"));
    EXPECT_EQ(lines.filter(QStringLiteral("again/")).size(), 0) << "the loop is not entered";
    // The one snippet belongs to a.txt.
    EXPECT_EQ(a.text->count(QStringLiteral("### ")), 1) << "links give no snippet";

    // The attached path itself may be a link: it is followed.
    ASSERT_TRUE(QFile::link(dir.filePath("loop"), dir.filePath("via-link")));
    EXPECT_EQ(from(dir.filePath("via-link")).kind, MacChatAttachmentKind::folder);
}

TEST(AttachmentForms, PromptBlocksSizeLabelsAndTransport)
{
    MacChatAttachment image;
    image.kind = MacChatAttachmentKind::image;
    image.name = "shot.png";
    image.path = "/tmp/shot.png";
    image.sizeBytes = 1536;
    image.bytes = QByteArray("PNG!");
    EXPECT_EQ(image.toPromptContext(), QStringLiteral("- Image: shot.png (1.5 KB, image/png)")) << "the type from the path when none is set";
    // The bytes travel as base64 text: the four bytes of "PNG!" become eight characters, the last
    // two being padding.
    EXPECT_EQ(image.toTransportAttachment(),
              (Json{{"type", "image"}, {"name", "shot.png"}, {"mimeType", "image/png"}, {"dataBase64", "UE5HIQ=="}}));

    MacChatAttachment text;
    text.kind = MacChatAttachmentKind::textFile;
    text.name = "a.md";
    text.path = "/p/a.md";
    text.sizeBytes = 12;
    // The blank line, the indent and the final newline are trimmed away before the text is put
    // between the fences.
    text.text = "\n  # Title\n";
    EXPECT_EQ(text.toPromptContext(), QStringLiteral("- Text: a.md (12 B)\n  Path: /p/a.md\n\n```text\n# Title\n```"));
    // Text reaches the other side inside the prompt, so it has no transport record.
    EXPECT_FALSE(text.toTransportAttachment());

    MacChatAttachment folder;
    folder.kind = MacChatAttachmentKind::folder;
    folder.name = "empty";
    folder.path = "/p/empty";
    folder.sizeBytes = 4096;
    // Text that is blank after trimming counts as none, so the fenced block is left out and just
    // the heading and the path remain.
    folder.text = "  ";
    EXPECT_EQ(folder.toPromptContext(), QStringLiteral("- Folder: empty (4.0 KB)\n  Path: /p/empty"));
    image.bytes.reset();
    EXPECT_FALSE(image.toTransportAttachment()) << "an image without bytes has no transport record";

    // The unit is chosen from the byte count before rounding: 1048575 bytes is still below 1 MB,
    // and 1023.999 KB rounds to "1024.0 KB". The last value is 5 MB plus half a MB.
    const std::vector<std::pair<qint64, const char *>> sizes = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {5 * 1048576 + 524288, "5.5 MB"}};
    for (const auto &[bytes, label] : sizes) {
        MacChatAttachment a;
        a.sizeBytes = bytes;
        EXPECT_EQ(a.sizeLabel(), QString::fromUtf8(label)) << bytes;
    }
}

TEST(AttachmentForms, NamesAndMimeTypes)
{
    // Both kinds of slash separate folders on every platform, and trailing ones are ignored. A
    // path made of slashes alone has no last part and is returned unchanged.
    const std::vector<std::pair<const char *, const char *>> names = {
        {"/a/b/c.txt", "c.txt"}, {"C:\\Users\\me\\doc.md", "doc.md"}, {"/a/folder///", "folder"}, {"plain", "plain"}, {"///", "///"}};
    for (const auto &[path, name] : names)
        EXPECT_EQ(MacChatAttachment::fileName(path), QString::fromUtf8(name)) << path;
    // Extensions are compared without regard to case. The .ts file and the name without an
    // extension both get the text/plain fallback.
    const std::vector<std::pair<const char *, const char *>> types = {
        {"x.PNG", "image/png"}, {"x.jpeg", "image/jpeg"}, {"x.webp", "image/webp"}, {"x.gif", "image/gif"}, {"x.HEIC", "image/heic"},
        {"x.json", "application/json"}, {"x.md", "text/markdown"}, {"x.html", "text/html"}, {"x.css", "text/css"},
        {"x.js", "text/javascript"}, {"x.ts", "text/plain"}, {"x", "text/plain"}};
    for (const auto &[path, type] : types)
        EXPECT_EQ(MacChatAttachment::mimeTypeForPath(path), QString::fromUtf8(type)) << path;
    EXPECT_TRUE(chat_attachment_detail::looksTextFile("a/B.LOCK", 10));
    EXPECT_FALSE(chat_attachment_detail::looksTextFile("a.md", MacChatAttachment::kMaxTextFileBytes + 1));
    // A trailing separator on the root makes no difference, and the result uses forward slashes.
    EXPECT_EQ(chat_attachment_detail::relativePath("C:\\root\\", "C:\\root\\x\\y"), QStringLiteral("x/y"));
    // "/rooted" begins with the same characters as "/root" but is another folder, so the path is
    // returned whole instead of being cut to "ed/x".
    EXPECT_EQ(chat_attachment_detail::relativePath("/root", "/rooted/x"), QStringLiteral("/rooted/x"));
}

TEST_F(Attachments, ComposerFailuresSayWhyForThePageToWord)
{
    const QString missing = dir.filePath("missing.txt");
    const QString huge = write("huge.png", QByteArray(MacChatAttachment::kMaxImageBytes + 1, 'p'));
    MacChatComposerAttachments composer;
    runTask(composer.addAttachmentPaths({missing, huge}));
    // The failures keep the order in which the paths were given. Each line is the file name
    // followed by the error text, which is why huge.png appears twice in the second: the error
    // text names it as well.
    const QList<MacChatAttachmentFailure> expected{
        {"missing.txt", MacChatAttachmentProblem::unsupported, "missing.txt: Unsupported attachment: " + missing},
        {"huge.png", MacChatAttachmentProblem::imageTooLarge, "huge.png: Image is larger than 8 MB: huge.png"},
    };
    EXPECT_EQ(composer.attachmentFailures(), expected);
    EXPECT_EQ(composer.attachmentErrorLines(), (QStringList{expected[0].line, expected[1].line})) << "the English lines as before";
    composer.clearAttachments();
    EXPECT_TRUE(composer.attachmentFailures().isEmpty());
}

TEST_F(Attachments, ComposerBatchSkipsDuplicatesAndReportsEachFailure)
{
    const QString a = write("a.txt", "a");
    const QString b = write("b.png", "b");
    const QString missing = dir.filePath("missing.txt");
    MacChatComposerAttachments composer;
    QList<bool> loadingSeen;
    // Notes the loading flag at each change signal, so the list shows both how often the composer
    // signals and in which state.
    QObject::connect(&composer, &MacChatComposerAttachments::changed, [&] { loadingSeen << composer.loadingAttachments(); });

    runTask(composer.addAttachmentPaths({a}));
    // Six paths, of which one is new: b is added, a is known from the first batch, the second b
    // repeats within this one, and two files are missing. The last path is a.txt written in a
    // roundabout way. It must be recognised by tidying the path text, as the system cannot step
    // through a regular file with "..".
    runTask(composer.addAttachmentPaths({b, a, missing, b, dir.filePath("also-missing.png"), a + "/../a.txt"}));
    EXPECT_EQ(loadingSeen, (QList<bool>{true, false, true, false})) << "one repaint to start and one to end each batch";
    QStringList names;
    for (const auto &att : composer.attachments())
        names << att.name;
    EXPECT_EQ(names, (QStringList{"a.txt", "b.png"}));
    // The single error is the first failure of the batch; the list of lines holds both.
    EXPECT_EQ(composer.attachmentError(), QStringLiteral("missing.txt: Unsupported attachment: ") + missing);
    EXPECT_EQ(composer.attachmentErrorLines().size(), 2);
    EXPECT_NE(composer.attachments()[0].id, composer.attachments()[1].id);

    // The path is already attached, so the batch adds nothing, yet it still replaces the earlier
    // result and its errors.
    runTask(composer.addAttachmentPaths({b}));
    EXPECT_FALSE(composer.attachmentError()) << "a batch without failures clears the error";
    composer.removeAttachment(composer.attachments()[0].id);
    EXPECT_EQ(composer.attachments().size(), 1);
}

TEST_F(Attachments, IdsDifferForTheSamePath)
{
    const QString p = write("same.txt", "x");
    const QString first = from(p).id;
    const QString second = from(p).id;
    EXPECT_NE(first, second);
    // The hash part is the same for both ids, so the part before the colon must make the
    // difference. The hash is computed here instead of being written out because Qt may seed qHash
    // differently in each process.
    EXPECT_TRUE(first.endsWith(u':' + QString::number(qHash(p))));
}

} // namespace
