#pragma once
// File names as the system keeps them: bytes, nearly always UTF-8 but not always. A path travels
// through the app as a QString that turns back into the very same bytes: valid UTF-8 decodes as
// usual, and each byte that is not part of valid UTF-8 is kept as the lone surrogate
// U+DC80..U+DCFF (no valid text decodes to one). Qt's own file classes cannot open such a name (they
// skip it in listings and turn it into U+FFFD); code that must reach every file opens the bytes.
#include <QByteArray>
#include <QString>
#include <QUrl>

namespace native_path {

QString fromBytes(const QByteArray &bytes);
QByteArray toBytes(const QString &path);
// Whether the path holds bytes that are not UTF-8.
bool hasRawBytes(const QString &path);
// For people and for text sent on: each byte that is not UTF-8 shown as U+FFFD.
QString display(const QString &path);
// The path made absolute against the working folder (whose name may hold such bytes too).
QString absolute(const QString &path);
// The local path of a file: URL, its bytes kept whole; empty for any other URL.
QString fromLocalFileUrl(const QUrl &url);
QUrl toLocalFileUrl(const QString &path);

} // namespace native_path
