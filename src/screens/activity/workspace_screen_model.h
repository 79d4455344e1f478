#pragma once
// The workspace page's and the workspace picker's view model (`Screens.workspace`): the active chat
// session and its workspace, the workspace's skills and language services, and the recent
// workspaces, read from the workspace service and the chat controller whenever either changes.
#include "app/mac_session_presentation_policy.h"
#include "app/mac_strings.h"
#include "screens/activity/keyed_list_model.h"
#include "screens/user_error.h"
#include "workspace/workspace_model.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

class MacControllerScreen;
class MacGatewayController;
class MacI18n;
class ScreenTexts;
class WorkspaceService;

struct WorkspaceScreenState
{
    std::optional<WorkspaceProfile> current;
    std::vector<WorkspaceRecentEntry> recent;
    bool loading = false;
    // The chat sessions offered for selection, and the selected one.
    QList<MacSessionOption> sessions;
    QString selectedSessionKey;
    bool connected = false;

    static WorkspaceScreenState of(const WorkspaceService *service, const MacGatewayController *controller, MacLanguage language);
};

struct SessionOptionRow
{
    QString key;
    QString title;
    bool operator==(const SessionOptionRow &) const = default;
};

struct WorkspaceSkillRow
{
    QString key;
    QString name;
    // The description, or the SKILL.md path without one.
    QString detail;
    bool operator==(const WorkspaceSkillRow &) const = default;
};

// A language service's failure (its status detail) in words: the shared sentence for a known kind
// of failure, else that the language server could not start or stopped with an error.
UserError languageServiceFailure(const QString &error, MacLanguage language);

struct LanguageServiceRow
{
    QString key; // the server id
    QString serverId;
    QString displayName;
    QString subtitle;
    bool running = false;
    // "Stop" while running, else "Start".
    QString actionText;
    bool canAct = false;
    bool canRestart = false;
    // A failed server's own error text (the subtitle says it in words); empty otherwise.
    QString errorDetail;
    bool operator==(const LanguageServiceRow &) const = default;
};

struct RecentWorkspaceRow
{
    QString key; // the path
    QString name;
    QString displayPath;
    bool current = false;
    // The menu value: "path:" + path.
    QString value;
    bool operator==(const RecentWorkspaceRow &) const = default;
};

class SessionOptionListModel : public KeyedListModel<SessionOptionRow>
{
    Q_OBJECT
public:
    enum Role { KeyRole = Qt::UserRole + 1, TitleRole };
    using KeyedListModel::KeyedListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant roleData(const SessionOptionRow &row, int role) const override;
};

class WorkspaceSkillListModel : public KeyedListModel<WorkspaceSkillRow>
{
    Q_OBJECT
public:
    enum Role { NameRole = Qt::UserRole + 1, DetailRole };
    using KeyedListModel::KeyedListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant roleData(const WorkspaceSkillRow &row, int role) const override;
};

class LanguageServiceListModel : public KeyedListModel<LanguageServiceRow>
{
    Q_OBJECT
public:
    enum Role { ServerIdRole = Qt::UserRole + 1, DisplayNameRole, SubtitleRole, RunningRole, ActionTextRole, CanActRole, CanRestartRole, ErrorDetailRole };
    using KeyedListModel::KeyedListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant roleData(const LanguageServiceRow &row, int role) const override;
};

class RecentWorkspaceListModel : public KeyedListModel<RecentWorkspaceRow>
{
    Q_OBJECT
public:
    enum Role { NameRole = Qt::UserRole + 1, DisplayPathRole, CurrentRole, ValueRole };
    using KeyedListModel::KeyedListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant roleData(const RecentWorkspaceRow &row, int role) const override;
};

class WorkspaceScreenModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *texts READ texts CONSTANT)
    Q_PROPERTY(QAbstractItemModel *sessions READ sessions CONSTANT)
    Q_PROPERTY(QAbstractItemModel *skills READ skills CONSTANT)
    Q_PROPERTY(QAbstractItemModel *languageServices READ languageServices CONSTANT)
    Q_PROPERTY(QAbstractItemModel *recentWorkspaces READ recentWorkspaces CONSTANT)
    Q_PROPERTY(int sessionIndex READ sessionIndex NOTIFY changed)
    Q_PROPERTY(bool canChooseSession READ canChooseSession NOTIFY changed)
    Q_PROPERTY(bool canRefreshSessions READ canRefreshSessions NOTIFY changed)
    Q_PROPERTY(bool hasWorkspace READ hasWorkspace NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString workspaceName READ workspaceName NOTIFY changed)
    Q_PROPERTY(QString workspacePath READ workspacePath NOTIFY changed)
    Q_PROPERTY(QString pickerHeaderPath READ pickerHeaderPath NOTIFY changed)
    Q_PROPERTY(bool configReady READ configReady NOTIFY changed)
    Q_PROPERTY(QStringList languages READ languages NOTIFY changed)
    Q_PROPERTY(QString agentText READ agentText NOTIFY changed)
    Q_PROPERTY(bool hasAgentContext READ hasAgentContext NOTIFY changed)

