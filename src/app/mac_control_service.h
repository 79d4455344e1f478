#pragma once
// Service control: the one object through which the app supervises the local hub. It tells
// whether the local gateway is up, whether the relay is reachable and whether this machine's cloud
// link is up (one MacControlStatus), starts, stops and restarts the gateway daemon, installs and
// removes the persistent bridge service, signs the machine in to the relay account and registers
// it, repairs a saved registration whose gateway token changed, and opens the web app through a
// one-time handoff link. It needs no window: the command-line front drives it too.
//
// The work is spread over three files: status and commands (mac_control_service.cpp), the
// persistent bridge (mac_control_service_bridge.cpp) and sign-in (mac_control_service_signin.cpp).
#include "app/controller_files.h"
#include "app/embedded_bridge.h"
#include "app/gravlo_config_service.h"
#include "app/health_fetch.h"
#include "app/hub_control.h"
#include "app/mac_control_status.h"
#include "core/clock.h"
#include "core/preference_store.h"
#include "core/process_runner.h"
#include "core/secure_store.h"
#include "relay_bridge/credential_store.h"
#include "relay_bridge/gravlo_local_admin.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class BridgeServiceManager;
class UrlOpener;

struct MacControlServiceOptions
{
    // Required: where the relay credentials and the model mode live.
    SecureStore *secureStore = nullptr;
    PreferenceStore *preferences = nullptr;
    // Optional seams; the real ones when not given.
    Clock *clock = nullptr;
    ProcessRunner *processRunner = nullptr;
    BridgeServiceManager *serviceManager = nullptr;
    UrlOpener *opener = nullptr;
    // The in-app fallback bridge; one over RelayBridgeService when not given.
    EmbeddedBridge *embeddedBridge = nullptr;
    // The local gateway.
    QString gatewayHealthUrl = QStringLiteral("http://127.0.0.1:18789/health");
    QString localGatewayUrl = QStringLiteral("ws://127.0.0.1:18789");
    // Folders searched for the installer scripts, in order; the platform's when empty.
    QStringList scriptDirs;
    // The machine's name, the label when the user gives none; the host name when not set.
    std::function<QString()> hostName;
    // The command-line front the persistent service runs ("veltrio-cli bridge run"), handed to the
    // installer as VELTRIO_CLI; found beside this program when empty.
    QString cliProgram;
};

class MacControlService : public HubControl
{
public:
    static constexpr Millis kCommandTimeout{30000};
    static constexpr Millis kInstallTimeout{60000};
    static constexpr Millis kUninstallTimeout{30000};
    static constexpr Millis kRelayHealthMaxAge{30000};
    static constexpr auto kInstallScript = "install_bridge.sh";
    static constexpr auto kUninstallScript = "uninstall_bridge.sh";

    explicit MacControlService(MacControlServiceOptions options);
    ~MacControlService() override;
    MacControlService(const MacControlService &) = delete;
    MacControlService &operator=(const MacControlService &) = delete;

    // One status pass: local gateway health, saved credentials, the persistent bridge probe and
    // the relay's health (cached for 30 seconds unless forced; not fetched at all when
    // allowRelayNetwork is false, nor while the persistent bridge runs unless forced).
    QCoro::Task<MacControlStatus> checkStatus(bool forceRelayNetwork, bool allowRelayNetwork) override;

    // "gravlo daemon start|stop|restart" through the login shell, 30 seconds.
    QCoro::Task<CommandResult> startGravlo() override;
    QCoro::Task<CommandResult> stopGravlo() override;
    QCoro::Task<CommandResult> restartGravlo() override;

    // The persistent bridge is left to the service manager; this only logs.
    QCoro::Task<void> ensureBridgeRunning() override;
    QCoro::Task<CommandResult> restartBridgeService() override;
    // Runs the installer with the bridge's environment; fails with its error text.
    QCoro::Task<void> installBridgeService(QString username, QString label, QString relayBaseUrl, QString relayWsUrl,
                                           QString tunnelId);
    // Sign out: stops the embedded bridge, runs the uninstaller and clears the saved credentials.
    QCoro::Task<CommandResult> uninstallBridgeService() override;

    QCoro::Task<RedeemedPair> signInAndRegister(QString relayBaseUrl, bool createAccount, QString label, QString username,
                                                QString password);
    QCoro::Task<RedeemedPair> signInWithSessionAndRegister(QString relayBaseUrl, QString label, QString sessionToken,
                                                           QString username);
    // At launch: repairs the saved registration when the gateway token changed, then brings the
    // persistent bridge back (reusing a running one that fits).
    QCoro::Task<void> startSavedBridge() override;

