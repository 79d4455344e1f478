#pragma once
// Workspace records: the effective configuration of a project folder, its skills, its language
// services and the recent-workspace entries, plus the table of known language servers.
#include "core/json.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>
#include <qcoro/qcorotask.h>

class ProcessRunner;

enum class WorkspaceConfigStatus { missing, ready, invalid };
enum class WorkspaceLspStatus { disabled, notInstalled, stopped, starting, running, error };

QString workspaceConfigStatusName(WorkspaceConfigStatus status);
QString workspaceLspStatusName(WorkspaceLspStatus status);

struct WorkspaceLspConfig
{
    bool enabled = true;
    // Kept in the file and written back; not otherwise used.
    std::optional<QString> root;
};

struct WorkspaceConfig
{
    QString name;
    QStringList languages;
    // Server id to its settings, in file order.
    std::vector<std::pair<QString, WorkspaceLspConfig>> lsp;
    QString instructions;
    QStringList skills;
    // Command name to command line, in file order.
    std::vector<std::pair<QString, QString>> commands;

    static WorkspaceConfig empty(const QString &name);
    // Reads a workspace.json object. Throws VeltrioError when `languages` has the wrong type.
    static WorkspaceConfig fromJson(const Json &object, const QString &folderName);
    Json toJson() const;
    const WorkspaceLspConfig *lspFor(const QString &serverId) const;
};

struct WorkspaceSkill
{
    QString id;
    QString path;
    QString name;
    QString description;
    Json toJson() const;
};

struct WorkspaceLanguageService
{
    QString serverId;
    QString displayName;
    WorkspaceLspStatus status = WorkspaceLspStatus::stopped;
    std::optional<QString> detail;
    bool running = false;
    bool enabled = true;
};

struct WorkspaceProfile
{
    QString path;
    QString name;
    WorkspaceConfigStatus configStatus = WorkspaceConfigStatus::missing;
    WorkspaceConfig config;
    QStringList languages;
    std::vector<WorkspaceSkill> skills;
    std::vector<WorkspaceLanguageService> languageServices;
    std::optional<QString> agentInstructions;

    bool hasAgentContext() const;
    // The path with HOME replaced by "~" when it starts with it.
    QString displayPath() const;
    // First non-empty line of the instructions, at most 120 characters + "...".
    QString agentSummary() const;
    WorkspaceProfile copyWith(std::vector<WorkspaceLanguageService> services) const;
};

struct WorkspaceRecentEntry
{
    QString path;
    QString name;
    qint64 lastOpenedAtMs = 0;
    Json toJson() const;
    static WorkspaceRecentEntry fromJson(const Json &object);
};

struct LspServerDefinition
{
    QString id;
    QString displayName;
    QString command;
    QStringList args;
    QStringList extensions;
    QString installHint;
};

// The known language servers, in their fixed order.
const std::vector<LspServerDefinition> &lspServerTable();
const LspServerDefinition *findLspServer(const QString &serverId);
// The server id for a language; unknown languages map to themselves.
QString serverIdForLanguage(const QString &language);
// True when `which <command>` exits with 0; any failure to run it counts as not installed.
QCoro::Task<bool> isLspServerInstalled(ProcessRunner &runner, LspServerDefinition server);
