#pragma once
// The controller screen: the heart of the app window. It holds the long-lived services, keeps the
// hub status current (a status pass every 5 seconds, forced passes at start-up and on Home and
// Settings, none on the chat page once start-up is over), holds the local gateway's line steady
// through start-up and short reconnects, runs the user's commands one at a time into the activity
// log, owns the section navigation and the titlebar channel's app side, keeps the active chat
// session's workspace in step, and answers the tray menu. QML binds to it as the `Controller`
// singleton; it decides, QML lays out.
#include "app/hub_control.h"
#include "app/hub_status_rules.h"
#include "core/clock.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>

class GravloConfigService;
class MacGatewayController;
class MacI18n;
class MacTitlebarChannel;
class TrayMenuModel;
class WorkspaceService;

class MacControllerScreen : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString section READ sectionText NOTIFY navigationChanged)
    Q_PROPERTY(bool canNavigateBack READ canNavigateBack NOTIFY navigationChanged)
    Q_PROPERTY(bool sidebarVisible READ sidebarVisible NOTIFY navigationChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QVariantMap status READ statusMap NOTIFY statusChanged)
    Q_PROPERTY(QString hubState READ hubStateText NOTIFY statusChanged)
    Q_PROPERTY(QStringList logs READ logs NOTIFY logsChanged)
    Q_PROPERTY(bool nativeChatPreloaded READ nativeChatPreloaded NOTIFY statusChanged)

public:
    static constexpr Millis kStatusInterval{5000};
    static constexpr Millis kAutoRecoverInterval{30000};
    static inline const QList<Millis> kStartupRefreshDelays{Millis(2000), Millis(5000), Millis(10000)};

    // The services the screen works with. The screen does not own them; they must outlive it (or
    // its dispose()). Only `service`, `gateway` and `clock` are required.
    struct Parts
    {
        HubControl *service = nullptr;
        MacGatewayController *gateway = nullptr;
        WorkspaceService *workspace = nullptr;
        GravloConfigService *config = nullptr;
        MacI18n *i18n = nullptr;
        MacTitlebarChannel *titlebar = nullptr;
        TrayMenuModel *tray = nullptr;
        Clock *clock = nullptr;
        // Local time for the activity log's "[HH:MM:SS]"; the clock's time in local time when unset.
        std::function<QDateTime()> localTime;
    };

    explicit MacControllerScreen(Parts parts, QObject *parent = nullptr);
    ~MacControllerScreen() override;

    // The start-up order: titlebar handler, workspace context provider, session and workspace
    // listeners, the workspace load, the tray listener, the start-up hold, the saved bridge, the
    // native chat preload, the start-up refreshes at 2, 5 and 10 s, skill prewarm, the first
    // status pass, the 5-second timer, the titlebar state. Call once.
    void start();
    // The dispose order: timers, the gateway controller, the workspace service, the language
    // listener, the titlebar handler, the tray listener. Afterwards nothing runs or redraws.
    void dispose();
    bool shown() const { return m_shown; }

    // --- Status loop ---
    // One status pass; dropped when one is in flight, or on the chat page after start-up unless
    // forced. Failures leave the status unchanged and reach the caller.
    QCoro::Task<void> refresh(bool forceRelayNetwork);
    QCoro::Task<void> refresh() { return refresh(false); }
    // One user command: ignored while another runs; logs "> label", the summary, the trimmed
    // output and "ERROR: " on failure; then a status pass, then not busy.
    QCoro::Task<void> run(QString label, std::function<QCoro::Task<CommandResult>()> action);
    void addLog(const QString &text);

    const MacControlStatus &status() const { return m_status; }
    HubState hubState() const { return hubStateOf(m_status); }
    bool busy() const { return m_busy; }
    bool refreshing() const { return m_refreshing; }
    const QStringList &logs() const { return m_log.lines(); }
    // How the newest command ended, as data (the log says the same in words): its error, or its
    // output (else its summary) when it exited non-zero; none while it runs or when it went well.
    // Set before the log lines of its end are added, so a page that follows the log reads it.
    const std::optional<QString> &lastCommandFailure() const { return m_lastCommandFailure; }
    bool nativeChatPreloaded() const { return m_nativeChatPreloaded; }
    // Redraws of the status so far (a pass whose status signature did not change draws nothing).
    int statusRedraws() const { return m_statusRedraws; }
    int autoRecoverAttempts() const { return m_autoRecoverAttempts; }
    QString sessionKey() const { return m_sessionKey; }

    // --- Navigation ---
    MacSection section() const { return m_navigator.current(); }
    const QList<MacSection> &sectionHistory() const { return m_navigator.history(); }
    bool canNavigateBack() const { return m_navigator.canGoBack(); }
    bool sidebarVisible() const { return m_sidebarVisible; }
    void navigateToSection(MacSection section);
    Q_INVOKABLE void navigateTo(const QString &sectionName);
    Q_INVOKABLE void navigateBack();
    // The app side of the titlebar channel; throws MissingPluginError for an unknown method.
    QVariant handleTitlebarCall(const QString &method, const QVariant &arguments);

    // --- Actions for the screens (each ignored while a command runs where the table says so) ---
    Q_INVOKABLE void refreshNow();
    Q_INVOKABLE void startLocalAi();
    Q_INVOKABLE void stopLocalAi();
    Q_INVOKABLE void restartLocalAi();
    Q_INVOKABLE void openWeb();
    Q_INVOKABLE void restartCloudLink();
    // Asks QML for the sign-in dialog (signInRequested); nothing while busy.
    Q_INVOKABLE void openRelaySetup(bool createAccount);
    // The sign-in dialog finished with this machine's label: log, refresh, open the web app.
    Q_INVOKABLE void completeSignIn(const QString &label);
    // Asks QML for the sign-out confirmation (signOutRequested); nothing while busy.
    Q_INVOKABLE void disconnectBridge();
    // The sign-out dialog's answer: only a yes signs out.
    Q_INVOKABLE void answerSignOut(bool confirmed);
    // Sidebar: go to chat, then a new chat (nothing while busy); select or archive a chat.
    Q_INVOKABLE void newChat();
    Q_INVOKABLE void openChat(const QString &key);
    Q_INVOKABLE void archiveChat(const QString &key);
    // Skills page: prepare the composer's prompt, then go to chat.
    Q_INVOKABLE void useSkill(const QString &skillName);
    // Tray menu entries by key; an unknown key does nothing.
    Q_INVOKABLE void handleTrayItem(const QString &key);

    MacGatewayController *gateway() const { return m_parts.gateway; }
    WorkspaceService *workspace() const { return m_parts.workspace; }
    GravloConfigService *config() const { return m_parts.config; }
    HubControl *service() const { return m_parts.service; }
    MacI18n *i18n() const { return m_parts.i18n; }