    // Asks the relay for a one-time handoff link and opens it in the browser.
    QCoro::Task<CommandResult> openWebHandoff() override;
    // The handoff link alone (the first steps of openWebHandoff), for a caller that shows it.
    QCoro::Task<QString> createWebHandoffLink();

    // Why the last attempt to start the persistent bridge failed (none after a success).
    const std::optional<QString> &lastBridgeStartError() const { return m_lastBridgeStartError; }

    RelayBridgeCredentialStore &credentialStore() { return m_credentials; }
    EmbeddedBridge &embeddedBridge() { return *m_bridge; }

    // --- Pure helpers ---
    // RELAY_BASE_URL without trailing "/" + "/health"; none for a missing or empty value.
    static std::optional<QString> relayHealthUrl(const std::optional<QString> &relayBaseUrl);
    // Whether the relay's health body lists this machine's tunnel as connected.
    static bool relayShowsTunnelOnline(const QString &body, const RelayBridgeCredentials &credentials);
    // Whether the bridge environment belongs to this account's bridge.
    static bool bridgeEnvMatches(const envfile::Entries &bridgeEnv, const QString &label, const QString &relayWsUrl,
                                 const QString &tunnelId);
    // A gateway token the tool hides rather than prints.
    static bool looksLikeRedactedToken(const QString &token);
    // The installer's environment, in order.
    static QList<QPair<QString, QString>> installerEnvironment(const QString &username, const QString &label,
                                                               const QString &relayBaseUrl, const QString &relayWsUrl,
                                                               const QString &tunnelId, const QString &localGatewayUrl);
    // The shell that runs commands: /bin/zsh (/bin/sh on a system without it).
    static QString loginShell();
    // The PATH of commands and scripts. macOS: the Homebrew and system folders, then the parent's
    // PATH (an app started from the Finder gets a bare PATH). Elsewhere the parent's PATH comes
    // first, as the user's session set it, followed by the system folders it lacks.
    static QString commandPath();
    // Where the installer scripts are looked for, in order.
    QStringList scriptCandidates(const QString &name) const;
    // The first candidate that exists; the last one when none does.
    QString resolveScript(const QString &name) const;

private:
    QCoro::Task<CommandResult> run(QString command);
    QCoro::Task<CommandResult> gravloDaemon(QString action);
    QCoro::Task<HttpResult> relayHealth(std::optional<QString> url, bool force, bool allowNetwork);
    QString gatewayOnlineDetail() const;

    QCoro::Task<bool> persistentBridgeIsRunningWithConfig(QString label, QString relayWsUrl, QString tunnelId);
    QCoro::Task<void> startBridgeWithPersistentHost(QString username, QString label, QString relayBaseUrl, QString relayWsUrl,
                                                    bool reuseRunningIfCurrent, QString tunnelId);
    QCoro::Task<bool> tryStartBridgeWithPersistentHost(QString username, QString label, QString relayBaseUrl,
                                                       QString relayWsUrl, QString tunnelId, bool reuseRunningIfCurrent);
    ProcessRequest scriptRequest(const QString &scriptName, Millis timeout) const;

    QCoro::Task<RedeemedPair> registerAndSave(QString relayBaseUrl, QString label, QString sessionToken, QString username,
                                              bool logSaving);
    QCoro::Task<void> saveSignIn(RelayBridgeCredentials credentials);
    QCoro::Task<void> applyManagedDefaultsAfterSignIn(QString label, QString relayBaseUrl, QString sessionToken,
                                                      QString tunnelId);
    QCoro::Task<RelayBridgeCredentials> repairSavedGatewayTokenIfNeeded(RelayBridgeCredentials credentials);
    QCoro::Task<void> startGravloUnchecked();
    QString labelOrHostName(const QString &label) const;

    Clock &m_clock;
    std::unique_ptr<ProcessRunner> m_ownRunner;
    ProcessRunner &m_runner;
    std::unique_ptr<BridgeServiceManager> m_ownServiceManager;
    BridgeServiceManager &m_serviceManager;
    std::unique_ptr<UrlOpener> m_ownOpener;
    UrlOpener &m_opener;
    QString m_gatewayHealthUrl;
    QString m_localGatewayUrl;
    QStringList m_scriptDirs;
    std::function<QString()> m_hostName;
    QString m_cliProgram;

    RelayBridgeCredentialStore m_credentials;
    GravloLocalAdmin m_admin;
    GravloConfigService m_config;
    std::unique_ptr<EmbeddedBridge> m_ownBridge;
    EmbeddedBridge *m_bridge = nullptr;

    // The relay health cache.
    std::optional<QString> m_relayHealthUrl;
    std::optional<HttpResult> m_relayHealthResult;
    std::optional<QDateTime> m_relayHealthCheckedAt;

    std::optional<QString> m_lastBridgeStartError;
};
