// Automatic approval of scope upgrades for remote clients, and the serial runner of the gateway
// tool that approvals and the bridge's own requests share.
//
// When the gateway refuses a remote client's connect because the device asks for more scopes than
// it was granted, it creates a pending request. The bridge holds the refusal back, approves the
// request with the gateway tool and the local gateway token, and sends the client's connect once
// more; the answer then travels to the client as usual. Each request id is handled once.
#include "relay_bridge/bridge_runtime.h"

#include "core/errors.h"
#include "core/log.h"
#include "relay_bridge/cron_compat_args.h"
#include "relay_bridge/frame_protocol.h"

#include <QRegularExpression>

namespace {

bool isObjectWithType(const Json &frame, const char *type)
{
    const Json &t = json::at(frame, "type");
    return frame.is_object() && t.is_string() && t.get_ref<const std::string &>() == type;
}

} // namespace

void RelayBridgeRuntime::rememberConnectFrame(const QString &clientId, const QString &text,
                                              const std::optional<Json> &frame)
{
    if (!frame || !isObjectWithType(*frame, "req"))
        return;
    const Json &method = json::at(*frame, "method");
    if (method.is_string() && method.get_ref<const std::string &>() == "connect")
        m_connectFrames.insert(clientId, text);
}

std::optional<QString> RelayBridgeRuntime::approvalRequestIdFromError(const Json &error)
{
    const QString message = json::textOr(json::at(error, "message"));
    const Json &details = json::at(error, "details");
    const QString reason = details.is_object() ? json::textOr(json::at(details, "reason")) : QString();
    if (!message.toLower().contains(u"scope") && !reason.toLower().contains(u"scope"))
        return std::nullopt;
    if (details.is_object()) {
        const QString id = json::textOr(json::at(details, "requestId")).trimmed();
        if (!id.isEmpty())
            return id;
    }
    static const QRegularExpression re(QStringLiteral("requestId:\\s*([0-9a-fA-F-]{20,})"));
    const auto match = re.match(message);
    if (match.hasMatch()) {
        const QString id = match.captured(1).trimmed();
        if (!id.isEmpty())
            return id;
    }
    return std::nullopt;
}

bool RelayBridgeRuntime::handleScopeUpgradeResponse(const QString &clientId, const QString &text)
{
    // Most gateway messages (streamed events) cannot be a refusal that mentions a scope; they are
    // not decoded here. Escaped text is decoded to be sure.
    if (!m_connectFrames.contains(clientId))
        return false;
    if (!text.contains(u"scope", Qt::CaseInsensitive) && !text.contains(u"\\u"))
        return false;
    const auto frame = json::tryParse(text.toUtf8());
    if (!frame || !isObjectWithType(*frame, "res"))
        return false;
    const Json &ok = json::at(*frame, "ok");
    if (ok.is_boolean() && ok.get<bool>())
        return false;
    const Json &error = json::at(*frame, "error");
    if (!error.is_object())
        return false;
    const auto requestId = approvalRequestIdFromError(error);
    if (!requestId)
        return false;
    const auto connectFrame = m_connectFrames.constFind(clientId);
    if (connectFrame == m_connectFrames.cend())
        return false;
    if (m_approvedRequestIds.contains(*requestId))
        return false;
    m_approvedRequestIds.insert(*requestId);
    startDetached(approveAndReplayConnect(clientId, *requestId, *connectFrame, text), vlog::kRelayBridge);
    return true;
}

QCoro::Task<void> RelayBridgeRuntime::approveAndReplayConnect(QString clientId, QString requestId,
                                                              QString connectFrame, QString refusal)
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
    try {
        co_await approveGatewayRequest(gravloExecutable(), requestId, *token);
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
    log(QStringLiteral("scope upgrade auto-approved request=") + shortId(requestId));
    if (const auto connection = m_locals.value(clientId))
        sendLocal(connection, connectFrame);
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
    auto previous = m_commandQueue;
    auto mine = std::make_shared<Completer<Done>>();
    m_commandQueue = mine;
    struct TurnDone
    {
        std::shared_ptr<Completer<Done>> turn;
        ~TurnDone() { turn->complete(Done{}); }
    } turnDone{mine};

    ProcessRunner &runner = m_runner;
    const auto alive = m_guard.token();
    co_await previous->wait();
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
