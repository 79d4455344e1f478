/*
 * Builds the service from supplied or self-made dependencies, then reports status, runs gateway
 * daemon commands and opens the web app. A status pass probes the local gateway, loads the
 * credentials and checks the persistent bridge against them before it decides whether the relay
 * may be fetched. Relay answers pass through a cache that later status passes share. Daemon
 * commands wait for a turn on the gateway lifecycle queue and then go through the login shell. A
 * failing command comes back as an exit code, while the web link path throws.
 */
#include "app/mac_control_service.h"

#include "app/mac_i18n.h"
#include "core/errors.h"
#include "core/serial_queue.h"
#include "core/host_info.h"
#include "core/log.h"
#include "platform/bridge_service_manager.h"
#include "platform/url_opener.h"
#include "relay_bridge/gravlo_tool.h"
#include "relay_bridge/relay_api_client.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QUrl>

namespace {

HttpResult notReachable()
{
    return HttpResult{false, QString(), QString()};
}

// A supplied object stays with its owner and own stays null. Otherwise own keeps the new object
// alive, so it must live as long as the returned reference, and make must return a non-null
// pointer.
template<typename T>
T &orOwn(T *given, std::unique_ptr<T> &own, const std::function<std::unique_ptr<T>()> &make)
{
    if (given)
        return *given;
    own = make();
    return *own;
}

} // namespace

// Members are initialised in the order the class declares them, not the order written here. Each
// owning pointer is therefore declared before the reference bound to it, and m_runner before the
// service manager and opener whose factories use it. Supplied objects are held by reference and
// must outlive the service; secureStore and preferences are dereferenced here and must not be
// null.
MacControlService::MacControlService(MacControlServiceOptions options)
    : m_clock(options.clock ? *options.clock : Clock::system()),
      m_ownRunner(options.processRunner ? nullptr : std::make_unique<ProcessRunner>(m_clock)),
      m_runner(options.processRunner ? *options.processRunner : *m_ownRunner),
      m_serviceManager(orOwn<BridgeServiceManager>(options.serviceManager, m_ownServiceManager,
                                                   [this] { return makePlatformBridgeServiceManager(m_runner); })),
      m_opener(orOwn<UrlOpener>(options.opener, m_ownOpener, [this] { return makePlatformUrlOpener(m_runner); })),
      m_gatewayHealthUrl(options.gatewayHealthUrl),
      m_localGatewayUrl(options.localGatewayUrl),
      m_scriptDirs(options.scriptDirs),
      m_hostName(options.hostName ? options.hostName : std::function<QString()>(&HostInfo::hostName)),
      m_cliProgram(options.cliProgram),
      m_credentials(*options.secureStore),
      m_admin(m_runner, m_clock),
      m_config(m_runner, *options.preferences)
{
    if (options.embeddedBridge) {
        m_bridge = options.embeddedBridge;
    } else {
        // The bridge receives pointers to members of this object. m_ownBridge is declared after
        // those members and so is destroyed before them; keep that order.
        RelayBridgeRuntimeOptions bridgeOptions;
        bridgeOptions.localGatewayUrl = m_localGatewayUrl;
        bridgeOptions.clock = &m_clock;
        bridgeOptions.processRunner = &m_runner;
        bridgeOptions.credentials = &m_credentials;
        bridgeOptions.hostName = m_hostName;
        m_ownBridge = std::make_unique<RelayServiceEmbeddedBridge>(std::move(bridgeOptions));
        m_bridge = m_ownBridge.get();
    }
    // applicationDirPath needs an application object. If there is none, or no executable sits
    // there, m_cliProgram stays empty and installBridgeService sets no VELTRIO_CLI.
    if (m_cliProgram.isEmpty() && QCoreApplication::instance()) {
        const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/veltrio-cli");
        if (QFileInfo(beside).isExecutable())
            m_cliProgram = beside;
    }
}

// Defined here because the header only forward-declares BridgeServiceManager and UrlOpener, and
// unique_ptr needs the full types to delete them.
MacControlService::~MacControlService() = default;

// ---- status ----

std::optional<QString> MacControlService::relayHealthUrl(const std::optional<QString> &relayBaseUrl)
{
    if (!relayBaseUrl || relayBaseUrl->isEmpty())
        return std::nullopt;
    QString base = *relayBaseUrl;
    // Strips every trailing slash, so "host//" gives "host/health" and not "host///health".
    while (base.endsWith(u'/'))
        base.chop(1);
    return base + QStringLiteral("/health");
}

