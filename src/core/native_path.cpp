/*
 * Converts file names between bytes and QString in both directions without loss, and builds
 * absolute paths and file URLs on top of that. In fromBytes, sequenceLength separates valid UTF-8
 * from stray bytes; in the other direction isRawByte finds the surrogates that stand for such
 * bytes. Both conversions copy the valid stretches as whole runs.
 */
#include "core/native_path.h"

#include <QDir>
#include <cerrno>
#include <unistd.h>

namespace native_path {

namespace {

// A stray byte b is stored as 0xDC00 + b. ASCII bytes are valid by themselves, so b runs from 0x80
// to 0xFF; 0xE9, for example, becomes U+DCE9.
constexpr char16_t kFirstRawByte = 0xDC80;
constexpr char16_t kLastRawByte = 0xDCFF;

// The length of the valid UTF-8 sequence that starts at `i`; 0 when none does.
qsizetype sequenceLength(const unsigned char *s, qsizetype i, qsizetype n)
{
    const unsigned char c = s[i];
    if (c < 0x80)
        return 1;
    qsizetype length;
    unsigned char lo = 0x80, hi = 0xBF; // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        // Reached by continuation bytes without a lead, by 0xC0 and 0xC1, which could only begin
        // overlong forms, and by 0xF5 and above.
        return 0;
    }
    if (i + length > n)
        return 0;
    for (qsizetype k = 1; k < length; ++k) {
        const unsigned char b = s[i + k];
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
            return 0;
    }
    return length;
}

// A low surrogate after a high one is half of an ordinary character and must not count: U+1F480 is
// stored as D83D DC80, whose second unit lies in the raw range.
bool isRawByte(const QString &path, qsizetype i)
{
    const char16_t c = path.at(i).unicode();
    return c >= kFirstRawByte && c <= kLastRawByte && !(i > 0 && path.at(i - 1).isHighSurrogate());
}

} // namespace

QString fromBytes(const QByteArray &bytes)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    QString out;
    qsizetype runStart = 0;
    qsizetype i = 0;
    while (i < n) {
        const qsizetype length = sequenceLength(s, i, n);
        if (length > 0) {
            i += length;
            continue;
        }
        // The valid run before the stray byte goes out first to keep the order. Only this one byte
        // is taken as raw and scanning resumes right behind it, so in E2 28 the "(" survives.
        out += QString::fromUtf8(bytes.constData() + runStart, i - runStart);
        out += QChar(char16_t(0xDC00 + s[i]));
        runStart = ++i;
    }
    out += QString::fromUtf8(bytes.constData() + runStart, n - runStart);
    return out;
}

QByteArray toBytes(const QString &path)
{
    QByteArray out;
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (!isRawByte(path, i))
            continue;
        out += QStringView(path).mid(runStart, i - runStart).toUtf8();
        out += char(path.at(i).unicode() - 0xDC00);
        runStart = i + 1;
    }
    out += QStringView(path).mid(runStart).toUtf8();
    return out;
}

bool hasRawBytes(const QString &path)
{
    for (qsizetype i = 0; i < path.size(); ++i)
        if (isRawByte(path, i))
            return true;
    return false;
}

QString display(const QString &path)
{
    QString out = path;
    for (qsizetype i = 0; i < out.size(); ++i)
        if (isRawByte(path, i))
            out[i] = QChar(QChar::ReplacementCharacter);
    return out;
}

QString absolute(const QString &path)
{
    if (QDir::isAbsolutePath(path))
        return path;
    QByteArray cwd(4096, '\0');
    // getcwd reports ERANGE when the buffer is too small, so the buffer doubles until the name
    // fits. On any other error Qt's own answer is used.
    while (!::getcwd(cwd.data(), size_t(cwd.size()))) {
        if (errno != ERANGE)
            return QDir::current().absoluteFilePath(path);
        cwd.resize(cwd.size() * 2);
    }
    cwd.truncate(qstrlen(cwd.constData()));
    // The root folder already ends in a slash; adding another would give "//name". Parts such as
    // ".." are kept as they are.
    return fromBytes(cwd) + (cwd.endsWith('/') ? QString() : QStringLiteral("/")) + path;
}

QString fromLocalFileUrl(const QUrl &url)
{
    if (!url.isLocalFile())
        return {};
    if (!url.host().isEmpty())
        return url.toLocalFile(); // a share (//host/path): Qt's own form
    // The fully encoded path is pure ASCII, so toLatin1 loses nothing, and decoding to bytes keeps
    // %E9 as the single byte 0xE9 for fromBytes.
    return fromBytes(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
}

QUrl toLocalFileUrl(const QString &path)
{
    if (!hasRawBytes(path))
        return QUrl::fromLocalFile(path);
    QUrl url;
    url.setScheme(QStringLiteral("file"));
    // Slashes stay unencoded as separators. TolerantMode takes the %XX sequences as already
    // encoded; DecodedMode would encode their percent signs again.
    url.setPath(QString::fromLatin1(toBytes(path).toPercentEncoding("/")), QUrl::TolerantMode);
    return url;
}

} // namespace native_path
