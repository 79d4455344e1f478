#include "relay_server.h"

#include "core/app_paths.h"
#include "web_chat_page.h"

#include <QDir>
#include <QFile>
#include <QHttpServerResponder>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTextStream>
#include <QUrl>
#include <QUrlQuery>
#include <sodium.h>

namespace {

constexpr auto kStateFile = "state.json";
constexpr auto kKeyFile = "signing.key";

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

// A hash nobody's password matches, verified instead when there is no account (or no password) so
// that every failed sign-in costs the same.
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

constexpr auto kGoogleKeyPrefix = "google:";

// The media type of a stored object could run script when shown by a browser.
bool activeContent(const QString &mimeType)
{
    const QString type = mimeType.section(u';', 0, 0).trimmed().toLower();
    return type == u"text/html" || type == u"image/svg+xml" || type == u"application/xhtml+xml";
}

QByteArray methodName(QHttpServerRequest::Method method)
{
    return QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(method))).toUpper();
}

// A file-name part of an object key: letters, digits, '.', '_' and '-' only.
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

std::optional<QString> bearerToken(const QHttpServerRequest &request)
{
    const QByteArray value = request.value("authorization").trimmed();
    if (value.size() < 7 || QByteArrayView(value).first(7).compare("bearer ", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const QString token = QString::fromUtf8(value.mid(7)).trimmed();
    if (token.isEmpty())
        return std::nullopt;
    return token;
}

} // namespace

RelayServer::RelayServer(RelayServerOptions options, Clock &clock, QObject *parent)
    : QAbstractHttpServer(parent), m_options(std::move(options)), m_clock(clock)
{
    if (sodium_init() < 0)
        qFatal("libsodium could not be initialised");
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &RelayServer::acceptWebSockets);
}

bool RelayServer::isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

bool RelayServer::start(const QHostAddress &address, quint16 port, QString *error)
{
    if (!address.isLoopback()) {
        *error = QStringLiteral("refusing to listen on %1: only loopback addresses are allowed").arg(address.toString());
        return false;
    }
    if (m_options.stateDir.isEmpty()) {
        *error = QStringLiteral("a state directory is required");
        return false;
    }
    if (!loadState(error))
        return false;
    decoyHash(); // made now, so the first refused sign-in costs no more than the others
    // Uploads may be as large as an object; everything else is small.
    auto *guard = new HttpConnectionGuard(
        m_clock,
        [maxObject = m_options.maxObjectBytes, maxRequest = m_options.maxRequestBytes](const HttpRequestHead &head) {
            return head.method == "PUT" && head.path().startsWith("/objects/") ? maxObject : maxRequest;
        },
        m_options.connectionLimits, this);
    guard->setAnswerFormat([](int status, const QString &message) {
        const QString code = status == 413 ? QStringLiteral("too_large")
                             : status == 503 ? QStringLiteral("unavailable")
                                             : QStringLiteral("bad_request");
        return HttpConnectionGuard::Answer{"application/json", errorReply(status, code, message).body};
    });
    m_port = guard->listen(address, port) ? guard->serverPort() : 0;
    if (m_port != 0)
        bind(guard);
    else
        delete guard;
    if (m_port == 0) {
        *error = QStringLiteral("cannot listen on %1:%2").arg(address.toString(), QString::number(port));
        return false;
    }
    m_publicUrl = m_options.publicUrl;
    while (m_publicUrl.endsWith(u'/'))
        m_publicUrl.chop(1);
    if (m_publicUrl.isEmpty()) {
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + address.toString() + u']' : address.toString();
        m_publicUrl = QStringLiteral("http://%1:%2").arg(host, QString::number(m_port));
    }
    return true;
}

// ---- state ----

