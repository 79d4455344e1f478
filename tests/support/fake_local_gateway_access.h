#pragma once
// A scripted stand-in for the local gateway's administration, recording what it was asked.
#include "app/local_gateway_access.h"
#include "core/errors.h"

#include <QStringList>

namespace testing_support {

class FakeLocalGatewayAccess : public LocalGatewayAccess
{
public:
    std::optional<SavedCredentials> credentials;
    // What ensureGatewayToken yields when not forced, and the token a forced call installs.
    QString gatewayToken = QStringLiteral("gateway-token");
    std::optional<QString> pendingRequestId;
    std::optional<QString> failApprovalWith;

    QList<std::pair<std::optional<QString>, bool>> ensureCalls;
    QStringList pendingLookups;
    QList<std::pair<QString, std::optional<QString>>> approvals;

    // Members are copied before co_return: QCoro's return_value would move out of them.
    QCoro::Task<std::optional<SavedCredentials>> loadCredentials() override
    {
        std::optional<SavedCredentials> copy = credentials;
        co_return copy;
    }
    QCoro::Task<QString> ensureGatewayToken(std::optional<QString> preferred, bool force) override
    {
        ensureCalls.append({preferred, force});
        if (force && preferred)
            gatewayToken = *preferred;
        QString copy = gatewayToken;
        co_return copy;
    }
    QCoro::Task<std::optional<QString>> pendingDeviceRequestIdFor(QString deviceId) override
    {
        pendingLookups << deviceId;
        std::optional<QString> copy = pendingRequestId;
        co_return copy;
    }
    QCoro::Task<void> approveDeviceRequest(QString requestId, std::optional<QString> token) override
    {
        if (failApprovalWith)
            throw StateError(*failApprovalWith);
        approvals.append({requestId, token});
        co_return;
    }
};

} // namespace testing_support
