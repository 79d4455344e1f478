#pragma once
// The settings page's view model (`Screens.settings`): the account connection, the Gravlo settings
// panel (managed or custom models, the default model, save and apply), the language choice, and the
// diagnostics with the service rows and the activity log.
#include "app/gravlo_config_service.h"
#include "app/mac_control_status.h"
#include "app/mac_strings.h"
#include "core/async.h"
#include "relay_bridge/credential_store.h"
#include "screens/home/row_list_model.h"
#include "screens/screen_texts.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

class Clock;
class MacControllerScreen;
class MacI18n;
class ScreenTexts;

// The page's own texts, in the words of the given platform.
const QList<ScreenText> &settingsTexts(MacPlatform platform = kBuildPlatform);

// The Gravlo settings panel, as pure rules of its state.
struct GravloPanelState
{
    std::optional<GravloSettingsSnapshot> snapshot;
    std::optional<QString> selectedModel;
    std::optional<GravloModelMode> selectedMode;
    bool saving = false;
};
namespace gravlo_panel {
inline const QString kManagedTextModel = QStringLiteral("veltrio/deepseek");
inline const QString kManagedVisionModel = QStringLiteral("veltrio/qwen3.6-plus");
// The segment shown: the picked one, else the stored mode.
GravloModelMode shownMode(const GravloPanelState &state);
// The drop-down's entries: the configured models, or the non-blank default model alone.
QStringList modelOptions(const GravloSettingsSnapshot &snapshot);
// The entry shown: the picked model, else the default model, when it is listed; else none (-1).
int shownModelIndex(const GravloPanelState &state);
// Not saving, a picked model that is not blank and differs from the default model.
bool saveEnabled(const GravloPanelState &state);
// Not saving, and not already managed with both managed models in place.
bool applyManagedEnabled(const GravloPanelState &state);
// Not saving and not already custom.
bool useCustomEnabled(const GravloPanelState &state);
} // namespace gravlo_panel

// "Connect this computer to Veltrio ..." and the other lines of the remote access row, first match.
QString remoteAccessText(const MacControlStatus &status, MacLanguage language, MacPlatform platform = kBuildPlatform);
// The activity log as it was written: oldest line first, lines apart by a blank line.
QString activityLogText(const QStringList &newestFirst);
// The same log as the panel shows it: each failure line ("ERROR: ...", or "FAILED (n)" followed by
// output the error helper knows) says what went wrong in words ("Error: " + the sentence); the log
// as written is the panel's detail.
QString readableActivityLogText(const QStringList &newestFirst, MacLanguage language);

class SettingsPageModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *texts READ texts CONSTANT)
    Q_PROPERTY(int twoColumnMinWidth READ twoColumnMinWidth CONSTANT)
    // account
    Q_PROPERTY(QString accountText READ accountText NOTIFY changed)
    Q_PROPERTY(QString currentAccount READ currentAccount NOTIFY changed)
    Q_PROPERTY(QString signInLabel READ signInLabel NOTIFY changed)
    Q_PROPERTY(bool signInEnabled READ signInEnabled NOTIFY changed)
    Q_PROPERTY(bool signOutOffered READ signOutOffered NOTIFY changed)
    Q_PROPERTY(bool signOutEnabled READ signOutEnabled NOTIFY changed)
    // Gravlo settings panel
    Q_PROPERTY(QString panelState READ panelState NOTIFY panelChanged)
    // A failed load in words, and the error's own text for the "Details" disclosure.
    Q_PROPERTY(QString loadError READ loadError NOTIFY panelChanged)
    Q_PROPERTY(QString loadErrorDetail READ loadErrorDetail NOTIFY panelChanged)
    Q_PROPERTY(QString shownMode READ shownModeName NOTIFY panelChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY panelChanged)
    Q_PROPERTY(bool applyManagedEnabled READ applyManagedEnabled NOTIFY panelChanged)
    Q_PROPERTY(QObject *modelOptions READ modelOptions CONSTANT)
    Q_PROPERTY(int shownModelIndex READ shownModelIndex NOTIFY panelChanged)
    Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY panelChanged)
    Q_PROPERTY(bool useCustomEnabled READ useCustomEnabled NOTIFY panelChanged)
    Q_PROPERTY(QString managedTextModel READ managedTextModel CONSTANT)
    Q_PROPERTY(QString managedVisionModel READ managedVisionModel CONSTANT)
    Q_PROPERTY(QString gatewayLine READ gatewayLine NOTIFY panelChanged)
    Q_PROPERTY(QString providersLine READ providersLine NOTIFY panelChanged)
    Q_PROPERTY(QString workspaceLine READ workspaceLine NOTIFY panelChanged)
    Q_PROPERTY(QString defaultAgentLine READ defaultAgentLine NOTIFY panelChanged)
    Q_PROPERTY(QString actionError READ actionError NOTIFY panelChanged)
    Q_PROPERTY(QString actionErrorDetail READ actionErrorDetail NOTIFY panelChanged)
    // language
    Q_PROPERTY(QString languageMode READ languageMode NOTIFY changed)
    // diagnostics
    Q_PROPERTY(bool gravloOnline READ gravloOnline NOTIFY changed)
    Q_PROPERTY(QString gravloDetail READ gravloDetail NOTIFY changed)
    Q_PROPERTY(QString gravloDetailMore READ gravloDetailMore NOTIFY changed)
    Q_PROPERTY(bool bridgeOnline READ bridgeOnline NOTIFY changed)
    Q_PROPERTY(QString remoteText READ remoteText NOTIFY changed)
    Q_PROPERTY(bool commandsEnabled READ commandsEnabled NOTIFY changed)
    Q_PROPERTY(bool startEnabled READ startEnabled NOTIFY changed)
    Q_PROPERTY(QString startStyle READ startStyle NOTIFY changed)
    Q_PROPERTY(QString logText READ logText NOTIFY changed)
    Q_PROPERTY(QString rawLogText READ rawLogText NOTIFY changed)
    Q_PROPERTY(bool hasLogs READ hasLogs NOTIFY changed)