bool RelayServer::loadState(QString *error)
{
    QDir dir(m_options.stateDir);
    if (!dir.mkpath(QStringLiteral("objects"))) {
        *error = QStringLiteral("cannot create the state directory %1").arg(m_options.stateDir);
        return false;
    }
    QFile::setPermissions(dir.absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    removeLeftoverTemporaries();

    const QString keyPath = dir.filePath(kKeyFile);
    if (auto key = AppPaths::readFile(keyPath); key && key->size() == crypto_auth_KEYBYTES) {
        m_signingKey = *key;
    } else {
        m_signingKey.resize(crypto_auth_KEYBYTES);
        crypto_auth_keygen(reinterpret_cast<unsigned char *>(m_signingKey.data()));
        if (!AppPaths::writeFileAtomic(keyPath, m_signingKey, error))
            return false;
        QFile::setPermissions(keyPath, QFile::ReadOwner | QFile::WriteOwner);
    }

    const auto bytes = AppPaths::readFile(dir.filePath(kStateFile));
    if (!bytes)
        return true;
    const auto state = json::tryParse(*bytes);
    if (!state || !state->is_object()) {
        // Never overwrite a state file we cannot read: the accounts in it would be lost.
        *error = QStringLiteral("the state file %1 is not valid JSON").arg(dir.filePath(kStateFile));
        return false;
    }
    auto text = [](const Json &o, const char *k) { return json::textOr(json::at(o, k)); };
    auto number = [](const Json &o, const char *k) { return json::readInt(json::at(o, k)).value_or(0); };
    for (const Json &a : json::at(*state, "accounts")) {
        Account account{text(a, "id"), text(a, "key"), text(a, "username"), text(a, "email"), text(a, "passwordHash"), number(a, "createdAtMs")};
        // Accounts made by Google sign-in before its identities had keys of their own.
        if (account.passwordHash.isEmpty() && !account.key.startsWith(QLatin1String(kGoogleKeyPrefix)))
            account.key = QLatin1String(kGoogleKeyPrefix) + account.key;
        if (!account.id.isEmpty() && !account.key.isEmpty())
            m_accounts[account.id] = account;
    }
    for (const Json &s : json::at(*state, "sessions"))
        m_sessions[text(s, "tokenHash")] = Session{text(s, "accountId"), number(s, "expiresAtMs")};
    for (const Json &t : json::at(*state, "tunnels")) {
        RelayTunnel tunnel{text(t, "id"), text(t, "accountId"), text(t, "label"), text(t, "bridgeTokenHash"), number(t, "createdAtMs")};
        if (!tunnel.id.isEmpty())
            m_tunnels[tunnel.id] = tunnel;
    }
    for (const Json &p : json::at(*state, "providerTokens"))
        m_providerTokens[text(p, "tokenHash")] = ProviderToken{text(p, "id"), text(p, "accountId"), text(p, "tunnelId"), number(p, "expiresAtMs")};
    for (const Json &o : json::at(*state, "objects"))
        m_objects[text(o, "key")] = StoredObject{text(o, "accountId"), text(o, "mimeType"), number(o, "size"), text(o, "file")};
    return true;
}

void RelayServer::removeLeftoverTemporaries()
{
    // An atomic write goes to "<name>.XXXXXX" first and renames it over <name> when complete.
    static const QRegularExpression stateTemp(QStringLiteral("^(state\\.json|signing\\.key)\\.[A-Za-z0-9]{6}$"));
    static const QRegularExpression objectTemp(QStringLiteral("^[0-9a-f]{64}\\.[A-Za-z0-9]{6}$"));
    const QDir dir(m_options.stateDir);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (stateTemp.match(name).hasMatch())
            QFile::remove(dir.filePath(name));
    }
    const QDir objects(dir.filePath(QStringLiteral("objects")));
    for (const QString &name : objects.entryList(QDir::Files | QDir::Hidden)) {
        if (objectTemp.match(name).hasMatch())
            QFile::remove(objects.filePath(name));
    }
}

void RelayServer::prune()
{
    const qint64 now = m_clock.nowMs();
    std::erase_if(m_sessions, [now](const auto &e) { return e.second.expiresAtMs <= now; });
    std::erase_if(m_providerTokens, [now](const auto &e) { return e.second.expiresAtMs <= now; });
    // Used or expired links and flows are kept an hour so they can still answer 410.
    std::erase_if(m_handoffs, [now](const auto &e) { return e.second.expiresAtMs + 3600000 <= now; });
    for (auto it = m_flows.begin(); it != m_flows.end();) {
        if (it->second.expiresAtMs + 3600000 <= now) {
            m_flowByCode.erase(it->second.code);
            it = m_flows.erase(it);
        } else {
            ++it;
        }
    }
}

