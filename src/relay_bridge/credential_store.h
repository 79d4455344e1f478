#pragma once
// The saved relay credentials that link this Mac to the user's relay account.
//
// The record lives in the secure store. A credential file left by earlier installations is still
// read (and deleted by clear()), and when neither exists a partial record is rebuilt from the
// persistent bridge service's environment file. One cache is shared by every store object in the
// process; concurrent loads share one read.
#include "core/env_file.h"
#include "core/json.h"
#include "core/secure_store.h"

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

struct RelayBridgeCredentials
{
    QString relayBaseUrl;
    QString username;
    QString sessionToken;
    QString tunnelId;
    QString bridgeToken;
    QString relayWsUrl;
    QString gravloToken;
    QString label;

    // All eight keys, as text, in the order above.
    Json toJson() const;
    // Accepts an object only when all eight keys are present and each value's text is non-empty.
    static std::optional<RelayBridgeCredentials> fromJson(const Json &value);

    bool operator==(const RelayBridgeCredentials &) const = default;
};

class RelayBridgeCredentialStore
{
public:
    // The secure store item that holds the record's JSON text.
    static constexpr auto kSecureService = "com.veltrio.desktop.relay-bridge";
    static constexpr auto kSecureAccount = "relay-credentials";

    explicit RelayBridgeCredentialStore(SecureStore &secureStore);

    QCoro::Task<std::optional<RelayBridgeCredentials>> load();
    // Persists the record in the secure store and caches it. A failed write reaches the caller and
    // leaves the cache as it was.
    QCoro::Task<void> save(RelayBridgeCredentials credentials);
    // Removes the saved record and the old credential file; `load` gives none from then on in this
    // process, until the next save.
    QCoro::Task<void> clear();

    // Paths under HOME.
    static QString debugFilePath();
    static QString bridgeEnvPath();
    static QString controllerConfigPath();

    // The store's own reading of a KEY=VALUE file text.
    static envfile::Entries parseEnv(const QString &text);
    // The partial record rebuilt from bridge environment entries and the controller configuration
    // (none when no relay WebSocket URL is set).
    static std::optional<RelayBridgeCredentials> fromBridgeEnv(const envfile::Entries &bridgeEnv,
                                                               const envfile::Entries &controllerConfig,
                                                               const QString &hostName);

    // Forgets the process-wide cache, so the next load reads the stores again (another process may
    // have changed them); also for tests.
    static void resetProcessCache();

private:
    QCoro::Task<std::optional<RelayBridgeCredentials>> loadFromStorage();
    QCoro::Task<std::optional<RelayBridgeCredentials>> loadFromSecureStore();
    std::optional<RelayBridgeCredentials> loadFromDebugFile();
    std::optional<RelayBridgeCredentials> loadFromBridgeEnv();

    SecureStore &m_secure;
};
