// The relay's bridge registration, health, model defaults, and attachments over its own object
// store with signed URLs.
#include "relay_server.h"

#include "core/app_paths.h"
#include "relay_helpers.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <QUrlQuery>
#include <sodium.h>

using namespace relay_util;

// ---- bridge registration and models ----

QString RelayServer::wsBaseUrl() const
{
    // The scheme prefix is cut by its length, 8 characters for https and 7 for http, so host, port
    // and path carry over unchanged. TLS on the HTTP side gives wss, plain HTTP gives ws.
    if (m_publicUrl.startsWith(QLatin1String("https://")))
        return QStringLiteral("wss://") + m_publicUrl.mid(8);
    if (m_publicUrl.startsWith(QLatin1String("http://")))
        return QStringLiteral("ws://") + m_publicUrl.mid(7);
    return m_publicUrl;
}

// Finds or creates the account's tunnel, then gives it a fresh bridge token. The tunnel keeps the
// digest alone, so the token in clear has to reach the bridge in this answer.
RelayServer::Reply RelayServer::selfRegister(const Account &account, const Json &body)
{
    const QString label = json::nonEmptyText(json::at(body, "label")).value_or(QString());
    if (label.isEmpty())
        return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("A label is required"));
    const QString requested = json::nonEmptyText(json::at(body, "tunnelId")).value_or(QString());

    RelayTunnel *tunnel = nullptr;
    // A tunnel id is honoured only for the account's own tunnel; anything else registers by label.
    if (auto it = m_tunnels.find(requested); !requested.isEmpty() && it != m_tunnels.end() && it->second.accountId == account.id)
        tunnel = &it->second;
    // The loop runs on after a match, so when two tunnels of the account share a label the one
    // iterated last is taken. That can happen because a registration by id may change a label to
    // one already in use.
    if (!tunnel)
        for (auto &[id, t] : m_tunnels)
            if (t.accountId == account.id && t.label == label)
                tunnel = &t;
    if (!tunnel) {
        RelayTunnel created;
        created.id = QStringLiteral("tun_") + randomToken(12);
        created.accountId = account.id;
        created.createdAtMs = m_clock.nowMs();
        // The pointer is to the element inside the map, not to the local record, so the
        // assignments below change what saveState() writes.
        tunnel = &(m_tunnels[created.id] = created);
    }
    // This also renames a tunnel that was found by its id.
    tunnel->label = label;
    // The gateway token the bridge registers is the one its owner's web chat uses; a registration
    // without one leaves none.
    tunnel->gatewayToken = json::nonEmptyText(json::at(body, "gravloToken")).value_or(QString()).trimmed();
    // A new bridge token on every registration; the previous one stops working.
    const QString bridgeToken = QStringLiteral("vbt_") + randomToken(32);
    // Overwriting the digest is what retires the old token, because tunnelForBridgeToken()
    // compares against this one value.
    tunnel->bridgeTokenHash = digest(bridgeToken);
    saveState();

    Json answer = Json::object();
    answer["tunnelId"] = tunnel->id;
    answer["bridgeToken"] = bridgeToken;
    // The token goes into the query without escaping, which works because its base64url alphabet
    // has no characters that are special there.
    answer["relayWsUrl"] = wsBaseUrl() + QStringLiteral("/bridge?bridgeToken=") + bridgeToken;
    answer["label"] = tunnel->label;
    return jsonReply(200, answer);
}

// Hands out a copy of the record, so changes made to the result do not reach m_tunnels.
std::optional<RelayTunnel> RelayServer::tunnelForBridgeToken(const QString &bridgeToken) const
{
    if (bridgeToken.isEmpty())
        return std::nullopt;
    // The map is keyed by tunnel id and holds digests, so the given token is hashed once and
    // compared with the tunnels in turn.
    const QString hash = digest(bridgeToken);
    for (const auto &[id, t] : m_tunnels)
        if (t.bridgeTokenHash == hash)
            return t;
    return std::nullopt;
}

// This set lives in memory alone: saveState() leaves it out, so after a restart a tunnel counts as
// disconnected until it is reported here again.
void RelayServer::setTunnelConnected(const QString &tunnelId, bool connected)
{
    if (connected)
        m_connectedTunnels.insert(tunnelId);
    else
        m_connectedTunnels.remove(tunnelId);
}

RelayServer::Reply RelayServer::health() const
{
    Json tunnels = Json::array();
    for (const auto &[id, t] : m_tunnels) {
        Json entry = Json::object();
        entry["id"] = t.id;
        entry["label"] = t.label;
        entry["connected"] = m_connectedTunnels.contains(t.id);
        tunnels.push_back(entry);
    }
    Json answer = Json::object();
    answer["ok"] = true;
    answer["service"] = "veltrio-relay";
    answer["tunnels"] = tunnels;
    return jsonReply(200, answer);
}