void RelayServer::saveState()
{
    prune();
    Json state = Json::object();
    Json accounts = Json::array();
    for (const auto &[id, a] : m_accounts)
        accounts.push_back({{"id", json::ss(a.id)}, {"key", json::ss(a.key)}, {"username", json::ss(a.username)},
                            {"email", json::ss(a.email)}, {"passwordHash", json::ss(a.passwordHash)}, {"createdAtMs", a.createdAtMs}});
    Json sessions = Json::array();
    for (const auto &[hash, s] : m_sessions)
        sessions.push_back({{"tokenHash", json::ss(hash)}, {"accountId", json::ss(s.accountId)}, {"expiresAtMs", s.expiresAtMs}});
    Json tunnels = Json::array();
    for (const auto &[id, t] : m_tunnels)
        tunnels.push_back({{"id", json::ss(t.id)}, {"accountId", json::ss(t.accountId)}, {"label", json::ss(t.label)},
                           {"bridgeTokenHash", json::ss(t.bridgeTokenHash)}, {"createdAtMs", t.createdAtMs}});
    Json providerTokens = Json::array();
    for (const auto &[hash, p] : m_providerTokens)
        providerTokens.push_back({{"tokenHash", json::ss(hash)}, {"id", json::ss(p.id)}, {"accountId", json::ss(p.accountId)},
                                  {"tunnelId", json::ss(p.tunnelId)}, {"expiresAtMs", p.expiresAtMs}});
    Json objects = Json::array();
    for (const auto &[key, o] : m_objects)
        objects.push_back({{"key", json::ss(key)}, {"accountId", json::ss(o.accountId)}, {"mimeType", json::ss(o.mimeType)},
                           {"size", o.size}, {"file", json::ss(o.file)}});
    state["accounts"] = accounts;
    state["sessions"] = sessions;
    state["tunnels"] = tunnels;
    state["providerTokens"] = providerTokens;
    state["objects"] = objects;
    const QString path = QDir(m_options.stateDir).filePath(kStateFile);
    QString error;
    if (!AppPaths::writeFileAtomic(path, json::dumpBytes(state, 2), &error))
        QTextStream(stderr) << "veltrio-relay: cannot write " << path << ": " << error << Qt::endl;
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

// ---- HTTP plumbing ----

RelayServer::Reply RelayServer::jsonReply(int status, const Json &body)
{
    return Reply{status, json::dumpBytes(body), "application/json"};
}

RelayServer::Reply RelayServer::errorReply(int status, const QString &code, const QString &message)
{
    Json error = Json::object();
    error["code"] = json::ss(code);
    error["message"] = json::ss(message);
    Json body = Json::object();
    body["error"] = error;
    return jsonReply(status, body);
}

RelayServer::Reply RelayServer::page(int status, const QString &title, const QString &bodyHtml)
{
    const QString doc = QStringLiteral(
                            "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>%1</title>"
                            "<style>body{font-family:system-ui,sans-serif;max-width:28rem;margin:3rem auto;padding:0 1rem;color:#222}"
                            "button{font-size:1rem;padding:.5rem 1.25rem;margin:.5rem .5rem 0 0}input{font-size:1rem;padding:.35rem;width:100%}"
                            "form{display:inline-block}</style></head>\n<body>\n<h1>%1</h1>\n%2\n</body></html>\n")
                            .arg(html(title), bodyHtml);
    return Reply{status, doc.toUtf8(), "text/html; charset=utf-8"};
}

void RelayServer::write(const QHttpServerRequest &request, QTcpSocket *socket, const Reply &reply)
{
    auto responder = makeResponder(request, socket);
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(reply.status));
    responder.writeHeader("Content-Type", reply.contentType);
    responder.writeHeader("Content-Length", QByteArray::number(reply.body.size()));
    responder.writeHeader("Cache-Control", "no-store");
    responder.writeHeader("X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : reply.headers)
        responder.writeHeader(name, value);
    if (reply.storedObject) {
        // Uploaded bytes are the uploader's: a page among them runs sandboxed, without any of the
        // relay's privileges.
        if (activeContent(QString::fromUtf8(reply.contentType)))
            responder.writeHeader("Content-Security-Policy", "sandbox; default-src 'none'");
    } else if (reply.contentType.startsWith("text/html")) {
        responder.writeHeader("X-Frame-Options", "DENY");
        responder.writeHeader("Content-Security-Policy", reply.contentSecurityPolicy.isEmpty()
                                                             ? QByteArray("default-src 'none'; style-src 'unsafe-inline'; form-action 'self'")
                                                             : reply.contentSecurityPolicy);
    }
    responder.writeBody(reply.body);
}

bool RelayServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
        return handleWebSocketUpgrade(request, socket);
    const QByteArray method = methodName(request.method());
    const QString path = request.url().path(QUrl::FullyEncoded);
    const Reply reply = route(request, method, path);
    // One line per request; never the query (signatures), headers (tokens) or one-time link ids.
    QString shown = path;
    for (const QString &prefix : {QStringLiteral("/handoff/"), QStringLiteral("/oauth/google/"), QStringLiteral("/api/auth/oauth/device/")})
        if (path.startsWith(prefix) && path.size() > prefix.size())
            shown = prefix + QStringLiteral("***");
    QTextStream(stderr) << "veltrio-relay: " << method << ' ' << shown << ' ' << reply.status << Qt::endl;
    write(request, socket, reply);
    return true;
}

void RelayServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    write(request, socket, errorReply(404, QStringLiteral("not_found"), QStringLiteral("Not found")));
}

