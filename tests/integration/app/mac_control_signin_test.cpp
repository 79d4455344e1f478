// Service control's sign-in, token repair at launch and web handoff: the whole road against the
// stand-in relay and gateway, and the failure paths against a scripted relay and gateway tool.
#include "app/mac_i18n.h"
#include "integration/app/mac_control_fixture.h"
#include "integration/relay/relay_process.h"
#include "relay_bridge/relay_api_client.h"
#include "support/fake_http_server.h"
#include "support/fake_programs.h"
#include "unit/relay_bridge/fake_gravlo_tool.h"

using namespace mac_control_testing;
using testing_support::FakeGravloTool;
using testing_support::FakeHttpServer;
using testing_support::FakePrograms;
using testing_support::FakeResponse;

namespace {

constexpr int kStandInLimitMs = 60000;

// A gateway tool that answers what sign-in asks: the daemon starts, the token is `token`, the
// loopback range is set, and every configuration write succeeds.
void scriptSignInTool(FakeGravloTool &tool, const QString &token = QStringLiteral("ot_fake_gateway_token_0001"))
{
    // The replies are scripted and not backed by a store: a token written with "config set" does
    // not appear in a later "config get". A test that wants to know what was written has to look
    // at the tool's recorded calls.
    tool.on("daemon *", {{.out = "ok\n"}});
    // The newline imitates command output. The tests expect the bare token in saved credentials
    // and relay requests, so the service has to trim what it reads.
    tool.on("config get gateway.auth.token", {{.out = token + '\n'}});
    tool.on("config get gateway.nodes.pairing.autoApproveCidrs", {{.out = "[\"127.0.0.1/32\"]\n"}});
    tool.on("config set *", {{.out = "ok\n"}});
    tool.on("models set-image *", {{.out = "ok\n"}});
}

Json obj(std::initializer_list<std::pair<const char *, Json>> items)
{
    // Starting from an explicit object makes an empty list give {} instead of null. Pairs are
    // assigned in order, so a repeated key keeps its last value.
    Json o = Json::object();
    for (const auto &[k, v] : items)
        o[k] = v;
    return o;
}

// A relay whose account calls succeed; self-registration answers `registration`.
void scriptRelay(FakeHttpServer &relay, const Json &registration)
{
    // Login and registration share one answer, so a test can take either road without scripting
    // the relay differently.
    const Json login = obj({{"token", "vst_fake_session_0001"}, {"user", obj({{"username", "ada"}})}});
    relay.on("POST", "/api/auth/login", FakeResponse::json(200, login));
    relay.on("POST", "/api/auth/register", FakeResponse::json(200, login));
    // The registration goes out exactly as given, which lets a test hand in an incomplete one. A
    // test may also script one of these routes again after this call; the later answer then takes
    // the place of this one.
    relay.on("POST", "/api/bridge/self-register", FakeResponse::json(200, registration));
    relay.on("GET", "/api/models/defaults", FakeResponse::json(200, obj({{"textModel", "veltrio/deepseek"}})));
    relay.on("POST", "/api/models/provider-token", FakeResponse::json(200, obj({{"token", "vpt_provider_0001"}, {"tokenId", "p1"}})));
}

// The default label differs on purpose from the "Mac" that several tests ask for. A sign-in with
// "Mac" that returns "Ada's Mac" shows that the label in the relay's answer is the one used. The
// bridge token stands both alone and inside relayWsUrl, so a change to one needs the same change
// in the other.
Json goodRegistration(const QString &label = QStringLiteral("Ada's Mac"))
{
    return obj({{"tunnelId", "tun_fake"},
                {"bridgeToken", "vbt_fake_bridge_0001"},
                {"relayWsUrl", "ws://127.0.0.1:9/bridge?bridgeToken=vbt_fake_bridge_0001"},
                {"label", label}});
}

// Turns an expected exception into text the caller can search. If the call succeeds, the marker
// text comes back; it matches none of the expected messages, so the assertion fails and prints it.
// An exception not derived from std::exception passes through to the test.
QString failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &e) {
        return errorText(e);
    }
    return QStringLiteral("<no failure>");
}

