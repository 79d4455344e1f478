/*
 * Loads, saves and clears the relay credential record through one cache held for the whole
 * process. A load answers from a valid cache; otherwise it tries the secure store, the old
 * credential file and the bridge's environment file in that order and takes the first record
 * found. Save and clear change storage first and the cache last, so a step that throws leaves the
 * cached value alone. Both also advance a generation number, which a load already under way checks
 * before it fills the cache.
 */
#include "relay_bridge/credential_store.h"

#include "core/app_paths.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/host_info.h"
#include "core/log.h"

#include <QFile>
#include <QUrl>
#include <QUrlQuery>

namespace {

using MaybeCredentials = std::optional<RelayBridgeCredentials>;

void securityLog(const QString &text)
{
    vlog::line(vlog::kSecurity, text);
}

// Leaves the session, bridge and gateway tokens out, because the text goes to the log.
QString whoText(const RelayBridgeCredentials &c)
{
    return QStringLiteral("user=") + c.username + QStringLiteral(" tunnel=") + c.tunnelId;
}

// The one cache of the process. `generation` moves on every save and clear so that a load that
// started before them cannot put an older result back into the cache.
struct ProcessCache
{
    // Separate from `value` because "no credentials" is also a cached answer: after a miss or a
    // clear, `valid` is true and `value` is empty, and later loads do not read storage again.
    bool valid = false;
    MaybeCredentials value;
    quint64 generation = 0;
    std::unique_ptr<SharedLoad<MaybeCredentials>> load = std::make_unique<SharedLoad<MaybeCredentials>>();
};

ProcessCache &processCache()
{
    static ProcessCache cache;
    return cache;
}

void setCache(MaybeCredentials value)
{
    auto &cache = processCache();
    // A load that began at generation 3 finds 4 here after a save and leaves the cache alone.
    ++cache.generation;
    cache.valid = true;
    cache.value = std::move(value);
}

} // namespace

Json RelayBridgeCredentials::toJson() const
{
    Json out = Json::object();
    out["relayBaseUrl"] = relayBaseUrl;
    out["username"] = username;
    out["sessionToken"] = sessionToken;
    out["tunnelId"] = tunnelId;
    out["bridgeToken"] = bridgeToken;
    out["relayWsUrl"] = relayWsUrl;
    out["gravloToken"] = gravloToken;
    out["label"] = label;
    return out;
}

// An empty value counts as missing, so a record rebuilt by fromBridgeEnv(), whose session and
// gateway tokens are empty, is not accepted in this form. Values are not trimmed: one made of
// spaces passes.
std::optional<RelayBridgeCredentials> RelayBridgeCredentials::fromJson(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    bool complete = true;
    auto read = [&](std::string_view key) {
        const auto text = json::textOf(json::at(value, key));
        if (!text || text->isEmpty())
            complete = false;
        return text.value_or(QString());
    };
    RelayBridgeCredentials c;
    c.relayBaseUrl = read("relayBaseUrl");
    c.username = read("username");
    c.sessionToken = read("sessionToken");
    c.tunnelId = read("tunnelId");
    c.bridgeToken = read("bridgeToken");
    c.relayWsUrl = read("relayWsUrl");
    c.gravloToken = read("gravloToken");
    c.label = read("label");
    if (!complete)
        return std::nullopt;
    return c;
}

RelayBridgeCredentialStore::RelayBridgeCredentialStore(SecureStore &secureStore) : m_secure(secureStore) {}

QString RelayBridgeCredentialStore::debugFilePath()
{
    return AppPaths::controllerDir() + QStringLiteral("/relay-credentials.debug.json");
}

QString RelayBridgeCredentialStore::bridgeEnvPath()
{
    return AppPaths::supportDir(QStringLiteral("VeltrioBridge")) + QStringLiteral("/bridge.env");
}

QString RelayBridgeCredentialStore::controllerConfigPath()
{
    return AppPaths::controllerDir() + QStringLiteral("/controller.env");
}

envfile::Entries RelayBridgeCredentialStore::parseEnv(const QString &text)
{
    return envfile::parse(text, envfile::unquoteAndUnescapeAll);
}

void RelayBridgeCredentialStore::resetProcessCache()
{
    processCache() = ProcessCache{};
}