RelayServer::Reply RelayServer::route(const QHttpServerRequest &request, const QByteArray &method, const QString &path)
{
    auto wrongMethod = [] { return errorReply(405, QStringLiteral("method_not_allowed"), QStringLiteral("Method not allowed")); };
    auto jsonBody = [&request]() -> std::optional<Json> {
        const auto body = json::tryParse(request.body());
        if (!body || !body->is_object())
            return std::nullopt;
        return body;
    };
    auto badBody = [] { return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("The request body must be a JSON object")); };

    if (path == u"/health")
        return method == "GET" ? health() : wrongMethod();
    if (path == u"/api/auth/register" || path == u"/api/auth/login")
        return method == "POST" ? authenticate(request, path.endsWith(u"register")) : wrongMethod();
    if (path == u"/api/auth/oauth/google/device")
        return method == "POST" ? startDeviceFlow() : wrongMethod();
    if (path.startsWith(u"/api/auth/oauth/device/"))
        return method == "GET" ? deviceFlowStatus(path.mid(23)) : wrongMethod();
    if (path.startsWith(u"/oauth/google/")) {
        if (method == "GET")
            return approvalPage(path.mid(14));
        if (method == "POST")
            return approvalDecision(path.mid(14), request.body());
        return wrongMethod();
    }
    if (path.startsWith(u"/handoff/"))
        return method == "GET" ? handoffPage(path.mid(9)) : wrongMethod();
    if (path == u"/api/auth/logout")
        return method == "POST" ? logout(request) : wrongMethod();
    if (path == u"/web/chat.js")
        return method == "GET" ? Reply{200, web_chat::script(), "text/javascript; charset=utf-8"} : wrongMethod();
    if (path == u"/api/web/tunnels")
        return method == "GET" ? webTunnels(request) : wrongMethod();
    if (path.startsWith(u"/objects/"))
        return objectRequest(request, method, path.mid(9));

    static const QMap<QString, QByteArray> authenticated = {
        {QStringLiteral("/api/auth/handoff"), "POST"},
        {QStringLiteral("/api/bridge/self-register"), "POST"},
        {QStringLiteral("/api/models/defaults"), "GET"},
        {QStringLiteral("/api/models/provider-token"), "POST"},
        {QStringLiteral("/api/attachments/upload-ticket"), "POST"},
    };
    const auto expected = authenticated.constFind(path);
    if (expected == authenticated.cend())
        return errorReply(404, QStringLiteral("not_found"), QStringLiteral("Not found"));
    if (method != *expected)
        return wrongMethod();
    auto who = requireAccount(request);
    if (auto *reply = std::get_if<Reply>(&who))
        return *reply;
    const Account &account = *std::get<const Account *>(who);
    if (path == u"/api/auth/handoff")
        return createHandoff(account);
    if (path == u"/api/models/defaults")
        return modelDefaults();
    const auto body = jsonBody();
    if (!body)
        return badBody();
    if (path == u"/api/bridge/self-register")
        return selfRegister(account, *body);
    if (path == u"/api/models/provider-token")
        return providerToken(account, *body);
    return uploadTicket(account, *body);
}

// ---- accounts and sessions ----

std::variant<const RelayServer::Account *, RelayServer::Reply> RelayServer::requireAccount(const QHttpServerRequest &request)
{
    const auto token = bearerToken(request);
    if (!token)
        return errorReply(401, QStringLiteral("unauthorized"), QStringLiteral("Missing bearer token"));
    const auto it = m_sessions.find(digest(*token));
    if (it == m_sessions.end())
        return errorReply(401, QStringLiteral("unauthorized"), QStringLiteral("Invalid session token"));
    if (it->second.expiresAtMs <= m_clock.nowMs()) {
        m_sessions.erase(it);
        saveState();
        return errorReply(401, QStringLiteral("session_expired"), QStringLiteral("Session expired"));
    }
    const Account *account = accountById(it->second.accountId);
    if (!account)
        return errorReply(401, QStringLiteral("unauthorized"), QStringLiteral("Invalid session token"));
    return account;
}

const RelayServer::Account *RelayServer::accountForSession(const QString &token, bool *expired, QString *sessionHash)
{
    *expired = false;
    const QString hash = digest(token);
    if (sessionHash)
        *sessionHash = hash;
    const auto it = m_sessions.find(hash);
    if (it == m_sessions.end())
        return nullptr;
    if (it->second.expiresAtMs <= m_clock.nowMs()) {
        m_sessions.erase(it);
        saveState();
        *expired = true;
        return nullptr;
    }
    return accountById(it->second.accountId);
}

RelayServer::Reply RelayServer::webTunnels(const QHttpServerRequest &request)
{
    std::optional<QString> token;
    for (const QByteArray &part : request.value("cookie").split(';')) {
        const QByteArray item = part.trimmed();
        if (item.startsWith(QByteArray(kSessionCookie) + '='))
            token = QString::fromLatin1(item.mid(qsizetype(qstrlen(kSessionCookie)) + 1));
    }
    bool expired = false;
    const Account *account = token ? accountForSession(*token, &expired, nullptr) : nullptr;
    if (!account)
        return errorReply(401, expired ? QStringLiteral("session_expired") : QStringLiteral("unauthorized"),
                          QStringLiteral("Sign in through a link from Veltrio Desktop"));
    Json tunnels = Json::array();
    for (const auto &[id, t] : m_tunnels) {
        if (t.accountId != account->id)
            continue;
        Json entry = Json::object();
        entry["id"] = json::ss(t.id);
        entry["label"] = json::ss(t.label);
        entry["connected"] = m_connectedTunnels.contains(t.id);
        tunnels.push_back(entry);
    }
    return jsonReply(200, Json{{"tunnels", tunnels}});
}

RelayServer::Reply RelayServer::logout(const QHttpServerRequest &request)
{
    const auto token = bearerToken(request);
    if (!token)
        return errorReply(401, QStringLiteral("unauthorized"), QStringLiteral("Missing bearer token"));
    const QString hash = digest(*token);
    if (m_sessions.erase(hash) == 0)
        return errorReply(401, QStringLiteral("unauthorized"), QStringLiteral("Invalid session token"));
    saveState();
    // Remote clients signed in with this session end with it.
    dropClientsOfSession(hash, 4001, QStringLiteral("session revoked"));
    return jsonReply(200, Json{{"ok", true}});
}

