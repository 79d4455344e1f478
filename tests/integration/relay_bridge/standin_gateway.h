/*
 * Tests derived from the fixture get a running daemon, a ProcessRunner and a private state folder,
 * and talk to the gateway in two ways. Requests built by standIn() run the command-line tool as a
 * child process, while connectOnce() opens a WebSocket, waits for the challenge, signs its nonce
 * with a TestDevice and waits for the reply. Both ways meet at one daemon on port 18789, so a
 * connect made over the socket shows up in what the tool lists. The port is fixed and the
 * environment variables are process-wide, so two of these tests cannot run at the same time.
 */
#pragma once
// The stand-in gateway (`gravlo`) for the bridge's integration tests: a fixture that runs its daemon
// on the fixed port with a private state folder, and Ed25519 devices that sign their connects.
#include "core/json.h"
#include "core/process_runner.h"
#include "support/run_task.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdexcept>

namespace standin_testing {

inline const QString kStandIn = QStringLiteral(VELTRIO_BINARY_DIR "/standins/gravlo/gravlo");
// The order matters within one connect: the signed payload joins the scopes with commas in list
// order, and the frame sends them as an array in that same order.
inline const QStringList kOperatorScopes = {"operator.read", "operator.write", "operator.admin"};

// An Ed25519 device as the gateway knows it: id = SHA-256 hex of the public key.
struct TestDevice
{
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    // Used only to sign; the frame carries the public key and the signature, never this.
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    QString id;

    TestDevice()
    {
        // sodium_init() returns 0 the first time and 1 when the library is already initialised, so
        // only a negative value is a failure and many devices can be made in one process.
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium unavailable");
        crypto_sign_keypair(publicKey, secretKey);
        unsigned char hash[crypto_hash_sha256_BYTES];
        // The hash covers the raw key bytes, not their base64 form. Its 32 bytes become 64
        // lowercase hex digits.
        crypto_hash_sha256(hash, publicKey, sizeof publicKey);
        id = QByteArray(reinterpret_cast<const char *>(hash), sizeof hash).toHex();
    }

    // A connect request `requestId` for `scopes`, signed over the challenge `nonce`.
    Json signedConnect(const QString &nonce, const QString &token, const QStringList &scopes,
                       const QString &requestId = QStringLiteral("connect-1")) const
    {
        // Read once and used twice: the signed text and the frame's signedAt must hold the same
        // number, or the signature would not match what was sent.
        const qint64 signedAt = QDateTime::currentMSecsSinceEpoch();
        // Eleven fields joined by '|' in a fixed order, for example
        // v3|<id>|gravlo-android|ui|operator|operator.read|<ms>|<token>|<nonce>|macos|mac. Apart
        // from the leading v3, the values repeat what the frame below carries, so a change to the
        // client id, mode, role or platform has to be made in both places. The device family is
        // lowercase here and "Mac" in the frame.
        const QByteArray payload = QStringList({"v3", id, "gravlo-android", "ui", "operator", scopes.join(','),
                                                QString::number(signedAt), token, nonce, "macos", "mac"})
                                       .join('|')
                                       .toUtf8();
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(payload.constData()),
                             static_cast<unsigned long long>(payload.size()), secretKey);
        Json scopeList = Json::array();
        for (const QString &s : scopes)
            scopeList.push_back(s);
        return {{"type", "req"},
                {"id", requestId},
                {"method", "connect"},
                {"params",
                 {{"minProtocol", 3},
                  {"maxProtocol", 3},
                  {"client",
                   {{"id", "gravlo-android"}, {"displayName", "Veltrio Desktop"}, {"version", "0.1.0"},
                    {"platform", "macos"}, {"mode", "ui"}, {"deviceFamily", "Mac"}}},
                  {"role", "operator"},
                  {"scopes", scopeList},
                  {"auth", {{"token", token}}},
                  {"device",
                   {{"id", id},
                    {"publicKey", base64Url(publicKey, sizeof publicKey).toStdString()},
                    {"signature", base64Url(signature, sizeof signature).toStdString()},
                    {"signedAt", signedAt},
                    {"nonce", nonce}}},
                  {"locale", "en-US"},
                  {"userAgent", "veltrio-desktop/0.1.0 qt"}}}};
    }

    // The URL-safe alphabet without '=' padding: a 32-byte public key gives 43 characters and a
    // 64-byte signature gives 86.
    static QByteArray base64Url(const unsigned char *bytes, size_t size)
    {
        return QByteArray(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(size))
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    }
};

