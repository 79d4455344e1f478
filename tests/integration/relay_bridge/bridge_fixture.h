/*
 * Runs the other ends of a relay bridge inside the test process, on loopback ports, so a test can
 * play both the remote clients and the local gateway. Frames a test sends through the fake relay
 * reach the runtime, go on to the echoing gateway and come back as recorded messages, which the
 * query methods filter again on each call. The counters and lists change while Qt events are
 * processed, so tests wait with waitUntil after an action and read the values then. A probe
 * collects the runtime's log lines and statuses alongside, which shows steps that neither peer can
 * see.
 */
#pragma once
// In-process peers for the relay bridge runtime:
//  - FakeRelay: the relay's bridge end (a WebSocket server on a free loopback port) that records
//    every frame the bridge sends and plays open/data/close frames of remote clients;
//  - EchoGateway: a local gateway that answers every text with itself;
//  - HangingServer: accepts TCP connections and never answers the WebSocket upgrade.
#include "core/json.h"
#include "relay_bridge/bridge_runtime.h"
#include "relay_bridge/frame_protocol.h"
#include "support/run_task.h"
#include "support/scoped_env.h"

#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>
#include <stdexcept>

namespace bridge_testing {

using testing_support::waitUntil;
using testing_support::ScopedEnv;

// Sends and closes go to the newest bridge connection, while records and counts run on over
// reconnects. After one reconnect, for example, a test expects two announce frames here, not one.
class FakeRelay : public QObject
{
public:
    // The connection number is 1 for the first accepted socket. Text that does not parse is still
    // recorded, with a default Json as its frame.
    struct Received
    {
        int connection;
        QString text;
        Json frame;
    };

    // Port 0 lets the system choose a free port; a fixed port lets a test bring the relay up at an
    // address that refused connections before. A constructor cannot use gtest's ASSERT macros, so
    // a failed listen is thrown.
    explicit FakeRelay(quint16 port = 0)
    {
        m_server = new QWebSocketServer(QStringLiteral("fake-relay"), QWebSocketServer::NonSecureMode, this);
        connect(m_server, &QWebSocketServer::newConnection, this, &FakeRelay::takeConnections);
        if (!listen(port))
            throw std::runtime_error("FakeRelay cannot listen");
    }

    bool listen(quint16 port)
    {
        const bool ok = m_server->listen(QHostAddress::LocalHost, port);
        // The port is copied because a closed server reports 0, and url() must still give the same
        // address after stopListening().
        if (ok)
            m_port = m_server->serverPort();
        return ok;
    }
    // New connections are refused from now on; the current one stays.
    void stopListening() { m_server->close(); }
    quint16 port() const { return m_port; }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/bridge?bridgeToken=bt-secret-1").arg(m_port); }

    int connections() const { return m_connections; }
    QList<QUrl> requestUrls() const { return m_urls; }
    bool bridgeConnected() const { return m_bridge && m_bridge->state() == QAbstractSocket::ConnectedState; }
    const QList<Received> &received() const { return m_received; }

    // Without a connected bridge the text is dropped silently, so a test has to bring the runtime
    // online first.
    void send(const QString &text)
    {
        if (m_bridge)
            m_bridge->sendTextMessage(text);
    }
    void sendOpen(const QString &id) { send(BridgeOpenFrame(id).toJsonString()); }
    void sendData(const QString &id, const QString &data) { send(BridgeDataFrame(id, data).toJsonString()); }
    // The gateway frame is dumped to text first: it travels as a string inside the data frame, not
    // as nested JSON.
    void sendData(const QString &id, const Json &gatewayFrame) { sendData(id, json::dump(gatewayFrame)); }
    void sendClose(const QString &id) { send(BridgeCloseFrame(id).toJsonString()); }
    void closeBridge(int code = 1000)
    {
        if (m_bridge)
            m_bridge->close(static_cast<QWebSocketProtocol::CloseCode>(code));
    }
    // Drops the socket without a closing handshake, as a broken network would; closeBridge() goes
    // through the handshake with a close code.
    void abortBridge()
    {
        if (m_bridge)
            m_bridge->abort();
    }

