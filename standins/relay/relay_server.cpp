// The stand-in relay's core: start-up, its state file, and the HTTP plumbing with the routes.
#include "relay_server.h"

#include "core/app_paths.h"
#include "relay_helpers.h"
#include "web_chat_page.h"

#include <QDir>
#include <QFile>
#include <QHttpServerResponder>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTextStream>
#include <QUrl>
#include <QUrlQuery>
#include <sodium.h>

using namespace relay_util;

namespace {

// These three names are repeated in the pattern in removeLeftoverTemporaries(); change them
// together, or temporaries of a renamed file stay behind.
constexpr auto kStateFile = "state.json";
constexpr auto kKeyFile = "signing.key";
constexpr auto kSealingKeyFile = "sealing.key";

} // namespace

RelayServer::RelayServer(RelayServerOptions options, Clock &clock, QObject *parent)
    : QAbstractHttpServer(parent), m_options(std::move(options)), m_clock(clock)
{
    // sodium_init() gives 1 when the library was already set up, so only a negative result is a
    // failure. It has to run before the key generation and signing that rely on it.
    if (sodium_init() < 0)
        qFatal("libsodium could not be initialised");
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &RelayServer::acceptWebSockets);
}

// Works on the text alone, without a name lookup: "LOCALHOST" and "::1" give true, and any other
// host name gives false because setAddress() parses literal addresses only.
bool RelayServer::isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// Brings the relay up in a fixed order: checks, state, listening socket, public address. On
// failure it fills *error, which must not be null, and returns false.
bool RelayServer::start(const QHostAddress &address, quint16 port, QString *error)
{
    if (!address.isLoopback()) {
        *error = QStringLiteral("refusing to listen on %1: only loopback addresses are allowed").arg(address.toString());
        return false;
    }
    // An empty path would make QDir mean the current directory, and the keys and accounts would
    // land there.
    if (m_options.stateDir.isEmpty()) {
        *error = QStringLiteral("a state directory is required");
        return false;
    }
    // Loaded before the socket opens, so no request can meet missing keys or accounts.
    if (!loadState(error))
        return false;
    decoyHash(); // made now, so the first refused sign-in costs no more than the others
    // Uploads may be as large as an object; everything else is small.
    auto *guard = new HttpConnectionGuard(
        m_clock,
        [maxObject = m_options.maxObjectBytes, maxRequest = m_options.maxRequestBytes](const HttpRequestHead &head) {
            // The limit is chosen from the request head: a PUT under /objects/ gets the object
            // limit, while a GET there or a PUT elsewhere gets the small one.
            return head.method == "PUT" && head.path().startsWith("/objects/") ? maxObject : maxRequest;
        },
        m_options.connectionLimits, this);
    // Refusals the guard makes itself take the same JSON shape as errors from route(). A status
    // other than 413 or 503 is given the code "bad_request".
    guard->setAnswerFormat([](int status, const QString &message) {
        const QString code = status == 413 ? QStringLiteral("too_large")
                             : status == 503 ? QStringLiteral("unavailable")
                                             : QStringLiteral("bad_request");
        return HttpConnectionGuard::Answer{"application/json", errorReply(status, code, message).body};
    });
    // With port 0 the system picks a free port, so the real number is read back from the guard.
    // Zero in m_port then stands for a failed listen.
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
    // Paths are appended with their own leading slash, so trailing ones are removed here. A value
    // of nothing but slashes ends up empty and gets the default below.
    while (m_publicUrl.endsWith(u'/'))
        m_publicUrl.chop(1);
    if (m_publicUrl.isEmpty()) {
        // An IPv6 address needs brackets to keep its colons apart from the port: ::1 with port
        // 8080 becomes [::1]:8080.
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + address.toString() + u']' : address.toString();
        m_publicUrl = QStringLiteral("http://%1:%2").arg(host, QString::number(m_port));
    }
    return true;
}

// ---- state ----

