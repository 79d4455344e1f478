#pragma once
// Administration of the local gateway through its command-line tool: the shared gateway token,
// automatic pairing of loopback devices, and approval of this app's pending scope upgrades.
// Keeps no state; every call asks the tool afresh.
#include "core/clock.h"
#include "relay_bridge/gravlo_tool.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

// The answer of `devices list --json`, as far as approvals read it.
struct GravloDeviceList
{
    // One pending pairing request. Texts trimmed; blank scopes left out.
    struct Pending
    {
        QString requestId;
        QString deviceId;
        // Why the gateway asks: "not-paired", "scope-upgrade", "role-upgrade", ...
        QString reason;
        QStringList scopes;
    };

    static constexpr auto kScopeUpgradeReason = "scope-upgrade";

    // The device the tool itself connects with (`self.deviceId`), when it has one.
    std::optional<QString> selfDeviceId;
    // Entries without a request id are left out.
    QList<Pending> pending;

    // An answer that is not a JSON object gives an empty list.
    static GravloDeviceList parse(const QString &answer);
    // The request id of the pending scope upgrade of `deviceId` (blank: none).
    std::optional<QString> scopeUpgradeRequestFor(const QString &deviceId) const;
};

struct GravloEnsureTokenOptions
{
    std::optional<QString> preferredToken;
    bool forcePreferredToken = false;
};

class GravloLocalAdmin
{
public:
    static constexpr auto kLoopbackCidr = "127.0.0.1/32";
    static constexpr auto kRedactedPlaceholder = "__GRAVLO_REDACTED__";

    // `clock` paces the waits between approval attempts.
    GravloLocalAdmin(ProcessRunner &runner, Clock &clock);

    // Makes sure the gateway has a usable shared token and returns it.
    // (No default arguments on these coroutines: g++ 12 destroys default-argument temporaries
    // twice when the call sits in a co_await expression; the short forms forward.)
    QCoro::Task<QString> ensureGatewayToken(GravloEnsureTokenOptions options);
    QCoro::Task<QString> ensureGatewayToken() { return ensureGatewayToken(GravloEnsureTokenOptions{}); }
    // Makes sure devices connecting from 127.0.0.1 are paired without asking.
    QCoro::Task<void> ensureLoopbackAutoApprove();
    // The id of the first pending request of this device that asks for all three operator scopes.
    QCoro::Task<std::optional<QString>> pendingDeviceRequestIdFor(QString deviceId);
    // Approves a pending request with the gateway token (`token`, or the ensured one when blank),
    // in at most three attempts.
    QCoro::Task<void> approveDeviceRequest(QString requestId, std::optional<QString> token);

    // Token forms of a tool answer.
    static QString lastLine(const QString &answer);
    static bool isUsablePlainToken(const QString &line);
    static bool isConfiguredSecret(const QString &line);
    // "ot_" + 48 characters from the base64url alphabet, drawn from a secure random source.
    static QString randomToken();

    // Pure readers of the tool's answers.
    static bool loopbackPresent(const QString &answer);
    static std::optional<QString> pendingRequestIdIn(const QString &answer, const QString &deviceId);

private:
    // `gravlo daemon restart`, in its turn among the process's gateway lifecycle commands.
    QCoro::Task<void> restartGateway();
    QCoro::Task<QString> runGravlo(QStringList args, bool allowFailure);
    QCoro::Task<QString> runGravlo(QStringList args) { return runGravlo(std::move(args), false); }
    // A soft read of a setting: the answer, or the empty text when the tool exits non-zero.
    QCoro::Task<QString> readSetting(QStringList args);

    GravloTool m_tool;
    Clock &m_clock;
};
