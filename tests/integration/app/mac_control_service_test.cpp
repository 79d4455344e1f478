// Service control against real sockets and processes: the status check (gateway health, relay
// health cache, bridge online), the gateway commands, the persistent bridge install, restart and
// sign-out with stand-in installer scripts, and the health fetch itself.
#include "app/health_fetch.h"
#include "integration/app/mac_control_fixture.h"
#include "support/fake_http_server.h"
#include "unit/relay_bridge/fake_gravlo_tool.h"

#include <QTcpServer>
#include <QTimer>

using namespace mac_control_testing;
using testing_support::FakeHttpServer;
using testing_support::FakeResponse;
using testing_support::startTask;
using testing_support::waitUntil;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds a relay health answer that lists one tunnel. For "tun_1", "x" and true it holds ok = true
// and a `tunnels` array with the single entry id "tun_1", label "x", connected true.
Json tunnelsBody(const QString &id, const QString &label, bool connected)
{
    Json tunnel = Json::object();
    tunnel["id"] = id;
    tunnel["label"] = label;
    tunnel["connected"] = connected;
    Json body = Json::object();
    body["ok"] = true;
    body["tunnels"] = Json::array({tunnel});
    return body;
}

// Counts from the start of the server's life, so the expected numbers within a test keep growing:
// an unchanged count means that no fetch took place.
int healthHits(const FakeHttpServer &server)
{
    int n = 0;
    for (const auto &r : server.requests())
        n += r.path == u"/health";
    return n;
}

// ---- status: the local gateway ----

TEST_F(MacControlTest, GatewayHealthCountsEveryAnswerBelow500AsOnline)
{
    struct Case
    {
        const char *name;
        FakeResponse response;
        bool online;
        // Used for the offline rows. The online text contains the port, which is not known until
        // the server of that row is running.
        QString detail;
    };
    // 499 is the highest status that still counts as online. The last row shows that the status is
    // not enough: 200 with an undecodable body is offline. Its literal needs the space after \xfe,
    // since "bad" consists of hex digits and would otherwise join the escape.
    const Case cases[] = {
        {"200", FakeResponse::json(200, Json{{"ok", true}}), true, ""},
        {"404", FakeResponse::text(404, "not here"), true, ""},
        {"499", FakeResponse::text(499, ""), true, ""},
        {"503", FakeResponse::text(503, "busy"), false, "HTTP 503"},
        {"bad UTF-8", FakeResponse::text(200, QByteArray("\xff\xfe bad", 6)), false, "FormatException: Invalid UTF-8 in the response body"},
    };
    for (const Case &c : cases) {
        FakeHttpServer gateway;
        gateway.on("GET", "/health", c.response);
        // The first argument forces a relay fetch past the cache, the second allows network use.
        // Each row has its own server and port, hence a new service per row.
        const MacControlStatus s = runTask(service(gateway.baseUrl() + "/health").checkStatus(false, true));
        EXPECT_EQ(s.gravloOnline, c.online) << c.name;
        const QString expected = c.online ? QStringLiteral("Gateway responds on 127.0.0.1:%1.").arg(gateway.port()) : c.detail;
        EXPECT_EQ(s.gravloDetail, expected) << c.name;
        // checkStatus() hands back a status that still says initializing, although the gateway
        // check itself is already finished.
        EXPECT_TRUE(s.initializing);
        EXPECT_FALSE(s.gravloChecking);
        // Nothing is saved in this test's HOME or store, so the account and relay parts of the
        // status have to stay empty.
        EXPECT_FALSE(s.bridgeConfigured || s.bridgeOnline || s.relayOnline) << c.name;
        EXPECT_FALSE(s.username || s.relayBaseUrl) << c.name;
    }

    // With nothing listening there is no HTTP status to report, so the detail names the request
    // that failed instead.
    const MacControlStatus closed = runTask(service("http://127.0.0.1:9/health").checkStatus(false, true));
    EXPECT_FALSE(closed.gravloOnline);
    EXPECT_TRUE(closed.gravloDetail.contains("HTTP GET http://127.0.0.1:9/health failed")) << closed.gravloDetail.toStdString();
}