bool RelayServer::loadState(QString *error)
{
    QDir dir(m_options.stateDir);
    // mkpath() makes the state directory along with "objects" inside it, and succeeds when both
    // already exist.
    if (!dir.mkpath(QStringLiteral("objects"))) {
        *error = QStringLiteral("cannot create the state directory %1").arg(m_options.stateDir);
        return false;
    }
    // Narrowed to the owner before the key files are created inside.
    QFile::setPermissions(dir.absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Must come before this run writes anything, so that whatever matches was left by an earlier
    // run.
    removeLeftoverTemporaries();

    const auto signingKey = loadOrCreateKey(dir.filePath(kKeyFile), crypto_auth_KEYBYTES, error);
    const auto sealingKey = loadOrCreateKey(dir.filePath(kSealingKeyFile), crypto_secretbox_KEYBYTES, error);
    if (!signingKey || !sealingKey)
        return false;
    // Both keys have to be in place before the tunnels are read below, since their gateway tokens
    // are unsealed with m_sealingKey.
    m_signingKey = *signingKey;
    m_sealingKey = *sealingKey;

    const auto bytes = AppPaths::readFile(dir.filePath(kStateFile));
    // On a first start there is no state file yet: the maps stay empty and the first saveState()
    // creates it.
    if (!bytes)
        return true;
    const auto state = json::tryParse(*bytes);
    if (!state || !state->is_object()) {
        // Never overwrite a state file we cannot read: the accounts in it would be lost.
        *error = QStringLiteral("the state file %1 is not valid JSON").arg(dir.filePath(kStateFile));
        return false;
    }
    auto text = [](const Json &o, const char *k) { return json::textOr(json::at(o, k)); };
    // A missing number reads as 0. For an expiry that means long past, so such a session or
    // provider token goes at the next prune().
    auto number = [](const Json &o, const char *k) { return json::readInt(json::at(o, k)).value_or(0); };
    for (const Json &a : json::at(*state, "accounts")) {
        Account account{text(a, "id"), text(a, "key"), text(a, "username"), text(a, "email"), text(a, "passwordHash"), number(a, "createdAtMs")};
        // Accounts made by Google sign-in before its identities had keys of their own.
        if (account.passwordHash.isEmpty() && !account.key.startsWith(QLatin1String(kGoogleKeyPrefix)))
            account.key = QLatin1String(kGoogleKeyPrefix) + account.key;
        if (!account.id.isEmpty() && !account.key.isEmpty())
            m_accounts[account.id] = account;
    }
    // Entries that expired while the relay was down are loaded too, and prune() drops them at the
    // next save.
    for (const Json &s : json::at(*state, "sessions"))
        m_sessions[text(s, "tokenHash")] = Session{text(s, "accountId"), number(s, "expiresAtMs")};
    for (const Json &t : json::at(*state, "tunnels")) {
        // The fields are filled by position, so this order must follow the one in RelayTunnel. The
        // gateway token is set separately, as it is stored sealed.
        RelayTunnel tunnel{text(t, "id"), text(t, "accountId"), text(t, "label"), text(t, "bridgeTokenHash"), number(t, "createdAtMs")};
        // A token sealed with another key (the key file was replaced) is gone: the bridge registers again.
        if (const QString sealed = text(t, "gatewayTokenSealed"); !sealed.isEmpty())
            tunnel.gatewayToken = unseal(m_sealingKey, sealed).value_or(QString());
        if (!tunnel.id.isEmpty())
            m_tunnels[tunnel.id] = tunnel;
    }
    for (const Json &p : json::at(*state, "providerTokens"))
        m_providerTokens[text(p, "tokenHash")] = ProviderToken{text(p, "id"), text(p, "accountId"), text(p, "tunnelId"), number(p, "expiresAtMs")};
    // The stored file name is kept with the record, but objectRequest() works out the path again
    // from the key's digest.
    for (const Json &o : json::at(*state, "objects"))
        m_objects[text(o, "key")] = StoredObject{text(o, "accountId"), text(o, "mimeType"), number(o, "size"), text(o, "file")};
    return true;
}

// Returns the key in the file, or makes, stores and returns a new one.
std::optional<QByteArray> RelayServer::loadOrCreateKey(const QString &path, qsizetype size, QString *error)
{
    // A file of the wrong length is treated like a missing one and replaced. A new signing key
    // voids the URLs already handed out; a new sealing key makes the stored gateway tokens
    // unreadable.
    if (auto key = AppPaths::readFile(path); key && key->size() == size)
        return key;
    QByteArray key(size, Qt::Uninitialized);
    randombytes_buf(key.data(), size_t(size));
    if (!AppPaths::writeFileAtomic(path, key, error))
        return std::nullopt;
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    return key;
}

// A stop between writing a temporary and renaming it leaves the temporary behind; these are
// deleted at the next start.
void RelayServer::removeLeftoverTemporaries()
{
    // An atomic write goes to "<name>.XXXXXX" first and renames it over <name> when complete.
    static const QRegularExpression stateTemp(QStringLiteral("^(state\\.json|signing\\.key|sealing\\.key)\\.[A-Za-z0-9]{6}$"));
    // Object files are named by a digest of 64 hex digits. A finished object has no dot and
    // suffix, so it does not match.
    static const QRegularExpression objectTemp(QStringLiteral("^[0-9a-f]{64}\\.[A-Za-z0-9]{6}$"));
    const QDir dir(m_options.stateDir);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden)) {
        // "state.json.aB3xY9" is removed while "state.json" and "state.json.bak" stay. The suffix
        // may be any six letters or digits, so a copy kept here must not be named that way.
        if (stateTemp.match(name).hasMatch())
            QFile::remove(dir.filePath(name));
    }
    const QDir objects(dir.filePath(QStringLiteral("objects")));
    for (const QString &name : objects.entryList(QDir::Files | QDir::Hidden)) {
        if (objectTemp.match(name).hasMatch())
            QFile::remove(objects.filePath(name));
    }
}

