#pragma once
// The device tokens the gateway hands out after a successful connect, one per (device, role), kept
// in the secure store with a cache in front. Token files of earlier installations are still read
// (never written) and deleted when their token is cleared.
#include "core/async.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/secure_store.h"
#include "protocol/setup_code.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>

struct DeviceAuthEntry
{
    QString token;
    // Normalised (trimmed, lower case).
    QString role;
    QStringList scopes;
    qint64 updatedAtMs = 0;
    // The origin of the gateway that issued the token (GatewayEndpoint::origin). Entries written
    // before tokens were bound to their gateway have none; they count as the local gateway's.
    QString endpoint;

    // {token, role, scopes, updatedAtMs} in this order, then `endpoint` when it is known.
    Json toJson() const;
    // Whether the token may be offered to the gateway at `gateway`: only to the one that issued it.
    bool issuedBy(const GatewayEndpoint &gateway) const;
    // None when `token` or `role` is absent or blank; both are read as the text form of any value.
    static std::optional<DeviceAuthEntry> fromJson(const Json &json);
};

class DeviceAuthStore
{
public:
    static constexpr auto kSecureService = "ai.veltrio.desktop.device-auth";

    explicit DeviceAuthStore(SecureStore &secureStore, Clock &clock = Clock::system());

    // The token of loadEntry(deviceId).
    QCoro::Task<std::optional<QString>> loadToken(QString deviceId);
    // The entry for (deviceId, "operator"); a result of none is cached too.
    QCoro::Task<std::optional<DeviceAuthEntry>> loadEntry(QString deviceId);
    QCoro::Task<void> saveToken(QString deviceId, QString role, QStringList scopes, QString token);
    // As above, bound to the gateway that issued the token.
    QCoro::Task<void> saveToken(QString deviceId, QString role, QStringList scopes, QString token,
                                GatewayEndpoint issuer);
    // Removes the entry for (deviceId, "operator") from the secure store and its earlier file.
    QCoro::Task<void> clearToken(QString deviceId);

    // Trim, then lower case (device ids and roles alike).
    static QString normaliseDeviceId(const QString &value);
    // normalised id + "::" + normalised role; also the secure store account.
    static QString cacheKey(const QString &deviceId, const QString &role);
    // The normalised value with every character outside [a-z0-9._-] replaced by "_".
    static QString sanitise(const QString &value);
    // The token file of earlier installations for (deviceId, role).
    static QString debugFilePath(const QString &deviceId, const QString &role);

private:
    using Result = std::optional<DeviceAuthEntry>;
    QCoro::Task<Result> loadFromStorage(QString deviceId, QString role);
    QCoro::Task<void> saveEntry(QString deviceId, QString role, QStringList scopes, QString token, QString endpoint);
    Result parseEntry(const QByteArray &bytes, const QString &source, const QString &shortId, const QString &role);
    void forgetLoad(const QString &key, const std::shared_ptr<Completer<Result>> &load);
    Result loadEntryFromDebugFile(const QString &deviceId, const QString &role);

    SecureStore &m_secureStore;
    Clock &m_clock;
    QHash<QString, Result> m_cache;
    std::map<QString, std::shared_ptr<Completer<Result>>> m_loading;
    // Bumped by every save and clear, so a load that started before them does not cache stale data.
    QHash<QString, quint64> m_generation;
    LifetimeGuard m_guard;
};