signals:
    void statusChanged();
    void busyChanged();
    void logsChanged();
    void navigationChanged();
    // QML shows the sign-in dialog / the sign-out confirmation.
    void signInRequested(bool createAccount);
    void signOutRequested();
    // A short message for the user (for example "archiveSessionFailed"), as a MacStrings key.
    void transientMessage(const QString &stringKey);
    // The tray asks for the window, or for the end of the app.
    void showWindowRequested();
    void quitRequested();

private:
    QString sectionText() const { return sectionName(section()); }
    QString hubStateText() const { return hubStateName(hubState()); }
    QVariantMap statusMap() const;
    QDateTime localNow() const;
    void syncTitlebarState();
    void scheduleStartupRelayRefreshes();
    void startStatusTimer();
    QCoro::Task<void> preloadNativeChat();
    QCoro::Task<void> startSavedBridge();
    QCoro::Task<void> autoRecoverBridge();
    QCoro::Task<void> signedIn(QString label);
    // The tray's "Sign in or Create Account...": the window, then the dialog, even while busy.
    void openRelaySetupFromTray();
    void onGatewayChanged();
    void onWorkspaceChanged();
    void setBusy(bool busy);
    // Starts a command without waiting for it (button and tray actions).
    void launch(const QString &label, std::function<QCoro::Task<CommandResult>()> action);

    Parts m_parts;
    // Lets a running coroutine see that the screen went away while it waited.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_started = false;
    bool m_shown = false;
    MacControlStatus m_status;
    std::unique_ptr<GravloStatusHold> m_hold;
    ActivityLog m_log;
    SectionNavigator m_navigator;
    bool m_sidebarVisible = true;
    bool m_refreshing = false;
    bool m_busy = false;
    std::optional<QString> m_lastCommandFailure;
    bool m_nativeChatPreloaded = false;
    std::optional<QDateTime> m_lastAutoRecoverAt;
    int m_statusRedraws = 0;
    int m_autoRecoverAttempts = 0;
    QString m_sessionKey = QStringLiteral("main");
    TimerHandle m_statusTimer;
    QList<TimerHandle> m_startupRefreshTimers;
    QList<QMetaObject::Connection> m_connections;
};
