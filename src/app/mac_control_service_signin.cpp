// Service control: sign-in and registration, managed model defaults, and the saved bridge at launch.
#include "app/mac_control_service.h"

#include "core/errors.h"
#include "core/log.h"
#include "relay_bridge/relay_api_client.h"

namespace {

void securityLog(const QString &text)
{
    vlog::line(vlog::kSecurity, text);
}

} // namespace

// Matches the placeholder as a whole but the two reference forms by prefix, so "__env__:NAME"
// counts and a token with that text further in does not. The test does not trim, so the caller
// passes trimmed text, as repairSavedGatewayTokenIfNeeded does.
bool MacControlService::looksLikeRedactedToken(const QString &token)
{
    return token == QLatin1String(GravloLocalAdmin::kRedactedPlaceholder) || token.startsWith(QLatin1String("__env__:"))
           || token.startsWith(QLatin1String("secretref-env:"));
}

// A blank label falls back to the host name: "  Studio " gives "Studio", while "   " gives the
// result of m_hostName().
QString MacControlService::labelOrHostName(const QString &label) const
{
    const QString trimmed = label.trimmed();
    return trimmed.isEmpty() ? m_hostName() : trimmed;
}

QCoro::Task<void> MacControlService::startGravloUnchecked()
{
    // Its result is not checked: the token step that follows tells whether the gateway answers.
    try {
        // A non-zero exit code and a std::exception both end as a log line, so the caller goes on
        // to its token step in either case.
        const CommandResult started = co_await startGravlo();
        if (started.exitCode != 0)
            vlog::line(vlog::kMacGateway, QStringLiteral("gravlo daemon start: ") + started.summary());
    } catch (const std::exception &e) {
        vlog::line(vlog::kMacGateway, QStringLiteral("gravlo daemon start failed: ") + errorText(e));
    }
}

// The account step comes first because registration needs the session token it returns. If it
// throws, nothing has been saved yet. The strings are taken by value so that they live in the
// coroutine frame across the waits.
QCoro::Task<RedeemedPair> MacControlService::signInAndRegister(QString relayBaseUrl, bool createAccount, QString label,
                                                               QString username, QString password)
{
    const QString baseUrl = relayBaseUrl.trimmed();
    const QString machineLabel = labelOrHostName(label);
    const RelayBridgeApiClient client(baseUrl, m_clock);
    RelayLoginResult account;
    if (createAccount)
        account = co_await client.registerAccount(password, username);
    else
        account = co_await client.login(password, username);
    // The user name passed on is the one in the relay's reply, not the one the caller typed.
    RedeemedPair pair = co_await registerAndSave(baseUrl, machineLabel, account.token, account.username, true);
    co_return pair;
}

// For a caller that already holds a session token: there is no login call, and the false at the
// end leaves out the log line written before saving.
QCoro::Task<RedeemedPair> MacControlService::signInWithSessionAndRegister(QString relayBaseUrl, QString label,
                                                                          QString sessionToken, QString username)
{
    RedeemedPair pair = co_await registerAndSave(relayBaseUrl.trimmed(), labelOrHostName(label), sessionToken, username, false);
    co_return pair;
}

// Order matters here. The gateway token is sent with the registration, the reply is checked before
// anything is stored, and the record is saved before the model defaults and the bridge start. A
// throw from the token, registration or save step goes to the caller.
QCoro::Task<RedeemedPair> MacControlService::registerAndSave(QString relayBaseUrl, QString label, QString sessionToken,
                                                             QString username, bool logSaving)
{
    co_await startGravloUnchecked();
    const QString gatewayToken = co_await m_admin.ensureGatewayToken();
    const RelayBridgeApiClient client(relayBaseUrl, m_clock);
    // No tunnel id is given, as this is a new registration; the repair at launch passes the saved
    // one instead.
    const RelaySelfRegisterResult registration = co_await client.selfRegister(label, gatewayToken, sessionToken, std::optional<QString>());
    // Checked before saveSignIn, so an incomplete reply cannot replace a record that is already
    // stored.
    if (registration.relayWsUrl.isEmpty() || registration.bridgeToken.isEmpty())
        throw StateError(QStringLiteral("Relay did not return bridge credentials"));

    if (logSaving)
        securityLog(QStringLiteral("signInAndRegister: saving relay credentials user=") + username + QStringLiteral(" tunnel=")
                    + registration.tunnelId);
    RelayBridgeCredentials credentials;
    credentials.relayBaseUrl = relayBaseUrl;
    credentials.username = username;
    credentials.sessionToken = sessionToken;
    credentials.tunnelId = registration.tunnelId;
    credentials.bridgeToken = registration.bridgeToken;
    credentials.relayWsUrl = registration.relayWsUrl;
    // The token sent to the relay is kept in the record, so that the next launch can compare it
    // with the gateway's token and register again if they differ.
    credentials.gravloToken = gatewayToken;
    credentials.label = label;
    co_await saveSignIn(credentials);

    // Runs once the sign-in is stored. A std::exception in it is logged there, so a relay without
    // usable defaults does not fail the sign-in.
    co_await applyManagedDefaultsAfterSignIn(label, relayBaseUrl, sessionToken, registration.tunnelId);
    // A failure leaves the embedded bridge running; it is in the debug log and lastBridgeStartError.
    co_await tryStartBridgeWithPersistentHost(username, label, relayBaseUrl, registration.relayWsUrl, registration.tunnelId,
                                              false);
    co_return RedeemedPair{registration.label};
}

