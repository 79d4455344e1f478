// veltrio-cli bridge ...: the relay bridge without the window, as a persistent bridge service runs it.
#include "cli.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/secure_store.h"
#include "platform/stop_signals.h"
#include "relay_bridge/bridge_runtime.h"
#include "relay_bridge/credential_store.h"


namespace {

// How often a bridge started from the saved credentials checks that they are still there: signing
// out clears them, and the bridge then ends on its own. VELTRIO_BRIDGE_CREDENTIAL_CHECK_MS overrides it.
constexpr Millis kCredentialCheckInterval{5000};

Millis credentialCheckInterval()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("VELTRIO_BRIDGE_CREDENTIAL_CHECK_MS", &ok);
    return ok && ms > 0 ? Millis(ms) : kCredentialCheckInterval;
}

// Completes `stopRequested` once the saved credentials are gone. Each check reads the secure store
// afresh (another process clears it); a check that cannot read it counts as "still there".
QCoro::Task<void> watchCredentials(SecureStore &secureStore, std::shared_ptr<Completer<int>> stopRequested)
{
    const Millis interval = credentialCheckInterval();
    while (!stopRequested->isDone()) {
        co_await Clock::system().sleepFor(interval);
        if (stopRequested->isDone())
            break;
        RelayBridgeCredentialStore::resetProcessCache();
        RelayBridgeCredentialStore fresh(secureStore);
        std::optional<RelayBridgeCredentials> saved;
        try {
            saved = co_await fresh.load();
        } catch (...) {
            continue;
        }
        if (!saved) {
            vlog::line(vlog::kRelayBridge, QStringLiteral("saved relay credentials removed (signed out); stopping"));
            stopRequested->complete(0);
        }
    }
}

QCoro::Task<int> bridgeRun(QStringList args)
{
    const cli::Options options(args, {{}, {QStringLiteral("relay-url"), QStringLiteral("label"), QStringLiteral("gateway-url")}});
    if (options.reportError(QStringLiteral("bridge run")))
        co_return 2;
    if (!options.positional().isEmpty()) {
        cli::err(QStringLiteral("bridge run: unexpected argument ") + options.positional().first() + u'\n');
        co_return 2;
    }
    // The runtime's lines are this command's output.
    vlog::setSink([](const QString &line) { cli::out(line + u'\n'); });

    KeychainSecureStore secureStore;
    RelayBridgeCredentialStore credentials(secureStore);
    std::optional<QString> relayUrl = options.value(QStringLiteral("relay-url"));
    if (relayUrl && relayUrl->trimmed().isEmpty()) {
        cli::err(QStringLiteral("bridge run: --relay-url is empty\n"));
        co_return 2;
    }
    if (!relayUrl) {
        std::optional<RelayBridgeCredentials> saved;
        try {
            saved = co_await credentials.load();
        } catch (...) {
            cli::err(QStringLiteral("bridge run: saved credentials unreadable: ") + errorText(std::current_exception()) + u'\n');
            co_return 1;
        }
        if (!saved || saved->relayWsUrl.trimmed().isEmpty()) {
            cli::err(QStringLiteral("bridge run: no --relay-url given and no saved relay credentials\n"));
            co_return 2;
        }
        relayUrl = saved->relayWsUrl.trimmed();
    }

    QObject context;
    auto stopRequested = std::make_shared<Completer<int>>();
    if (!stop_signals::watch(&context, [stopRequested] { stopRequested->complete(0); })) {
        cli::err(QStringLiteral("bridge run: cannot install signal handlers\n"));
        co_return 1;
    }

    RelayBridgeRuntimeOptions runtimeOptions;
    runtimeOptions.credentials = &credentials;
    if (const auto gatewayUrl = options.value(QStringLiteral("gateway-url")))
        runtimeOptions.localGatewayUrl = *gatewayUrl;
    RelayBridgeRuntime runtime([](const QString &line) { vlog::line(vlog::kRelayBridge, line); }, runtimeOptions);

    co_await runtime.start(options.value(QStringLiteral("label")), *relayUrl);
    // A bridge that runs on the saved credentials ends when signing out removes them.
    if (!options.value(QStringLiteral("relay-url")))
        startDetached(watchCredentials(secureStore, stopRequested), vlog::kRelayBridge);
    co_await stopRequested->wait();
    vlog::line(vlog::kRelayBridge, QStringLiteral("stop requested"));
    co_await runtime.stop();
    co_return 0;
}

} // namespace

VELTRIO_CLI_COMMAND({"bridge", "run"},
                    "bridge run [--relay-url URL] [--label L] [--gateway-url URL]   relay bridge until SIGINT/SIGTERM "
                    "(default: the saved relay URL, the host name, ws://127.0.0.1:18789)",
                    bridgeRun);
