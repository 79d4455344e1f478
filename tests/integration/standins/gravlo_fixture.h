/*
 * Gives integration tests a real gateway process and two ways to reach it: command-line runs that
 * block until they exit, and WebSocket sessions. GravloGatewayTest writes its settings with such
 * runs, launches the gateway and waits until its output says that it listens. A test then gets a
 * ConnectRequest from connectAs, and TestClient opens the socket, takes the nonce from the
 * challenge event, has the request signed over it and sends it. Incoming frames are appended to
 * one list, in which both responses and events are looked up.
 */
#pragma once
// Runs the stand-in gateway binary on a free loopback port with a temporary state directory, and a
// tiny independent client of its WebSocket protocol (signing with libsodium).
#include "core/json.h"
#include "support/run_task.h"

#include <QByteArray>
#include <QDateTime>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <vector>

namespace gravlo_test {

inline QString gravloBinary() { return QStringLiteral(VELTRIO_BINARY_DIR "/standins/gravlo/gravlo"); }

struct ToolResult
{
    // A process that crashed or was killed at the time limit has -1 here.
    int exitCode = -1;
    QString out;
    QString err;
    Json json() const { return json::parse(out.toUtf8()); }
};

inline ToolResult runGravlo(const QString &stateDir, QStringList args, const QMap<QString, QString> &env = {})
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // A token inherited from the developer's shell would leak into the run. It is removed before
    // `env` is applied, so a test can still set one on purpose.
    e.remove(QStringLiteral("GRAVLO_TOKEN"));
    for (auto it = env.begin(); it != env.end(); ++it)
        e.insert(it.key(), it.value());
    p.setProcessEnvironment(e);
    args << QStringLiteral("--state-dir") << stateDir;
    p.start(gravloBinary(), args);
    // After the kill a second wait lets the process end, so that its exit status and remaining
    // output can be read below.
    if (!p.waitForFinished(30'000)) {
        p.kill();
        p.waitForFinished();
    }
    return ToolResult{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
                      QString::fromUtf8(p.readAllStandardError())};
}

// The pid a gateway on the loopback port reports in its health answer, 0 when nothing answers.
inline qint64 gatewayHealthPid(quint16 port)
{
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(port)));
    // Bounds the wait: a server that accepts but never answers would otherwise hold the loop. The
    // timeout ends the reply with an error, which gives 0.
    request.setTransferTimeout(2000);
    QNetworkReply *reply = nam.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    qint64 pid = 0;
    if (reply->error() == QNetworkReply::NoError) {
        const auto body = json::tryParse(reply->readAll());
        // An answer that is not a JSON object, or has no pid, also counts as 0.
        pid = body && body->is_object() ? body->value("pid", qint64(0)) : 0;
    }
    reply->deleteLater();
    return pid;
}

inline quint16 freePort()
{
    // Port 0 lets the system choose. The server closes on return, so the port is free for the
    // gateway but not reserved, and should be used soon.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// An Ed25519 device of the test client.
struct TestDevice
{
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];

    TestDevice()
    {
        // sodium_init returns 1 when the library is already set up, so only a negative result is a
        // failure and a test can make several devices.
        if (sodium_init() < 0)
            throw std::runtime_error("sodium");
        crypto_sign_keypair(pk, sk);
    }
    QByteArray publicKey() const { return QByteArray(reinterpret_cast<const char *>(pk), sizeof pk); }
    QString publicKeyB64() const
    {
        // URL-safe Base64 without padding: the 32 key bytes become 43 characters, not 44.
        return QString::fromLatin1(publicKey().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    }
    QString id() const
    {
        // The id is the SHA-256 of the public key in hex, 64 characters, so it always follows from
        // the key.
        unsigned char d[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(d, pk, sizeof pk);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(d), sizeof d).toHex());
    }
    QString sign(const QString &payload) const
    {
        // The signature covers the UTF-8 bytes of the payload. It is detached, meaning the 64
        // signature bytes come alone, as 86 characters.
        const QByteArray bytes = payload.toUtf8();
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(bytes.constData()), quint64(bytes.size()), sk);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(sig), sizeof sig)
                                       .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    }
};

inline const QStringList &allScopes()
{
    static const QStringList s{QStringLiteral("operator.read"), QStringLiteral("operator.write"), QStringLiteral("operator.admin")};
    return s;
}

// What a connect request carries; `build` signs it the way the app does.
struct ConnectRequest
{
    // Not owned. It must be set before build() and live at least that long.
    const TestDevice *device = nullptr;
    std::optional<QString> token;
    QStringList scopes = allScopes();
    // Taken when the object is made, not when it is sent; a test can set another time before
    // build().
    qint64 signedAt = QDateTime::currentMSecsSinceEpoch();
    std::optional<QString> nonceOverride{};
    // Applied to the params after signing (to tamper with them).
    std::function<void(Json &)> afterSigning{};

