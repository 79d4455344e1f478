/*
 * Forwards sign-in and repair requests to the gateway's admin object and the credential store. It
 * keeps no state besides the two references, which must outlive any running task.
 */
#include "app/local_gateway_access.h"

#include "relay_bridge/credential_store.h"
#include "relay_bridge/gravlo_local_admin.h"

QCoro::Task<std::optional<LocalGatewayAccess::SavedCredentials>> ToolLocalGatewayAccess::loadCredentials()
{
    auto creds = co_await m_credentials.load();
    if (!creds)
        co_return std::nullopt;
    // Filled by position: the five values are all strings, so a swapped pair could still compile.
    // The order must follow the declaration of SavedCredentials.
    co_return SavedCredentials{creds->username, creds->tunnelId, creds->gravloToken, creds->relayBaseUrl, creds->sessionToken};
}

QCoro::Task<QString> ToolLocalGatewayAccess::ensureGatewayToken(std::optional<QString> preferred, bool force)
{
    GravloEnsureTokenOptions options;
    options.preferredToken = preferred;
    options.forcePreferredToken = force;
    co_return co_await m_admin.ensureGatewayToken(options);
}

QCoro::Task<std::optional<QString>> ToolLocalGatewayAccess::pendingDeviceRequestIdFor(QString deviceId)
{
    co_return co_await m_admin.pendingDeviceRequestIdFor(deviceId);
}

QCoro::Task<void> ToolLocalGatewayAccess::approveDeviceRequest(QString requestId, std::optional<QString> token)
{
    co_await m_admin.approveDeviceRequest(requestId, token);
}
