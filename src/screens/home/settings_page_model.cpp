/*
 * Backs the settings page: it mirrors the controller's status, busy flag and logs, and runs the
 * gateway settings panel through load, pick and save. Free functions derive labels and enabled
 * flags from plain state, and the model feeds them its own. Changes to the panel state end in
 * panelUpdated(), which refreshes the option rows before it signals. Saves go through
 * withSaving(), which refuses a second one and reloads after success, while loads are numbered so
 * that a stale answer is dropped. Coroutines that return to members after a wait take a lifetime
 * token first and check it afterwards.
 */
#include "screens/home/settings_page_model.h"

#include "app/mac_controller_screen.h"
#include "app/mac_i18n.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "relay_bridge/relay_api_client.h"
#include "screens/screen_texts.h"
#include "screens/user_error.h"

#include <QRegularExpression>

// Both tables must hold the same keys, because lookups such as remoteAccessText() use one key
// whatever the platform. The tables are static, so the returned reference stays valid.
const QList<ScreenText> &settingsTexts(MacPlatform platform)
{
    // The remote access lines are English in both languages, like the other status details.
    static const QList<ScreenText> macTable{
        {"remoteNotConfigured", "Connect this Mac to Veltrio so phones and browsers can reach it.",
         "Connect this Mac to Veltrio so phones and browsers can reach it."},
        {"remoteRelayOffline", "Veltrio cloud is unreachable. Remote devices cannot connect right now.",
         "Veltrio cloud is unreachable. Remote devices cannot connect right now."},
        {"remoteNotVisible", "Veltrio cloud is online, but this Mac is not visible from remote devices yet.",
         "Veltrio cloud is online, but this Mac is not visible from remote devices yet."},
        {"remoteConnected", "Connected to Veltrio cloud. Your other devices can access this Mac.",
         "Connected to Veltrio cloud. Your other devices can access this Mac."},
        {"actionFailed", "Could not change the Gravlo settings:", "无法更改 Gravlo 设置："},
    };
    static const QList<ScreenText> linuxTable{
        {"remoteNotConfigured", "Connect this computer to Veltrio so phones and browsers can reach it.",
         "Connect this computer to Veltrio so phones and browsers can reach it."},
        {"remoteRelayOffline", "Veltrio cloud is unreachable. Remote devices cannot connect right now.",
         "Veltrio cloud is unreachable. Remote devices cannot connect right now."},
        {"remoteNotVisible", "Veltrio cloud is online, but this computer is not visible from remote devices yet.",
         "Veltrio cloud is online, but this computer is not visible from remote devices yet."},
        {"remoteConnected", "Connected to Veltrio cloud. Your other devices can access this computer.",
         "Connected to Veltrio cloud. Your other devices can access this computer."},
        {"actionFailed", "Could not change the Gravlo settings:", "无法更改 Gravlo 设置："},
    };
    return platform == MacPlatform::macos ? macTable : linuxTable;
}