TEST_F(MacControlTest, GatewayHealthWaitsFiveSecondsOnTheInjectedClockForTheHead)
{
    FakeHttpServer gateway;
    gateway.on("GET", "/health", FakeResponse::held());
    // Started without waiting for the result, so that the test can move the clock while the
    // request is pending.
    auto check = startTask(service(gateway.baseUrl() + "/health").checkStatus(false, true));
    // The clock may not move before the request has reached the server; otherwise the time could
    // pass before the check is waiting for an answer.
    ASSERT_TRUE(waitUntil([&] { return gateway.requests().size() == 1; }));
    clock.advance(milliseconds(4999));
    // Gives a timeout that fires too early the chance to finish the task, so that the next check
    // would notice it.
    testing_support::drainEvents();
    EXPECT_FALSE(check->done);
    // 4999 + 1 ms reaches the limit of 5 s exactly.
    clock.advance(milliseconds(1));
    ASSERT_TRUE(waitUntil([&] { return check->done; }));
    // A timeout is an ordinary outcome: the task ends without an exception and the status carries
    // the reason.
    ASSERT_FALSE(check->error);
    EXPECT_FALSE(check->value->gravloOnline);
    EXPECT_TRUE(check->value->gravloDetail.contains("timed out after 5 s")) << check->value->gravloDetail.toStdString();
}

// ---- status: the relay and its cache ----

TEST_F(MacControlTest, RelayHealthIsCachedForThirtySecondsUnlessForced)
{
    FakeHttpServer relay;
    relay.on("GET", "/health", FakeResponse::json(200, tunnelsBody("tun_x", "x", true)));
    // The trailing slashes are there on purpose: the status has to report the address as saved,
    // while the request path must still be "/health" and not "///health".
    controller_files::saveControllerConfig({{"RELAY_BASE_URL", relay.baseUrl() + "//"}});
    // The same service is used throughout the test, so that its checks share one cache.
    MacControlService &s = service();

    MacControlStatus status = runTask(s.checkStatus(false, true));
    EXPECT_TRUE(status.relayOnline);
    EXPECT_EQ(status.relayBaseUrl, relay.baseUrl() + "//");
    ASSERT_EQ(healthHits(relay), 1);
    EXPECT_EQ(relay.lastRequest().path, "/health");

    // Exactly 30 seconds is the last moment at which the result still counts as fresh.
    clock.advance(seconds(30));
    status = runTask(s.checkStatus(false, true));
    EXPECT_EQ(healthHits(relay), 1) << "fresh for 30 seconds";
    EXPECT_TRUE(status.relayOnline);

    // This fetch also renews the age of the cached result, so the next step counts from here.
    runTask(s.checkStatus(true, true));
    EXPECT_EQ(healthHits(relay), 2) << "a forced check always fetches";

    clock.advance(seconds(30) + milliseconds(1));
    // From now on a fetch would report offline, so relayOnline shows whether a result came from
    // the cache or from the server.
    relay.on("GET", "/health", FakeResponse::text(502, "down"));
    // The ban on network use outranks both the force flag and the age of the result, which is now
    // 30.001 seconds.
    status = runTask(s.checkStatus(true, false));
    EXPECT_EQ(healthHits(relay), 2) << "no network allowed: the cached result";
    EXPECT_TRUE(status.relayOnline);

    status = runTask(s.checkStatus(false, true));
    EXPECT_EQ(healthHits(relay), 3) << "stale after 30 seconds";
    EXPECT_FALSE(status.relayOnline);
}

TEST_F(MacControlTest, NoRelayUrlClearsTheCacheAndNothingIsFetched)
{
    FakeHttpServer relay;
    relay.on("GET", "/health", FakeResponse::json(200, Json::object()));
    controller_files::saveControllerConfig({{"RELAY_BASE_URL", relay.baseUrl()}});
    MacControlService &s = service();
    EXPECT_TRUE(runTask(s.checkStatus(false, true)).relayOnline);

    controller_files::saveControllerConfig({{"RELAY_BASE_URL", ""}});
    // Forced and with the network allowed, so the missing address is the one thing that prevents a
    // fetch.
    MacControlStatus status = runTask(s.checkStatus(true, true));
    EXPECT_FALSE(status.relayOnline);
    EXPECT_EQ(status.relayBaseUrl, "");
    EXPECT_EQ(healthHits(relay), 1);

    // The cache was cleared: the same URL is fetched again at once.
    controller_files::saveControllerConfig({{"RELAY_BASE_URL", relay.baseUrl()}});
    EXPECT_TRUE(runTask(s.checkStatus(false, true)).relayOnline);
    // The clock has not moved, so a result left over from the first check would still be fresh and
    // the count would have stayed at 1.
    EXPECT_EQ(healthHits(relay), 2);
}