void expectNoSecretIn(const QString &text, const QStringList &secrets)
{
    // An empty secret is skipped because QString::contains is true for an empty string, which
    // would fail the check on whatever text is given. A field that was never filled is therefore
    // not tested here; callers check the important ones separately.
    for (const QString &secret : secrets)
        EXPECT_FALSE(!secret.isEmpty() && text.contains(secret)) << "secret " << secret.toStdString() << " in:\n" << text.toStdString();
}

// ---- the whole sign-in against the stand-ins ----

TEST_F(MacControlTest, SignInCreatesTheAccountRegistersSavesAndInstallsAgainstTheStandIns)
{
    relay_testing::RelayProcess relay;
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    StandInGateway gateway;
    MacControlService &s = service(gateway.healthUrl());

    // The spaces around the address and the blank label are part of the test: the address must be
    // saved trimmed and the label must fall back to the host name. The flag true creates the
    // account; the second sign-in below passes false and logs in to that same account.
    const RedeemedPair pair = runTask(s.signInAndRegister("  " + relay.url() + "  ", true, "  ", "a@b.test", "pw-12345678"),
                                      kStandInLimitMs);
    EXPECT_EQ(pair.label, "test-host") << "a blank label is the host name";

    // Reads the token back through the gateway's own tool, so the saved credentials are compared
    // with what the gateway really holds and not with what the service says it wrote.
    const QString gatewayToken = gateway.tool({"config", "get", "gateway.auth.token"}).out.trimmed();
    const auto saved = loadCredentials();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->relayBaseUrl, relay.url());
    EXPECT_EQ(saved->username, "a@b.test");
    EXPECT_FALSE(saved->sessionToken.isEmpty());
    EXPECT_TRUE(saved->tunnelId.startsWith("tun_"));
    EXPECT_TRUE(saved->relayWsUrl.contains("bridgeToken=" + saved->bridgeToken));
    EXPECT_TRUE(gatewayToken.startsWith("ot_")) << "the gateway got a token: " << gatewayToken.toStdString();
    EXPECT_EQ(saved->gravloToken, gatewayToken);
    EXPECT_EQ(saved->label, "test-host");
    // The relay address is kept in two places, the credentials and the controller config, and both
    // must agree.
    EXPECT_EQ(controller_files::loadControllerConfig().value("RELAY_BASE_URL"), relay.url());

    // Managed model defaults reached the gateway's configuration.
    EXPECT_EQ(gateway.tool({"config", "get", "agents.defaults.model"}).out.trimmed(), "veltrio/deepseek");
    EXPECT_TRUE(gateway.tool({"config", "get", "models.providers.veltrio", "--json"}).out.contains("openai-completions"));
    EXPECT_TRUE(logs.contains("[MacConfig] Veltrio managed model defaults applied"));

    // The persistent bridge was installed with the registration's values.
    const QProcessEnvironment env = scripts.environment("install_bridge.sh");
    EXPECT_EQ(env.value("RELAY_URL"), saved->relayWsUrl);
    EXPECT_EQ(env.value("BRIDGE_LABEL"), "test-host");
    EXPECT_EQ(env.value("VELTRIO_TUNNEL_ID"), saved->tunnelId);
    EXPECT_EQ(env.value("VELTRIO_ACCOUNT_USERNAME"), "a@b.test");
    EXPECT_EQ(env.value("GRAVLO_RELAY_BASE_URL"), relay.url());
    // Comparing the whole list also proves that no embedded start followed the stop. The installer
    // succeeded, so no fallback was needed and no start error is kept.
    EXPECT_EQ(bridge.calls, QStringList{"stop"}) << "the embedded bridge gives way to the service";
    EXPECT_FALSE(s.lastBridgeStartError());
    EXPECT_TRUE(logs.contains("[Security] signInAndRegister: saving relay credentials user=a@b.test tunnel=" + saved->tunnelId));

    const MacControlStatus status = runTask(s.checkStatus(true, true));
    EXPECT_TRUE(status.gravloOnline) << status.gravloDetail.toStdString();
    EXPECT_TRUE(status.bridgeConfigured);
    EXPECT_TRUE(status.relayOnline);
    EXPECT_EQ(status.username, "a@b.test");
    EXPECT_EQ(status.relayBaseUrl, relay.url());

    // Signing in again (login) while the installer fails leaves the embedded bridge running.
    scripts.setExitCode("install_bridge.sh", 4);
    // Cleared so that the list compared below holds the calls of the second sign-in alone.
    bridge.calls.clear();
    const RedeemedPair again = runTask(s.signInAndRegister(relay.url(), false, "Ada's Mac", "a@b.test", "pw-12345678"), kStandInLimitMs);
    EXPECT_EQ(again.label, "Ada's Mac");
    const auto resaved = loadCredentials();
    ASSERT_TRUE(resaved);
    EXPECT_EQ(resaved->label, "Ada's Mac");
    // The order matters: the embedded bridge is stopped first and started again only as the
    // fallback, with the label and address of the new registration and not those of the first one.
    EXPECT_EQ(bridge.calls, (QStringList{"stop", "start Ada's Mac " + resaved->relayWsUrl}));
    ASSERT_TRUE(s.lastBridgeStartError());
    // Only the beginning is compared, because the message goes on after the colon. That open end
    // is why the error text is searched for secrets as well as the logs.
    EXPECT_TRUE(s.lastBridgeStartError()->startsWith(
        "Persistent bridge install failed; embedded fallback is running. install_bridge.sh failed (4): "));

    // Values from both sign-ins are listed, because the second one saved its credentials anew and
    // the log covers both rounds.
    expectNoSecretIn(logs.all(), {saved->sessionToken, saved->bridgeToken, saved->gravloToken, resaved->sessionToken,
                                  resaved->bridgeToken, "pw-12345678"});
    expectNoSecretIn(*s.lastBridgeStartError(), {resaved->bridgeToken, resaved->sessionToken});
}

