// Automatic approval of scope upgrades for remote clients, and the serial runner of the gateway
// tool that approvals and the bridge's own requests share.
//
// When the gateway refuses a remote client's connect because the device asks for more scopes than
// it was granted, it creates a pending request. The bridge holds the refusal back, looks the
// request up in the gateway's own list of pending requests (the scope upgrade of the device that
// the client's connect names), approves it with the gateway tool and the local gateway token, and
// sends the client's connect once more; the answer then travels to the client as usual. Each
// request id is handled once.
//
// The request id is never read from a message: the gateway's error texts echo what a client sent
// (an unknown method's name, say), so any id found in them may be someone else's request.
#include "relay_bridge/bridge_runtime.h"
#include "relay_bridge/bridge_local_connection.h"

#include "core/errors.h"
#include "core/log.h"
#include "relay_bridge/cron_compat_args.h"
#include "relay_bridge/frame_protocol.h"

namespace {

bool isObjectWithType(const Json &frame, const char *type)
{
    const Json &t = json::at(frame, "type");
    return frame.is_object() && t.is_string() && t.get_ref<const std::string &>() == type;
}

QStringList devicesListArgs() { return {QStringLiteral("devices"), QStringLiteral("list"), QStringLiteral("--json")}; }

} // namespace

void RelayBridgeRuntime::rememberConnectFrame(const QString &clientId, const QString &text,
                                              const std::optional<Json> &frame)
{
    if (!frame || !isObjectWithType(*frame, "req"))
        return;
    const Json &method = json::at(*frame, "method");
    if (!method.is_string() || method.get_ref<const std::string &>() != "connect")
        return;
    // Kept with the client's open connection only: a client that was never opened, or has ended,
    // has nothing to replay it on.
    const auto connection = m_locals.value(clientId);
    if (!connection || connection->ended)
        return;
    connection->connectFrame = text;
    connection->connectRequestId = json::textOr(json::at(*frame, "id"));
    connection->connectDeviceId = json::textOr(json::at(json::at(json::at(*frame, "params"), "device"), "id")).trimmed();
}

bool RelayBridgeRuntime::isPairingRefusalOf(const Json &response, const QString &connectRequestId)
{
    if (!isObjectWithType(response, "res") || connectRequestId.isEmpty())
        return false;
    const Json &ok = json::at(response, "ok");
    if (ok.is_boolean() && ok.get<bool>())
        return false;
    if (json::textOr(json::at(response, "id")) != connectRequestId)
        return false;
    const Json &error = json::at(response, "error");
    if (!error.is_object())
        return false;
    if (json::textOr(json::at(error, "code")) == u"NOT_PAIRED")
        return true;
    const Json &details = json::at(error, "details");
    return details.is_object() && json::textOr(json::at(details, "reason")).contains(u"scope", Qt::CaseInsensitive);
}

bool RelayBridgeRuntime::handleScopeUpgradeResponse(const QString &clientId, const QString &text)
{
    // Most gateway messages (streamed events) cannot be a refusal; they are not decoded here.
    // Escaped text is decoded to be sure.
    const auto connection = m_locals.value(clientId);
    if (!connection || !connection->connectFrame || connection->connectDeviceId.isEmpty())
        return false;
    if (!text.contains(u"NOT_PAIRED") && !text.contains(u"scope", Qt::CaseInsensitive) && !text.contains(u"\\u"))
        return false;
    const auto frame = json::tryParse(text.toUtf8());
    if (!frame || !isPairingRefusalOf(*frame, connection->connectRequestId))
        return false;
    startDetached(approveAndReplayConnect(connection, clientId, connection->connectDeviceId, *connection->connectFrame, text),
                  vlog::kRelayBridge);
    return true;
}

QCoro::Task<GravloDeviceList> RelayBridgeRuntime::listGatewayDevices(QString executable)
{
    const auto alive = m_guard.token();
    const QStringList args = devicesListArgs();
    const GravloRun run = co_await runGravloProcess(executable, args);
    if (!LifetimeGuard::alive(alive))
        throw StateError(QStringLiteral("relay bridge runtime disposed"));
    if (!run.ok())
        throw StateError(run.failureText());
    co_return GravloDeviceList::parse(run.stdoutText);
}

