// The `gravlo` tool's commands over a temporary state directory.
#include "gravlo_fixture.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>

using namespace gravlo_test;

namespace {

// Runs the tool against a temporary state directory and checks its output, exit codes and the
// files it leaves. Commands within a test share that directory, so a setting written by one is
// read by the next, and a daemon started by one can be queried or stopped by another. Tests that
// start a daemon first write a port into the configuration, which keeps them off a fixed port.
// TearDown stops a daemon that is still running, and it does so before the directory is deleted,
// because members are destroyed after TearDown.
class GravloToolTest : public ::testing::Test
{
protected:
    // A daemon left behind by a failed test is stopped.
    void TearDown() override { tool({"daemon", "stop"}); }
    ToolResult tool(const QStringList &args, const QMap<QString, QString> &env = {}) { return runGravlo(m_dir.path(), args, env); }
    QTemporaryDir m_dir;
};

// A health answer counts only if it carries a positive process id.
bool healthAnswers(quint16 port) { return gatewayHealthPid(port) > 0; }

TEST_F(GravloToolTest, ConfigGetAndSetWithDottedPaths)
{
    struct Case
    {
        QStringList set;   // config set arguments after "config set"
        QStringList get;   // config get arguments after "config get"
        int exitCode;
        QString out;       // trimmed stdout of the get
    };
    // The rows run in order on one configuration. A row with an empty set writes nothing and reads
    // what earlier rows stored: the provider object is set once and then read both by key and as a
    // whole.
    const std::vector<Case> cases = {
        {{"gateway.auth.token", "ot_abc-123"}, {"gateway.auth.token"}, 0, "ot_abc-123"},
        {{"gateway.nodes.pairing.autoApproveCidrs", "[\"127.0.0.1/32\"]"}, {"gateway.nodes.pairing.autoApproveCidrs"}, 0,
         "[\n  \"127.0.0.1/32\"\n]"},
        {{"agents.defaults.model", "veltrio/deepseek"}, {"agents.defaults", "--json"}, 0, "{\n  \"model\": \"veltrio/deepseek\"\n}"},
        {{"gateway.port", "18790"}, {"gateway.port"}, 0, "18790"},
        // A secret kept as an environment reference is never printed.
        {{"models.providers.veltrio", "{\"apiKey\":\"${VELTRIO_KEY}\",\"baseUrl\":\"https://relay\"}", "--strict-json"},
         {"models.providers.veltrio.apiKey"}, 0, "__GRAVLO_REDACTED__"},
        {{}, {"models.providers.veltrio", "--json"}, 0, "{\n  \"apiKey\": \"__GRAVLO_REDACTED__\",\n  \"baseUrl\": \"https://relay\"\n}"},
        {{}, {"gateway.nothing.here"}, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.get.join(u' ').toStdString());
        if (!c.set.isEmpty()) {
            ASSERT_EQ(tool(QStringList{"config", "set"} + c.set).exitCode, 0);
        }
        // The variable behind the reference is really set here, so a tool that resolved it would
        // print the value and fail the check below.
        const ToolResult r = tool(QStringList{"config", "get"} + c.get, {{"VELTRIO_KEY", "sk-live-secret"}});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        EXPECT_EQ(r.out.trimmed(), c.out);
        EXPECT_FALSE(r.out.contains("sk-live-secret"));
    }
    EXPECT_TRUE(tool({"config", "get", "gateway.nothing.here"}).err.contains("undefined"));

    // With --strict-json the value has to parse as JSON. The rows above store plain text such as a
    // model name without that flag.
    const ToolResult strict = tool({"config", "set", "models.providers.x", "{not json", "--strict-json"});
    EXPECT_NE(strict.exitCode, 0);
    EXPECT_TRUE(strict.err.contains("Invalid JSON"));
    // gateway.port already holds 18790, so the path would have to go through a number. The command
    // must fail and leave that number in place, as the read after it confirms.
    const ToolResult through = tool({"config", "set", "gateway.port.inner", "1"});
    EXPECT_NE(through.exitCode, 0) << "a number cannot hold a child";
    EXPECT_EQ(tool({"config", "get", "gateway.port"}).out.trimmed(), "18790");
    EXPECT_EQ(tool({"config", "frobnicate", "x"}).exitCode, 2);

    // The configuration file is for its owner only.
    EXPECT_EQ(QFile::permissions(m_dir.filePath("config.json")) & (QFile::ReadOther | QFile::ReadGroup), QFileDevice::Permissions());
}

TEST_F(GravloToolTest, DaemonStartsWaitsForHealthAndStops)
{
    // The port is picked at run time so that parallel runs or a daemon already on the machine do
    // not collide with this one.
    const quint16 port = freePort();
    ASSERT_EQ(tool({"config", "set", "gateway.port", QString::number(port)}).exitCode, 0);
    const ToolResult started = tool({"daemon", "start"});
    ASSERT_EQ(started.exitCode, 0) << started.err.toStdString();
    EXPECT_TRUE(started.out.contains(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    // Checked straight after start without polling: the command must not return until the daemon
    // answers.
    EXPECT_TRUE(healthAnswers(port));
    QFile pidPath(m_dir.filePath("gateway.pid"));
    ASSERT_TRUE(pidPath.open(QIODevice::ReadOnly));
    // The pid file is read while the daemon runs, because stopping removes it; its id is later
    // compared with the one status reports.
    const Json pidFile = json::parse(pidPath.readAll());
    EXPECT_GT(pidFile["pid"].get<qint64>(), 0);

    // Starting twice must leave the first daemon in place, which the pid comparison below
    // confirms.
    EXPECT_TRUE(tool({"daemon", "start"}).out.contains("already running"));
    const Json status = tool({"status", "--json"}).json();
    EXPECT_EQ(status["gateway"]["reachable"], true);
    EXPECT_EQ(status["gateway"]["pid"], pidFile["pid"]);

    const ToolResult restarted = tool({"daemon", "restart"});
    EXPECT_EQ(restarted.exitCode, 0) << restarted.err.toStdString();
    EXPECT_TRUE(healthAnswers(port));

    ASSERT_EQ(tool({"daemon", "stop"}).exitCode, 0);
    EXPECT_FALSE(healthAnswers(port));
    // Both traces of the daemon must vanish: the health answer and the pid file. A leftover file
    // would point at a dead process.
    EXPECT_FALSE(QFile::exists(m_dir.filePath("gateway.pid")));
    EXPECT_EQ(tool({"status", "--json"}).json()["gateway"]["reachable"], false);
    // Stopping with nothing running is reported, not treated as a crash, so TearDown can issue the
    // same command after every test.
    EXPECT_TRUE(tool({"daemon", "stop"}).out.contains("not running"));
}

TEST_F(GravloToolTest, VeltrioCliSaysHelloToTheDaemonWithTheConfiguredToken)
{
    // Without a session bus the keyring cannot be reached, so the test is skipped and not counted
    // as failed.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "veltrio-cli keeps its device identity in the keyring: run through scripts/with-keyring";
    const quint16 port = freePort();
    for (const QStringList &set : {QStringList{"gateway.port", QString::number(port)}, QStringList{"gateway.auth.token", "ot_acceptance"},
                                   QStringList{"gateway.nodes.pairing.autoApproveCidrs", "[\"127.0.0.1/32\"]"}})
        ASSERT_EQ(tool(QStringList{"config", "set"} + set).exitCode, 0);
    ASSERT_EQ(tool({"daemon", "start"}).exitCode, 0);
    // The token is read back through the tool and not reused from the literal, so the test also
    // covers that config get prints it in a form a client can use.
    const QString token = tool({"config", "get", "gateway.auth.token"}).out.trimmed();
    const QString url = QStringLiteral("ws://127.0.0.1:%1").arg(port);

    // Wraps the client's result in a ToolResult so that both attempts are checked the same way;
    // the two calls differ in nothing but the token.
    auto hello = [&](const QString &withToken) {
        QProcess cli;
        cli.start(QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli"), {"gateway", "hello", "--url", url, "--token", withToken});
        EXPECT_TRUE(cli.waitForFinished(30'000));
        return ToolResult{cli.exitCode(), QString::fromUtf8(cli.readAllStandardOutput()), QString::fromUtf8(cli.readAllStandardError())};
    };
    const ToolResult ok = hello(token);
    ASSERT_EQ(ok.exitCode, 0) << ok.err.toStdString();
    EXPECT_EQ(ok.json()["protocol"], 3);
    EXPECT_EQ(ok.json()["auth"]["role"], "operator");
    // The daemon is the same one that accepted the first hello, so the refusal can be put down to
    // the token alone.
    const ToolResult wrong = hello(QStringLiteral("ot_wrong"));
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_TRUE(wrong.err.contains("gateway token mismatch")) << wrong.err.toStdString();
}

TEST_F(GravloToolTest, DaemonStartFailsWhenThePortIsTaken)
{
    QTcpServer squatter;
    // Port 0 lets the system choose a free port. The listener stays open until the end of the
    // test, so the daemon cannot bind the port while it tries to start.
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    ASSERT_EQ(tool({"config", "set", "gateway.port", QString::number(squatter.serverPort())}).exitCode, 0);
    const ToolResult r = tool({"daemon", "start"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(r.err.isEmpty());
}

TEST_F(GravloToolTest, ModelsAndSkillsInTheShapesTheAppReads)
{
    Json models = tool({"models", "status", "--json"}).json();
    // Before any image model is chosen the key is present with a null value.
    EXPECT_TRUE(models["imageModel"].is_null());
    ASSERT_EQ(tool({"models", "set-image", "veltrio/qwen3.6-plus"}).exitCode, 0);
    models = tool({"models", "status", "--json"}).json();
    EXPECT_EQ(models["imageModel"], "veltrio/qwen3.6-plus");
    // set-image is a shortcut for an ordinary setting, so the same value must be visible through
    // config get.
    EXPECT_EQ(tool({"config", "get", "agents.defaults.imageModel"}).out.trimmed(), "veltrio/qwen3.6-plus");

    // A fresh state directory has two demo skills; weather lacks a program and a variable.
    const Json list = tool({"skills", "list", "--json"}, {{"WEATHER_API_KEY", ""}}).json();
    // The variable was passed as an empty string, and the checks below expect that to count as
    // missing.
    ASSERT_EQ(list["skills"].size(), 2u);
    const Json &weather = list["skills"][1];
    EXPECT_EQ(weather["name"], "weather");
    EXPECT_EQ(weather["eligible"], false);
    EXPECT_EQ(weather["missing"]["bins"], Json::array({"weather-cli"}));
    EXPECT_EQ(weather["missing"]["env"], Json::array({"WEATHER_API_KEY"}));
    EXPECT_EQ(list["skills"][0]["eligible"], true);

    const Json check = tool({"skills", "check", "--json"}, {{"WEATHER_API_KEY", "set"}}).json();
    // Now the variable has a value, so it drops out of the list and the program alone is missing.
    // The skill stays ineligible, which leaves one eligible skill of the two.
    EXPECT_EQ(check["checks"][1]["missing"], Json::array({"bins: weather-cli"}));
    EXPECT_EQ(check["summary"]["eligible"], 1);

    const Json status = tool({"status", "--json"}).json();
    EXPECT_EQ(status["agents"]["defaultId"], "main");
    EXPECT_FALSE(json::textOr(status["agents"]["agents"][0]["workspaceDir"]).isEmpty());
}

} // namespace