// ---- sign-in failures ----

TEST_F(MacControlTest, SignInWithoutBridgeCredentialsSavesNothing)
{
    // The tool and the relay are new in each round, but the secure store, scripts and embedded
    // bridge belong to the fixture and carry over. That works only because a refused sign-in must
    // leave them all untouched.
    for (const char *missing : {"bridgeToken", "relayWsUrl"}) {
        FakeGravloTool tool;
        scriptSignInTool(tool);
        FakeHttpServer relay;
        Json registration = goodRegistration();
        // The key is removed altogether, not set to an empty text. Either of the two missing alone
        // is enough to refuse the registration.
        registration.erase(missing);
        scriptRelay(relay, registration);
        MacControlService &s = service();
        const QString failure = failureOf([&] { runTask(s.signInAndRegister(relay.baseUrl(), false, "Mac", "ada", "pw")); });
        EXPECT_TRUE(failure.contains("Relay did not return bridge credentials")) << missing << ": " << failure.toStdString();
        // These checks go through the places a sign-in leaves traces: the secure store, the config
        // file, the installed service and the embedded bridge. The answer has to be judged before
        // the first of them is changed.
        EXPECT_EQ(secure.size(), 0) << missing;
        EXPECT_FALSE(QFile::exists(controller_files::controllerConfigPath())) << missing;
        EXPECT_FALSE(scripts.ran("install_bridge.sh")) << missing;
        EXPECT_TRUE(bridge.calls.isEmpty()) << missing;
    }
}

