// veltrio-cli gateway hello against the in-process fake gateway, with the platform secret store of
// the private keyring that scripts/with-keyring provides.
#include "core/process_runner.h"
#include "support/fake_gateway.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

using testing_support::FakeGateway;

namespace {

// Runs the built command-line program as a child process against a fake gateway in the test
// process, then checks the exit code, the output streams and the connect request the gateway
// recorded. The runs of one test share a temporary home and the session's secret store, because
// what is tested is a device token that outlives the process that received it. The tests that need
// that store skip without a session bus. The program exits with 0 after a hello, 1 after a
// rejection and 2 for bad arguments.
TEST(GatewayHelloCommand, ConnectsSignedStoresTheDeviceTokenAndReusesIt)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
    QTemporaryDir home;
    // A fresh token for each run of the test, so one left in the keyring by an earlier run cannot
    // pass for the one issued here.
    const QString deviceToken = QStringLiteral("dev-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    FakeGateway gateway;
    Json hello = json::parse(R"({"protocol":3,"auth":{"role":"operator","scopes":["operator.read"]},"server":{"host":"fake"}})");
    hello["auth"]["deviceToken"] = deviceToken;
    gateway.setHello(hello);
    gateway.setAcceptedTokens({QStringLiteral("gw-secret"), deviceToken});

    ProcessRunner runner;
    const auto run = [&](QStringList extra) {
        ProcessRequest request;
        request.program = QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli");
        request.arguments = QStringList{"gateway", "hello", "--url", gateway.url()} + extra;
        request.env.insert(QStringLiteral("HOME"), home.path());
        // The program is given 20 s and the wait around it 30 s, so a hanging program ends as a
        // process result before the outer wait gives up.
        request.timeout = Millis(20000);
        return testing_support::runTask(runner.run(request), 30000);
    };

    const ProcessResult first = run({"--token", "gw-secret"});
    ASSERT_EQ(first.exitCode, 0) << first.stderrText.toStdString();
    EXPECT_EQ(gateway.lastRequest("connect")->params["auth"]["token"], "gw-secret");
    EXPECT_TRUE(gateway.lastConnectCheck().ok());
    const Json printed = json::parse(first.stdoutText.toUtf8());
    EXPECT_EQ(printed["server"]["host"], "fake");
    EXPECT_EQ(printed["auth"]["deviceToken"], "***");
    EXPECT_FALSE(first.stdoutText.contains(deviceToken));
    EXPECT_EQ(first.stderrText, QString());

    // Without --token the stored device token authenticates.
    const ProcessResult second = run({});
    ASSERT_EQ(second.exitCode, 0) << second.stderrText.toStdString();
    EXPECT_EQ(gateway.lastRequest("connect")->params["auth"]["token"].get<QString>(), deviceToken);
    EXPECT_TRUE(gateway.lastConnectCheck().ok());

    gateway.setAcceptedTokens({QStringLiteral("only-this")});
    const ProcessResult rejected = run({"--token", "wrong", "--verbose"});
    EXPECT_EQ(rejected.exitCode, 1);
    // With --verbose log lines come first on this stream, so the error can only be matched as its
    // end.
    EXPECT_TRUE(rejected.stderrText.endsWith(
        QStringLiteral("GatewayError(AUTH_TOKEN_MISMATCH): unauthorized: gateway token mismatch\n")))
        << rejected.stderrText.toStdString();
    EXPECT_TRUE(rejected.stderrText.contains(QStringLiteral("[GatewaySession] connect rejected AUTH_TOKEN_MISMATCH")));
    EXPECT_FALSE(rejected.stderrText.contains(QStringLiteral("wrong")));
    EXPECT_EQ(rejected.stdoutText, QString());
}

TEST(GatewayHelloCommand, MasksTokensOfAnyShapeAndOffersADeviceTokenOnlyToItsGateway)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
    QTemporaryDir home;
    ProcessRunner runner;
    const auto run = [&](const QString &url, QStringList extra) {
        ProcessRequest request;
        request.program = QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli");
        request.arguments = QStringList{"gateway", "hello", "--url", url} + extra;
        request.env.insert(QStringLiteral("HOME"), home.path());
        request.timeout = Millis(20000);
        return testing_support::runTask(runner.run(request), 30000);
    };

    FakeGateway first;
    // The token values share one prefix, so a single search covers them all: under different keys,
    // inside objects and a list, and outside auth. maxTokens has a similar name but holds a number
    // and must come through unmasked.
    first.setHello(json::parse(R"({"protocol":3,"auth":{"role":"operator","deviceToken":"dev-first-1",
        "deviceTokens":{"node":"dev-first-2","extra":{"deviceToken":"dev-first-3","list":["dev-first-4"]}}},
        "server":{"accessToken":"dev-first-5","maxTokens":4096}})"));
    const ProcessResult a = run(first.url(), {"--token", "gw-1"});
    ASSERT_EQ(a.exitCode, 0) << a.stderrText.toStdString();
    EXPECT_FALSE(a.stdoutText.contains(QStringLiteral("dev-first"))) << a.stdoutText.toStdString();
    EXPECT_EQ(json::parse(a.stdoutText.toUtf8())["server"]["maxTokens"], 4096);

    // A second gateway never sees the first one's device token; a deeply nested frame it sends
    // before its hello is ignored.
    FakeGateway second;
    // Setting a handler takes over the answer to connect, so it has to accept the request itself
    // after sending the frame. With 60000 arrays inside one another, a parser that recurses per
    // level could run out of stack.
    second.on("connect", [&](const FakeGateway::Request &r) {
        second.sendText(QStringLiteral(R"({"type":"event","event":"tick","payload":)") + QString(60000, u'[')
                        + QString(60000, u']') + u'}');
        second.acceptConnect(r);
    });
    // The first gateway is still listening, so the two differ in port, and the token stored a
    // moment ago belongs to the other address.
    const ProcessResult b = run(second.url(), {});
    ASSERT_EQ(b.exitCode, 0) << b.stderrText.toStdString();
    ASSERT_TRUE(second.lastRequest("connect"));
    EXPECT_FALSE(second.lastRequest("connect")->params.contains("auth"));
    EXPECT_TRUE(second.lastConnectCheck().signatureValid);
}

TEST(GatewayHelloCommand, RefusesAMissingOrBadAddress)
{
    ProcessRunner runner;
    // The first list has no address and the second one has no host. Neither run needs a gateway or
    // a keyring, so this test does not skip.
    for (const QStringList &args : {QStringList{"gateway", "hello"}, QStringList{"gateway", "hello", "--url", "ws://"}}) {
        ProcessRequest request;
        request.program = QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli");
        request.arguments = args;
        const ProcessResult r = testing_support::runTask(runner.run(request), 30000);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.stderrText.startsWith(QStringLiteral("gateway hello: "))) << r.stderrText.toStdString();
    }
}

} // namespace