public:
    // How many recent workspaces the picker lists.
    static constexpr int kPickerRecentLimit = 6;
    static inline const QString kChooseValue = QStringLiteral("__choose_workspace__");
    static inline const QString kSettingsValue = QStringLiteral("__workspace_settings__");

    // Opens a folder in the file browser.
    using FolderOpener = std::function<void(const QString &path)>;

    // Follows the service and the chat controller when given; `screen` (may be null) opens the
    // workspace page for the picker's settings entry.
    WorkspaceScreenModel(WorkspaceService *service, MacGatewayController *controller, MacControllerScreen *screen, MacI18n *i18n,
                         QObject *parent = nullptr);
    ~WorkspaceScreenModel() override;

    QObject *texts() const;
    SessionOptionListModel *sessions() const { return m_sessions; }
    WorkspaceSkillListModel *skills() const { return m_skills; }
    LanguageServiceListModel *languageServices() const { return m_services; }
    RecentWorkspaceListModel *recentWorkspaces() const { return m_recent; }

    // The selected session's place in the list, else 0 (the first); -1 without sessions.
    int sessionIndex() const;
    bool canChooseSession() const { return m_sessions->count() >= 2; }
    bool canRefreshSessions() const { return m_state.connected; }
    bool hasWorkspace() const { return m_state.current.has_value(); }
    bool loading() const { return m_state.loading; }
    // The workspace's name, else "No workspace selected".
    QString workspaceName() const;
    // The shortened path, else "No workspace selected".
    QString workspacePath() const;
    // The picker header's second line: the shortened path, else "No workspace selected for this session".
    QString pickerHeaderPath() const;
    bool configReady() const;
    QStringList languages() const;
    bool hasAgentContext() const;
    // The first line of the agent instructions, else the "no AGENTS.md" line.
    QString agentText() const;

    void apply(WorkspaceScreenState state);
    const WorkspaceScreenState &state() const { return m_state; }
    void setFolderOpener(FolderOpener opener) { m_openFolder = std::move(opener); }

    Q_INVOKABLE void selectSession(const QString &key);
    Q_INVOKABLE void refreshSessions();
    // A folder from the chooser (a path or a file URL); an empty one does nothing.
    Q_INVOKABLE void chooseWorkspace(const QString &pathOrUrl);
    Q_INVOKABLE void rescan();
    Q_INVOKABLE void openInFinder();
    Q_INVOKABLE void createConfig();
    // Start while stopped, stop while running.
    Q_INVOKABLE void toggleService(const QString &serverId);
    Q_INVOKABLE void startService(const QString &serverId);
    Q_INVOKABLE void stopService(const QString &serverId);
    Q_INVOKABLE void restartService(const QString &serverId);
    // A picker menu entry's value: "path:" + a recent folder, kChooseValue or kSettingsValue.
    Q_INVOKABLE void choosePickerEntry(const QString &value);

signals:
    void changed();
    // The page (or the picker) shows the folder chooser.
    void chooseFolderRequested();
    // The picker's settings entry was chosen.
    void workspaceSettingsRequested();

private:
    void collect();
    void reload();
    MacLanguage language() const;
    const WorkspaceLanguageService *findService(const QString &serverId) const;
    static bool startable(const WorkspaceLanguageService &service);

    QPointer<WorkspaceService> m_service;
    QPointer<MacGatewayController> m_controller;
    QPointer<MacControllerScreen> m_screen;
    QPointer<MacI18n> m_i18n;
    ScreenTexts *m_texts;
    SessionOptionListModel *m_sessions;
    WorkspaceSkillListModel *m_skills;
    LanguageServiceListModel *m_services;
    RecentWorkspaceListModel *m_recent;
    WorkspaceScreenState m_state;
    FolderOpener m_openFolder;
};
