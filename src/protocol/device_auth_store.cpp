/*
 * Keeps device tokens as JSON in the secure store, under a key made of the normalised device id
 * and role, with a cache in memory. A load asks the cache, then joins a load already running for
 * the key, then reads the secure store, and turns to the older token file only when the store has
 * no item. Saves and clears change the storage first and the cache last. A generation number per
 * key links the two paths: a load that finds it changed drops what it read. Loads and clears work
 * on the operator role, while saves take the role from their caller.
 */
#include "protocol/device_auth_store.h"

#include "core/app_paths.h"
#include "core/errors.h"
#include "core/log.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace {
const QString kOperator = QStringLiteral("operator");

void securityLog(const QString &text)
{
    vlog::line(vlog::kSecurity, text);
}

QString who(const QString &shortId, const QString &role)
{
    return QStringLiteral("device=") + shortId + QStringLiteral(" role=") + role;
}
} // namespace

Json DeviceAuthEntry::toJson() const
{
    Json j = Json::object();
    j["token"] = token;
    j["role"] = role;
    Json list = Json::array();
    for (const auto &s : scopes)
        list.push_back(s);
    j["scopes"] = std::move(list);
    j["updatedAtMs"] = updatedAtMs;
    // Left out when empty; fromJson then reads it back as empty, and issuedBy goes on treating the
    // entry as the local gateway's.
    if (!endpoint.isEmpty())
        j["endpoint"] = endpoint;
    return j;
}

bool DeviceAuthEntry::issuedBy(const GatewayEndpoint &gateway) const
{
    if (endpoint.isEmpty())
        return gateway.isLocalGateway();
    // An exact text comparison, which works because saveToken stores the result of origin()
    // unchanged.
    return endpoint == gateway.origin();
}

std::optional<DeviceAuthEntry> DeviceAuthEntry::fromJson(const Json &json)
{
    const auto token = json::nonEmptyText(json::at(json, "token"));
    const auto role = json::nonEmptyText(json::at(json, "role"));
    if (!token || !role)
        return std::nullopt;
    DeviceAuthEntry e;
    e.token = *token;
    e.role = DeviceAuthStore::normaliseDeviceId(*role);
    e.scopes = json::stringList(json::at(json, "scopes"));
    // A missing or unreadable time becomes 0 and does not reject the entry; token and role are the
    // required parts.
    e.updatedAtMs = json::readInt(json::at(json, "updatedAtMs")).value_or(0);
    e.endpoint = json::textOr(json::at(json, "endpoint")).trimmed();
    return e;
}

DeviceAuthStore::DeviceAuthStore(SecureStore &secureStore, Clock &clock) : m_secureStore(secureStore), m_clock(clock) {}

QString DeviceAuthStore::normaliseDeviceId(const QString &value)
{
    return value.trimmed().toLower();
}

// " AB12 " with "Operator" gives "ab12::operator", so spelling variants of one device share a
// single entry.
QString DeviceAuthStore::cacheKey(const QString &deviceId, const QString &role)
{
    return normaliseDeviceId(deviceId) + QStringLiteral("::") + normaliseDeviceId(role);
}

QString DeviceAuthStore::sanitise(const QString &value)
{
    QString out = normaliseDeviceId(value);
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        // Upper case needs no test because the value is already lower case. "AB:c/1" becomes
        // "ab_c_1", so no path separator from an id or role gets into the file name.
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'.' || u == u'_' || u == u'-';
        if (!ok)
            c = u'_';
    }
    return out;
}

QString DeviceAuthStore::debugFilePath(const QString &deviceId, const QString &role)
{
    return AppPaths::controllerDir() + QStringLiteral("/device-auth.debug/") + sanitise(deviceId) + u'.'
        + sanitise(role) + QStringLiteral(".json");
}

QCoro::Task<std::optional<QString>> DeviceAuthStore::loadToken(QString deviceId)
{
    const Result entry = co_await loadEntry(std::move(deviceId));
    if (!entry)
        co_return std::nullopt;
    co_return entry->token;
}

