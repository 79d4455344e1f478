#include "relay_helpers.h"

#include <QMetaEnum>
#include <sodium.h>

namespace relay_util {

QString randomToken(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    randombytes_buf(raw.data(), size_t(raw.size()));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString digest(const QString &secret)
{
    const QByteArray in = secret.toUtf8();
    unsigned char out[32];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char *>(in.constData()), size_t(in.size()), nullptr, 0);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(out), sizeof out).toHex());
}

QString hashPassword(const QString &password)
{
    const QByteArray pw = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, pw.constData(), quint64(pw.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return {};
    return QString::fromLatin1(out);
}

const QByteArray &decoyHash()
{
    static const QByteArray hash = [] {
        const QByteArray pw = QByteArray::fromStdString(std::string(32, 'x')) + QByteArray::number(randombytes_random());
        char out[crypto_pwhash_STRBYTES];
        if (crypto_pwhash_str(out, pw.constData(), quint64(pw.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE)
            != 0)
            return QByteArray();
        return QByteArray(out);
    }();
    return hash;
}

bool verifyPassword(const QString &hash, const QString &password)
{
    const QByteArray h = hash.isEmpty() ? decoyHash() : hash.toLatin1();
    const QByteArray pw = password.toUtf8();
    const bool matches = crypto_pwhash_str_verify(h.constData(), pw.constData(), quint64(pw.size())) == 0;
    return matches && !hash.isEmpty();
}

bool activeContent(const QString &mimeType)
{
    const QString type = mimeType.section(u';', 0, 0).trimmed().toLower();
    return type == u"text/html" || type == u"image/svg+xml" || type == u"application/xhtml+xml";
}

QByteArray methodName(QHttpServerRequest::Method method)
{
    return QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(method))).toUpper();
}

QString safeName(const QString &name)
{
    QString out;
    for (QChar c : name.left(100))
        out += (c.isLetterOrNumber() && c.unicode() < 128) || c == u'.' || c == u'_' || c == u'-' ? c : u'_';
    if (out.isEmpty() || out == u"." || out == u"..")
        return QStringLiteral("file");
    return out;
}

QString html(const QString &text)
{
    return text.toHtmlEscaped();
}

std::optional<QString> bearerToken(const QByteArray &authorization)
{
    const QByteArray value = authorization.trimmed();
    if (value.size() < 7 || QByteArrayView(value).first(7).compare("bearer ", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const QString token = QString::fromUtf8(value.mid(7)).trimmed();
    if (token.isEmpty())
        return std::nullopt;
    return token;
}

std::optional<QString> bearerToken(const QHttpServerRequest &request)
{
    return bearerToken(request.value("authorization"));
}

} // namespace relay_util
