#pragma once
// The home page's view model (`Screens.home`): the situation the hub is in with its headline, text,
// primary button and badge, the setup track, the details toggle and the detail cards. It follows
// the controller screen's status and busy flag, the native chat connection and the workspace
// service; without them it can be fed directly (tests, screenshots).
#include "screens/home/home_rules.h"
#include "screens/home/row_list_model.h"

#include <QObject>
#include <QPointer>

class MacControllerScreen;
class MacGatewayController;
class MacI18n;
class ScreenTexts;
class WorkspaceService;

class HomePageModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *texts READ texts CONSTANT)
    Q_PROPERTY(QString situation READ situation NOTIFY changed)
    Q_PROPERTY(QString headline READ headline NOTIFY changed)
    Q_PROPERTY(QString description READ description NOTIFY changed)
    Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY changed)
    Q_PROPERTY(QString primaryIcon READ primaryIcon NOTIFY changed)
    Q_PROPERTY(QString primaryAction READ primaryAction NOTIFY changed)
    Q_PROPERTY(bool primaryEnabled READ primaryEnabled NOTIFY changed)
    Q_PROPERTY(bool offerCreateAccount READ offerCreateAccount NOTIFY changed)
    Q_PROPERTY(bool createAccountEnabled READ createAccountEnabled NOTIFY changed)
    Q_PROPERTY(QString badgeText READ badgeText NOTIFY changed)
    Q_PROPERTY(QString badgeTone READ badgeTone NOTIFY changed)
    Q_PROPERTY(bool detailsToggleable READ detailsToggleable NOTIFY changed)
    Q_PROPERTY(bool detailsShown READ detailsShown NOTIFY changed)
    Q_PROPERTY(QString detailsToggleLabel READ detailsToggleLabel NOTIFY changed)
    Q_PROPERTY(QObject *steps READ steps CONSTANT)
    Q_PROPERTY(int doneSteps READ doneSteps NOTIFY changed)
    Q_PROPERTY(int totalSteps READ totalSteps CONSTANT)
    Q_PROPERTY(QString workspaceDescription READ workspaceDescription NOTIFY changed)
    Q_PROPERTY(bool openWebEnabled READ openWebEnabled NOTIFY changed)
    Q_PROPERTY(bool navigationEnabled READ navigationEnabled NOTIFY changed)
    Q_PROPERTY(bool activityVisible READ activityVisible NOTIFY changed)
    Q_PROPERTY(int activityChildCount READ activityChildCount NOTIFY changed)
    Q_PROPERTY(QObject *activityChips READ activityChips CONSTANT)
    // The newest command (start the local AI, open the web app, ...) failed: its error in words,
    // and the error's own text for "Details"; empty otherwise.
    Q_PROPERTY(QString commandError READ commandError NOTIFY changed)
    Q_PROPERTY(QString commandErrorDetail READ commandErrorDetail NOTIFY changed)

public:
    // Any of the parts may be missing; the model then shows what it is fed.
    HomePageModel(MacControllerScreen *controller, MacGatewayController *gateway, WorkspaceService *workspace,
                  MacI18n *i18n, QObject *parent = nullptr);
    ~HomePageModel() override;

    // --- Feeding without the services (tests and screenshots) ---
    void setStatus(const MacControlStatus &status);
    void setBusy(bool busy);
    void setChatState(const HomeChatState &chat);
    void setWorkspace(const std::optional<WorkspaceProfile> &workspace);
    void setActivity(const QList<MobileScheduledTask> &scheduled, const QList<MacCronSessionSummary> &cronSessions,
                     int childCount, const QList<MobileTaskCard> &backgroundTasks);
    // Whether the connect and navigation actions exist (they do whenever there is a controller).
    void setActionsAvailable(bool available);
    // How the newest command ended (the controller screen's lastCommandFailure()).
    void setCommandFailure(const std::optional<QString> &failure);

    const HomeView &view() const { return m_view; }
    QObject *texts() const;
    QString situation() const { return homeSituationName(m_view.situation); }
    QString headline() const { return m_view.headline; }
    QString description() const { return m_view.description; }
    QString primaryLabel() const { return m_view.primaryLabel; }
    QString primaryIcon() const { return m_view.primaryIcon; }
    QString primaryAction() const { return homePrimaryActionName(m_view.primaryAction); }
    bool primaryEnabled() const { return m_view.primaryEnabled; }
    bool offerCreateAccount() const { return m_view.offerCreateAccount; }
    bool createAccountEnabled() const { return m_view.createAccountEnabled; }
    QString badgeText() const { return m_view.badgeText; }
    QString badgeTone() const { return m_view.badgeTone; }
    bool detailsToggleable() const { return m_view.detailsToggleable; }
    // Hidden only in the ready situation until "Show details" is pressed.
    bool detailsShown() const { return !m_view.detailsToggleable || m_detailsExpanded; }
    QString detailsToggleLabel() const;
    RowListModel *steps() const { return m_steps; }
    int doneSteps() const { return m_view.doneSteps; }
    int totalSteps() const { return 4; }
    QString workspaceDescription() const { return m_workspaceText; }
    bool openWebEnabled() const { return m_view.openWebEnabled && actionsAvailable(); }
    bool navigationEnabled() const { return actionsAvailable(); }
    bool activityVisible() const { return m_activitySummary.visible; }
    int activityChildCount() const { return m_activitySummary.childCount; }
    RowListModel *activityChips() const { return m_activityChips; }
    QString commandError() const;
    QString commandErrorDetail() const;

    // --- Actions (forwarded to the controller screen; each does nothing when not enabled) ---
    Q_INVOKABLE void activatePrimary();
    Q_INVOKABLE void createAccount();
    Q_INVOKABLE void showGuide();
    Q_INVOKABLE void openWorkspaceSettings();
    Q_INVOKABLE void openWeb();
    // Flips the details in the ready situation; changes nothing visible elsewhere.
    Q_INVOKABLE void toggleDetails();

signals:
    void changed();

private:
    bool actionsAvailable() const;
    MacLanguage language() const;
    void readController();
    void readGateway();
    void readWorkspace();
    void recompute();

    QPointer<MacControllerScreen> m_controller;
    QPointer<MacGatewayController> m_gateway;
    QPointer<WorkspaceService> m_workspace;
    QPointer<MacI18n> m_i18n;
    ScreenTexts *m_texts = nullptr;
    RowListModel *m_steps = nullptr;
    RowListModel *m_activityChips = nullptr;

    MacControlStatus m_status;
    bool m_busy = false;
    HomeChatState m_chat;
    std::optional<WorkspaceProfile> m_workspaceProfile;
    QList<MobileScheduledTask> m_scheduled;
    QList<MacCronSessionSummary> m_cronSessions;
    int m_childCount = 0;
    QList<MobileTaskCard> m_backgroundTasks;
    std::optional<QString> m_commandFailure;
    std::optional<bool> m_actionsAvailable;
    bool m_detailsExpanded = false;

    HomeView m_view;
    QString m_workspaceText;
    HomeActivitySummary m_activitySummary;
    bool m_computed = false;
};