TEST_F(MacControlTest, BridgeIsOnlineThroughTheTunnelThePersistentServiceOrTheEmbeddedBridge)
{
    FakeHttpServer relay;
    controller_files::saveControllerConfig({{"RELAY_BASE_URL", relay.baseUrl()}});
    const RelayBridgeCredentials creds = sampleCredentials(relay.baseUrl());
    saveCredentials(creds);
    // The checks below are forced, since each new relay answer would otherwise be hidden behind
    // the cached one. The service manager reports not running throughout; the next test covers
    // that path.
    MacControlService &s = service();

    // The tunnel is matched by its id: the label "x" differs from the saved "Ada's Mac", yet the
    // same entry counts once it is connected.
    relay.on("GET", "/health", FakeResponse::json(200, tunnelsBody(creds.tunnelId, "x", false)));
    MacControlStatus status = runTask(s.checkStatus(true, true));
    EXPECT_TRUE(status.bridgeConfigured);
    EXPECT_EQ(status.username, creds.username);
    EXPECT_TRUE(status.relayOnline);
    EXPECT_FALSE(status.bridgeOnline) << "tunnel listed but not connected";

    relay.on("GET", "/health", FakeResponse::json(200, tunnelsBody(creds.tunnelId, "x", true)));
    EXPECT_TRUE(runTask(s.checkStatus(true, true)).bridgeOnline) << "the relay sees the tunnel";

    // With the relay failing and no service running, the embedded bridge is the one source left
    // that can make the bridge online.
    relay.on("GET", "/health", FakeResponse::text(503, ""));
    bridge.online = true;
    status = runTask(s.checkStatus(true, true));
    EXPECT_FALSE(status.relayOnline);
    EXPECT_TRUE(status.bridgeOnline) << "the embedded bridge is connected";
    bridge.online = false;
    // Shows that the previous result came from the embedded bridge and not from the connected
    // tunnel seen earlier.
    EXPECT_FALSE(runTask(s.checkStatus(true, true)).bridgeOnline);
}

TEST_F(MacControlTest, ARunningServiceCountsOnlyWithThisAccountsEnvironmentAndSparesTheRelay)
{
    FakeHttpServer relay;
    relay.on("GET", "/health", FakeResponse::json(200, Json::object()));
    controller_files::saveControllerConfig({{"RELAY_BASE_URL", relay.baseUrl()}});
    const RelayBridgeCredentials creds = sampleCredentials(relay.baseUrl());
    saveCredentials(creds);
    // Not sufficient by itself: the bridge environment file must also match the saved account, as
    // the steps below show.
    serviceManager.running = true;
    MacControlService &s = service();

    // The installer's escaped form of the values this account saved.
    writeFile(controller_files::bridgeEnvPath(), "RELAY_URL=ws://127.0.0.1:9/bridge\\?bridgeToken\\=vbt_bridge_secret_1\n"
                                                 "BRIDGE_LABEL=\"Ada's Mac\"\n"
                                                 "VELTRIO_TUNNEL_ID=tun_1\n");
    // In the file the URL contains `\?` and `\=`. Once unescaped it equals the saved relayWsUrl,
    // and the label and tunnel id match as well, so the running service counts as this account's
    // bridge.
    MacControlStatus status = runTask(s.checkStatus(false, true));
    EXPECT_TRUE(status.bridgeOnline);
    EXPECT_EQ(healthHits(relay), 0) << "a running persistent bridge makes the relay fetch unnecessary";
    EXPECT_EQ(serviceManager.probes, 1);
    // The relay answers with an empty object, so it reports no tunnel at any point in this test.
    runTask(s.checkStatus(true, true));
    EXPECT_EQ(healthHits(relay), 1) << "unless forced";

    // The URL stays the same, but the label unescapes to "Other Mac" and the tunnel id is left
    // out.
    writeFile(controller_files::bridgeEnvPath(), "RELAY_URL=ws://127.0.0.1:9/bridge\\?bridgeToken\\=vbt_bridge_secret_1\n"
                                                 "BRIDGE_LABEL=Other\\ Mac\n");
    // Moves past the 30 seconds of the relay cache, so that a missing fetch could not be blamed on
    // a fresh result.
    clock.advance(seconds(31));
    status = runTask(s.checkStatus(false, true));
    EXPECT_FALSE(status.bridgeOnline) << "another label: not this account's bridge";
    EXPECT_EQ(healthHits(relay), 2) << "not running for us, so the relay is asked";

    // Without the file nothing ties the running service to this account, so it does not count.
    QFile::remove(controller_files::bridgeEnvPath());
    EXPECT_FALSE(runTask(s.checkStatus(true, true)).bridgeOnline);
}

