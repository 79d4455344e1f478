// Local administration, settings and skills against the stand-in gateway and its `gravlo` tool.
#include "app/gravlo_config_service.h"
#include "core/errors.h"
#include "core/json.h"
#include "relay_bridge/gravlo_local_admin.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <QFileInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <sodium.h>

using testing_support::runTask;
using testing_support::waitUntil;

namespace {

const QString kStandIn = QStringLiteral(VELTRIO_BINARY_DIR "/standins/gravlo/gravlo");
const QStringList kOperatorScopes = {"operator.read", "operator.write", "operator.admin"};

// An Ed25519 device as the gateway knows it: id = SHA-256 hex of the public key.
struct TestDevice
{
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    QString id;

    TestDevice()
    {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium unavailable");
        crypto_sign_keypair(publicKey, secretKey);
        unsigned char hash[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(hash, publicKey, sizeof publicKey);
        id = QByteArray(reinterpret_cast<const char *>(hash), sizeof hash).toHex();
    }
};

QByteArray base64Url(const unsigned char *bytes, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(size))
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// One signed connect attempt; the gateway's response frame (or none when it never answers).
std::optional<Json> connectOnce(const TestDevice &device, const QString &token, const QStringList &scopes)
{
    QWebSocket socket;
    socket.setMaxAllowedIncomingFrameSize(1 << 20);
    socket.setMaxAllowedIncomingMessageSize(1 << 20);
    QList<Json> frames;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&frames](const QString &text) {
        if (auto parsed = json::tryParse(text.toUtf8()); parsed && parsed->is_object())
            frames << *parsed;
    });
    socket.open(QUrl("ws://127.0.0.1:18789"));
    auto find = [&frames](const char *type, const char *key, const char *value) -> const Json * {
        for (const Json &f : frames) {
            if (json::textOr(json::at(f, "type")) == type && json::textOr(json::at(f, key)) == value)
                return &f;
        }
        return nullptr;
    };
    if (!waitUntil([&] { return find("event", "event", "connect.challenge") != nullptr; }, 8000))
        return std::nullopt;
    const QString nonce = json::textOr(json::at(json::at(*find("event", "event", "connect.challenge"), "payload"), "nonce"));
    const qint64 signedAt = QDateTime::currentMSecsSinceEpoch();
    const QByteArray payload = QStringList({"v3", device.id, "gravlo-android", "ui", "operator", scopes.join(','),
                                            QString::number(signedAt), token, nonce, "macos", "mac"})
                                   .join('|')
                                   .toUtf8();
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(payload.constData()),
                         static_cast<unsigned long long>(payload.size()), device.secretKey);

    Json scopeList = Json::array();
    for (const QString &s : scopes)
        scopeList.push_back(s);
    const Json request = {
        {"type", "req"},
        {"id", "connect-1"},
        {"method", "connect"},
        {"params",
         {{"minProtocol", 3},
          {"maxProtocol", 3},
          {"client",
           {{"id", "gravlo-android"}, {"displayName", "Veltrio Desktop"}, {"version", "0.1.0"}, {"platform", "macos"},
            {"mode", "ui"}, {"deviceFamily", "Mac"}}},
          {"role", "operator"},
          {"scopes", scopeList},
          {"auth", {{"token", token}}},
          {"device",
           {{"id", device.id},
            {"publicKey", base64Url(device.publicKey, sizeof device.publicKey).toStdString()},
            {"signature", base64Url(signature, sizeof signature).toStdString()},
            {"signedAt", signedAt},
            {"nonce", nonce}}},
          {"locale", "en-US"},
          {"userAgent", "veltrio-desktop/0.1.0 qt"}}}};
    socket.sendTextMessage(json::dump(request));
    if (!waitUntil([&] { return find("res", "id", "connect-1") != nullptr; }, 8000))
        return std::nullopt;
    const Json response = *find("res", "id", "connect-1");
    socket.close();
    return response;
}

ProcessRequest standIn(const QStringList &args)
{
    ProcessRequest request;
    request.program = kStandIn;
    request.arguments = args;
    return request;
}

bool gatewayPortInUse()
{
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), 18789);
    return probe.waitForConnected(300);
}