namespace gravlo_panel {

// The user's unsaved pick wins over the loaded mode; before a load the panel shows managed.
GravloModelMode shownMode(const GravloPanelState &state)
{
    if (state.selectedMode)
        return *state.selectedMode;
    return state.snapshot ? state.snapshot->modelMode : GravloModelMode::managed;
}

QStringList modelOptions(const GravloSettingsSnapshot &snapshot)
{
    if (!snapshot.models.isEmpty())
        return snapshot.models;
    // A gateway that lists no models still offers its default, so the picker can show the model in
    // use.
    if (!snapshot.defaultModel.trimmed().isEmpty())
        return {snapshot.defaultModel};
    return {};
}

int shownModelIndex(const GravloPanelState &state)
{
    if (!state.snapshot)
        return -1;
    // The index is -1 when the shown model is not among the options: with models a and b, default
    // c and no pick, nothing is selected.
    const QString shown = state.selectedModel.value_or(state.snapshot->defaultModel);
    return int(modelOptions(*state.snapshot).indexOf(shown));
}

bool saveEnabled(const GravloPanelState &state)
{
    if (state.saving || !state.snapshot)
        return false;
    // Only a model pick counts; a picked mode alone does not enable saving. With default "a", the
    // picks "a" and " a " leave it disabled and "b" enables it.
    const QString picked = state.selectedModel.value_or(QString()).trimmed();
    return !picked.isEmpty() && picked != state.snapshot->defaultModel;
}

bool applyManagedEnabled(const GravloPanelState &state)
{
    if (state.saving || !state.snapshot)
        return false;
    const GravloSettingsSnapshot &s = *state.snapshot;
    // The mode and both models must match. Managed mode with a different image model still allows
    // applying the defaults again.
    const bool alreadyApplied = s.modelMode == GravloModelMode::managed && s.defaultModel == kManagedTextModel
                                && s.imageModel == kManagedVisionModel;
    return !alreadyApplied;
}

bool useCustomEnabled(const GravloPanelState &state)
{
    return !state.saving && state.snapshot && state.snapshot->modelMode != GravloModelMode::custom;
}

} // namespace gravlo_panel

QString remoteAccessText(const MacControlStatus &status, MacLanguage language, MacPlatform platform)
{
    // The first unmet condition names the text, from the local setup outwards. An unconfigured
    // bridge is reported as such even when the relay is offline too, since that is what the user
    // has to settle first.
    const char *key = "remoteConnected";
    if (!status.bridgeConfigured)
        key = "remoteNotConfigured";
    else if (!status.relayOnline)
        key = "remoteRelayOffline";
    else if (!status.bridgeOnline)
        key = "remoteNotVisible";
    return ScreenTexts::text(settingsTexts(platform), QString::fromLatin1(key), language);
}

QString activityLogText(const QStringList &newestFirst)
{
    QStringList oldestFirst(newestFirst.crbegin(), newestFirst.crend());
    return oldestFirst.join(QStringLiteral("\n\n"));
}

// Walks the log from oldest to newest and rewrites only the lines it recognises. A rewritten line
// keeps its time stamp: "[12:00:00] ERROR: x" becomes "[12:00:00] ", the label and the words for
// x. The stored log is not changed.
QString readableActivityLogText(const QStringList &newestFirst, MacLanguage language)
{
    // "[HH:mm:ss] ERROR: text" and "[HH:mm:ss] Open browser failed: text": the failure in words;
    // an error the helper does not know stays as its own (prefix-free) text.
    static const QRegularExpression failure(QStringLiteral(R"(^(\[[0-9:]{8}\] )(?:ERROR: |Open browser failed: )(.*)$)"),
                                            QRegularExpression::DotMatchesEverythingOption);
    const QString label = ScreenTexts::text(user_error::screenTexts(), QStringLiteral("errorLabel"), language)
                          + (language == MacLanguage::zh ? QStringLiteral("：") : QStringLiteral(": "));
    // "[HH:mm:ss] FAILED (n)" with the command's output on the next line: the output in words.
    static const QRegularExpression exitFailure(QStringLiteral(R"(^(\[[0-9:]{8}\] )FAILED \(-?\d+\)$)"));
    auto words = [&](const QString &error) {
        const user_error::Reading reading = user_error::read(error);
        return reading.kind == user_error::Kind::generic ? reading.detail : user_error::sentence(reading.kind, language);
    };
    QStringList readable;
    for (auto it = newestFirst.crbegin(); it != newestFirst.crend(); ++it) {
        if (const QRegularExpressionMatch m = failure.match(*it); m.hasMatch()) {
            readable << m.captured(1) + label + words(m.captured(2));
            continue;
        }
        if (const QRegularExpressionMatch m = exitFailure.match(*it); m.hasMatch()) {
            const auto next = it + 1;
            // Because the walk runs backwards over a newest-first list, the next element is the
            // line logged right after this one. The section drops its time stamp but keeps later
            // brackets: "[12:00:01] a] b" gives "a] b".
            const QString output = next != newestFirst.crend() ? next->section(QStringLiteral("] "), 1) : QString();
            // A following line that starts with "> " or "ERROR: " is an entry of its own, not this
            // command's output, and must not be swallowed.
            const bool hasOutput = !output.isEmpty() && !output.startsWith(QLatin1String("> ")) && !output.startsWith(QLatin1String("ERROR: "));
            const user_error::Reading reading = user_error::read(output);
            // With output of no known kind both lines stay as written, since a rewrite would add
            // nothing.
            if (hasOutput && reading.kind != user_error::Kind::generic) {
                readable << m.captured(1) + label + words(output);
                // Together with the loop's own step this moves on by two lines.
                ++it; // the output is said in words; the log as written keeps it
                continue;
            }
        }
        readable << *it;
    }
    return readable.join(QStringLiteral("\n\n"));
}