public:
    static constexpr int kTwoColumnMinWidth = 980;

    struct Parts
    {
        MacControllerScreen *controller = nullptr;
        // The gateway configuration (the controller screen's instance).
        GravloConfigService *config = nullptr;
        // Where the saved relay credentials are read (managed models need the account).
        RelayBridgeCredentialStore *credentials = nullptr;
        MacI18n *i18n = nullptr;
        // For the relay calls' time limits; the real clock when not given.
        Clock *clock = nullptr;
    };

    explicit SettingsPageModel(Parts parts, QObject *parent = nullptr);
    ~SettingsPageModel() override;

    // --- Feeding without a controller (tests and screenshots) ---
    void setStatus(const MacControlStatus &status);
    void setBusy(bool busy);
    void setLogs(const QStringList &newestFirst);
    void setActionsAvailable(bool available);

    QObject *texts() const;
    int twoColumnMinWidth() const { return kTwoColumnMinWidth; }

    QString accountText() const;
    QString currentAccount() const;
    QString signInLabel() const;
    bool signInEnabled() const { return !m_busy && actionsAvailable(); }
    // Sign out exists only with an account to leave.
    bool signOutOffered() const { return m_status.bridgeConfigured; }
    bool signOutEnabled() const { return signOutOffered() && !m_busy && actionsAvailable(); }

    // "idle" (not yet shown), "loading", "loaded" or "failed".
    QString panelState() const;
    QString loadError() const;
    QString loadErrorDetail() const;
    const GravloPanelState &panel() const { return m_panel; }
    GravloModelMode shownMode() const { return gravlo_panel::shownMode(m_panel); }
    QString shownModeName() const { return gravloModelModeName(shownMode()); }
    bool saving() const { return m_panel.saving; }
    bool applyManagedEnabled() const { return m_panel.snapshot && gravlo_panel::applyManagedEnabled(m_panel); }
    RowListModel *modelOptions() const { return m_modelOptions; }
    int shownModelIndex() const { return gravlo_panel::shownModelIndex(m_panel); }
    bool saveEnabled() const { return m_panel.snapshot && gravlo_panel::saveEnabled(m_panel); }
    bool useCustomEnabled() const { return m_panel.snapshot && gravlo_panel::useCustomEnabled(m_panel); }
    QString managedTextModel() const { return gravlo_panel::kManagedTextModel; }
    QString managedVisionModel() const { return gravlo_panel::kManagedVisionModel; }
    QString gatewayLine() const;
    QString providersLine() const;
    QString workspaceLine() const;
    QString defaultAgentLine() const;
    // Why the last save or apply failed, in words (cleared by the next one and by every reload).
    QString actionError() const;
    QString actionErrorDetail() const;

    QString languageMode() const;

    bool gravloOnline() const { return m_status.gravloOnline; }
    // The local gateway's line; a failure (offline with a health-check error) in words, with the
    // line as written in gravloDetailMore.
    QString gravloDetail() const;
    QString gravloDetailMore() const;
    bool bridgeOnline() const { return m_status.bridgeOnline; }
    QString remoteText() const;
    bool commandsEnabled() const { return !m_busy && actionsAvailable(); }
    // Start is the suggested action only while the local AI service is down; once it runs there is
    // nothing to start.
    bool startEnabled() const { return commandsEnabled() && !m_status.gravloOnline; }
    QString startStyle() const { return m_status.gravloOnline ? QStringLiteral("outlined") : QStringLiteral("tonal"); }
    QString logText() const;
    QString rawLogText() const { return activityLogText(m_logs); }
    bool hasLogs() const { return !m_logs.isEmpty(); }

    // --- Account ---
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void signOut();

    // --- Gravlo settings panel ---
    // The panel appeared: loads the settings unless they are loaded (a failed load is retried).
    Q_INVOKABLE void panelShown();
    // The page went away: the next panel starts afresh.
    Q_INVOKABLE void pageClosed();
    // Picks a segment ("managed" or "custom") or a model; nothing is saved. Ignored while saving.
    Q_INVOKABLE void chooseMode(const QString &mode);
    Q_INVOKABLE void chooseModel(const QString &model);
    Q_INVOKABLE void reload();
    Q_INVOKABLE void saveModel();
    Q_INVOKABLE void applyManagedDefaults();
    Q_INVOKABLE void useCustomModels();
    // The same operations, awaitable; none of them fails (failures become state and a log line).
    QCoro::Task<void> reloadAsync();
    QCoro::Task<void> saveModelAsync();
    QCoro::Task<void> applyManagedDefaultsAsync();
    QCoro::Task<void> useCustomModelsAsync();

    // --- Language ---
    // "system", "en" or "zh"; the current one again writes nothing.
    Q_INVOKABLE void chooseLanguage(const QString &mode);

    // --- Diagnostics ---
    Q_INVOKABLE void startLocalAi();
    Q_INVOKABLE void stopLocalAi();
    Q_INVOKABLE void restartLocalAi();
    Q_INVOKABLE void reconnectAccess();

signals:
    void changed();
    void panelChanged();

private:
    enum class LoadState { idle, loading, loaded, failed };
    bool actionsAvailable() const;
    MacLanguage language() const;
    void readController();
    void panelUpdated();
    // Runs one panel operation with `saving` set; a failure is logged and shown as actionError.
    QCoro::Task<void> withSaving(QString what, std::function<QCoro::Task<void>()> operation);
    QCoro::Task<void> applyManagedDefaultsSteps();

    Parts m_parts;
    QPointer<MacControllerScreen> m_controller;
    QPointer<MacI18n> m_i18n;
    ScreenTexts *m_texts = nullptr;
    RowListModel *m_modelOptions = nullptr;
    LifetimeGuard m_guard;

    MacControlStatus m_status;
    bool m_busy = false;
    QStringList m_logs;
    std::optional<bool> m_actionsAvailable;

    LoadState m_loadState = LoadState::idle;
    QString m_loadError;
    quint64 m_loadSeq = 0;
    GravloPanelState m_panel;
    QString m_actionError;
};
