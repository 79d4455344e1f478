#pragma once
// Small pieces the relay's source files share: random tokens, digests, password hashes, and a few
// request and text helpers.
#include <QByteArray>
#include <QHttpServerRequest>
#include <QString>
#include <optional>

namespace relay_util {

inline constexpr auto kGoogleKeyPrefix = "google:";

// `bytes` random bytes, base64url without padding.
QString randomToken(int bytes);
// A keyed-less digest of a secret, as hex: what the relay stores instead of the secret.
QString digest(const QString &secret);
// A secret the relay must hand back later (a gateway token), sealed with `key` (secret-box key
// bytes): base64url of the nonce and the ciphertext. unseal() gives none for anything that was not
// sealed with that key.
QString seal(const QByteArray &key, const QString &secret);
std::optional<QString> unseal(const QByteArray &key, const QString &sealed);
// A password hash in the library's string form (empty when hashing failed).
QString hashPassword(const QString &password);
// A hash nobody's password matches, verified instead when there is no account (or no password) so
// that every failed sign-in costs the same.
const QByteArray &decoyHash();
bool verifyPassword(const QString &hash, const QString &password);
// The media type of a stored object could run script when shown by a browser.
bool activeContent(const QString &mimeType);
QByteArray methodName(QHttpServerRequest::Method method);
// A file-name part of an object key: letters, digits, '.', '_' and '-' only.
QString safeName(const QString &name);
QString html(const QString &text);
// The token of an "Authorization: Bearer TOKEN" header, given as the header's value or with the
// request that carries it.
std::optional<QString> bearerToken(const QByteArray &authorization);
std::optional<QString> bearerToken(const QHttpServerRequest &request);

} // namespace relay_util