TEST_F(MacControlTest, ARefusedLoginStopsBeforeTheGatewayIsTouched)
{
    FakeGravloTool tool;
    scriptSignInTool(tool);
    FakeHttpServer relay;
    // Here the error text is nested under "message", while other tests send "error" as a plain
    // string. Both shapes must end up as "Relay HTTP <status>: <text>".
    relay.on("POST", "/api/auth/login", FakeResponse::json(401, obj({{"error", obj({{"message", "bad password"}})}})));
    MacControlService &s = service();
    const QString failure = failureOf([&] { runTask(s.signInAndRegister(relay.baseUrl(), false, "Mac", "ada", "nope")); });
    EXPECT_TRUE(failure.contains("Relay HTTP 401: bad password")) << failure.toStdString();
    // Not even the gateway's token is read: the login comes first, so a wrong password costs no
    // gateway call and changes nothing there.
    EXPECT_TRUE(tool.calls().isEmpty());
    EXPECT_EQ(secure.size(), 0);
}

TEST_F(MacControlTest, ASignInThatCannotWriteItsConfigPutsTheEarlierCredentialsBack)
{
    FakeGravloTool tool;
    scriptSignInTool(tool);
    FakeHttpServer relay;
    scriptRelay(relay, goodRegistration());
    // The controller folder cannot be created: a file stands in its place.
    writeFile(QFileInfo(controller_files::controllerConfigPath()).absolutePath(), "in the way");

    struct Case
    {
        const char *name;
        // With nullopt the store must end up holding no credentials at all, not a blank record.
        std::optional<RelayBridgeCredentials> before;
    };
    for (const Case &c : {Case{"nothing saved before", std::nullopt}, Case{"an earlier account", sampleCredentials()}}) {
        // The credential cache belongs to the process and outlives a replaced store. It is dropped
        // before the new store is set up, or a case could read what the previous one left behind.
        RelayBridgeCredentialStore::resetProcessCache();
        secure = MemorySecureStore();
        if (c.before)
            saveCredentials(*c.before);
        MacControlService &s = service();
        const QString failure = failureOf([&] { runTask(s.signInAndRegister(relay.baseUrl(), false, "Mac", "ada", "pw")); });
        EXPECT_TRUE(failure.contains("Cannot write the controller config")) << c.name << ": " << failure.toStdString();
        // This read may be answered by the process cache. The one after the reset has to come from
        // the store, so together they show that the rollback reached both.
        EXPECT_EQ(loadCredentials(), c.before) << c.name;
        RelayBridgeCredentialStore::resetProcessCache();
        EXPECT_EQ(loadCredentials(), c.before) << c.name << " (from the store itself)";
        EXPECT_FALSE(scripts.ran("install_bridge.sh")) << c.name;
    }
}

TEST_F(MacControlTest, ManagedDefaultsThatFailNeverAbortSignIn)
{
    FakeGravloTool tool;
    scriptSignInTool(tool);
    FakeHttpServer relay;
    scriptRelay(relay, goodRegistration());
    // Scripted after scriptRelay so that this answer replaces the successful one; the other routes
    // keep working.
    relay.on("GET", "/api/models/defaults", FakeResponse::json(500, obj({{"error", "models offline"}})));
    MacControlService &s = service();
    const RedeemedPair pair = runTask(s.signInAndRegister(relay.baseUrl(), false, "Mac", "ada", "pw"));
    // "Mac" was asked for and the relay answered "Ada's Mac", so the relay's label is the one
    // returned.
    EXPECT_EQ(pair.label, "Ada's Mac");
    EXPECT_TRUE(logs.contains("[MacConfig] managed model defaults skipped: ")) << logs.all().toStdString();
    EXPECT_TRUE(logs.contains("Relay HTTP 500: models offline")) << logs.all().toStdString();
    EXPECT_FALSE(logs.contains("defaults applied"));
    // Credentials and installer are checked because they are what a sign-in aborted by the model
    // defaults would lack.
    EXPECT_TRUE(loadCredentials());
    EXPECT_TRUE(scripts.ran("install_bridge.sh"));
    EXPECT_EQ(tool.count("models set-image veltrio/qwen3.6-plus"), 0);
}