RelayServer::Reply RelayServer::modelDefaults() const
{
    // start() has stripped trailing slashes from m_publicUrl, so the joined address has a single
    // slash before "api". Before start() has succeeded the base is not set.
    return jsonReply(200, Json{
                              {"providerId", "veltrio"},
                              {"baseUrl", m_publicUrl + QStringLiteral("/api/models/openai-compatible/v1")},
                              {"textModel", "veltrio/deepseek"},
                              {"imageModel", "veltrio/qwen3.6-plus"},
                              {"capabilities", {{"text", true}, {"image", true}}},
                              {"models", Json::array({
                                             {{"id", "veltrio/deepseek"}, {"name", "DeepSeek"}, {"input", {"text"}}},
                                             {{"id", "veltrio/qwen3.6-plus"}, {"name", "Qwen 3.6 Plus"}, {"input", {"text", "image"}}},
                                         })},
                          });
}

// Unlike a bridge registration, a call here adds a token and leaves earlier ones valid until they
// expire.
RelayServer::Reply RelayServer::providerToken(const Account &account, const Json &body)
{
    const QString tunnelId = json::nonEmptyText(json::at(body, "tunnelId")).value_or(QString());
    if (tunnelId.isEmpty())
        return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("A tunnelId is required"));
    const auto tunnel = m_tunnels.find(tunnelId);
    // Another account's tunnel gets the same 404 as an unknown one, so the answer does not reveal
    // which ids exist.
    if (tunnel == m_tunnels.end() || tunnel->second.accountId != account.id)
        return errorReply(404, QStringLiteral("not_found"), QStringLiteral("Unknown tunnel"));
    const QString token = QStringLiteral("vpt_") + randomToken(32);
    // The id is drawn separately from the token, so it can name the record without giving away any
    // of the secret. The expiry is an absolute time in milliseconds.
    ProviderToken record{QStringLiteral("ptk_") + randomToken(9), account.id, tunnelId,
                         m_clock.nowMs() + m_options.providerTokenTtl.count()};
    m_providerTokens[digest(token)] = record;
    saveState();
    Json answer = Json::object();
    answer["token"] = token;
    answer["tokenId"] = record.id;
    answer["expiresAtMs"] = record.expiresAtMs;
    return jsonReply(200, answer);
}

// ---- attachments: signed URLs over the relay's own object store ----

QByteArray RelayServer::sign(const QByteArray &method, const QString &key, qint64 expires, const QByteArray &contentType) const
{
    // Issuing and checking must build this text identically: method, key, expiry and content type,
    // joined by newlines. For a GET the type is empty, so the message ends with the last newline.
    const QByteArray message = method + '\n' + key.toUtf8() + '\n' + QByteArray::number(expires) + '\n' + contentType;
    QByteArray mac(crypto_auth_BYTES, Qt::Uninitialized);
    // crypto_auth() takes no key length and reads crypto_auth_KEYBYTES bytes; loadOrCreateKey()
    // ensures m_signingKey has that size once the state is loaded.
    crypto_auth(reinterpret_cast<unsigned char *>(mac.data()), reinterpret_cast<const unsigned char *>(message.constData()),
                quint64(message.size()), reinterpret_cast<const unsigned char *>(m_signingKey.constData()));
    return mac;
}

QString RelayServer::signedObjectUrl(const QByteArray &method, const QString &key, qint64 expires, const QByteArray &contentType) const
{
    const QByteArray sig = sign(method, key, expires, contentType).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // One arg() call with all five values fills the places in a single pass, so a percent sign
    // followed by a digit inside a value is not taken for a placeholder.
    return QStringLiteral("%1/objects/%2?op=%3&expires=%4&signature=%5")
        .arg(m_publicUrl, key, QString::fromLatin1(method.toLower()), QString::number(expires), QString::fromLatin1(sig));
}