// ---- gateway commands ----

TEST_F(MacControlTest, GatewayCommandsRunTheToolThroughTheLoginShell)
{
    testing_support::FakeGravloTool tool;
    tool.on("daemon start", {{.out = "started\n"}});
    // Uses both streams and a failure code, to show how they are combined in the result.
    tool.on("daemon stop", {{.out = "not running\n", .err = "no pid\n", .code = 1}});
    tool.on("daemon restart", {{.out = "restarted\n"}});
    MacControlService &s = service();

    const CommandResult started = runTask(s.startGravlo());
    EXPECT_EQ(started, (CommandResult{0, "started\n"}));
    EXPECT_EQ(started.summary(), "OK");
    const CommandResult stopped = runTask(s.stopGravlo());
    // Standard output comes first and the error stream is appended to it. A failure code is
    // returned in the result and not thrown.
    EXPECT_EQ(stopped, (CommandResult{1, "not running\nno pid\n"}));
    EXPECT_EQ(stopped.summary(), "FAILED (1)");
    EXPECT_EQ(runTask(s.restartGravlo()).exitCode, 0);
    // Checks that each command ran once, in this order, and reached the tool as two separate
    // arguments.
    EXPECT_EQ(tool.calls(), (QList<QStringList>{{"daemon", "start"}, {"daemon", "stop"}, {"daemon", "restart"}}));
}

// ---- persistent bridge ----

TEST_F(MacControlTest, InstallerGetsEveryValueInItsEnvironmentAndNeverInTheCommand)
{
    MacControlService &s = service();
    // Both forms of command substitution and both kinds of quotes: if a shell evaluated this text,
    // `touch` would create a file named "pwned".
    const QString label = "Mac $(touch pwned) `id` 'q' \"d\"";
    // The spaces around the username and the tunnel id have to be trimmed, as the values below
    // show. In an unquoted command the `&` in the URL would end the command early.
    runTask(s.installBridgeService(" ada ", label, "https://relay.example", "wss://relay.example/bridge?bridgeToken=vbt_x&v=1",
                                   " tun_1 "));
    ASSERT_TRUE(scripts.ran("install_bridge.sh"));
    EXPECT_EQ(scripts.ranAs("install_bridge.sh"), scripts.dir() + "/install_bridge.sh");
    const QProcessEnvironment env = scripts.environment("install_bridge.sh");
    EXPECT_EQ(env.value("RELAY_URL"), "wss://relay.example/bridge?bridgeToken=vbt_x&v=1");
    EXPECT_EQ(env.value("BRIDGE_LABEL"), label);
    // The test passes neither this address nor the runtime below; the service adds both itself.
    EXPECT_EQ(env.value("LOCAL_GATEWAY_URL"), "ws://127.0.0.1:18789");
    EXPECT_EQ(env.value("VELTRIO_BRIDGE_RUNTIME"), "auto");
    EXPECT_EQ(env.value("VELTRIO_ACCOUNT_USERNAME"), "ada");
    EXPECT_EQ(env.value("VELTRIO_TUNNEL_ID"), "tun_1");
    EXPECT_EQ(env.value("GRAVLO_RELAY_BASE_URL"), "https://relay.example");
    EXPECT_EQ(env.value("VELTRIO_BRIDGE_ENV_FILE"), controller_files::bridgeEnvPath());
    EXPECT_EQ(env.value("VELTRIO_CLI"), "/opt/veltrio/bin/veltrio-cli");
    EXPECT_EQ(env.value("PATH"), MacControlService::commandPath());
    // A relative name, so this looks in the working directory of the test process.
    EXPECT_FALSE(QFile::exists("pwned"));
    // A successful install also stores the relay address for later status checks; the next test
    // shows that a failed one does not.
    EXPECT_EQ(controller_files::loadControllerConfig().value("RELAY_BASE_URL"), "https://relay.example");

    // Blank optional values are not passed at all.
    runTask(s.installBridgeService("  ", "Mac", "https://relay.example", "wss://r", "  "));
    // The second run has overwritten the recorded environment, so this reads the run with blank
    // values. The variable must be absent, not merely empty.
    EXPECT_FALSE(scripts.environment("install_bridge.sh").contains("VELTRIO_ACCOUNT_USERNAME"));
    EXPECT_FALSE(scripts.environment("install_bridge.sh").contains("VELTRIO_TUNNEL_ID"));
}