const RelayServer::Account *RelayServer::accountById(const QString &id) const
{
    const auto it = m_accounts.find(id);
    return it == m_accounts.end() ? nullptr : &it->second;
}

QString RelayServer::newSession(const QString &accountId, qint64 *expiresAtMs)
{
    const QString token = QStringLiteral("vrs_") + randomToken(32);
    *expiresAtMs = m_clock.nowMs() + m_options.sessionTtl.count();
    m_sessions[digest(token)] = Session{accountId, *expiresAtMs};
    return token;
}

Json RelayServer::userJson(const Account &account) const
{
    Json user = Json::object();
    user["id"] = json::ss(account.id);
    user["username"] = json::ss(account.username);
    if (!account.email.isEmpty())
        user["email"] = json::ss(account.email);
    else
        user["email"] = nullptr;
    return user;
}

RelayServer::Reply RelayServer::authenticate(const QHttpServerRequest &request, bool create)
{
    const auto body = json::tryParse(request.body());
    if (!body || !body->is_object())
        return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("The request body must be a JSON object"));
    const QString identifier = json::firstText(*body, {"email", "username"}).value_or(QString()).trimmed();
    const Json &passwordValue = json::at(*body, "password");
    const QString password = passwordValue.is_string() ? json::qs(passwordValue.get<std::string>()) : QString();
    if (identifier.isEmpty())
        return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("An e-mail address or user name is required"));
    if (password.isEmpty())
        return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("A password is required"));
    const QString key = identifier.toLower();
    const Account *found = nullptr;
    for (const auto &[id, a] : m_accounts)
        if (a.key == key && !a.passwordHash.isEmpty())
            found = &a;

    if (create) {
        if (key.startsWith(QLatin1String(kGoogleKeyPrefix)))
            return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("This user name is not available"));
        if (found)
            return errorReply(409, QStringLiteral("account_exists"), QStringLiteral("An account with this e-mail or user name already exists"));
        Account account;
        account.id = QStringLiteral("acct_") + randomToken(9);
        account.key = key;
        account.username = identifier;
        account.email = identifier.contains(u'@') ? identifier : QString();
        account.passwordHash = hashPassword(password);
        account.createdAtMs = m_clock.nowMs();
        if (account.passwordHash.isEmpty())
            return errorReply(500, QStringLiteral("internal"), QStringLiteral("The password could not be stored"));
        m_accounts[account.id] = account;
        found = &m_accounts[account.id];
    } else if (!verifyPassword(found ? found->passwordHash : QString(), password)) {
        // One answer, after the same work, for an unknown account and a wrong password.
        return errorReply(401, QStringLiteral("invalid_credentials"), QStringLiteral("Incorrect e-mail, user name or password"));
    }
    qint64 expiresAtMs = 0;
    const QString token = newSession(found->id, &expiresAtMs);
    saveState();
    Json answer = Json::object();
    answer["token"] = json::ss(token);
    answer["tokenType"] = "Bearer";
    answer["expiresAtMs"] = expiresAtMs;
    answer["user"] = userJson(*found);
    return jsonReply(create ? 201 : 200, answer);
}

// ---- handoff ----

RelayServer::Reply RelayServer::createHandoff(const Account &account)
{
    prune();
    const QString id = randomToken(24);
    const qint64 expiresAtMs = m_clock.nowMs() + m_options.handoffTtl.count();
    m_handoffs[id] = Handoff{account.id, expiresAtMs, false};
    Json answer = Json::object();
    answer["id"] = json::ss(id);
    answer["url"] = json::ss(m_publicUrl + QStringLiteral("/handoff/") + id);
    answer["expiresAtMs"] = expiresAtMs;
    return jsonReply(200, answer);
}

RelayServer::Reply RelayServer::handoffPage(const QString &id)
{
    const auto it = m_handoffs.find(id);
    if (it == m_handoffs.end())
        return page(404, QStringLiteral("Link not found"), QStringLiteral("<p>This sign-in link is not known to the relay.</p>"));
    if (it->second.used || it->second.expiresAtMs <= m_clock.nowMs())
        return page(410, QStringLiteral("Link no longer valid"),
                    QStringLiteral("<p>This sign-in link has already been used or has expired. Open the web app again from Veltrio Desktop.</p>"));
    it->second.used = true;
    const Account *account = accountById(it->second.accountId);
    if (!account)
        return page(410, QStringLiteral("Link no longer valid"), QStringLiteral("<p>The account of this link is gone.</p>"));
    // The browser gets a session of its own, as a cookie scripts cannot read and other sites cannot
    // send; the token never appears in a URL.
    qint64 expiresAtMs = 0;
    const QString token = newSession(account->id, &expiresAtMs);
    saveState();
    QByteArray cookie = QByteArray(kSessionCookie) + '=' + token.toLatin1() + "; Path=/; HttpOnly; SameSite=Strict; Max-Age="
                        + QByteArray::number(std::max<qint64>(0, (expiresAtMs - m_clock.nowMs()) / 1000));
    if (m_publicUrl.startsWith(QLatin1String("https://")))
        cookie += "; Secure";
    Reply reply = page(200, QStringLiteral("Veltrio"), web_chat::pageBody(account->username));
    reply.headers.append({"Set-Cookie", cookie});
    reply.contentSecurityPolicy = web_chat::kContentSecurityPolicy;
    return reply;
}