SettingsPageModel::SettingsPageModel(Parts parts, QObject *parent)
    : QObject(parent), m_parts(parts), m_controller(parts.controller), m_i18n(parts.i18n)
{
    // Parts given by the caller win; the controller only fills the gaps. This has to come before
    // the texts object is built and the language signal is connected, as both use the final
    // pointer.
    if (!m_i18n && m_controller)
        m_i18n = m_controller->i18n();
    if (!m_parts.config && m_controller)
        m_parts.config = m_controller->config();
    m_texts = new ScreenTexts(settingsTexts() + user_error::screenTexts(), m_i18n, this);
    m_modelOptions = new RowListModel({QStringLiteral("name")}, this);
    if (m_i18n)
        connect(m_i18n, &MacI18n::changed, this, [this] {
            // Stored data does not depend on the language. Labels and error sentences are worded
            // when read, so announcing both groups is enough to have them read again.
            emit changed();
            emit panelChanged();
        });
    if (m_controller) {
        // Any of the three signals rereads all three values, so the page does not mix an old busy
        // flag with a new status.
        auto reread = [this] {
            readController();
            emit changed();
        };
        connect(m_controller, &MacControllerScreen::statusChanged, this, reread);
        connect(m_controller, &MacControllerScreen::busyChanged, this, reread);
        connect(m_controller, &MacControllerScreen::logsChanged, this, reread);
        readController();
    }
}

SettingsPageModel::~SettingsPageModel() = default;

QObject *SettingsPageModel::texts() const
{
    return m_texts;
}

bool SettingsPageModel::actionsAvailable() const
{
    // A value set through setActionsAvailable() overrides the default, which is whether a
    // controller still exists.
    return m_actionsAvailable.value_or(!m_controller.isNull());
}

MacLanguage SettingsPageModel::language() const
{
    return m_i18n ? m_i18n->language() : MacLanguage::en;
}

// Needs a live controller. Its callers are the constructor's controller branch and the handler of
// that controller's own signals.
void SettingsPageModel::readController()
{
    m_status = m_controller->status();
    m_busy = m_controller->busy();
    m_logs = m_controller->logs();
}

// Sets the value directly. With a controller connected, its next signal replaces this with the
// controller's own status; the same holds for setBusy() and setLogs().
void SettingsPageModel::setStatus(const MacControlStatus &status)
{
    m_status = status;
    emit changed();
}

void SettingsPageModel::setBusy(bool busy)
{
    m_busy = busy;
    emit changed();
}

void SettingsPageModel::setLogs(const QStringList &newestFirst)
{
    m_logs = newestFirst;
    emit changed();
}

void SettingsPageModel::setActionsAvailable(bool available)
{
    m_actionsAvailable = available;
    emit changed();
}

// ---- account ----