TEST_F(MacControlTest, AFailingInstallerFailsWithItsStreamsAndWritesNoConfig)
{
    MacControlService &s = service();
    scripts.setExitCode("install_bridge.sh", 3);
    try {
        runTask(s.installBridgeService("ada", "Mac", "https://relay.example", "wss://r", "t"));
        // Reached when the call returns normally, which would mean that the script's failure code
        // was ignored.
        ADD_FAILURE() << "no failure";
    } catch (const VeltrioError &e) {
        // The error stream comes before standard output here. The blank line is the error text's
        // own line break followed by one more as separator.
        EXPECT_EQ(e.text(), "install_bridge.sh failed (3): install_bridge.sh err\n\ninstall_bridge.sh out\n");
    }
    // HOME is fresh, so a file at this path could come from nowhere but the failed install.
    EXPECT_FALSE(QFile::exists(controller_files::controllerConfigPath()));
}

TEST_F(MacControlTest, RestartBridgeReinstallsOrFallsBackToTheEmbeddedBridge)
{
    MacControlService &s = service();
    // Without a saved account there is nothing to install, so the embedded bridge is restarted and
    // the command still reports success.
    EXPECT_EQ(runTask(s.restartBridgeService()), (CommandResult{0, "No saved account. Embedded bridge restart attempted."}));
    EXPECT_EQ(bridge.calls, QStringList{"restart"});
    EXPECT_FALSE(scripts.ran("install_bridge.sh"));

    const RelayBridgeCredentials creds = sampleCredentials();
    saveCredentials(creds);
    serviceManager.running = true;
    // Cleared before each step, so that the list holds the calls of that step alone.
    bridge.calls.clear();
    EXPECT_EQ(runTask(s.restartBridgeService()), (CommandResult{0, "Persistent bridge restarted."}));
    EXPECT_TRUE(scripts.ran("install_bridge.sh")) << "no reuse: reinstalled even while running";
    // After a successful install the embedded bridge is stopped and not started again.
    EXPECT_EQ(bridge.calls, QStringList{"stop"});
    EXPECT_FALSE(s.lastBridgeStartError());

    scripts.setExitCode("install_bridge.sh", 1);
    bridge.calls.clear();
    EXPECT_EQ(runTask(s.restartBridgeService()),
              (CommandResult{1, "Persistent bridge restart failed; embedded fallback is running."}));
    // The fallback starts after the stop and uses the saved label and relay URL.
    EXPECT_EQ(bridge.calls, (QStringList{"stop", "start " + creds.label + ' ' + creds.relayWsUrl}));
    ASSERT_TRUE(s.lastBridgeStartError());
    // Compares the beginning, because the script's own output follows. The text also proves that
    // the installer ran again: ran() would still be true from the step before.
    EXPECT_TRUE(s.lastBridgeStartError()->startsWith(
        "Persistent bridge install failed; embedded fallback is running. install_bridge.sh failed (1): "));
    EXPECT_TRUE(logs.contains("[BridgeAutoRecover] Persistent bridge install failed; embedded fallback is running."));
}

TEST_F(MacControlTest, SignOutClearsTheCredentialsWhateverTheUninstallerSays)
{
    saveCredentials(sampleCredentials());
    MacControlService &s = service();
    // Unlike the installer's, this failure is not thrown: the code 2 appears in the result, and
    // the sign-out is completed all the same.
    scripts.setExitCode("uninstall_bridge.sh", 2);
    const CommandResult result = runTask(s.uninstallBridgeService());
    // The service's own message comes first, then the script's standard output, then its error
    // stream.
    EXPECT_EQ(result, (CommandResult{2, "Signed out, stopped remote access, and cleared saved credentials.\n"
                                        "uninstall_bridge.sh out\nuninstall_bridge.sh err\n"}));
    EXPECT_EQ(bridge.calls, QStringList{"stop"});
    EXPECT_EQ(scripts.environment("uninstall_bridge.sh").value("VELTRIO_BRIDGE_ENV_FILE"), controller_files::bridgeEnvPath());
    EXPECT_EQ(secure.size(), 0);
    // Makes the load below read the store itself and not a copy kept in the process.
    RelayBridgeCredentialStore::resetProcessCache();
    EXPECT_FALSE(loadCredentials());
}