// Drops expired entries from the four maps that age. Hand-offs and flows are held in memory alone,
// as saveState() does not write them.
void RelayServer::prune()
{
    const qint64 now = m_clock.nowMs();
    std::erase_if(m_sessions, [now](const auto &e) { return e.second.expiresAtMs <= now; });
    std::erase_if(m_providerTokens, [now](const auto &e) { return e.second.expiresAtMs <= now; });
    // Used or expired links and flows are kept an hour so they can still answer 410.
    std::erase_if(m_handoffs, [now](const auto &e) { return e.second.expiresAtMs + 3600000 <= now; });
    for (auto it = m_flows.begin(); it != m_flows.end();) {
        // 3600000 ms is one hour: a flow that expires at 5000000 is erased once the clock reads
        // 8600000.
        if (it->second.expiresAtMs + 3600000 <= now) {
            // Flows are also indexed by code. That entry must go first, because the code is read
            // from the flow that the next line destroys.
            m_flowByCode.erase(it->second.code);
            it = m_flows.erase(it);
        } else {
            ++it;
        }
    }
}

// Writes the complete state anew each time, so callers change the maps first and then call this
// once.
void RelayServer::saveState()
{
    // Erases from the session, provider token, hand-off and flow maps, so references into those
    // must not be kept across a save. Tunnels are not touched, which lets selfRegister() go on
    // using its pointer.
    prune();
    Json state = Json::object();
    Json accounts = Json::array();
    for (const auto &[id, a] : m_accounts)
        accounts.push_back({{"id", a.id}, {"key", a.key}, {"username", a.username},
                            {"email", a.email}, {"passwordHash", a.passwordHash}, {"createdAtMs", a.createdAtMs}});
    Json sessions = Json::array();
    for (const auto &[hash, s] : m_sessions)
        sessions.push_back({{"tokenHash", hash}, {"accountId", s.accountId}, {"expiresAtMs", s.expiresAtMs}});
    Json tunnels = Json::array();
    for (const auto &[id, t] : m_tunnels) {
        Json tunnel = {{"id", t.id}, {"accountId", t.accountId}, {"label", t.label},
                       {"bridgeTokenHash", t.bridgeTokenHash}, {"createdAtMs", t.createdAtMs}};
        // In memory the token is in clear; it is sealed on its way to disk. Without one the field
        // is left out, and loadState() then leaves the token empty.
        if (!t.gatewayToken.isEmpty())
            tunnel["gatewayTokenSealed"] = seal(m_sealingKey, t.gatewayToken);
        tunnels.push_back(tunnel);
    }
    Json providerTokens = Json::array();
    for (const auto &[hash, p] : m_providerTokens)
        providerTokens.push_back({{"tokenHash", hash}, {"id", p.id}, {"accountId", p.accountId},
                                  {"tunnelId", p.tunnelId}, {"expiresAtMs", p.expiresAtMs}});
    Json objects = Json::array();
    for (const auto &[key, o] : m_objects)
        objects.push_back({{"key", key}, {"accountId", o.accountId}, {"mimeType", o.mimeType},
                           {"size", o.size}, {"file", o.file}});
    state["accounts"] = accounts;
    state["sessions"] = sessions;
    state["tunnels"] = tunnels;
    state["providerTokens"] = providerTokens;
    state["objects"] = objects;
    const QString path = QDir(m_options.stateDir).filePath(kStateFile);
    QString error;
    // A failed write is reported on stderr and not to the caller. The maps keep the change, and
    // the next save tries again with everything.
    if (!AppPaths::writeFileAtomic(path, json::dumpBytes(state, 2), &error))
        QTextStream(stderr) << "veltrio-relay: cannot write " << path << ": " << error << Qt::endl;
    // The atomic write puts a new file in place of the old one, so the permissions are set again
    // after each save.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

// ---- HTTP plumbing ----

RelayServer::Reply RelayServer::jsonReply(int status, const Json &body)
{
    return Reply{status, json::dumpBytes(body), "application/json"};
}

// Gives {"error": {"code": ..., "message": ...}}. It uses no object state, which lets lambdas that
// capture nothing call it.
RelayServer::Reply RelayServer::errorReply(int status, const QString &code, const QString &message)
{
    Json error = Json::object();
    error["code"] = code;
    error["message"] = message;
    Json body = Json::object();
    body["error"] = error;
    return jsonReply(status, body);
}

// The title is escaped here but bodyHtml is inserted as it stands, so callers must escape any text
// they put into it.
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
    // Answers can carry tokens and signed URLs, which must not linger in a cache.
    responder.writeHeader("Cache-Control", "no-store");
    // Keeps browsers to the declared type, so that an upload stored as plain text is not run as
    // something else.
    responder.writeHeader("X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : reply.headers)
        responder.writeHeader(name, value);
    // Tested before the HTML branch, so an uploaded page gets the sandbox policy and not the one
    // meant for the relay's own pages.
    if (reply.storedObject) {
        // Uploaded bytes are the uploader's: a page among them runs sandboxed, without any of the
        // relay's privileges.
        if (activeContent(QString::fromUtf8(reply.contentType)))
            responder.writeHeader("Content-Security-Policy", "sandbox; default-src 'none'");
    } else if (reply.contentType.startsWith("text/html")) {
        // The relay's own pages may not be framed. Unless a reply brings its own policy, scripts
        // are blocked, while the inline style from page() and forms posting back to the relay
        // still work.
        responder.writeHeader("X-Frame-Options", "DENY");
        responder.writeHeader("Content-Security-Policy", reply.contentSecurityPolicy.isEmpty()
                                                             ? QByteArray("default-src 'none'; style-src 'unsafe-inline'; form-action 'self'")
                                                             : reply.contentSecurityPolicy);
    }
    responder.writeBody(reply.body);
}

bool RelayServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    // Upgrades leave here before routing, so they are neither answered by route() nor logged
    // below.
    if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
        return handleWebSocketUpgrade(request, socket);
    const QByteArray method = methodName(request.method());
    // The path stays percent-encoded for routing and logging, so an encoded slash does not split a
    // segment and an encoded line break cannot break the log line.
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

// Qt calls this when handleRequest() returns false. Ordinary requests return true there, even for
// an unknown path, so that leaves the WebSocket branch.
void RelayServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    write(request, socket, errorReply(404, QStringLiteral("not_found"), QStringLiteral("Not found")));
}

