#pragma once
// Turns named commands (lsp.start, lsp.hover, ...) with JSON parameters into calls on the
// language servers, keeps open documents in step with the files on disk, and confines file access
// to the current workspace.
#include "lsp/lsp_manager.h"

struct LspInvokeResult
{
    bool ok = false;
    std::optional<Json> result;
    std::optional<QString> error;
    Json toJson() const;
    static LspInvokeResult success(Json result) { return {true, std::move(result), std::nullopt}; }
    static LspInvokeResult failure(QString error) { return {false, std::nullopt, std::move(error)}; }
};

class LspBridge
{
public:
    explicit LspBridge(ProcessRunner &runner, Clock &clock = Clock::system());

    // Never throws: every failure becomes `ok` false with its text.
    QCoro::Task<Json> handleCommand(QString command, std::optional<QString> parameters);
    // Marks the bridge initialised and yields the installed servers.
    QCoro::Task<std::vector<LspServerDefinition>> initialize();
    // Stops all servers.
    QCoro::Task<void> dispose();

    LspManager &manager() { return m_manager; }
    std::optional<QString> workspacePath() const { return m_workspacePath; }
    bool isInitialized() const { return m_initialized; }

    // The absolute path with "." and ".." segments and symbolic links resolved, one segment at a
    // time (a path that does not exist yet is resolved as far as it exists).
    static QString resolvePath(const QString &path);
    static QString fileUri(const QString &path);
    static QString languageIdFor(const QString &file, const QString &serverId);
    static Json diagnosticJson(const LspDiagnostic &diagnostic);

private:
    QCoro::Task<Json> dispatch(QString command, Json params);
    QCoro::Task<Json> query(QString command, Json params);
    QCoro::Task<std::shared_ptr<LspProtocolClient>> ensureServer(std::optional<QString> serverId, QString file);
    void syncFile(LspProtocolClient &client, const QString &file);
    void assertInsideWorkspace(const QString &file) const;
    void forgetVersions(const QString &serverId = {});

    LspManager m_manager;
    std::optional<QString> m_workspacePath;
    bool m_initialized = false;
    // Document versions by server id and file URI: a server started again gets didOpen.
    std::map<std::pair<QString, QString>, int> m_versions;
    LifetimeGuard m_guard;
};
