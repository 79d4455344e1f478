#pragma once
// What the chat controller needs of the local gateway's administration to sign in and to repair
// the two sign-in problems it can repair by itself (a gateway token mismatch and a pending scope
// upgrade). The app uses the tool-backed implementation; tests script their own.
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class GravloLocalAdmin;
class RelayBridgeCredentialStore;

class LocalGatewayAccess
{
public:
    struct SavedCredentials
    {
        QString username;
        QString tunnelId;
        // The gateway token saved with the relay credentials (may be empty).
        QString gravloToken;
        // The relay account: where it is and the session that image uploads are made with.
        QString relayBaseUrl;
        QString sessionToken;
    };

    virtual ~LocalGatewayAccess() = default;
    // The saved relay credentials, or none.
    virtual QCoro::Task<std::optional<SavedCredentials>> loadCredentials() = 0;
    // Makes sure the gateway has a usable token and returns it; `force` puts `preferred` in place.
    virtual QCoro::Task<QString> ensureGatewayToken(std::optional<QString> preferred, bool force) = 0;
    virtual QCoro::Task<std::optional<QString>> pendingDeviceRequestIdFor(QString deviceId) = 0;
    virtual QCoro::Task<void> approveDeviceRequest(QString requestId, std::optional<QString> token) = 0;
};

// Through the gateway's command-line tool and the saved relay credentials.
class ToolLocalGatewayAccess : public LocalGatewayAccess
{
public:
    ToolLocalGatewayAccess(GravloLocalAdmin &admin, RelayBridgeCredentialStore &credentials)
        : m_admin(admin), m_credentials(credentials) {}
    QCoro::Task<std::optional<SavedCredentials>> loadCredentials() override;
    QCoro::Task<QString> ensureGatewayToken(std::optional<QString> preferred, bool force) override;
    QCoro::Task<std::optional<QString>> pendingDeviceRequestIdFor(QString deviceId) override;
    QCoro::Task<void> approveDeviceRequest(QString requestId, std::optional<QString> token) override;

private:
    GravloLocalAdmin &m_admin;
    RelayBridgeCredentialStore &m_credentials;
};