QString SettingsPageModel::accountText() const
{
    const MacStrings t(language());
    return m_status.bridgeConfigured ? t.linkedToAccount() : t.connectToEnableAccess();
}

QString SettingsPageModel::currentAccount() const
{
    const QString name = m_status.username.value_or(QString());
    // A blank name counts as signed out, but any other name is shown as stored, outer spaces
    // included.
    return name.trimmed().isEmpty() ? MacStrings(language()).notSignedIn() : name;
}

QString SettingsPageModel::signInLabel() const
{
    const MacStrings t(language());
    return m_status.bridgeConfigured ? t.signInAgain() : t.connectThisMac();
}

void SettingsPageModel::signIn()
{
    // The condition is tested again at the call, so a click that arrives after the state has
    // changed does nothing.
    if (signInEnabled() && m_controller)
        m_controller->openRelaySetup(false);
}

void SettingsPageModel::signOut()
{
    if (signOutEnabled() && m_controller)
        m_controller->disconnectBridge();
}

// ---- Gravlo settings panel ----

QString SettingsPageModel::panelState() const
{
    // These strings are compared elsewhere: followStoredSettings() reloads only in the state
    // "loaded", so a changed name must change there too.
    switch (m_loadState) {
    case LoadState::idle: return QStringLiteral("idle");
    case LoadState::loading: return QStringLiteral("loading");
    case LoadState::loaded: return QStringLiteral("loaded");
    case LoadState::failed: return QStringLiteral("failed");
    }
    return {};
}

QString SettingsPageModel::gatewayLine() const
{
    // An empty line means that nothing is loaded, which the other snapshot lines below follow as
    // well.
    if (!m_panel.snapshot)
        return {};
    const MacStrings t(language());
    const QString state = m_panel.snapshot->gatewayReachable ? t.online() : t.offline();
    const QString url = m_panel.snapshot->gatewayUrl;
    return url.isEmpty() ? state : state + u' ' + url;
}

QString SettingsPageModel::providersLine() const
{
    if (!m_panel.snapshot)
        return {};
    return m_panel.snapshot->providers.isEmpty() ? MacStrings(language()).noneConfigured()
                                                 : m_panel.snapshot->providers.join(QStringLiteral(", "));
}

QString SettingsPageModel::workspaceLine() const
{
    if (!m_panel.snapshot)
        return {};
    // The dash tells a loaded but unset value from one that is not loaded yet.
    return m_panel.snapshot->workspaceDir.isEmpty() ? QStringLiteral("-") : m_panel.snapshot->workspaceDir;
}

QString SettingsPageModel::defaultAgentLine() const
{
    if (!m_panel.snapshot)
        return {};
    return m_panel.snapshot->defaultAgentId.isEmpty() ? QStringLiteral("-") : m_panel.snapshot->defaultAgentId;
}

void SettingsPageModel::panelUpdated()
{
    QList<QVariantMap> rows;
    if (m_panel.snapshot)
        for (const QString &model : gravlo_panel::modelOptions(*m_panel.snapshot))
            rows.append(QVariantMap{{QStringLiteral("name"), model}});
    // The rows go in before the signal, so that a selection index read in answer to it already
    // fits the list. Without a snapshot the list is emptied.
    m_modelOptions->setRows(rows);
    emit panelChanged();
}

void SettingsPageModel::panelShown()
{
    // A running load is not restarted, and a loaded panel keeps its data and the user's unsaved
    // picks when it is shown again.
    if (m_loadState == LoadState::idle || m_loadState == LoadState::failed)
        reload();
}

void SettingsPageModel::pageClosed()
{
    ++m_loadSeq; // a load still running belongs to the old panel
    m_loadState = LoadState::idle;
    m_loadError.clear();
    m_actionError.clear();
    // The saving flag is left alone on purpose: withSaving() clears it when its operation ends,
    // and until then a second save has to stay blocked.
    m_panel.snapshot.reset();
    m_panel.selectedModel.reset();
    m_panel.selectedMode.reset();
    panelUpdated();
}