    Json build(const QString &challengeNonce) const
    {
        // An override goes into both the signed text and the device block, so the signature still
        // fits and only the nonce differs from the challenge.
        const QString nonce = nonceOverride.value_or(challengeNonce);
        // The order of the fields is part of what is signed. With the single scope operator.read,
        // signedAt 5 and token tok-test, the middle reads operator|operator.read|5|tok-test.
        // Without a token its field stays, empty, between two bars. The family is "mac" here but
        // "Mac" in the params.
        const QString payload = QStringList{QStringLiteral("v3"), device->id(), QStringLiteral("gravlo-android"), QStringLiteral("ui"),
                                            QStringLiteral("operator"), scopes.join(u','), QString::number(signedAt),
                                            token.value_or(QString()), nonce, QStringLiteral("macos"), QStringLiteral("mac")}
                                    .join(u'|');
        Json scopeList = Json::array();
        for (const QString &s : scopes)
            scopeList.push_back(s);
        Json params = {{"minProtocol", 3},
                       {"maxProtocol", 3},
                       {"client", Json{{"id", "gravlo-android"},
                                       {"displayName", "Veltrio Desktop"},
                                       {"version", "0.1.0"},
                                       {"platform", "macos"},
                                       {"mode", "ui"},
                                       {"deviceFamily", "Mac"}}},
                       {"role", "operator"},
                       {"scopes", scopeList}};
        // Without a token the auth member is left out altogether.
        if (token)
            params["auth"] = Json{{"token", *token}};
        params["device"] = Json{{"id", device->id()},
                                {"publicKey", device->publicKeyB64()},
                                {"signature", device->sign(payload)},
                                {"signedAt", signedAt},
                                {"nonce", nonce}};
        params["locale"] = "en-US";
        params["userAgent"] = "veltrio-desktop/0.1.0 test";
        if (afterSigning)
            afterSigning(params);
        return params;
    }
};

// A WebSocket client that records every frame; requests wait for their own response.
class TestClient
{
public:
    explicit TestClient(quint16 port) : m_port(port)
    {
        m_ws.setMaxAllowedIncomingFrameSize(16 * 1024 * 1024);
        m_ws.setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
        QObject::connect(&m_ws, &QWebSocket::textMessageReceived, [this](const QString &text) {
            frames.push_back(json::parse(text.toUtf8()));
        });
    }
    // Drops the connection at once, without waiting for a closing handshake.
    ~TestClient() { m_ws.abort(); }

    // Opens the socket and returns the challenge nonce ("" when none came).
    QString open()
    {
        m_ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_port)));
        // The search begins at the first recorded frame, so use one client for one connection:
        // after a second open() the first challenge would match again.
        const Json *challenge = waitFor([](const Json &f) { return json::textOr(json::at(f, "event")) == u"connect.challenge"; });
        return challenge ? json::textOr(json::at(json::at(*challenge, "payload"), "nonce")) : QString();
    }

    // The whole "res" frame of the request.
    Json request(const QString &method, const Json &params = Json::object())
    {
        // Ids run r1, r2 and so on, so a late response to an earlier request is not taken for this
        // one.
        const QString id = QStringLiteral("r%1").arg(++m_nextId);
        m_ws.sendTextMessage(json::dump(Json{{"type", "req"}, {"id", id}, {"method", method}, {"params", params}}));
        const Json *res = waitFor([&](const Json &f) {
            return json::textOr(json::at(f, "type")) == u"res" && json::textOr(json::at(f, "id")) == id;
        });
        // The frame is copied because the pointer leads into `frames`. After a timeout the result
        // has neither "ok" nor "error", so isOk is false.
        return res ? *res : Json{{"timeout", true}};
    }

    // Opens and connects; the connect response.
    Json connect(const ConnectRequest &what)
    {
        const QString nonce = open();
        return request(QStringLiteral("connect"), what.build(nonce));
    }

    // The first recorded frame after `from` matching `pred`, waiting for it up to a few seconds.
    const Json *waitFor(const std::function<bool(const Json &)> &pred, size_t from = 0, int limitMs = 5000)
    {
        // Points into `frames`, where the next frame to arrive may move the elements, so copy what
        // is needed before waiting again. Frames recorded earlier count too; pass the current size
        // as `from` to see only new ones.
        const Json *found = nullptr;
        testing_support::waitUntil([&] {
            for (size_t i = from; i < frames.size(); ++i) {
                if (pred(frames[i])) {
                    found = &frames[i];
                    return true;
                }
            }
            return false;
        }, limitMs);
        return found;
    }

    // Sends a text frame as it is.
    void sendRaw(const QString &text) { m_ws.sendTextMessage(text); }
    void close() { m_ws.close(); }
    bool isOpen() const { return m_ws.state() == QAbstractSocket::ConnectedState; }

    // Payloads in order of arrival, from what is recorded so far; it does not wait.
    std::vector<Json> events(const QString &name) const
    {
        std::vector<Json> out;
        for (const auto &f : frames) {
            if (json::textOr(json::at(f, "type")) == u"event" && json::textOr(json::at(f, "event")) == name)
                out.push_back(json::at(f, "payload"));
        }
        return out;
    }

    // Declared before the socket, so it is destroyed after it and outlives the handler that
    // appends to it.
    std::vector<Json> frames;