bool MacControlService::relayShowsTunnelOnline(const QString &body, const RelayBridgeCredentials &credentials)
{
    if (body.isEmpty())
        return false;
    const auto parsed = json::tryParse(body.toUtf8());
    if (!parsed || !parsed->is_object())
        return false;
    const Json &tunnels = json::at(*parsed, "tunnels");
    if (!tunnels.is_array())
        return false;
    // Credentials taken over from the bridge environment file have no tunnel id of their own:
    // their tunnel id is their label, and only then does a matching label count.
    const bool matchByLabel = credentials.tunnelId == credentials.label;
    // With tunnel id "t1" and label "Desk", a connected entry with id "t2" and label "Desk" does
    // not count. With "Desk" as both id and label, it does.
    for (const Json &entry : tunnels) {
        if (!entry.is_object() || json::at(entry, "connected") != Json(true))
            continue;
        if (json::textOf(json::at(entry, "id")) == credentials.tunnelId)
            return true;
        if (matchByLabel && json::textOf(json::at(entry, "label")) == credentials.label)
            return true;
    }
    return false;
}

QCoro::Task<HttpResult> MacControlService::relayHealth(std::optional<QString> url, bool force, bool allowNetwork)
{
    // Dropping the cache along with the URL keeps a later pass without network from returning the
    // answer of a relay that is no longer configured.
    if (!url) {
        m_relayHealthUrl.reset();
        m_relayHealthResult.reset();
        m_relayHealthCheckedAt.reset();
        co_return notReachable();
    }
    // An age of exactly 30000 ms is still fresh; 30001 ms is not. A changed URL makes the entry
    // stale at once.
    const bool fresh = m_relayHealthUrl == url && m_relayHealthResult && m_relayHealthCheckedAt
                       && m_relayHealthCheckedAt->msecsTo(m_clock.now()) <= kRelayHealthMaxAge.count();
    // force only overrides freshness. It cannot override allowNetwork, and with nothing cached the
    // answer is notReachable.
    if (!allowNetwork || (fresh && !force)) {
        // The cached result is handed back even when it belongs to another URL.
        HttpResult cached = m_relayHealthResult.value_or(notReachable());
        co_return cached;
    }
    // The age counts from before the request, so a fetch that takes 4 seconds leaves 26 seconds of
    // freshness.
    const QDateTime startedAt = m_clock.now();
    HttpResult result = co_await health_fetch::httpGet(*url, m_clock);
    // Failed answers are cached as well, so an unreachable relay is not asked again on each
    // unforced pass within the window.
    m_relayHealthUrl = url;
    m_relayHealthResult = result;
    m_relayHealthCheckedAt = startedAt;
    co_return result;
}

QString MacControlService::gatewayOnlineDetail() const
{
    const QUrl url(m_gatewayHealthUrl);
    return QStringLiteral("Gateway responds on %1:%2.").arg(url.host()).arg(url.port(80));
}

QCoro::Task<MacControlStatus> MacControlService::checkStatus(bool forceRelayNetwork, bool allowRelayNetwork)
{
    const std::optional<QString> relayBaseUrl =
        controller_files::loadControllerConfig().value(QString::fromLatin1(controller_files::kRelayBaseUrlKey));
    const HttpResult local = co_await health_fetch::httpGet(m_gatewayHealthUrl, m_clock);
    const std::optional<RelayBridgeCredentials> credentials = co_await m_credentials.load();

    bool persistentRunning = false;
    if (credentials)
        persistentRunning = co_await persistentBridgeIsRunningWithConfig(credentials->label, credentials->relayWsUrl,
                                                                         credentials->tunnelId);

    // A running persistent bridge makes the relay fetch unnecessary unless it is forced.
    const bool allowNetwork = allowRelayNetwork && (!persistentRunning || forceRelayNetwork);
    // With the persistent bridge running and no force, this yields the cached answer, so
    // relayOnline can be old or false while bridgeOnline is true.
    const HttpResult relay = co_await relayHealth(relayHealthUrl(relayBaseUrl), forceRelayNetwork, allowNetwork);

    const bool tunnelVisible = relay.ok && credentials && relayShowsTunnelOnline(relay.body, *credentials);
    const bool embeddedOnline = m_bridge->isOnline();

    MacControlStatus status;
    status.initializing = true;
    status.gravloOnline = local.ok;
    status.gravloChecking = false;
    status.gravloDetail = local.ok ? gatewayOnlineDetail() : local.detail;
    status.bridgeConfigured = credentials.has_value();
    // Any one of the three signs is enough, but without saved credentials the bridge counts as
    // offline even if the embedded one is up.
    status.bridgeOnline = credentials && (persistentRunning || embeddedOnline || tunnelVisible);
    if (credentials)
        status.username = credentials->username;
    status.relayOnline = relay.ok;
    status.relayBaseUrl = relayBaseUrl;
    co_return status;
}