// ---- Google sign-in, simulated as a device flow ----

RelayServer::Reply RelayServer::startDeviceFlow()
{
    prune();
    DeviceFlow flow;
    flow.id = QStringLiteral("dfl_") + randomToken(24);
    flow.code = randomToken(16);
    flow.expiresAtMs = m_clock.nowMs() + m_options.deviceFlowTtl.count();
    m_flowByCode[flow.code] = flow.id;
    m_flows[flow.id] = flow;
    Json answer = Json::object();
    answer["id"] = json::ss(flow.id);
    answer["provider"] = "google";
    answer["authUrl"] = json::ss(m_publicUrl + QStringLiteral("/oauth/google/") + flow.code);
    answer["expiresAtMs"] = flow.expiresAtMs;
    answer["pollIntervalMs"] = m_options.devicePollIntervalMs;
    return jsonReply(200, answer);
}

RelayServer::Reply RelayServer::deviceFlowStatus(const QString &id)
{
    const auto it = m_flows.find(id);
    if (it == m_flows.end())
        return errorReply(404, QStringLiteral("not_found"), QStringLiteral("Unknown sign-in flow"));
    DeviceFlow &flow = it->second;
    Json answer = Json::object();
    if (flow.status == u"delivered")
        return errorReply(410, QStringLiteral("gone"), QStringLiteral("This sign-in has already been completed"));
    if (flow.status == u"complete") {
        // The session token is handed out once and then forgotten.
        answer["status"] = "complete";
        answer["token"] = json::ss(flow.sessionToken);
        if (const Account *account = accountById(flow.accountId))
            answer["user"] = userJson(*account);
        flow.status = QStringLiteral("delivered");
        flow.sessionToken.clear();
        return jsonReply(200, answer);
    }
    if (flow.status == u"denied") {
        answer["status"] = "denied";
        answer["error"] = "Google sign-in was denied in the browser.";
    } else if (flow.expiresAtMs <= m_clock.nowMs()) {
        answer["status"] = "expired";
        answer["error"] = "Google sign-in expired. Start again.";
    } else {
        answer["status"] = "pending";
    }
    return jsonReply(200, answer);
}

RelayServer::Reply RelayServer::approvalPage(const QString &code)
{
    const auto id = m_flowByCode.find(code);
    if (id == m_flowByCode.end() || !m_flows.contains(id->second))
        return page(404, QStringLiteral("Sign-in not found"), QStringLiteral("<p>This sign-in request is not known to the relay.</p>"));
    const DeviceFlow &flow = m_flows[id->second];
    if (flow.status != u"pending" || flow.expiresAtMs <= m_clock.nowMs())
        return page(410, QStringLiteral("Sign-in no longer open"),
                    QStringLiteral("<p>This sign-in request has already been answered or has expired. Start again in Veltrio Desktop.</p>"));
    const QString action = QStringLiteral("/oauth/google/") + html(code);
    return page(200, QStringLiteral("Sign in to Veltrio with Google"),
                QStringLiteral("<p>Veltrio Desktop asks to sign in to your account. This relay simulates Google sign-in: "
                               "enter the Google account to use and approve, or deny the request.</p>\n"
                               "<form id=\"approve\" method=\"post\" action=\"%1\">\n"
                               "<p><label for=\"email\">Google account</label><br>"
                               "<input id=\"email\" type=\"email\" name=\"email\" value=\"\" placeholder=\"you@example.com\" required></p>\n"
                               "<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button>\n"
                               "</form>\n"
                               "<form id=\"deny\" method=\"post\" action=\"%1\">\n"
                               "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n"
                               "</form>")
                    .arg(action));
}