QCoro::Task<void> MacControlService::saveSignIn(RelayBridgeCredentials credentials)
{
    // The credentials and the config entry that points at their relay are saved together: when
    // the second write fails, the record saved before this sign-in is put back.
    const std::optional<RelayBridgeCredentials> previous = co_await m_credentials.load();
    // Sits outside the try: if this save throws, the config entry is not touched and the rollback
    // below does not run.
    co_await m_credentials.save(credentials);
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
    // rollback, which has to wait, runs after the handler has ended.
    std::exception_ptr failure;
    try {
        controller_files::saveControllerConfig(
            {{QString::fromLatin1(controller_files::kRelayBaseUrlKey), credentials.relayBaseUrl}});
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    securityLog(QStringLiteral("signInAndRegister: controller config not written; relay credentials rolled back"));
    // With no earlier record the store is cleared, so a failed first sign-in does not look like a
    // registered machine at the next launch. If the rollback itself throws, that exception reaches
    // the caller instead of the kept one.
    if (previous)
        co_await m_credentials.save(*previous);
    else
        co_await m_credentials.clear();
    std::rethrow_exception(failure);
}

QCoro::Task<void> MacControlService::applyManagedDefaultsAfterSignIn(QString label, QString relayBaseUrl,
                                                                     QString sessionToken, QString tunnelId)
{
    // Holds the error text when a step fails; empty means that no std::exception was caught.
    std::optional<QString> skipped;
    try {
        const RelayBridgeApiClient client(relayBaseUrl, m_clock);
        const RelayManagedModelDefaults defaults = co_await client.getManagedModelDefaults(sessionToken);
        const RelayManagedProviderToken providerToken = co_await client.issueManagedProviderToken(label, sessionToken, tunnelId);
        // Filled only after both relay calls have returned, so a failure in either one leaves the
        // local model config as it was.
        VeltrioManagedModelDefaults managed;
        managed.providerId = defaults.providerId;
        managed.baseUrl = defaults.baseUrl;
        managed.token = providerToken.token;
        managed.textModel = defaults.textModel;
        managed.imageModel = defaults.imageModel;
        managed.models = defaults.models;
        co_await m_config.applyManagedDefaultsIfAllowed(managed);
    } catch (const std::exception &e) {
        skipped = errorText(e);
    }
    if (skipped)
        vlog::line(vlog::kMacConfig, QStringLiteral("managed model defaults skipped: ") + *skipped);
    else
        vlog::line(vlog::kMacConfig, QStringLiteral("Veltrio managed model defaults applied"));
}

// Returns the record unchanged when the gateway still uses the saved token, otherwise registers
// again and returns the new record. With "a1" saved, a gateway token "a1" changes nothing, while
// "b2" leads to a new registration. A failed registration throws and leaves the stored record
// alone.
QCoro::Task<RelayBridgeCredentials> MacControlService::repairSavedGatewayTokenIfNeeded(RelayBridgeCredentials credentials)
{
    co_await startGravloUnchecked();
    GravloEnsureTokenOptions options;
    options.preferredToken = credentials.gravloToken;
    const QString token = co_await m_admin.ensureGatewayToken(options);
    const QString saved = credentials.gravloToken.trimmed();
    // A redacted value counts as changed even if the gateway step returned the same text, because
    // a placeholder is not the token itself.
    if (!looksLikeRedactedToken(saved) && saved == token)
        co_return credentials;

    securityLog(QStringLiteral("relay credentials gateway token changed; repairing relay registration"));
    const RelayBridgeApiClient client(credentials.relayBaseUrl, m_clock);
    // Passing the saved tunnel id and session token ties the request to the existing registration,
    // with no new login.
    const RelaySelfRegisterResult registration =
        co_await client.selfRegister(credentials.label, token, credentials.sessionToken, credentials.tunnelId);
    if (registration.relayWsUrl.isEmpty() || registration.bridgeToken.isEmpty())
        throw StateError(QStringLiteral("Relay did not return repaired bridge credentials"));

    // Starts from a copy so that the relay address, user name and session token carry over; the
    // fields set below come from the reply and the gateway.
    RelayBridgeCredentials repaired = credentials;
    repaired.tunnelId = registration.tunnelId;
    repaired.bridgeToken = registration.bridgeToken;
    repaired.relayWsUrl = registration.relayWsUrl;
    repaired.label = registration.label;
    repaired.gravloToken = token;
    // Without this save, the next launch would compare against the old token and register again.
    co_await m_credentials.save(repaired);
    securityLog(QStringLiteral("repaired relay credentials saved"));
    co_return repaired;
}

// Having no saved credentials is a normal case and ends quietly. Errors from loading, repair or
// the token step are left to the caller.
QCoro::Task<void> MacControlService::startSavedBridge()
{
    securityLog(QStringLiteral("startSavedBridge: loading saved relay credentials"));
    std::optional<RelayBridgeCredentials> credentials = co_await m_credentials.load();
    if (!credentials) {
        securityLog(QStringLiteral("startSavedBridge: no saved relay credentials"));
        co_return;
    }
    securityLog(QStringLiteral("startSavedBridge: loaded credentials user=") + credentials->username + QStringLiteral(" tunnel=")
                + credentials->tunnelId);
    // Use this record from here on, not the loaded one: a repair may have replaced the tunnel id,
    // relay address for the bridge, label and token.
    const RelayBridgeCredentials current = co_await repairSavedGatewayTokenIfNeeded(*credentials);
    securityLog(QStringLiteral("startSavedBridge: ensuring local gateway token"));
    GravloEnsureTokenOptions options;
    options.preferredToken = current.gravloToken;
    co_await m_admin.ensureGatewayToken(options);
    co_await tryStartBridgeWithPersistentHost(current.username, current.label, current.relayBaseUrl, current.relayWsUrl,
                                              current.tunnelId, true);
}