// Stores nothing itself. It hands out two signed URLs, and the object's record appears when
// objectRequest() has handled the PUT.
RelayServer::Reply RelayServer::uploadTicket(const Account &account, const Json &body)
{
    const QString name = json::nonEmptyText(json::at(body, "name")).value_or(QStringLiteral("attachment"));
    const QString mimeType = json::nonEmptyText(json::at(body, "mimeType")).value_or(QStringLiteral("application/octet-stream"));
    const Json &size = json::at(body, "sizeBytes");
    // Zero is accepted, while a string or a fraction such as 12.5 is refused.
    if (!size.is_number_integer() || size.get<qint64>() < 0)
        return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("sizeBytes must be a whole number of bytes"));
    // This checks the announced size, which is not part of the signature; objectRequest() measures
    // the body that really arrives.
    if (size.get<qint64>() > m_options.maxObjectBytes)
        return errorReply(413, QStringLiteral("too_large"), QStringLiteral("The attachment is larger than %1 bytes").arg(m_options.maxObjectBytes));
    // A line break would blur the fields of the newline-joined message in sign() and cannot stand
    // in a header value.
    if (mimeType.contains(u'\n') || mimeType.contains(u'\r'))
        return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("Invalid mimeType"));

    // The account id must stay the second segment, since objectRequest() reads the owner from
    // there. The random segment keeps two uploads of the same name apart.
    const QString key = QStringLiteral("attachments/%1/%2/%3").arg(account.id, randomToken(12), safeName(name));
    const qint64 now = m_clock.nowMs();
    const qint64 uploadExpires = now + m_options.uploadUrlTtl.count();
    const qint64 readExpires = now + m_options.readUrlTtl.count();
    Json answer = Json::object();
    answer["provider"] = "veltrio-relay";
    answer["objectKey"] = key;
    // The content type is signed, so the upload has to send exactly the header given in
    // uploadHeaders.
    answer["uploadUrl"] = signedObjectUrl("PUT", key, uploadExpires, mimeType.toUtf8());
    Json headers = Json::object();
    headers["content-type"] = mimeType;
    answer["uploadHeaders"] = headers;
    answer["readUrl"] = signedObjectUrl("GET", key, readExpires, {});
    answer["mimeType"] = mimeType;
    answer["uploadExpiresAtMs"] = uploadExpires;
    answer["readExpiresAtMs"] = readExpires;
    return jsonReply(200, answer);
}

// The signature in the URL is the whole authorisation here; no session is looked up.
RelayServer::Reply RelayServer::objectRequest(const QHttpServerRequest &request, const QByteArray &method, const QString &key)
{
    if (method != "PUT" && method != "GET")
        return errorReply(405, QStringLiteral("method_not_allowed"), QStringLiteral("Method not allowed"));
    const QUrlQuery query = request.query();
    const QByteArray op = query.queryItemValue(QStringLiteral("op")).toLatin1().toUpper();
    bool expiresOk = false;
    const qint64 expires = query.queryItemValue(QStringLiteral("expires")).toLongLong(&expiresOk);
    const QByteArray signature = QByteArray::fromBase64(query.queryItemValue(QStringLiteral("signature")).toLatin1(),
                                                        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const QByteArray contentType = method == "PUT" ? request.value("content-type") : QByteArray();
    const QByteArray expected = sign(method, key, expires, contentType);
    // The size test must stand before sodium_memcmp(), which reads the full length from both
    // buffers and compares in constant time.
    const bool valid = op == method && expiresOk && signature.size() == crypto_auth_BYTES
        && sodium_memcmp(signature.constData(), expected.constData(), size_t(expected.size())) == 0;
    if (!valid)
        return errorReply(403, QStringLiteral("signature_mismatch"), QStringLiteral("The request signature does not match"));
    // Checked after the signature, so "expired" is told only to holders of a URL this relay
    // signed. A URL whose expiry equals the current time is already expired.
    if (expires <= m_clock.nowMs())
        return errorReply(403, QStringLiteral("url_expired"), QStringLiteral("The signed URL has expired"));

    // The file is named by the key's digest, so no text from the URL becomes part of a path on
    // disk.
    const QString file = QDir(m_options.stateDir).filePath(QStringLiteral("objects/") + digest(key));
    if (method == "PUT") {
        const QByteArray bytes = request.body();
        if (bytes.size() > m_options.maxObjectBytes)
            return errorReply(413, QStringLiteral("too_large"), QStringLiteral("The attachment is too large"));
        QString error;
        if (!AppPaths::writeFileAtomic(file, bytes, &error))
            return errorReply(500, QStringLiteral("internal"), QStringLiteral("The object could not be stored"));
        // Segments count from 0: "attachments/ID/RANDOM/NAME" gives ID.
        const QString accountId = key.section(u'/', 1, 1);
        // Recorded after the file is written, so a failed write adds no entry. A second PUT with
        // the same URL replaces both.
        m_objects[key] = StoredObject{accountId, QString::fromUtf8(contentType), bytes.size(), digest(key)};
        saveState();
        return Reply{200, {}, "text/plain"};
    }
    const auto it = m_objects.find(key);
    const auto bytes = it == m_objects.end() ? std::nullopt : AppPaths::readFile(file);
    if (!bytes)
        return errorReply(404, QStringLiteral("not_found"), QStringLiteral("No such object"));
    // The final true marks the reply as a stored object, which makes write() sandbox content that
    // could run script.
    return Reply{200, *bytes, it->second.mimeType.isEmpty() ? QByteArray("application/octet-stream") : it->second.mimeType.toUtf8(),
                 true};
}