RelayServer::Reply RelayServer::approvalDecision(const QString &code, const QByteArray &formBody)
{
    const auto id = m_flowByCode.find(code);
    if (id == m_flowByCode.end() || !m_flows.contains(id->second))
        return page(404, QStringLiteral("Sign-in not found"), QStringLiteral("<p>This sign-in request is not known to the relay.</p>"));
    DeviceFlow &flow = m_flows[id->second];
    if (flow.status != u"pending" || flow.expiresAtMs <= m_clock.nowMs())
        return page(410, QStringLiteral("Sign-in no longer open"),
                    QStringLiteral("<p>This sign-in request has already been answered or has expired. Start again in Veltrio Desktop.</p>"));
    // application/x-www-form-urlencoded: '+' stands for a blank.
    QByteArray form = formBody;
    form.replace('+', "%20");
    const QUrlQuery fields(QString::fromUtf8(form));
    const QString decision = fields.queryItemValue(QStringLiteral("decision"), QUrl::FullyDecoded);
    if (decision == u"deny") {
        flow.status = QStringLiteral("denied");
        return page(200, QStringLiteral("Sign-in denied"), QStringLiteral("<p>The sign-in was denied. You can close this window.</p>"));
    }
    if (decision != u"approve")
        return page(400, QStringLiteral("Choose Approve or Deny"), QStringLiteral("<p>The form did not say whether to approve the sign-in.</p>"));
    const QString email = fields.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded).trimmed();
    if (!email.contains(u'@') || email.startsWith(u'@') || email.endsWith(u'@'))
        return page(400, QStringLiteral("Enter a Google account"), QStringLiteral("<p>Go back and enter the e-mail address of a Google account.</p>"));

    // A Google identity has an account of its own: a password account with the same e-mail is
    // somebody else's as far as the relay can tell.
    const QString key = QLatin1String(kGoogleKeyPrefix) + email.toLower();
    const Account *account = nullptr;
    for (const auto &[accountId, a] : m_accounts)
        if (a.key == key && a.passwordHash.isEmpty())
            account = &a;
    if (!account) {
        Account created;
        created.id = QStringLiteral("acct_") + randomToken(9);
        created.key = key;
        created.username = email;
        created.email = email;
        created.createdAtMs = m_clock.nowMs();
        m_accounts[created.id] = created;
        account = &m_accounts[created.id];
    }
    qint64 expiresAtMs = 0;
    flow.sessionToken = newSession(account->id, &expiresAtMs);
    flow.accountId = account->id;
    flow.status = QStringLiteral("complete");
    saveState();
    return page(200, QStringLiteral("Signed in"),
                QStringLiteral("<p id=\"signed-in\">Signed in as <strong>%1</strong>. You can close this window and return to Veltrio Desktop.</p>")
                    .arg(html(account->username)));
}

// ---- bridge registration and models ----

QString RelayServer::wsBaseUrl() const
{
    if (m_publicUrl.startsWith(QLatin1String("https://")))
        return QStringLiteral("wss://") + m_publicUrl.mid(8);
    if (m_publicUrl.startsWith(QLatin1String("http://")))
        return QStringLiteral("ws://") + m_publicUrl.mid(7);
    return m_publicUrl;
}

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
    if (!tunnel)
        for (auto &[id, t] : m_tunnels)
            if (t.accountId == account.id && t.label == label)
                tunnel = &t;
    if (!tunnel) {
        RelayTunnel created;
        created.id = QStringLiteral("tun_") + randomToken(12);
        created.accountId = account.id;
        created.createdAtMs = m_clock.nowMs();
        tunnel = &(m_tunnels[created.id] = created);
    }
    tunnel->label = label;
    // A new bridge token on every registration; the previous one stops working.
    const QString bridgeToken = QStringLiteral("vbt_") + randomToken(32);
    tunnel->bridgeTokenHash = digest(bridgeToken);
    saveState();

    Json answer = Json::object();
    answer["tunnelId"] = json::ss(tunnel->id);
    answer["bridgeToken"] = json::ss(bridgeToken);
    answer["relayWsUrl"] = json::ss(wsBaseUrl() + QStringLiteral("/bridge?bridgeToken=") + bridgeToken);
    answer["label"] = json::ss(tunnel->label);
    return jsonReply(200, answer);
}

std::optional<RelayTunnel> RelayServer::tunnelForBridgeToken(const QString &bridgeToken) const
{
    if (bridgeToken.isEmpty())
        return std::nullopt;
    const QString hash = digest(bridgeToken);
    for (const auto &[id, t] : m_tunnels)
        if (t.bridgeTokenHash == hash)
            return t;
    return std::nullopt;
}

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
        entry["id"] = json::ss(t.id);
        entry["label"] = json::ss(t.label);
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
    return jsonReply(200, Json{
                              {"providerId", "veltrio"},
                              {"baseUrl", json::ss(m_publicUrl + QStringLiteral("/api/models/openai-compatible/v1"))},
                              {"textModel", "veltrio/deepseek"},
                              {"imageModel", "veltrio/qwen3.6-plus"},
                              {"capabilities", {{"text", true}, {"image", true}}},
                              {"models", Json::array({
                                             {{"id", "veltrio/deepseek"}, {"name", "DeepSeek"}, {"input", {"text"}}},
                                             {{"id", "veltrio/qwen3.6-plus"}, {"name", "Qwen 3.6 Plus"}, {"input", {"text", "image"}}},
                                         })},
                          });
}

RelayServer::Reply RelayServer::providerToken(const Account &account, const Json &body)
{
    const QString tunnelId = json::nonEmptyText(json::at(body, "tunnelId")).value_or(QString());
    if (tunnelId.isEmpty())
        return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("A tunnelId is required"));
    const auto tunnel = m_tunnels.find(tunnelId);
    if (tunnel == m_tunnels.end() || tunnel->second.accountId != account.id)
        return errorReply(404, QStringLiteral("not_found"), QStringLiteral("Unknown tunnel"));
    const QString token = QStringLiteral("vpt_") + randomToken(32);
    ProviderToken record{QStringLiteral("ptk_") + randomToken(9), account.id, tunnelId,
                         m_clock.nowMs() + m_options.providerTokenTtl.count()};
    m_providerTokens[digest(token)] = record;
    saveState();
    Json answer = Json::object();
    answer["token"] = json::ss(token);
    answer["tokenId"] = json::ss(record.id);
    answer["expiresAtMs"] = record.expiresAtMs;
    return jsonReply(200, answer);
}