private:
    quint16 m_port;
    QWebSocket m_ws;
    int m_nextId = 0;
};

inline QString errorCode(const Json &res) { return json::textOr(json::at(json::at(res, "error"), "code")); }
inline QString errorMessage(const Json &res) { return json::textOr(json::at(json::at(res, "error"), "message")); }
// Only the boolean true counts.
inline bool isOk(const Json &res) { return json::at(res, "ok") == Json(true); }

// A gateway process with its own state directory, token "tok-test" and no streaming delay.
class GravloGatewayTest : public ::testing::Test
{
protected:
    static constexpr auto kToken = "tok-test";

    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        tool({"config", "set", "gateway.auth.token", kToken});
        tool({"config", "set", "gateway.nodes.pairing.autoApproveCidrs", "[\"127.0.0.1/32\"]"});
        tool({"config", "set", "assistant.chunkDelayMs", "0"});
        startGateway();
    }

    void TearDown() override { stopGateway(); }

    void stopGateway()
    {
        // Makes a second stop harmless, as when a test has stopped the gateway itself before
        // TearDown.
        if (m_gateway.state() != QProcess::NotRunning) {
            m_gateway.terminate();
            if (!m_gateway.waitForFinished(5000))
                m_gateway.kill();
            // The process must have ended before m_gateway can be started again, so the wait is
            // needed after a kill too.
            m_gateway.waitForFinished();
        }
        m_output += m_gateway.readAll();
    }

    // Starts the gateway; with a `shellPrelude` (say "ulimit -n 256") run by a shell first.
    void startGateway(const QString &shellPrelude = {})
    {
        m_port = freePort();
        // Error output joins normal output, so the search for "listening" and the failure message
        // below see both.
        m_gateway.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList args{QStringLiteral("gateway"), QStringLiteral("run"), QStringLiteral("--listen"),
                               QStringLiteral("127.0.0.1:%1").arg(m_port), QStringLiteral("--state-dir"), m_dir.path()};
        // In the shell form the binary becomes $0 and the arguments $@. exec replaces the shell,
        // so terminate() reaches the gateway itself and limits set by the prelude stay in force.
        // The && prevents a launch after a failed prelude.
        if (shellPrelude.isEmpty())
            m_gateway.start(gravloBinary(), args);
        else
            m_gateway.start(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), shellPrelude + QStringLiteral(" && exec \"$0\" \"$@\""),
                                                                   gravloBinary()} + args);
        ASSERT_TRUE(m_gateway.waitForStarted(10'000));
        QByteArray output;
        // Also stops when the process exits, to avoid sitting out the ten seconds. The wait can
        // therefore succeed without a listening gateway, which is why the output is checked again
        // below.
        const bool listening = testing_support::waitUntil([&] {
            output += m_gateway.readAll();
            return output.contains("listening") || m_gateway.state() == QProcess::NotRunning;
        }, 10'000);
        m_output += output;
        ASSERT_TRUE(listening && output.contains("listening")) << output.constData();
    }

    // Everything the gateway printed so far.
    QByteArray gatewayOutput()
    {
        // readAll hands over each byte once, so the text is gathered in m_output, across restarts
        // too.
        m_output += m_gateway.readAll();
        return m_output;
    }

    ToolResult tool(const QStringList &args, const QMap<QString, QString> &env = {})
    {
        return runGravlo(m_dir.path(), args, env);
    }
    // A tool command that must succeed.
    ToolResult must(const QStringList &args)
    {
        ToolResult r = tool(args);
        EXPECT_EQ(r.exitCode, 0) << args.join(u' ').toStdString() << ": " << r.err.toStdString();
        return r;
    }

    ConnectRequest connectAs(const TestDevice &device, std::optional<QString> token = QString::fromLatin1(kToken)) const
    {
        ConnectRequest s;
        // Only the address is kept, so the device must outlive the request. Pass std::nullopt as
        // token for a request without auth.
        s.device = &device;
        s.token = std::move(token);
        return s;
    }

    // Declared before the process, so the directory is removed only after the QProcess object is
    // gone.
    QTemporaryDir m_dir;
    QProcess m_gateway;
    QByteArray m_output;
    quint16 m_port = 0;
};

} // namespace gravlo_test
