/*
 * Supplies the relay with random tokens and their digests, sealed secrets, password hashes, and
 * small conversions for HTTP headers, file names and page text. Tokens that only need recognising
 * go through the digest, secrets that must be read back through seal and unseal, and passwords
 * through the slow hash. The functions share no state apart from one decoy hash, made on first
 * use. The cryptographic ones rely on libsodium, which expects sodium_init to have run before.
 */
#include "relay_helpers.h"

#include <QMetaEnum>
#include <sodium.h>

namespace relay_util {

// The count is in bytes, not characters: 16 bytes give 22 characters. The alphabet fits into URLs
// and cookies without escaping.
QString randomToken(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    randombytes_buf(raw.data(), size_t(raw.size()));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Unkeyed and unsalted, so equal input gives equal output and the 64 hex digits can serve as a
// lookup key. That suits long random tokens; passwords need hashPassword.
QString digest(const QString &secret)
{
    const QByteArray in = secret.toUtf8();
    unsigned char out[32];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char *>(in.constData()), size_t(in.size()), nullptr, 0);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(out), sizeof out).toHex());
}

// The result holds nonce, authentication tag and ciphertext in that order, 40 bytes more than the
// secret: 10 bytes become 50, or 67 characters. The fresh nonce makes each result different. `key`
// must have crypto_secretbox_KEYBYTES bytes, as libsodium reads that many.
QString seal(const QByteArray &key, const QString &secret)
{
    const QByteArray plain = secret.toUtf8();
    QByteArray out(qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + plain.size(), Qt::Uninitialized);
    auto *bytes = reinterpret_cast<unsigned char *>(out.data());
    randombytes_buf(bytes, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(bytes + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char *>(plain.constData()),
                          quint64(plain.size()), bytes, reinterpret_cast<const unsigned char *>(key.constData()));
    return QString::fromLatin1(out.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QString> unseal(const QByteArray &key, const QString &sealed)
{
    const auto decoded = QByteArray::fromBase64Encoding(sealed.toLatin1(), QByteArray::Base64UrlEncoding
                                                                             | QByteArray::OmitTrailingEquals
                                                                             | QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray box = decoded.decoded;
    // The length test keeps the size computed below from going negative. Exactly 40 bytes is
    // allowed and is a sealed empty text.
    if (!decoded || key.size() != crypto_secretbox_KEYBYTES
        || box.size() < qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES))
        return std::nullopt;
    const auto *bytes = reinterpret_cast<const unsigned char *>(box.constData());
    QByteArray plain(box.size() - qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES), Qt::Uninitialized);
    // Also fails for a wrong key or a changed byte, so a caller gets the whole secret or nothing.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()), bytes + crypto_secretbox_NONCEBYTES,
                                   quint64(box.size()) - crypto_secretbox_NONCEBYTES, bytes,
                                   reinterpret_cast<const unsigned char *>(key.constData()))
        != 0)
        return std::nullopt;
    return QString::fromUtf8(plain);
}

// The text contains its own salt and cost settings, so hashing one password twice gives different
// results; compare with verifyPassword, not with ==. Empty on failure.
QString hashPassword(const QString &password)
{
    const QByteArray pw = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, pw.constData(), quint64(pw.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return {};
    return QString::fromLatin1(out);
}

// Made with the same cost settings as real hashes, so checking against it takes about as long.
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
    // The second condition makes sure that an account without a hash is refused whatever the decoy
    // comparison says.
    return matches && !hash.isEmpty();
}

bool activeContent(const QString &mimeType)
{
    // Parameters and case are dropped first: "Text/HTML; charset=utf-8" counts as text/html.
    const QString type = mimeType.section(u';', 0, 0).trimmed().toLower();
    return type == u"text/html" || type == u"image/svg+xml" || type == u"application/xhtml+xml";
}

// The enum key "Get" becomes "GET"; a value without a key gives an empty result.
QByteArray methodName(QHttpServerRequest::Method method)
{
    return QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(method))).toUpper();
}

// Every character outside ASCII letters, digits, '.', '_' and '-' becomes '_': "../a b.txt" turns
// into ".._a_b.txt". At most 100 characters are kept, and names that would mean a directory become
// "file".
QString safeName(const QString &name)
{
    QString out;
    for (QChar c : name.left(100))
        out += (c.isLetterOrNumber() && c.unicode() < 128) || c == u'.' || c == u'_' || c == u'-' ? c : u'_';
    if (out.isEmpty() || out == u"." || out == u"..")
        return QStringLiteral("file");
    return out;
}

// Escapes double quotes but not single ones, so attribute values built with it must stand in
// double quotes.
QString html(const QString &text)
{
    return text.toHtmlEscaped();
}

std::optional<QString> bearerToken(const QByteArray &authorization)
{
    const QByteArray value = authorization.trimmed();
    // The size is tested first because first(7) needs seven bytes. The scheme matches in any case:
    // "bearer abc" gives "abc", while "Bearer" alone gives nothing.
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
