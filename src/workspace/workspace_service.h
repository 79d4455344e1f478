#pragma once
// The workspace of the active chat session: loads it when the session changes, lets the user pick
// another folder, starts its language servers through the local LSP front, and produces the agent
// context bundle. Every step that changes state first checks that its generation is still the
// latest, so overlapping loads never let an older one win. No operation throws to its caller.
#include "core/async.h"
#include "core/clock.h"
#include "core/process_runner.h"
#include "workspace/gravlo_workspace_loader.h"
#include "workspace/workspace_lsp_front.h"
#include "workspace/workspace_store.h"

#include <QObject>

class WorkspaceService : public QObject
{
    Q_OBJECT
public:
    // `runner` answers whether a server is installed; `loader` defaults to GravloWorkspaceLoader.
    WorkspaceService(PreferenceStore &preferences, std::unique_ptr<WorkspaceLspFront> front, ProcessRunner &runner,
                     Clock &clock = Clock::system(), std::unique_ptr<GravloWorkspaceLoader> loader = {},
                     QObject *parent = nullptr);
    ~WorkspaceService() override;

    QCoro::Task<void> load(QString sessionKey);
    QCoro::Task<void> activateSession(QString sessionKey);
    QCoro::Task<void> selectWorkspace(QString path);
    QCoro::Task<void> reload();
    QCoro::Task<void> createDefaultConfig();
    QCoro::Task<void> configureLanguageServices(quint64 generation);

    QCoro::Task<void> startLanguageService(QString serverId);
    QCoro::Task<void> stopLanguageService(QString serverId);
    QCoro::Task<void> restartLanguageService(QString serverId);

    Json agentContextBundle() const;

    const std::optional<WorkspaceProfile> &current() const { return m_current; }
    const std::vector<WorkspaceRecentEntry> &recent() const { return m_recent; }
    bool loading() const { return m_loading; }
    QString sessionKey() const { return m_sessionKey; }
    std::optional<quint16> bridgePort() const { return m_bridgePort; }
    quint64 generation() const { return m_generation; }

    // Stops the LSP front and its servers.
    QCoro::Task<void> dispose();

    static inline const QString kNoWorkspaceText = QStringLiteral("No workspace selected for this session");

signals:
    void changed();

private:
    QCoro::Task<void> selectWorkspaceForActiveSession(QString path, quint64 generation, bool save);
    QCoro::Task<void> clearCurrentWorkspace(quint64 generation);
    void setLanguageServiceStatus(const QString &serverId, WorkspaceLspStatus status,
                                  std::optional<QString> detail = std::nullopt);
    bool isLatest(quint64 generation) const { return generation == m_generation && !m_disposed; }
    void notify() { emit changed(); }
    QString runningDetail() const;

    WorkspaceStore m_store;
    std::unique_ptr<GravloWorkspaceLoader> m_loader;
    std::unique_ptr<WorkspaceLspFront> m_front;
    ProcessRunner &m_runner;
    Clock &m_clock;

    std::optional<WorkspaceProfile> m_current;
    std::vector<WorkspaceRecentEntry> m_recent;
    bool m_loading = false;
    std::optional<quint16> m_bridgePort;
    QString m_sessionKey = QStringLiteral("main");
    quint64 m_generation = 0;
    bool m_disposed = false;
    LifetimeGuard m_guard;
};