// One signed connect attempt; the gateway's response frame (or none when it never answers).
inline std::optional<Json> connectOnce(const TestDevice &device, const QString &token, const QStringList &scopes)
{
    QWebSocket socket;
    // Caps a single frame and a whole message at 1,048,576 bytes each.
    socket.setMaxAllowedIncomingFrameSize(1 << 20);
    socket.setMaxAllowedIncomingMessageSize(1 << 20);
    QList<Json> frames;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&frames](const QString &text) {
        if (auto parsed = json::tryParse(text.toUtf8()); parsed && parsed->is_object())
            frames << *parsed;
    });
    socket.open(QUrl("ws://127.0.0.1:18789"));
    // Returns the first stored frame of the given type whose key holds the value, or null. The
    // pointer leads into `frames`, which can reallocate when another message arrives, so it must
    // not be kept across a wait.
    auto find = [&frames](const char *type, const char *key, const char *value) -> const Json * {
        for (const Json &f : frames) {
            if (json::textOr(json::at(f, "type")) == type && json::textOr(json::at(f, key)) == value)
                return &f;
        }
        return nullptr;
    };
    // The nonce to sign comes from the gateway, so nothing can be sent before the challenge is in.
    // Each of the two waits has its own 8 seconds, so a silent gateway costs at most about 16.
    if (!testing_support::waitUntil([&] { return find("event", "event", "connect.challenge") != nullptr; }, 8000))
        return std::nullopt;
    const QString nonce = json::textOr(json::at(json::at(*find("event", "event", "connect.challenge"), "payload"), "nonce"));
    socket.sendTextMessage(json::dump(device.signedConnect(nonce, token, scopes)));
    if (!testing_support::waitUntil([&] { return find("res", "id", "connect-1") != nullptr; }, 8000))
        return std::nullopt;
    // Copied out of the list, because `frames` ends with this function.
    const Json response = *find("res", "id", "connect-1");
    socket.close();
    return response;
}

// Only describes the call; nothing starts until the request is given to a ProcessRunner.
inline ProcessRequest standIn(const QStringList &args)
{
    ProcessRequest request;
    request.program = kStandIn;
    request.arguments = args;
    return request;
}

// Runs the stand-in daemon on 127.0.0.1:18789 with a fresh state folder; GRAVLO_HOME and GRAVLO_BIN
// point at them for the test.
class StandInGatewayTest : public ::testing::Test
{
protected:
    // Both skip checks come before the environment is touched, so a skipped test leaves nothing to
    // undo. The variables are set before the daemon starts because a child process takes its
    // environment at launch.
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
        // Set before the start is attempted, so that a start that fails or times out is still
        // followed by a stop and by the restored variables.
        m_started = true;
        const ProcessResult start = testing_support::runTask(runner.run(standIn({"daemon", "start"})), 40000);
        ASSERT_EQ(start.exitCode, 0) << start.stdoutText.toStdString() << start.stderrText.toStdString();
    }
    // GoogleTest calls this after a skipped or failed SetUp too, hence the check of m_started.
    void TearDown() override
    {
        if (!m_started)
            return;
        // An exception from the stop is dropped so that the variables below are still put back.
        try {
            testing_support::runTask(runner.run(standIn({"daemon", "stop"})), 40000);
        } catch (...) {
        }
        qputenv("GRAVLO_HOME", m_savedHome);
        qputenv("GRAVLO_BIN", m_savedBin);
    }

    // Runs the tool and returns its result.
    ProcessResult tool(const QStringList &args) { return testing_support::runTask(runner.run(standIn(args)), 40000); }
    // `devices list --json`.
    Json devices()
    {
        // Output that is not valid JSON becomes a null value instead of an exception.
        const ProcessResult listed = tool({"devices", "list", "--json"});
        return json::tryParse(listed.stdoutText.toUtf8()).value_or(Json());
    }
    // Runs the tool anew on each call, so the answer reflects the gateway's present list and not
    // an earlier one.
    bool paired(const QString &deviceId)
    {
        const Json listed = devices();
        for (const Json &d : json::at(listed, "paired")) {
            if (json::textOr(json::at(d, "deviceId")) == deviceId)
                return true;
        }
        return false;
    }

    // True when anything at all accepts a connection on the port within 300 ms, whichever program
    // it is.
    static bool gatewayPortInUse()
    {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), 18789);
        return probe.waitForConnected(300);
    }

    // Deleted with the fixture object, which is after TearDown has asked the daemon to stop.
    QTemporaryDir m_state;
    QByteArray m_savedHome, m_savedBin;
    bool m_started = false;
    ProcessRunner runner;
};

} // namespace standin_testing