// ---- commands ----

QString MacControlService::loginShell()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("/bin/zsh");
#else
    return QFileInfo(QStringLiteral("/bin/zsh")).isExecutable() ? QStringLiteral("/bin/zsh") : QStringLiteral("/bin/sh");
#endif
}

QString MacControlService::commandPath()
{
    const QString parent = qEnvironmentVariable("PATH");
#if defined(Q_OS_MACOS)
    return gravlo::adminPathDirs().join(u':') + u':' + parent;
#else
    // Empty parts are dropped because a shell reads an empty PATH entry as the current directory.
    QStringList dirs = parent.split(u':', Qt::SkipEmptyParts);
    for (const QString &dir : gravlo::adminPathDirs())
        if (!dirs.contains(dir) && !dir.startsWith(QLatin1String("/opt/homebrew")))
            dirs << dir;
    return dirs.join(u':');
#endif
}

// The shell parses command, so callers must quote whatever is not fixed text. The output holds all
// of stdout followed by all of stderr, not the order in which they were printed.
QCoro::Task<CommandResult> MacControlService::run(QString command)
{
    ProcessRequest request;
    request.program = loginShell();
    request.arguments = QStringList{QStringLiteral("-lc"), command};
    request.path = commandPath();
    request.timeout = kCommandTimeout;
    const ProcessResult result = co_await m_runner.run(std::move(request));
    co_return CommandResult{result.exitCode, result.stdoutText + result.stderrText};
}

QCoro::Task<CommandResult> MacControlService::gravloDaemon(QString action)
{
    // The tool as every other caller finds it (GRAVLO_BIN first), quoted for the shell.
    const QString tool = gravlo::locate(gravlo::adminPathDirs());
    // The turn is held in a local so that it lasts until run has finished; other work queued here
    // waits for the whole command.
    const SerialQueue::Turn turn = co_await gatewayLifecycleQueue().turn();
    // action goes in unquoted, so it must stay a fixed word such as "start".
    co_return co_await run(controller_files::shellQuote(tool) + QStringLiteral(" daemon ") + action);
}

QCoro::Task<CommandResult> MacControlService::startGravlo()
{
    return gravloDaemon(QStringLiteral("start"));
}

QCoro::Task<CommandResult> MacControlService::stopGravlo()
{
    return gravloDaemon(QStringLiteral("stop"));
}

QCoro::Task<CommandResult> MacControlService::restartGravlo()
{
    return gravloDaemon(QStringLiteral("restart"));
}

// ---- web handoff ----

QCoro::Task<QString> MacControlService::createWebHandoffLink()
{
    // Both checks come before the relay is contacted, so a missing account or session token costs
    // no request.
    const std::optional<RelayBridgeCredentials> credentials = co_await m_credentials.load();
    if (!credentials)
        throw StateError(QStringLiteral("Connect %1 first, then open the web app.").arg(thisMachineName()));
    if (credentials->sessionToken.isEmpty())
        throw StateError(QStringLiteral("Reconnect %1 with your account before opening the web app.").arg(thisMachineName()));
    const RelayBridgeApiClient client(credentials->relayBaseUrl, m_clock);
    const RelayHandoffResult handoff = co_await client.createHandoff(credentials->sessionToken);
    co_return handoff.url;
}

QCoro::Task<CommandResult> MacControlService::openWebHandoff()
{
    const QString link = co_await createWebHandoffLink();
    // Loaded again because createWebHandoffLink returns only the link; the username is needed for
    // the closing message.
    const std::optional<RelayBridgeCredentials> credentials = co_await m_credentials.load();
    const QString username = credentials ? credentials->username : QString();
    const OpenResult opened = co_await m_opener.open(link);
    // A failed open becomes an exception, so a CommandResult returned from here has exit code 0.
    if (opened.exitCode != 0)
        throw VeltrioError(QStringLiteral("open failed (%1): ").arg(opened.exitCode) + opened.stderrText);
    co_return CommandResult{0, QStringLiteral("Opened Veltrio Web in your browser as ") + username + u'.'};
}