TEST_F(MacControlTest, EnsureBridgeRunningLeavesTheServiceToItsManager)
{
    MacControlService &s = service();
    runTask(s.ensureBridgeRunning());
    // Has to come before the account is saved: the log keeps growing, so this could not be checked
    // after the second call.
    EXPECT_FALSE(logs.contains("skip automatic restart"));
    saveCredentials(sampleCredentials());
    // The fake manager reports the service as not running, and even so neither the installer nor
    // the embedded bridge is touched.
    runTask(s.ensureBridgeRunning());
    EXPECT_TRUE(logs.contains("[BridgeAutoRecover] persistent bridge is systemd-managed; skip automatic restart."));
    EXPECT_FALSE(scripts.ran("install_bridge.sh"));
    EXPECT_TRUE(bridge.calls.isEmpty());
}

TEST_F(MacControlTest, ScriptsAreFoundInTheFirstFolderThatHasThem)
{
    // Filled in by hand to control the folder list. The clock and the process runner can stay
    // unset, as this test does nothing but look up paths.
    MacControlServiceOptions o;
    o.secureStore = &secure;
    o.preferences = &prefs;
    o.embeddedBridge = &bridge;
    o.serviceManager = &serviceManager;
    o.scriptDirs = QStringList{home.path() + "/missing", scripts.dir(), home.path() + "/later"};
    MacControlService s(o);
    EXPECT_EQ(s.resolveScript("install_bridge.sh"), scripts.dir() + "/install_bridge.sh");
    // The returned path may therefore name a file that does not exist.
    EXPECT_EQ(s.resolveScript("nope.sh"), home.path() + "/later/nope.sh") << "none exists: the last candidate";

    // By default: beside the app, then the source tree, whose scripts exist.
    o.scriptDirs.clear();
    // An empty folder list makes the service use its built-in candidates.
    MacControlService defaults(o);
    const QStringList candidates = defaults.scriptCandidates("install_bridge.sh");
    // Stops the test here if the list is too short, since last() must not be called on an empty
    // list.
    ASSERT_GE(candidates.size(), 2);
    EXPECT_EQ(candidates.last(), QStringLiteral(VELTRIO_SOURCE_DIR "/packaging/install_bridge.sh"));
    EXPECT_EQ(defaults.resolveScript("uninstall_bridge.sh"), QStringLiteral(VELTRIO_SOURCE_DIR "/packaging/uninstall_bridge.sh"));
}

// ---- the health fetch ----

TEST(HealthFetch, HttpsIsFetchedOffTheUiThread)
{
    // A server that accepts and never answers the TLS handshake.
    QTcpServer silent;
    // No port is given, so the system picks a free one, which the URL below reads from the server.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    // Stays at its start time for the whole test, yet the fetch still times out: for https the
    // limit runs on real time and not on this clock.
    ManualClock clock;
    const HttpResult result =
        runTask(health_fetch::httpGet(QStringLiteral("https://127.0.0.1:%1/health").arg(silent.serverPort()), clock, milliseconds(300)));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.body.isEmpty());
    EXPECT_TRUE(result.detail.contains("timed out after 300 ms")) << result.detail.toStdString();
    // A tick every 10 ms allows about 30 within the 300 ms limit. Asking for 10 leaves room for a
    // slow machine, while a blocked event loop would give almost none.
    EXPECT_GE(ticks, 10) << "the UI loop kept running during the handshake";
}

TEST(HealthFetch, HttpsFailuresBecomeADetail)
{
    QTcpServer closing;
    ASSERT_TRUE(closing.listen(QHostAddress::LocalHost));
    QObject::connect(&closing, &QTcpServer::newConnection, [&] {
        // One signal can stand for several waiting connections, so the loop runs until none is
        // left. abort() drops each at once, before a TLS handshake can complete.
        while (QTcpSocket *socket = closing.nextPendingConnection())
            socket->abort();
    });
    ManualClock clock;
    // No time limit is passed, so the default one applies; the dropped connection ends the fetch.
    const HttpResult result = runTask(health_fetch::httpGet(QStringLiteral("https://127.0.0.1:%1/health").arg(closing.serverPort()), clock));
    EXPECT_FALSE(result.ok);
    // Compares the start alone, because the rest of the message depends on the network and TLS
    // libraries.
    EXPECT_TRUE(result.detail.startsWith("HTTP GET https://127.0.0.1:")) << result.detail.toStdString();
}

} // namespace