QCoro::Task<void> RelayBridgeRuntime::approveAndReplayConnect(std::weak_ptr<LocalConnection> connection, QString clientId,
                                                              QString deviceId, QString connectFrame, QString refusal)
{
    const auto alive = m_guard.token();
    const auto passRefusalOn = [this, &clientId, &refusal] {
        sendRelayFrame(BridgeDataFrame(clientId, refusal).toJsonString());
    };
    const std::optional<QString> token = co_await savedGravloToken();
    if (!LifetimeGuard::alive(alive))
        co_return;
    if (!token) {
        log(QStringLiteral("scope upgrade auto-approve skipped: missing gateway token"));
        passRefusalOn();
        co_return;
    }

    std::exception_ptr failure;
    std::optional<QString> requestId;
    try {
        const QString executable = gravloExecutable();
        const GravloDeviceList devices = co_await listGatewayDevices(executable);
        if (!LifetimeGuard::alive(alive))
            co_return;
        requestId = devices.scopeUpgradeRequestFor(deviceId);
        if (requestId && !m_approvedRequestIds.contains(*requestId)) {
            m_approvedRequestIds.insert(*requestId);
            co_await approveGatewayRequest(executable, *requestId, *token);
        } else if (requestId) {
            // Approved once already and refused again: the approval did not help.
            requestId.reset();
        } else {
            log(QStringLiteral("scope upgrade auto-approve skipped: no pending scope upgrade of the client's device"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!LifetimeGuard::alive(alive))
        co_return;
    if (failure) {
        QString text = errorText(failure);
        text.replace(*token, QStringLiteral("***"));
        log(QStringLiteral("scope upgrade auto-approve failed: ") + text);
        passRefusalOn();
        co_return;
    }
    if (!requestId) {
        passRefusalOn();
        co_return;
    }
    log(QStringLiteral("scope upgrade auto-approved request=") + shortId(*requestId));
    // Replayed only on the connection the connect came on: a new connection of the client has a new
    // challenge, which the old connect does not answer.
    const auto current = connection.lock();
    if (current && !current->ended && m_locals.value(clientId) == current)
        sendLocal(current, connectFrame);
    else
        passRefusalOn();
}

QString RelayBridgeRuntime::gravloExecutable() const
{
    return gravlo::locate(gravlo::toolSearchDirs());
}

bool RelayBridgeRuntime::isUsableGravloToken(const QString &token)
{
    return !token.isEmpty() && token != u"__GRAVLO_REDACTED__" && !token.startsWith(u"__env__:")
           && !token.startsWith(u"secretref-env:");
}

QCoro::Task<std::optional<QString>> RelayBridgeRuntime::savedGravloToken()
{
    const QString fromEnv = qEnvironmentVariable("GRAVLO_TOKEN").trimmed();
    if (isUsableGravloToken(fromEnv))
        co_return fromEnv;
    RelayBridgeCredentialStore *store = m_credentials;
    if (!store)
        co_return std::nullopt;
    try {
        const auto credentials = co_await store->load();
        if (credentials) {
            const QString saved = credentials->gravloToken.trimmed();
            if (isUsableGravloToken(saved))
                co_return saved;
        }
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<void> RelayBridgeRuntime::approveGatewayRequest(QString executable, QString requestId, QString token)
{
    const QStringList args = approveArgs(requestId, token);
    const GravloRun run = co_await runGravloProcess(executable, args);
    if (!run.ok())
        throw StateError(gravlo::maskSecrets(QStringLiteral("gravlo devices approve failed: ") + run.output(), args));
}

QCoro::Task<GravloRun> RelayBridgeRuntime::runGravloProcess(QString executable, QStringList args)
{
    // Runs take their turn: each waits for the one before it, whatever that one's outcome.
    ProcessRunner &runner = m_runner;
    const auto alive = m_guard.token();
    const SerialQueue::Turn turn = co_await m_commandQueue.turn();
    if (!LifetimeGuard::alive(alive))
        throw StateError(QStringLiteral("relay bridge runtime disposed"));

    ProcessRequest request;
    request.program = executable;
    request.arguments = args;
    request.path = gravlo::childPath(gravlo::toolSearchDirs());
    request.timeout = kToolTimeout;
    ProcessResult result;
    try {
        result = co_await runner.run(std::move(request));
    } catch (const TimeoutError &e) {
        throw TimeoutError(gravlo::maskSecrets(e.text(), args));
    } catch (const VeltrioError &e) {
        throw VeltrioError(gravlo::maskSecrets(e.text(), args));
    }
    GravloRun run;
    run.args = args;
    run.exitCode = result.crashed && result.exitCode == 0 ? -1 : result.exitCode;
    run.stdoutText = std::move(result.stdoutText);
    run.stderrText = std::move(result.stderrText);
    co_return run;
}
