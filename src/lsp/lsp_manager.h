#pragma once
// Keeps at most one language server client per server id, starts servers from the server table,
// and stores the diagnostics the servers publish.
#include "core/process_runner.h"
#include "lsp/lsp_protocol_client.h"
#include "workspace/workspace_model.h"

#include <QMap>

class LspManager
{
public:
    using DiagnosticsByUri = QMap<QString, std::vector<LspDiagnostic>>;

    explicit LspManager(ProcessRunner &runner, Clock &clock = Clock::system());
    ~LspManager();

    // The installed rows of the server table, in table order.
    QCoro::Task<std::vector<LspServerDefinition>> detectInstalled();
    static std::optional<QString> detectServerForExtension(const QString &path);

    // The running client of the id, or a newly started and initialised one. Two overlapping starts
    // of one id share a single process. A stop cancels a start in progress (its callers fail with
    // "shut down"); a start after the stop starts afresh.
    QCoro::Task<std::shared_ptr<LspProtocolClient>> startServer(QString serverId, QString workspacePath);
    // Registers a client that is already connected and initialised (an in-process server, say)
    // as the running client of `serverId`, listening to its diagnostics.
    void registerClient(const QString &serverId, std::shared_ptr<LspProtocolClient> client);
    // Stops the server of the id and any start of it in progress.
    QCoro::Task<void> stopServer(QString serverId);
    // Stops every server, in registration order, then the starts in progress.
    QCoro::Task<void> stopAll();

    QStringList runningServers() const;
    std::shared_ptr<LspProtocolClient> client(const QString &serverId) const;
    DiagnosticsByUri diagnosticsForServer(const QString &serverId) const;
    std::vector<LspDiagnostic> diagnosticsFor(const QString &serverId, const QString &uri) const;

    // Stores what a server published; other notifications are ignored.
    void handleNotification(const QString &serverId, const LspNotification &notification);

private:
    // A start in progress, shared by overlapping callers.
    struct Starting
    {
        quint64 serial = 0;
        Completer<std::shared_ptr<LspProtocolClient>> completer;
        // Set once the process runs, so a stop can end it.
        std::shared_ptr<LspProtocolClient> client;
    };

    QCoro::Task<std::shared_ptr<LspProtocolClient>> launch(QString serverId, QString workspacePath, quint64 serial);
    void forgetStart(const QString &serverId, quint64 serial);
    quint64 stopEpoch(const QString &serverId) const;

    ProcessRunner &m_runner;
    Clock &m_clock;
    std::vector<std::pair<QString, std::shared_ptr<LspProtocolClient>>> m_clients;
    std::map<QString, Starting> m_starting;
    quint64 m_nextStart = 0;
    QMap<QString, DiagnosticsByUri> m_diagnostics;
    // Bumped by every stop, so a start that finishes after a stop does not register its client.
    std::map<QString, quint64> m_stopEpoch;
    quint64 m_allStopEpoch = 0;
    LifetimeGuard m_guard;
};