TEST_F(MacControlTest, SessionSignInUsesTheGivenSessionAndName)
{
    FakeGravloTool tool;
    scriptSignInTool(tool, "ot_fake_gateway_token_0002");
    FakeHttpServer relay;
    scriptRelay(relay, goodRegistration("test-host"));
    MacControlService &s = service();
    // The address is the relay's with a slash and a space behind it. Only the spaces are trimmed:
    // the slash is saved, yet the request must still arrive at "/api/bridge/self-register" with a
    // single slash, as the exact path match below requires. The name is passed in because no login
    // answer supplies one.
    const RedeemedPair pair = runTask(s.signInWithSessionAndRegister(" " + relay.baseUrl() + "/ ", "", "vst_browser_0001", "ada@g"));
    EXPECT_EQ(pair.label, "test-host");

    // Looked up by path, since the order among the relay's other requests is not what is tested.
    // The assertion after it guards the iterator before it is used.
    const auto selfRegister = std::find_if(relay.requests().begin(), relay.requests().end(),
                                           [](const auto &r) { return r.path == u"/api/bridge/self-register"; });
    ASSERT_NE(selfRegister, relay.requests().end());
    EXPECT_EQ(selfRegister->header("authorization"), QByteArray("Bearer vst_browser_0001"));
    // The whole body is compared, so an additional field would fail the test too. The label is
    // already the host name here: the blank one is replaced before the relay is asked.
    EXPECT_EQ(selfRegister->json(), obj({{"label", "test-host"}, {"gravloToken", "ot_fake_gateway_token_0002"}}));
    EXPECT_FALSE(relay.requests().front().path.startsWith("/api/auth")) << "no login";

    const auto saved = loadCredentials();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->sessionToken, "vst_browser_0001");
    EXPECT_EQ(saved->username, "ada@g");
    EXPECT_EQ(saved->relayBaseUrl, relay.baseUrl() + "/");
    // That log line belongs to the password road; finding it here would mean the session road had
    // gone through it.
    EXPECT_FALSE(logs.contains("signInAndRegister: saving"));
}

// ---- launch: token repair and the saved bridge ----

TEST_F(MacControlTest, ARedactedSavedTokenIsRepairedAtLaunchEvenWhenTheGatewayShowsTheSamePlaceholder)
{
    relay_testing::RelayProcess relay;
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    const RelayBridgeApiClient api(relay.url());
    const RelayLoginResult account = runTask(api.registerAccount("pw-12345678", "ada@b.test"));
    const RelaySelfRegisterResult first = runTask(api.selfRegister("Ada's Mac", "ot_old", account.token, std::optional<QString>()));

    RelayBridgeCredentials saved;
    saved.relayBaseUrl = relay.url();
    saved.username = "ada@b.test";
    saved.sessionToken = account.token;
    saved.tunnelId = first.tunnelId;
    saved.bridgeToken = first.bridgeToken;
    saved.relayWsUrl = first.relayWsUrl;
    // The saved token and the one the gateway shows are the same placeholder. Comparing them would
    // find no change, so the placeholder itself has to count as an unusable token for the repair
    // to start.
    saved.gravloToken = "__GRAVLO_REDACTED__";
    saved.label = "Ada's Mac";
    saveCredentials(saved);

    FakeGravloTool tool;
    scriptSignInTool(tool, "__GRAVLO_REDACTED__");
    MacControlService &s = service();
    runTask(s.startSavedBridge(), kStandInLimitMs);

    // The gateway was given a fresh token, and the relay registration was renewed with it.
    QString written;
    // The new token can only be found in the recorded calls, because the scripted gateway goes on
    // showing the placeholder. value(3) gives an empty string if the argument is absent, so the
    // assertion below fails cleanly.
    for (const QStringList &call : tool.calls())
        if (call.mid(0, 3) == QStringList{"config", "set", "gateway.auth.token"})
            written = call.value(3);
    ASSERT_TRUE(written.startsWith("ot_")) << tool.callLines().join('\n').toStdString();
    const auto repaired = loadCredentials();
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->gravloToken, written);
    // The repair renews the registration of the same tunnel: the tunnel id stays, the bridge token
    // changes, and the session is used again without a new login.
    EXPECT_EQ(repaired->tunnelId, first.tunnelId);
    EXPECT_NE(repaired->bridgeToken, first.bridgeToken);
    EXPECT_EQ(repaired->sessionToken, account.token);
    EXPECT_TRUE(logs.contains("[Security] relay credentials gateway token changed; repairing relay registration"));
    EXPECT_TRUE(logs.contains("[Security] repaired relay credentials saved"));
    EXPECT_EQ(scripts.environment("install_bridge.sh").value("RELAY_URL"), repaired->relayWsUrl);
    expectNoSecretIn(logs.all(), {account.token, first.bridgeToken, repaired->bridgeToken, written});
}