class GravloStandInAdmin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!QFileInfo(kStandIn).isExecutable())
            GTEST_SKIP() << "stand-in gravlo not built at " << kStandIn.toStdString()
                         << " (build the `gravlo` target to run this test)";
        if (gatewayPortInUse())
            GTEST_SKIP() << "127.0.0.1:18789 is already taken by another gateway";
        m_savedHome = qgetenv("GRAVLO_HOME");
        m_savedBin = qgetenv("GRAVLO_BIN");
        qputenv("GRAVLO_HOME", m_state.path().toUtf8());
        qputenv("GRAVLO_BIN", kStandIn.toUtf8());
        m_started = true;
        const ProcessResult start = runTask(runner.run(standIn({"daemon", "start"})), 40000);
        ASSERT_EQ(start.exitCode, 0) << start.stdoutText.toStdString() << start.stderrText.toStdString();
    }
    void TearDown() override
    {
        if (!m_started)
            return;
        try {
            runTask(runner.run(standIn({"daemon", "stop"})), 40000);
        } catch (...) {
        }
        qputenv("GRAVLO_HOME", m_savedHome);
        qputenv("GRAVLO_BIN", m_savedBin);
    }

    QTemporaryDir m_state;
    QByteArray m_savedHome, m_savedBin;
    bool m_started = false;
    ProcessRunner runner;
};

TEST_F(GravloStandInAdmin, TokenLoopbackApprovalSettingsAndSkills)
{
    testing_support::LogCapture logs;
    GravloLocalAdmin admin(runner, Clock::system());

    // The gateway's own token is returned; the loopback range ends up configured.
    const QString token = runTask(admin.ensureGatewayToken(), 60000);
    EXPECT_FALSE(token.isEmpty());
    const ProcessResult configured =
        runTask(runner.run(standIn({"config", "get", "gateway.auth.token"})));
    EXPECT_EQ(GravloLocalAdmin::lastLine(configured.stdoutText), token);
    EXPECT_EQ(runTask(admin.ensureGatewayToken({.preferredToken = "some-other-token"}), 60000), token);
    const ProcessResult cidrs = runTask(
        runner.run(standIn({"config", "get", "gateway.nodes.pairing.autoApproveCidrs"})));
    EXPECT_TRUE(GravloLocalAdmin::loopbackPresent(cidrs.stdoutText)) << cidrs.stdoutText.toStdString();

    // A loopback device pairs with one scope, then asks for all three: a pending scope upgrade.
    const TestDevice device;
    const auto first = connectOnce(device, token, {"operator.read"});
    ASSERT_TRUE(first);
    ASSERT_TRUE(json::at(*first, "ok") == true) << json::dump(*first).toStdString();
    const auto refused = connectOnce(device, token, kOperatorScopes);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(json::at(*refused, "ok") == true);

    const auto requestId = runTask(admin.pendingDeviceRequestIdFor(device.id), 30000);
    ASSERT_TRUE(requestId) << "no pending request for " << device.id.toStdString();
    EXPECT_EQ(runTask(admin.pendingDeviceRequestIdFor(TestDevice().id), 30000), std::nullopt);
    runTask(admin.approveDeviceRequest(*requestId, std::nullopt), 60000);
    const auto upgraded = connectOnce(device, token, kOperatorScopes);
    ASSERT_TRUE(upgraded);
    EXPECT_TRUE(json::at(*upgraded, "ok") == true) << json::dump(*upgraded).toStdString();

    MemoryPreferenceStore prefs;
    GravloConfigService config(runner, prefs);
    const GravloSettingsSnapshot settings = runTask(config.loadSettings(), 60000);
    EXPECT_TRUE(settings.gatewayReachable);
    EXPECT_FALSE(settings.gatewayUrl.isEmpty());
    EXPECT_FALSE(settings.defaultAgentId.isEmpty());
    EXPECT_FALSE(settings.workspaceDir.isEmpty());
    EXPECT_FALSE(settings.defaultModel.isEmpty());
    EXPECT_FALSE(settings.providers.isEmpty());
    EXPECT_FALSE(settings.models.isEmpty());

    const MacSkillsSnapshot skills = runTask(config.loadSkills(), 60000);
    ASSERT_FALSE(skills.skills.isEmpty());
    bool seenIneligible = false;
    for (const MacSkillInfo &s : skills.skills) {
        EXPECT_FALSE(s.name.isEmpty());
        EXPECT_FALSE(seenIneligible && s.eligible) << "eligible skills come first";
        seenIneligible = seenIneligible || !s.eligible;
    }

    EXPECT_FALSE(logs.contains(token)) << logs.all().toStdString();
}

} // namespace