void SettingsPageModel::chooseMode(const QString &mode)
{
    // Picks are refused during a save because the reload after a successful one clears them.
    // Unknown mode names are ignored.
    if (m_panel.saving || (mode != QLatin1String("managed") && mode != QLatin1String("custom")))
        return;
    m_panel.selectedMode = gravloModelModeFromName(mode);
    panelUpdated();
}

void SettingsPageModel::chooseModel(const QString &model)
{
    if (m_panel.saving)
        return;
    // Any text is taken here; saveEnabled() is what rejects a blank or unchanged model.
    m_panel.selectedModel = model;
    panelUpdated();
}

void SettingsPageModel::reload()
{
    // Starts the load without waiting for it. withSaving() awaits reloadAsync() instead, because
    // it needs to know when the load has ended.
    startDetached(reloadAsync(), vlog::kMacConfig);
}

void SettingsPageModel::saveModel()
{
    startDetached(saveModelAsync(), vlog::kMacConfig);
}

void SettingsPageModel::applyManagedDefaults()
{
    startDetached(applyManagedDefaultsAsync(), vlog::kMacConfig);
}

void SettingsPageModel::useCustomModels()
{
    startDetached(useCustomModelsAsync(), vlog::kMacConfig);
}

// Drops the unsaved picks and old errors, then loads a new snapshot. The previous snapshot stays
// in place during the wait, so its values remain readable until the answer arrives.
QCoro::Task<void> SettingsPageModel::reloadAsync()
{
    m_panel.selectedModel.reset();
    m_panel.selectedMode.reset();
    m_actionError.clear();
    m_loadState = LoadState::loading;
    m_loadError.clear();
    // Each load keeps the number it was given. If load 7 is still waiting when load 8 starts, 7 no
    // longer equals the counter and its late answer is thrown away.
    const quint64 seq = ++m_loadSeq;
    panelUpdated();
    GravloConfigService *config = m_parts.config;
    const LifetimeGuard::Token alive = m_guard.token();
    std::optional<GravloSettingsSnapshot> snapshot;
    QString error;
    if (!config) {
        error = QStringLiteral("Gravlo settings are not available.");
    } else {
        try {
            snapshot = co_await config->loadSettings();
        } catch (...) {
            error = errorText(std::current_exception());
        }
    }
    // A newer load (or a closed page) owns the panel now.
    if (!LifetimeGuard::alive(alive) || seq != m_loadSeq)
        co_return;
    if (snapshot) {
        m_panel.snapshot = std::move(snapshot);
        m_loadState = LoadState::loaded;
    } else {
        vlog::line(vlog::kMacConfig, QStringLiteral("loading the Gravlo settings failed: ") + error);
        // Clearing the snapshot also disables the save and mode actions, which all require one.
        m_panel.snapshot.reset();
        // A blank error gets a text because loadError() takes an empty string to mean that nothing
        // failed.
        m_loadError = error.trimmed().isEmpty() ? QStringLiteral("unknown error") : error;
        m_loadState = LoadState::failed;
    }
    panelUpdated();
}