TEST_F(MacControlTest, ACurrentSavedTokenNeedsNoRelayAndARunningMatchingServiceIsKept)
{
    FakeGravloTool tool;
    scriptSignInTool(tool, "ot_gateway_secret_1");
    // The relay of these credentials is a closed port: any call to it would fail the launch.
    saveCredentials(sampleCredentials());
    // In the file, "?" and "=" carry a backslash and the label is quoted, as a shell would need
    // them. The values must be decoded before they are compared; otherwise a matching service
    // would look different and be reinstalled.
    writeFile(controller_files::bridgeEnvPath(), "RELAY_URL=ws://127.0.0.1:9/bridge\\?bridgeToken\\=vbt_bridge_secret_1\n"
                                                 "BRIDGE_LABEL=\"Ada's Mac\"\nVELTRIO_TUNNEL_ID=tun_1\n");
    // Keeping the service takes both conditions: it runs, and its environment file matches the
    // saved credentials. The second half of the test removes the first condition alone.
    serviceManager.running = true;
    MacControlService &s = service();
    runTask(s.startSavedBridge());
    EXPECT_TRUE(logs.contains("[BridgeAutoRecover] persistent bridge already running; skip reinstall."));
    EXPECT_FALSE(scripts.ran("install_bridge.sh"));
    EXPECT_TRUE(bridge.calls.isEmpty());
    EXPECT_EQ(loadCredentials(), sampleCredentials());
    EXPECT_EQ(tool.count("config set gateway.auth.token ot_gateway_secret_1"), 0) << "nothing written";

    // Not running: reinstalled.
    serviceManager.running = false;
    runTask(s.startSavedBridge());
    EXPECT_TRUE(scripts.ran("install_bridge.sh"));
}

TEST_F(MacControlTest, ARepairTheRelayRefusesStopsTheLaunchAndKeepsTheCredentials)
{
    FakeGravloTool tool;
    // The saved token differs from this one, and that difference is what sends the launch to the
    // relay for a repair.
    scriptSignInTool(tool, "ot_changed_on_the_gateway");
    FakeHttpServer relay;
    relay.on("POST", "/api/bridge/self-register", FakeResponse::json(401, obj({{"error", "session expired"}})));
    const RelayBridgeCredentials creds = sampleCredentials(relay.baseUrl());
    saveCredentials(creds);
    MacControlService &s = service();
    const QString failure = failureOf([&] { runTask(s.startSavedBridge()); });
    EXPECT_TRUE(failure.contains("Relay HTTP 401: session expired")) << failure.toStdString();
    EXPECT_EQ(loadCredentials(), creds);
    EXPECT_FALSE(scripts.ran("install_bridge.sh"));

    // A repair answer without bridge credentials fails with its own text.
    relay.on("POST", "/api/bridge/self-register", FakeResponse::json(200, obj({{"tunnelId", "tun_1"}})));
    const QString second = failureOf([&] { runTask(s.startSavedBridge()); });
    EXPECT_TRUE(second.contains("Relay did not return repaired bridge credentials")) << second.toStdString();
    EXPECT_EQ(loadCredentials(), creds);
}