QCoro::Task<DeviceAuthStore::Result> DeviceAuthStore::loadEntry(QString deviceId)
{
    const QString key = cacheKey(deviceId, kOperator);
    // The test is whether the key is present, not whether it holds an entry, so a cached none also
    // answers here without touching the storage.
    if (auto it = m_cache.constFind(key); it != m_cache.constEnd()) {
        Result cached = *it;
        co_return cached;
    }
    if (auto it = m_loading.find(key); it != m_loading.end()) {
        // The pointer is copied because the running load erases its map entry before it completes;
        // the copy keeps the completer alive for this waiter.
        auto pending = it->second;
        co_return co_await pending->wait();
    }

    auto completer = std::make_shared<Completer<Result>>();
    // Registered before the first suspension, so a second call for the same key joins this load
    // instead of starting another read.
    m_loading[key] = completer;
    // Taken before the read starts. If it is 4 here and a save raises it to 5 meanwhile, the
    // comparison below fails and the bytes read are not cached.
    const quint64 generation = m_generation.value(key);
    const auto alive = m_guard.token();
    try {
        Result result = co_await loadFromStorage(normaliseDeviceId(deviceId), kOperator);
        // The store may be gone after the await. The members are then left alone, but waiters
        // still get the result, since the completer is held locally.
        if (LifetimeGuard::alive(alive)) {
            forgetLoad(key, completer);
            // A save or clear that ran meanwhile knows better than this read.
            if (m_generation.value(key) == generation)
                m_cache.insert(key, result);
            else
                result = m_cache.value(key);
        }
        completer->complete(result);
        co_return result;
    } catch (...) {
        // The registration goes on failure too, otherwise later calls would join a load that has
        // already ended.
        if (LifetimeGuard::alive(alive))
            forgetLoad(key, completer);
        completer->fail(std::current_exception());
        throw;
    }
}

// Compares the completer as well as the key, so a load can remove only its own registration and
// not that of a later load for the same key.
void DeviceAuthStore::forgetLoad(const QString &key, const std::shared_ptr<Completer<Result>> &load)
{
    if (auto it = m_loading.find(key); it != m_loading.end() && it->second == load)
        m_loading.erase(it);
}

// Shared by both sources. Exceptions are left to the callers, which each turn them into a log line
// and none. JSON that is not an object gives none without a log line.
DeviceAuthStore::Result DeviceAuthStore::parseEntry(const QByteArray &bytes, const QString &source,
                                                    const QString &shortId, const QString &role)
{
    const Json decoded = json::parse(bytes);
    if (!decoded.is_object())
        return std::nullopt;
    auto entry = DeviceAuthEntry::fromJson(decoded);
    if (!entry) {
        securityLog(QStringLiteral("deviceAuth %1 invalid payload ").arg(source) + who(shortId, role));
        return std::nullopt;
    }
    securityLog(QStringLiteral("deviceAuth %1 load ok ").arg(source) + who(shortId, role) + QStringLiteral(" scopes=")
                + QString::number(entry->scopes.size()));
    return entry;
}

QCoro::Task<DeviceAuthStore::Result> DeviceAuthStore::loadFromStorage(QString deviceId, QString role)
{
    const QString shortId = redact::deviceId(deviceId);
    const QString source = QStringLiteral("keychain");
    std::optional<QString> item;
    securityLog(QStringLiteral("deviceAuth keychain load begin ") + who(shortId, role));
    // A read that throws ends in none and does not try the older file; only a read that succeeds
    // without finding an item goes on to it.
    try {
        item = co_await m_secureStore.read(QString::fromLatin1(kSecureService), cacheKey(deviceId, role));
    } catch (const std::exception &e) {
        securityLog(QStringLiteral("deviceAuth keychain load failed ") + who(shortId, role) + QStringLiteral(" error=")
                    + errorText(e));
        co_return std::nullopt;
    }
    if (!item) {
        securityLog(QStringLiteral("deviceAuth keychain miss ") + who(shortId, role));
        co_return loadEntryFromDebugFile(deviceId, role);
    }
    try {
        co_return parseEntry(item->toUtf8(), source, shortId, role);
    } catch (const std::exception &e) {
        securityLog(QStringLiteral("deviceAuth keychain load failed ") + who(shortId, role) + QStringLiteral(" error=")
                    + errorText(e));
        co_return std::nullopt;
    }
}