// Runs one settings change at a time. The operation is taken by value and so lives in this
// coroutine's frame; a lambda that is itself a coroutine reads its captures from there after a
// wait, so a reference would not do.
QCoro::Task<void> SettingsPageModel::withSaving(QString what, std::function<QCoro::Task<void>()> operation)
{
    if (m_panel.saving)
        co_return;
    m_panel.saving = true;
    m_actionError.clear();
    panelUpdated();
    const LifetimeGuard::Token alive = m_guard.token();
    // The outcome is only noted inside the try block. Members are touched after the lifetime check
    // below, on both paths.
    bool ok = false;
    QString error;
    try {
        auto step = operation();
        co_await step;
        ok = true;
    } catch (...) {
        error = errorText(std::current_exception());
    }
    if (!LifetimeGuard::alive(alive))
        co_return;
    if (ok) {
        // Saving stays set during the reload, which keeps the buttons disabled until the new
        // snapshot is in. A failing reload shows as a load error; the change itself still counts
        // as done.
        auto reloading = reloadAsync();
        co_await reloading;
        // The reload waits too, so the object may have gone in the meantime and is checked once
        // more.
        if (!LifetimeGuard::alive(alive))
            co_return;
    } else {
        vlog::line(vlog::kMacConfig, what + QStringLiteral(" failed: ") + error);
        // On failure there is no reload, so the user's picks survive for another try.
        m_actionError = error.trimmed().isEmpty() ? QStringLiteral("unknown error") : error;
    }
    m_panel.saving = false;
    panelUpdated();
}

QCoro::Task<void> SettingsPageModel::saveModelAsync()
{
    // Copied now because the reload after the save clears the pick; the lambda holds its own copy
    // of the name.
    const QString model = m_panel.selectedModel.value_or(QString()).trimmed();
    GravloConfigService *config = m_parts.config;
    if (!saveEnabled() || model.isEmpty() || !config)
        co_return;
    auto run = withSaving(QStringLiteral("Saving the default model"), [config, model]() { return config->setDefaultModel(model); });
    co_await run;
}

QCoro::Task<void> SettingsPageModel::useCustomModelsAsync()
{
    GravloConfigService *config = m_parts.config;
    if (!useCustomEnabled() || !config)
        co_return;
    // The mode switch is an ordinary call, wrapped in a coroutine to fit withSaving(). An
    // exception from it surfaces where the task is awaited and is reported like any other failure.
    auto run = withSaving(QStringLiteral("Switching to custom models"), [config]() -> QCoro::Task<void> {
        config->setCustomMode();
        co_return;
    });
    co_await run;
}

QCoro::Task<void> SettingsPageModel::applyManagedDefaultsAsync()
{
    if (!applyManagedEnabled())
        co_return;
    auto run = withSaving(QStringLiteral("Applying the managed defaults"), [this]() { return applyManagedDefaultsSteps(); });
    co_await run;
}

// Fetches the managed defaults and a provider token from the relay, then hands both to the gateway
// configuration. Members are read before the first wait and only locals are used after it, so no
// lifetime check is needed here.
QCoro::Task<void> SettingsPageModel::applyManagedDefaultsSteps()
{
    GravloConfigService *config = m_parts.config;
    RelayBridgeCredentialStore *store = m_parts.credentials;
    Clock *clock = m_parts.clock ? m_parts.clock : &Clock::system();
    if (!config)
        throw StateError(QStringLiteral("Gravlo settings are not available"));
    std::optional<RelayBridgeCredentials> credentials;
    if (store)
        credentials = co_await store->load();
    // Thrown rather than returned, so that withSaving() shows a failure instead of treating the
    // step as done.
    if (!credentials)
        throw StateError(QStringLiteral("Relay account is required for Veltrio managed models"));
    const RelayBridgeApiClient relay(credentials->relayBaseUrl, *clock);
    // Both relay requests come before the configuration is touched. If either throws, the gateway
    // settings stay as they were.
    const RelayManagedModelDefaults defaults = co_await relay.getManagedModelDefaults(credentials->sessionToken);
    const RelayManagedProviderToken token =
        co_await relay.issueManagedProviderToken(credentials->label, credentials->sessionToken, credentials->tunnelId);
    VeltrioManagedModelDefaults managed;
    managed.providerId = defaults.providerId;
    managed.baseUrl = defaults.baseUrl;
    managed.token = token.token;
    managed.textModel = defaults.textModel;
    managed.imageModel = defaults.imageModel;
    managed.models = defaults.models;
    co_await config->applyManagedDefaults(managed);
}

// ---- language ----