// ---- web handoff ----

TEST_F(MacControlTest, WebHandoffNeedsASignedInMachineWithASession)
{
    MacControlService &s = service();
    EXPECT_TRUE(failureOf([&] { runTask(s.openWebHandoff()); }).contains(QStringLiteral("Connect %1 first, then open the web app.").arg(thisMachineName())));

    // Credentials taken over from the bridge environment file have no session.
    writeFile(controller_files::bridgeEnvPath(), "RELAY_URL=wss://relay.example/bridge\\?bridgeToken\\=vbt_1\nBRIDGE_LABEL=Mac\n");
    // Drops what the first call left in the process cache, so that the second one looks again and
    // finds the file just written.
    RelayBridgeCredentialStore::resetProcessCache();
    EXPECT_TRUE(failureOf([&] { runTask(s.openWebHandoff()); })
                    .contains(QStringLiteral("Reconnect %1 with your account before opening the web app.").arg(thisMachineName())));
}

TEST_F(MacControlTest, WebHandoffOpensTheRelaysOneTimeLinkInTheBrowser)
{
    relay_testing::RelayProcess relay;
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    const RelayBridgeApiClient api(relay.url());
    const RelayLoginResult account = runTask(api.registerAccount("pw-12345678", "ada@b.test"));
    RelayBridgeCredentials creds = sampleCredentials(relay.url());
    creds.sessionToken = account.token;
    saveCredentials(creds);

    FakePrograms fakes;
    fakes.add("xdg-open", "exit 0");
    ProcessUrlOpener opener(runner, fakes.path("xdg-open"));
    MacControlService &s = service("http://127.0.0.1:9/health", &opener);
    EXPECT_EQ(runTask(s.openWebHandoff()), (CommandResult{0, "Opened Veltrio Web in your browser as ada@example.test."}));
    const QStringList opened = fakes.calls("xdg-open");
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0].startsWith(relay.url() + "/handoff/")) << opened[0].toStdString();

    // Replaces the program behind the same path, so the opener needs no change. Its exit code and
    // error output, including the newline, become the failure text.
    fakes.add("xdg-open", "echo 'no browser' >&2; exit 4");
    EXPECT_EQ(failureOf([&] { runTask(s.openWebHandoff()); }), "open failed (4): no browser\n");
}

TEST_F(MacControlTest, AHandoffLinkThatIsNotAWebAddressIsNeverOpened)
{
    FakeHttpServer relay;
    // "httpx" begins with "http", so a check on the beginning of the address would let it through.
    // The scheme has to be compared as a whole.
    relay.on("POST", "/api/auth/handoff", FakeResponse::json(200, obj({{"id", "h1"}, {"url", "httpx://evil.example/run"}})));
    saveCredentials(sampleCredentials(relay.baseUrl()));
    FakePrograms fakes;
    fakes.add("xdg-open", "exit 0");
    ProcessUrlOpener opener(runner, fakes.path("xdg-open"));
    MacControlService &s = service("http://127.0.0.1:9/health", &opener);
    const QString failure = failureOf([&] { runTask(s.openWebHandoff()); });
    EXPECT_TRUE(failure.contains("Refusing to open a link that is not an http or https address (scheme \"httpx\")"))
        << failure.toStdString();
    EXPECT_FALSE(fakes.wasCalled("xdg-open"));
}

} // namespace
