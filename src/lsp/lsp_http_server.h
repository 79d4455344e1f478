#pragma once
// The local LSP front: an HTTP server on the loopback interface that maps request paths to bridge
// commands (/lsp/hover -> lsp.hover) and serves the workspace's agent context.
#include "core/http_guard.h"
#include "lsp/lsp_bridge.h"
#include "workspace/workspace_lsp_front.h"

#include <QAbstractHttpServer>
#include <QTcpSocket>

class LspHttpServer : public QAbstractHttpServer, public WorkspaceLspFront
{
    Q_OBJECT
public:
    static constexpr quint16 kDefaultPort = 18090;
    static constexpr qsizetype kMaxBodyBytes = 1'000'000;
    static constexpr int kMaxStackLines = 10;

    // `port` 0 picks a free port when binding.
    explicit LspHttpServer(ProcessRunner &runner, Clock &clock = Clock::system(), quint16 port = kDefaultPort,
                           QObject *parent = nullptr);
    ~LspHttpServer() override;

    // Connection limits of the listening socket (idle limit, connection cap), set before start().
    void setConnectionLimits(const HttpGuardLimits &limits) { m_connectionLimits = limits; }

    quint16 port() const { return m_port; }
    bool isListening() const { return m_bound; }
    LspBridge &bridge() { return m_bridge; }

    QCoro::Task<quint16> start() override;
    QCoro::Task<void> configureWorkspace(QString path) override;
    QCoro::Task<void> startServer(QString serverId, QString workspacePath) override;
    QCoro::Task<void> stopServer(QString serverId) override;
    QCoro::Task<void> stopServers() override;
    void setContextSource(std::function<Json()> source) override { m_contextSource = std::move(source); }
    QCoro::Task<void> stop() override;

    // The command a request path names: its non-empty segments joined with ".".
    static QString commandName(const QString &path);
    // Serves one request: status code and JSON body.
    QCoro::Task<std::pair<int, Json>> route(QString path, QByteArray body);
    // Only requests addressed to 127.0.0.1 or localhost on our port are served; anything else
    // (a web page reaching us through DNS rebinding, say) is refused.
    bool hostAllowed(const QByteArray &host) const;
    // Browsers name the page that sent a request; only pages served by this front itself pass.
    bool originAllowed(const QByteArray &origin) const;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    QCoro::Task<void> serve(QPointer<QTcpSocket> socket, QString path, QByteArray body);
    static void writeResponse(QTcpSocket *socket, int status, const Json &body);

    Clock &m_clock;
    quint16 m_port;
    HttpGuardLimits m_connectionLimits;
    bool m_bound = false;
    LspBridge m_bridge;
    std::function<Json()> m_contextSource;
    LifetimeGuard m_guard;
};