// An entry found here is returned but not copied to the secure store, so the file remains the
// source until a save stores an entry or clearToken deletes the file.
DeviceAuthStore::Result DeviceAuthStore::loadEntryFromDebugFile(const QString &deviceId, const QString &role)
{
    const QString shortId = redact::deviceId(deviceId);
    securityLog(QStringLiteral("deviceAuth debug file load begin ") + who(shortId, role));
    try {
        const QString path = debugFilePath(deviceId, role);
        if (!QFileInfo::exists(path)) {
            securityLog(QStringLiteral("deviceAuth debug file miss ") + who(shortId, role));
            return std::nullopt;
        }
        const auto bytes = AppPaths::readFile(path);
        // Thrown so that an unreadable file takes the same path as a bad one: the handler below
        // logs it and returns none.
        if (!bytes)
            throw VeltrioError(QStringLiteral("cannot read the file"));
        return parseEntry(*bytes, QStringLiteral("debug file"), shortId, role);
    } catch (const std::exception &e) {
        securityLog(QStringLiteral("deviceAuth debug file load failed ") + who(shortId, role) + QStringLiteral(" error=")
                    + errorText(e));
        return std::nullopt;
    }
}

QCoro::Task<void> DeviceAuthStore::saveToken(QString deviceId, QString role, QStringList scopes, QString token)
{
    // Without an issuer the endpoint stays empty, and issuedBy then accepts the entry for the
    // local gateway only.
    co_await saveEntry(std::move(deviceId), std::move(role), std::move(scopes), std::move(token), QString());
}

QCoro::Task<void> DeviceAuthStore::saveToken(QString deviceId, QString role, QStringList scopes, QString token,
                                             GatewayEndpoint issuer)
{
    co_await saveEntry(std::move(deviceId), std::move(role), std::move(scopes), std::move(token), issuer.origin());
}

QCoro::Task<void> DeviceAuthStore::saveEntry(QString deviceId, QString role, QStringList scopes, QString token,
                                             QString endpoint)
{
    DeviceAuthEntry entry;
    entry.endpoint = endpoint;
    entry.role = normaliseDeviceId(role);
    // Scopes are stored trimmed, without blanks or duplicates, and sorted: " b", "a", "b" and ""
    // become "a", "b". The same set therefore gives the same list whatever order it came in.
    QStringList cleaned;
    for (const QString &s : scopes) {
        const QString t = s.trimmed();
        if (!t.isEmpty() && !cleaned.contains(t))
            cleaned << t;
    }
    std::sort(cleaned.begin(), cleaned.end());
    entry.scopes = cleaned;
    entry.token = token.trimmed();
    entry.updatedAtMs = m_clock.nowMs();

    const QString key = cacheKey(deviceId, entry.role);
    const auto alive = m_guard.token();
    // Raised before the write, so a load already under way will not cache the older value, and
    // again after it, so a load that began during the write is caught as well. If the write
    // throws, the cache keeps what it had.
    m_generation[key] += 1;
    co_await m_secureStore.write(QString::fromLatin1(kSecureService), key, json::dump(entry.toJson()));
    // The token is already stored at this point; with the object gone, only the cache update is
    // skipped.
    if (!LifetimeGuard::alive(alive))
        co_return;
    securityLog(QStringLiteral("deviceAuth keychain save ok ") + who(redact::deviceId(normaliseDeviceId(deviceId)), entry.role)
                + QStringLiteral(" scopes=") + QString::number(entry.scopes.size()));
    m_generation[key] += 1;
    m_cache.insert(key, entry);
}

QCoro::Task<void> DeviceAuthStore::clearToken(QString deviceId)
{
    const QString id = normaliseDeviceId(deviceId);
    const QString shortId = redact::deviceId(id);
    const QString key = cacheKey(id, kOperator);
    const auto alive = m_guard.token();
    securityLog(QStringLiteral("deviceAuth clear begin ") + who(shortId, kOperator));
    m_generation[key] += 1;
    co_await m_secureStore.remove(QString::fromLatin1(kSecureService), key);
    if (!LifetimeGuard::alive(alive))
        co_return;
    const QString path = debugFilePath(id, kOperator);
    // The file has to go as well: a load that misses in the secure store falls back to it and
    // would bring the cleared token back. A failed deletion throws before the cache is changed, so
    // the clear is not reported as done.
    if (QFileInfo::exists(path) && !QFile::remove(path))
        throw VeltrioError(QStringLiteral("Cannot delete the device token file: ") + path);
    securityLog(QStringLiteral("deviceAuth clear ok ") + who(shortId, kOperator));
    m_generation[key] += 1;
    // Stores none instead of removing the key, so the next load is answered from the cache.
    m_cache.insert(key, std::nullopt);
}