// ---- attachments: signed URLs over the relay's own object store ----

QByteArray RelayServer::sign(const QByteArray &method, const QString &key, qint64 expires, const QByteArray &contentType) const
{
    const QByteArray message = method + '\n' + key.toUtf8() + '\n' + QByteArray::number(expires) + '\n' + contentType;
    QByteArray mac(crypto_auth_BYTES, Qt::Uninitialized);
    crypto_auth(reinterpret_cast<unsigned char *>(mac.data()), reinterpret_cast<const unsigned char *>(message.constData()),
                quint64(message.size()), reinterpret_cast<const unsigned char *>(m_signingKey.constData()));
    return mac;
}

QString RelayServer::signedObjectUrl(const QByteArray &method, const QString &key, qint64 expires, const QByteArray &contentType) const
{
    const QByteArray sig = sign(method, key, expires, contentType).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QStringLiteral("%1/objects/%2?op=%3&expires=%4&signature=%5")
        .arg(m_publicUrl, key, QString::fromLatin1(method.toLower()), QString::number(expires), QString::fromLatin1(sig));
}

RelayServer::Reply RelayServer::uploadTicket(const Account &account, const Json &body)
{
    const QString name = json::nonEmptyText(json::at(body, "name")).value_or(QStringLiteral("attachment"));
    const QString mimeType = json::nonEmptyText(json::at(body, "mimeType")).value_or(QStringLiteral("application/octet-stream"));
    const Json &size = json::at(body, "sizeBytes");
    if (!size.is_number_integer() || size.get<qint64>() < 0)
        return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("sizeBytes must be a whole number of bytes"));
    if (size.get<qint64>() > m_options.maxObjectBytes)
        return errorReply(413, QStringLiteral("too_large"), QStringLiteral("The attachment is larger than %1 bytes").arg(m_options.maxObjectBytes));
    if (mimeType.contains(u'\n') || mimeType.contains(u'\r'))
        return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("Invalid mimeType"));

    const QString key = QStringLiteral("attachments/%1/%2/%3").arg(account.id, randomToken(12), safeName(name));
    const qint64 now = m_clock.nowMs();
    const qint64 uploadExpires = now + m_options.uploadUrlTtl.count();
    const qint64 readExpires = now + m_options.readUrlTtl.count();
    Json answer = Json::object();
    answer["provider"] = "veltrio-relay";
    answer["objectKey"] = json::ss(key);
    answer["uploadUrl"] = json::ss(signedObjectUrl("PUT", key, uploadExpires, mimeType.toUtf8()));
    Json headers = Json::object();
    headers["content-type"] = json::ss(mimeType);
    answer["uploadHeaders"] = headers;
    answer["readUrl"] = json::ss(signedObjectUrl("GET", key, readExpires, {}));
    answer["mimeType"] = json::ss(mimeType);
    answer["uploadExpiresAtMs"] = uploadExpires;
    answer["readExpiresAtMs"] = readExpires;
    return jsonReply(200, answer);
}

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
    const bool valid = op == method && expiresOk && signature.size() == crypto_auth_BYTES
        && sodium_memcmp(signature.constData(), expected.constData(), size_t(expected.size())) == 0;
    if (!valid)
        return errorReply(403, QStringLiteral("signature_mismatch"), QStringLiteral("The request signature does not match"));
    if (expires <= m_clock.nowMs())
        return errorReply(403, QStringLiteral("url_expired"), QStringLiteral("The signed URL has expired"));

    const QString file = QDir(m_options.stateDir).filePath(QStringLiteral("objects/") + digest(key));
    if (method == "PUT") {
        const QByteArray bytes = request.body();
        if (bytes.size() > m_options.maxObjectBytes)
            return errorReply(413, QStringLiteral("too_large"), QStringLiteral("The attachment is too large"));
        QString error;
        if (!AppPaths::writeFileAtomic(file, bytes, &error))
            return errorReply(500, QStringLiteral("internal"), QStringLiteral("The object could not be stored"));
        const QString accountId = key.section(u'/', 1, 1);
        m_objects[key] = StoredObject{accountId, QString::fromUtf8(contentType), bytes.size(), digest(key)};
        saveState();
        return Reply{200, {}, "text/plain"};
    }
    const auto it = m_objects.find(key);
    const auto bytes = it == m_objects.end() ? std::nullopt : AppPaths::readFile(file);
    if (!bytes)
        return errorReply(404, QStringLiteral("not_found"), QStringLiteral("No such object"));
    return Reply{200, *bytes, it->second.mimeType.isEmpty() ? QByteArray("application/octet-stream") : it->second.mimeType.toUtf8(),
                 true};
}
