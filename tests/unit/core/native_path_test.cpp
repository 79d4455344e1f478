// File names that are not UTF-8 travel as text and come back as the same bytes.
#include "core/native_path.h"

#include <gtest/gtest.h>

namespace {

TEST(NativePath, BytesComeBackWholeAndShowAsReplacementCharacters)
{
    struct Case
    {
        QByteArray bytes;
        QString shown;
    };
    const Case cases[] = {
        {"/home/ann/notes.md", "/home/ann/notes.md"},
        {"/tmp/caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80.md", QStringLiteral("/tmp/café 日😀.md")},
        {"/tmp/caf\xe9.md", QStringLiteral("/tmp/caf\uFFFD.md")},
        {"\xff\xfe", QStringLiteral("\uFFFD\uFFFD")},
        {"cut \xe6\x97", QStringLiteral("cut \uFFFD\uFFFD")},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80", QStringLiteral("overlong \uFFFD\uFFFD surrogate \uFFFD\uFFFD\uFFFD")},
        // An emoji (a surrogate pair in text) right before a kept byte stays an emoji.
        {"\xf0\x9f\x98\x80\xdc", QStringLiteral("😀\uFFFD")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        const QString path = native_path::fromBytes(c.bytes);
        EXPECT_EQ(native_path::toBytes(path), c.bytes);
        EXPECT_EQ(native_path::display(path), c.shown);
        EXPECT_EQ(native_path::hasRawBytes(path), c.shown.contains(QChar(QChar::ReplacementCharacter)));
        const QUrl url = native_path::toLocalFileUrl(path);
        if (c.bytes.startsWith('/')) {
            EXPECT_EQ(native_path::fromLocalFileUrl(url), path) << url.toString().toStdString();
            EXPECT_EQ(native_path::fromLocalFileUrl(QUrl(url.toString())), path) << "through its text form";
        }
    }
    EXPECT_EQ(native_path::fromLocalFileUrl(QUrl("https://example.com/a")), QString());
    EXPECT_EQ(native_path::absolute("/a/b"), "/a/b");
}

} // namespace