QCoro::Task<std::optional<RelayBridgeCredentials>> RelayBridgeCredentialStore::load()
{
    auto &cache = processCache();
    // co_return of a named member would move out of it here; return copies.
    if (cache.valid)
        co_return MaybeCredentials(cache.value);
    // Taken before the wait, so that a save or clear during the read shows up as a changed number.
    const quint64 generation = cache.generation;
    // The read gets its own reader over the secure store and does not use `this`, so it depends on
    // the SecureStore staying alive rather than on the store object that started it.
    SecureStore *secure = &m_secure;
    const MaybeCredentials result = co_await cache.load->run([secure, generation]() -> QCoro::Task<MaybeCredentials> {
        RelayBridgeCredentialStore reader(*secure);
        MaybeCredentials loaded = co_await reader.loadFromStorage();
        auto &c = processCache();
        // Fills the cache only if nothing was saved, cleared or cached since the read began. An
        // empty result is cached too; a read that throws never gets here, so the next load tries
        // again.
        if (c.generation == generation && !c.valid) {
            c.valid = true;
            c.value = loaded;
        }
        co_return loaded;
    });
    // A save or clear that happened meanwhile is what the process sees now.
    auto &after = processCache();
    if (after.valid)
        co_return MaybeCredentials(after.value);
    co_return result;
}

QCoro::Task<void> RelayBridgeCredentialStore::save(RelayBridgeCredentials credentials)
{
    co_await m_secure.write(QLatin1String(kSecureService), QLatin1String(kSecureAccount),
                            json::dump(credentials.toJson()));
    // Logged before the record is moved into the cache, while its fields can still be read.
    securityLog(QStringLiteral("relayBridge keychain save ok ") + whoText(credentials));
    setCache(std::move(credentials));
}

// The environment file is left in place, so once the cache is reset, or in a new process, a load
// can again rebuild a partial record from it.
QCoro::Task<void> RelayBridgeCredentialStore::clear()
{
    securityLog(QStringLiteral("relayBridge clear begin"));
    co_await m_secure.remove(QLatin1String(kSecureService), QLatin1String(kSecureAccount));
    QFile file(debugFilePath());
    // A file that does not exist is no failure, but remove() would return false for it, hence the
    // exists() test. When the deletion fails, the secure store item is already gone while the
    // cache still holds its earlier value.
    if (file.exists() && !file.remove())
        throw VeltrioError(QStringLiteral("Could not delete the old relay credential file: ") + file.errorString());
    securityLog(QStringLiteral("relayBridge clear ok"));
    setCache(std::nullopt);
}

QCoro::Task<std::optional<RelayBridgeCredentials>> RelayBridgeCredentialStore::loadFromStorage()
{
    // Only this source can fail the whole load by throwing. The two below report an unreadable
    // file as no record, and the search goes on.
    if (auto fromSecure = co_await loadFromSecureStore())
        co_return fromSecure;
    if (auto fromFile = loadFromDebugFile())
        co_return fromFile;
    if (auto fromEnv = loadFromBridgeEnv())
        co_return fromEnv;
    // Reached only after all three sources gave nothing, not just the debug file.
    securityLog(QStringLiteral("relayBridge debug file load miss"));
    co_return std::nullopt;
}

QCoro::Task<std::optional<RelayBridgeCredentials>> RelayBridgeCredentialStore::loadFromSecureStore()
{
    std::optional<QString> text;
    try {
        text = co_await m_secure.read(QLatin1String(kSecureService), QLatin1String(kSecureAccount));
    } catch (...) {
        // The store could not be asked at all: fail this load (the next one tries again) rather
        // than fall back to a partial record.
        securityLog(QStringLiteral("relayBridge keychain load failed error=") + errorText(std::current_exception()));
        throw;
    }
    if (!text)
        co_return std::nullopt;
    const auto parsed = json::tryParse(text->toUtf8());
    const MaybeCredentials record = parsed ? RelayBridgeCredentials::fromJson(*parsed) : std::nullopt;
    // Text that is not JSON or lacks a field is treated like a missing item, so the older sources
    // are still tried, unlike after a failed read.
    if (!record) {
        securityLog(QStringLiteral("relayBridge keychain invalid payload"));
        co_return std::nullopt;
    }
    securityLog(QStringLiteral("relayBridge keychain load ok ") + whoText(*record));
    co_return record;
}