    // Frames of one type the bridge sent, in order.
    QList<Json> framesOfType(const char *type) const
    {
        QList<Json> out;
        for (const auto &r : m_received) {
            if (json::at(r.frame, "type") == type)
                out << r.frame;
        }
        return out;
    }
    // The texts of the data frames for a client, in order.
    QStringList dataFor(const QString &id) const
    {
        QStringList out;
        for (const auto &r : m_received) {
            if (json::at(r.frame, "type") == "data" && json::textOr(json::at(r.frame, "id")) == id)
                out << json::textOr(json::at(r.frame, "data"));
        }
        return out;
    }
    // The gateway frames of the data frames for a client.
    QList<Json> gatewayFramesFor(const QString &id) const
    {
        // Text that does not parse becomes a default Json instead of being skipped, so index i
        // here matches index i of dataFor().
        QList<Json> out;
        for (const QString &text : dataFor(id))
            out << json::tryParse(text.toUtf8()).value_or(Json());
        return out;
    }
    // Returns a count so that a test can tell one close from a repeated one.
    int closesFor(const QString &id) const
    {
        int n = 0;
        for (const auto &r : m_received) {
            if (json::at(r.frame, "type") == "close" && json::textOr(json::at(r.frame, "id")) == id)
                ++n;
        }
        return n;
    }
    // Passes on count or more texts; a test that needs the exact list compares dataFor()
    // afterwards.
    bool waitForData(const QString &id, int count, int limitMs = 5000) const
    {
        return waitUntil([&] { return dataFor(id).size() >= count; }, limitMs);
    }

private:
    void takeConnections()
    {
        // Takes sockets until none is pending, so none is left behind if several arrived before
        // this slot ran.
        while (QWebSocket *socket = m_server->nextPendingConnection()) {
            socket->setParent(this);
            ++m_connections;
            const int index = m_connections;
            m_urls << socket->requestUrl();
            // The newest socket becomes the target of send(). An older one that is still open
            // keeps being recorded, under the index its handler copied.
            m_bridge = socket;
            connect(socket, &QWebSocket::textMessageReceived, this, [this, index](const QString &text) {
                m_received << Received{index, text, json::tryParse(text.toUtf8()).value_or(Json())};
            });
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    QWebSocketServer *m_server = nullptr;
    quint16 m_port = 0;
    // Turns null by itself once deleteLater has destroyed the socket, which is what the null
    // checks in the send and close methods rely on.
    QPointer<QWebSocket> m_bridge;
    int m_connections = 0;
    QList<QUrl> m_urls;
    QList<Received> m_received;
};

// Answers every text message with the same text; counts and can drop its connections.
class EchoGateway : public QObject
{
public:
    EchoGateway()
    {
        m_server = new QWebSocketServer(QStringLiteral("echo-gateway"), QWebSocketServer::NonSecureMode, this);
        connect(m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *socket = m_server->nextPendingConnection()) {
                socket->setParent(this);
                ++m_connections;
                m_sockets << socket;
                connect(socket, &QWebSocket::textMessageReceived, socket, [this, socket](const QString &text) {
                    // Stored before the echo goes out, so a test that has seen the reply also
                    // finds the text in messages().
                    m_messages << text;
                    socket->sendTextMessage(text);
                });
                // Runs whichever side ended the connection. The socket is still emitting its
                // signal here, so it is deleted later and not at once.
                connect(socket, &QWebSocket::disconnected, this, [this, socket] {
                    ++m_disconnects;
                    m_sockets.removeAll(socket);
                    socket->deleteLater();
                });
            }
        });
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("EchoGateway cannot listen");
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_server->serverPort()); }
    int connections() const { return m_connections; }
    int disconnects() const { return m_disconnects; }
    int openSockets() const { return static_cast<int>(m_sockets.size()); }
    const QStringList &messages() const { return m_messages; }
    // Closes every connection from the gateway's side (as a gateway restart would).
    void closeAll()
    {
        // Loops over a copy, because the disconnect handler removes entries from m_sockets.
        const auto sockets = m_sockets;
        for (const auto &s : sockets) {
            if (s)
                s->close(QWebSocketProtocol::CloseCodeGoingAway);
        }
    }

private:
    QWebSocketServer *m_server = nullptr;
    QList<QPointer<QWebSocket>> m_sockets;
    QStringList m_messages;
    int m_connections = 0;
    int m_disconnects = 0;
};

// Accepts TCP connections and never completes a WebSocket upgrade.
class HangingServer : public QObject
{
public:
    HangingServer()
    {
        // The upgrade request is neither read nor answered, so the connection stays half set up
        // until the peer gives up, which closed() then shows.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                ++m_accepted;
                connect(socket, &QTcpSocket::disconnected, this, [this] { ++m_closed; });
            }
        });
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("HangingServer cannot listen");
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/bridge?bridgeToken=t").arg(m_server.serverPort()); }
    int accepted() const { return m_accepted; }
    int closed() const { return m_closed; }

private:
    QTcpServer m_server;
    int m_accepted = 0;
    int m_closed = 0;
};

// A port nothing listens on (taken and released at once).
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Must be read before close(), after which the server reports port 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// A gateway request frame; `params` only when given.
inline Json request(const char *id, const char *method, const Json &params = nullptr)
{
    Json frame = Json::object();
    frame["type"] = "req";
    frame["id"] = id;
    frame["method"] = method;
    // Null stands for "not given", so a request with an explicit null params cannot be built with
    // this helper.
    if (!params.is_null())
        frame["params"] = params;
    return frame;
}

// Collects the runtime's log lines and statuses.
struct RuntimeProbe
{
    QStringList lines;
    QList<RelayBridgeStatus> statuses;

    // The callback keeps a plain pointer to this probe, so the probe must stay in place and
    // outlive the runtime.
    RelayBridgeRuntime::LogSink sink()
    {
        return [this](const QString &line) { lines << line; };
    }
    void watch(RelayBridgeRuntime &runtime)
    {
        QObject::connect(&runtime, &RelayBridgeRuntime::statuses, &runtime,
                         [this](RelayBridgeStatus s) { statuses << s; });
    }
    QString all() const { return lines.join(u'\n'); }
    bool has(const QString &text) const { return all().contains(text); }
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    int count(const QString &text) const
    {
        int n = 0;
        for (const auto &l : lines)
            n += l.contains(text) ? 1 : 0;
        return n;
    }
    // Looks at all lines since the probe was made, so a line logged earlier satisfies times = 1 at
    // once. To wait for a repeat, ask for the higher count.
    bool waitFor(const QString &text, int times = 1, int limitMs = 5000) const
    {
        return waitUntil([&] { return count(text) >= times; }, limitMs);
    }
};

} // namespace bridge_testing