// Matches the paths that do their own checking first, then those in the table, which share one
// account check. Exact paths do not accept a trailing slash.
RelayServer::Reply RelayServer::route(const QHttpServerRequest &request, const QByteArray &method, const QString &path)
{
    auto wrongMethod = [] { return errorReply(405, QStringLiteral("method_not_allowed"), QStringLiteral("Method not allowed")); };
    // Parses when called, not here, so the body of a request without a valid account is not
    // parsed. Arrays and bare values are refused along with broken JSON.
    auto jsonBody = [&request]() -> std::optional<Json> {
        const auto body = json::tryParse(request.body());
        if (!body || !body->is_object())
            return std::nullopt;
        return body;
    };
    auto badBody = [] { return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("The request body must be a JSON object")); };

    if (path == u"/health")
        return method == "GET" ? health() : wrongMethod();
    // Both paths share one handler; the flag is true for registration and false for sign-in.
    if (path == u"/api/auth/register" || path == u"/api/auth/login")
        return method == "POST" ? authenticate(request, path.endsWith(u"register")) : wrongMethod();
    if (path == u"/api/auth/oauth/google/device")
        return method == "POST" ? startDeviceFlow() : wrongMethod();
    // The number given to mid() must equal the prefix length, here 23, so
    // "/api/auth/oauth/device/AB12" passes on "AB12". The prefixes below are cut the same way, at
    // 14 and 9.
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
    // The method is handed on unchecked, because objectRequest() refuses anything but PUT and GET.
    if (path.startsWith(u"/objects/"))
        return objectRequest(request, method, path.mid(9));

    // A path added here also needs its own branch below, since whatever matches none of them ends
    // in uploadTicket().
    static const QMap<QString, QByteArray> authenticated = {
        {QStringLiteral("/api/auth/handoff"), "POST"},
        {QStringLiteral("/api/bridge/self-register"), "POST"},
        {QStringLiteral("/api/models/defaults"), "GET"},
        {QStringLiteral("/api/models/provider-token"), "POST"},
        {QStringLiteral("/api/attachments/upload-ticket"), "POST"},
    };
    const auto expected = authenticated.constFind(path);
    // Unknown paths and wrong methods are answered before the account check, so they give 404 or
    // 405 whether or not the caller is signed in.
    if (expected == authenticated.cend())
        return errorReply(404, QStringLiteral("not_found"), QStringLiteral("Not found"));
    if (method != *expected)
        return wrongMethod();
    // The result holds either a ready refusal, which is returned unchanged, or a pointer to the
    // account.
    auto who = requireAccount(request);
    if (auto *reply = std::get_if<Reply>(&who))
        return *reply;
    const Account &account = *std::get<const Account *>(who);
    // This path and the model defaults take no JSON, so they are served before the body check,
    // which would refuse an empty body.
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
    // The one path of the table still left here is the upload ticket.
    return uploadTicket(account, *body);
}