std::optional<RelayBridgeCredentials> RelayBridgeCredentialStore::loadFromDebugFile()
{
    QFile file(debugFilePath());
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        securityLog(QStringLiteral("relayBridge debug file load failed error=") + file.errorString());
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    Json decoded;
    try {
        // Parsed with the throwing parser because the log line needs the byte position from the
        // exception.
        decoded = Json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::parse_error &e) {
        // The decoder's own message quotes the text it stopped at, which may be part of a token.
        securityLog(QStringLiteral("relayBridge debug file load failed error=invalid JSON at byte %1").arg(e.byte));
        return std::nullopt;
    }
    if (!decoded.is_object())
        return std::nullopt;
    const MaybeCredentials record = RelayBridgeCredentials::fromJson(decoded);
    if (!record) {
        securityLog(QStringLiteral("relayBridge debug file invalid payload"));
        return std::nullopt;
    }
    securityLog(QStringLiteral("relayBridge debug file load ok ") + whoText(*record));
    return record;
}

std::optional<RelayBridgeCredentials> RelayBridgeCredentialStore::loadFromBridgeEnv()
{
    const auto env = envfile::readFile(bridgeEnvPath(), envfile::unquoteAndUnescapeAll);
    if (!env)
        return std::nullopt;
    // Optional: without this file the base URL is derived from the WebSocket URL.
    const auto controller = envfile::readFile(controllerConfigPath(), envfile::unquoteAndUnescapeAll);
    const MaybeCredentials record =
        fromBridgeEnv(*env, controller.value_or(envfile::Entries{}), HostInfo::hostName());
    if (record)
        securityLog(QStringLiteral("relayBridge bridge.env fallback load ok label=") + record->label);
    return record;
}

std::optional<RelayBridgeCredentials> RelayBridgeCredentialStore::fromBridgeEnv(const envfile::Entries &bridgeEnv,
                                                                               const envfile::Entries &controllerConfig,
                                                                               const QString &hostName)
{
    // RELAY_WS_URL wins whenever the key is present, even if blank; RELAY_URL is read only when it
    // is absent.
    const std::optional<QString> wsValue = bridgeEnv.contains(QStringLiteral("RELAY_WS_URL"))
                                               ? bridgeEnv.value(QStringLiteral("RELAY_WS_URL"))
                                               : bridgeEnv.value(QStringLiteral("RELAY_URL"));
    const QString wsUrl = wsValue.value_or(QString()).trimmed();
    if (wsUrl.isEmpty())
        return std::nullopt;
    const QUrl url(wsUrl);

    RelayBridgeCredentials c;
    c.relayWsUrl = wsUrl;
    if (const auto configured = controllerConfig.value(QStringLiteral("RELAY_BASE_URL"))) {
        c.relayBaseUrl = *configured;
    } else {
        // QUrl gives an IPv6 host without its brackets; they are put back so that its colons are
        // not taken for a port separator.
        QString host = url.host();
        if (host.contains(u':'))
            host = u'[' + host + u']';
        // Any scheme other than wss becomes http. Path and query are dropped, which keeps the
        // bridge token out of the base URL: wss with host "relay" and port 8443 gives https,
        // "relay" and ":8443".
        c.relayBaseUrl = (url.scheme().compare(u"wss", Qt::CaseInsensitive) == 0 ? QStringLiteral("https")
                                                                                   : QStringLiteral("http"))
                         + QStringLiteral("://") + host;
        // port() is -1 when the URL names none, and the base URL then names none either.
        if (url.port() >= 0)
            c.relayBaseUrl += u':' + QString::number(url.port());
    }
    // Empty when the query has no such item. Percent escapes are decoded, so %2F becomes a slash,
    // while a plus sign stays a plus sign.
    c.bridgeToken = QUrlQuery(url).queryItemValue(QStringLiteral("bridgeToken"), QUrl::FullyDecoded);
    c.label = bridgeEnv.valueOr(QStringLiteral("BRIDGE_LABEL"), hostName);
    c.username = bridgeEnv.valueOr(QStringLiteral("VELTRIO_ACCOUNT_USERNAME")).trimmed();
    if (c.username.isEmpty())
        c.username = QStringLiteral("local");
    c.tunnelId = bridgeEnv.valueOr(QStringLiteral("VELTRIO_TUNNEL_ID")).trimmed();
    // Needs `label` to be set already, host name fallback included. The session and gateway tokens
    // stay empty, and RelayBridgeRuntime::savedGravloToken() treats an empty gateway token as
    // none.
    if (c.tunnelId.isEmpty())
        c.tunnelId = c.label;
    return c;
}
