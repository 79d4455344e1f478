// Requests for skills and scheduled tasks that the bridge answers itself, through the gateway
// tool, instead of passing them to the gateway. The answer goes back to the client as a gateway
// response frame inside a relay data frame.
#include "relay_bridge/bridge_runtime.h"

#include "core/errors.h"
#include "core/log.h"
#include "relay_bridge/cron_compat_args.h"
#include "relay_bridge/frame_protocol.h"

bool RelayBridgeRuntime::handleCompatRpc(const QString &clientId, const std::optional<Json> &frame)
{
    if (!frame)
        return false;
    auto request = compatRequestFrom(*frame);
    if (!request)
        return false;
    if (request->error) {
        const auto &[code, message] = *request->error;
        sendRelayFrame(BridgeDataFrame(clientId, json::dump(compatErrorFrame(request->id, code, message))).toJsonString());
        return true;
    }
    startDetached(replyGravloJson(clientId, request->id, request->method, request->args), vlog::kRelayBridge);
    return true;
}

QCoro::Task<void> RelayBridgeRuntime::replyGravloJson(QString clientId, QString requestId, QString method,
                                                      QStringList args)
{
    const auto alive = m_guard.token();
    const std::optional<QString> token = co_await savedGravloToken();
    if (!LifetimeGuard::alive(alive))
        co_return;
    args = argsWithGatewayTokenIfNeeded(std::move(args), token);

    Json answer;
    try {
        const Json payload = co_await runGravloJson(args);
        answer = compatSuccessFrame(requestId, payload);
    } catch (...) {
        // Whatever the failure says, no secret argument is shown.
        QString text = gravlo::maskSecrets(errorText(std::current_exception()), args);
        if (token)
            text.replace(*token, QStringLiteral("***"));
        if (LifetimeGuard::alive(alive))
            log(method + QStringLiteral(" compat RPC failed: ") + text);
        answer = compatErrorFrame(requestId, QStringLiteral("COMPAT_RPC_FAILED"), text);
    }
    if (!LifetimeGuard::alive(alive))
        co_return;
    sendRelayFrame(BridgeDataFrame(clientId, json::dump(answer)).toJsonString());
}

QCoro::Task<Json> RelayBridgeRuntime::runGravloJson(QStringList args)
{
    const auto alive = m_guard.token();
    const QString executable = gravloExecutable();
    GravloRun run = co_await runGravloProcess(executable, args);
    if (!LifetimeGuard::alive(alive))
        throw StateError(QStringLiteral("relay bridge runtime disposed"));
    const auto token = tokenFromArgs(args);
    // The tool says it waits for a scope upgrade of its own device. Its output also echoes what the
    // client sent (a time zone, a name), so the text only prompts a look at the gateway's pending
    // requests; the one approved is the tool's own device's scope upgrade found there.
    if (!run.ok() && token && pendingApprovalRequestId(run.output())) {
        std::optional<QString> requestId;
        try {
            const GravloDeviceList devices = co_await listGatewayDevices(executable);
            if (devices.selfDeviceId)
                requestId = devices.scopeUpgradeRequestFor(*devices.selfDeviceId);
        } catch (...) {
            if (LifetimeGuard::alive(alive))
                log(QStringLiteral("scope upgrade lookup failed: ")
                    + gravlo::maskSecrets(errorText(std::current_exception()), args));
        }
        if (!LifetimeGuard::alive(alive))
            throw StateError(QStringLiteral("relay bridge runtime disposed"));
        if (requestId) {
            co_await approveGatewayRequest(executable, *requestId, *token);
            if (!LifetimeGuard::alive(alive))
                throw StateError(QStringLiteral("relay bridge runtime disposed"));
            log(QStringLiteral("scope upgrade auto-approved request=") + shortId(*requestId));
            run = co_await runGravloProcess(executable, args);
            if (!LifetimeGuard::alive(alive))
                throw StateError(QStringLiteral("relay bridge runtime disposed"));
        } else {
            log(QStringLiteral("scope upgrade auto-approve skipped: no pending scope upgrade of the tool's own device"));
        }
    }
    if (!run.ok())
        throw StateError(run.failureText());
    co_return compatPayload(run.stdoutText, run.output());
}