QString SettingsPageModel::languageMode() const
{
    return m_i18n ? m_i18n->modeName() : QStringLiteral("system");
}

void SettingsPageModel::chooseLanguage(const QString &mode)
{
    // Choosing the current mode again changes nothing. No signal is sent from here; the
    // constructor's connection to MacI18n::changed announces a new language.
    if (!m_i18n || mode == m_i18n->modeName())
        return;
    m_i18n->setModeName(mode);
}

// ---- errors in words ----

QString SettingsPageModel::loadError() const
{
    // The raw error is stored and put into words on each read, so the sentence follows a language
    // change.
    return m_loadError.isEmpty() ? QString() : user_error::fromText(m_loadError, language()).sentence;
}

QString SettingsPageModel::loadErrorDetail() const
{
    return m_loadError.isEmpty() ? QString() : user_error::fromText(m_loadError, language()).detail;
}

QString SettingsPageModel::actionError() const
{
    if (m_actionError.isEmpty())
        return {};
    // An error of no known kind is already in words (the gateway tool's own sentence, such as a
    // managed model that needs an account): it is shown as it reads, not as "Something went wrong.".
    const user_error::Reading reading = user_error::read(m_actionError);
    const QString reason = reading.kind == user_error::Kind::generic && !reading.detail.isEmpty()
        ? reading.detail
        : user_error::sentence(reading.kind, language());
    return m_texts->text(QStringLiteral("actionFailed")) + u' ' + reason;
}

QString SettingsPageModel::actionErrorDetail() const
{
    // For a generic error actionError() already shows the detail as its reason, so it is not
    // repeated here.
    if (m_actionError.isEmpty() || user_error::read(m_actionError).kind == user_error::Kind::generic)
        return {};
    return user_error::fromText(m_actionError, language()).detail;
}

namespace {
// The local gateway's line is a failure when it is offline and the line reads as a known failure
// (the health check's HTTP error, a time-out); the status lines themselves stay as they are.
std::optional<UserError> gatewayLineFailure(const MacControlStatus &status, MacLanguage language)
{
    // While the gateway is online or still being checked, its detail line is ordinary status,
    // whatever words it contains.
    if (status.gravloOnline || status.gravloChecking)
        return std::nullopt;
    const user_error::Reading reading = user_error::read(status.gravloDetail);
    if (reading.kind == user_error::Kind::none || reading.kind == user_error::Kind::generic)
        return std::nullopt;
    return user_error::fromText(status.gravloDetail, language);
}
} // namespace

QString SettingsPageModel::gravloDetail() const
{
    const auto failure = gatewayLineFailure(m_status, language());
    // Both detail getters go through the same test, so the extra detail appears only beside a
    // reworded sentence. Otherwise the status line is shown unchanged.
    return failure ? failure->sentence : m_status.gravloDetail;
}

QString SettingsPageModel::gravloDetailMore() const
{
    const auto failure = gatewayLineFailure(m_status, language());
    return failure ? failure->detail : QString();
}

QString SettingsPageModel::logText() const
{
    return readableActivityLogText(m_logs, language());
}

// ---- diagnostics ----

QString SettingsPageModel::remoteText() const
{
    return remoteAccessText(m_status, language());
}

void SettingsPageModel::startLocalAi()
{
    // Starting has its own condition, while stop, restart and reconnect share commandsEnabled().
    // As with signing in, each is tested again at the call, and without a controller nothing
    // happens.
    if (startEnabled() && m_controller)
        m_controller->startLocalAi();
}

void SettingsPageModel::stopLocalAi()
{
    if (commandsEnabled() && m_controller)
        m_controller->stopLocalAi();
}

void SettingsPageModel::restartLocalAi()
{
    if (commandsEnabled() && m_controller)
        m_controller->restartLocalAi();
}

void SettingsPageModel::reconnectAccess()
{
    if (commandsEnabled() && m_controller)
        m_controller->restartCloudLink();
}
