/*
 * Runs the controller window: it polls the hub status, runs user commands and keeps navigation,
 * chat session and workspace in step. start() connects the signals and launches the background
 * work; dispose() undoes this and has no effect before start(). A status pass goes from the
 * service through copyWith and the hold into m_status, and the screens are told when the signature
 * differs. Buttons and tray items go through launch() to run(), where m_busy admits one command at
 * a time. Coroutines that use the object after a wait first test a weak pointer to m_alive, since
 * the screen may be gone by then.
 */
#include "app/mac_controller_screen.h"

#include "app/gravlo_config_service.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "app/mac_titlebar_channel.h"
#include "app/tray_menu_model.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "workspace/workspace_service.h"

#include <QScopeGuard>

namespace {
constexpr auto kTag = "[MacController] ";
constexpr auto kChatTag = "[MacChat] ";
} // namespace

MacControllerScreen::MacControllerScreen(Parts parts, QObject *parent) : QObject(parent), m_parts(std::move(parts))
{
    // Later code uses the clock without a null check, so a missing one is replaced by the system
    // clock here.
    if (!m_parts.clock)
        m_parts.clock = &Clock::system();
    // Created here so that a status pass before start() has a hold to use; start() replaces it to
    // count from its own time.
    m_hold = std::make_unique<GravloStatusHold>(m_parts.clock->now());
}

MacControllerScreen::~MacControllerScreen()
{
    dispose();
}

QDateTime MacControllerScreen::localNow() const
{
    return m_parts.localTime ? m_parts.localTime() : m_parts.clock->now().toLocalTime();
}

void MacControllerScreen::start()
{
    // dispose() does not reset m_started, so a screen that has been disposed cannot be started
    // again.
    if (m_started)
        return;
    m_started = true;
    m_shown = true;

    // 1. The titlebar's calls reach the navigation.
    if (m_parts.titlebar)
        m_parts.titlebar->setAppHandler([this](const QString &method, const QVariant &arguments) {
            return handleTitlebarCall(method, arguments);
        });
    // 2-4. The agent gets the workspace's context; the session and the workspace follow each other.
    if (m_parts.workspace) {
        // The provider captures the workspace pointer and not the screen, so the workspace must
        // live for as long as the gateway may call it.
        WorkspaceService *workspace = m_parts.workspace;
        m_parts.gateway->setWorkspaceContextProvider([workspace]() -> std::optional<Json> {
            if (!workspace->current())
                return std::nullopt;
            return workspace->agentContextBundle();
        });
    }
    // The key is set before the signals are connected and the workspace is loaded, because
    // onGatewayChanged compares against it and would otherwise see a switch that did not happen. A
    // blank selection means "main", as it does there.
    const QString selected = m_parts.gateway->selectedSessionKey().trimmed();
    m_sessionKey = selected.isEmpty() ? QStringLiteral("main") : selected;
    m_connections.append(connect(m_parts.gateway, &MacGatewayController::changed, this, &MacControllerScreen::onGatewayChanged));
    if (m_parts.workspace) {
        m_connections.append(
            connect(m_parts.workspace, &WorkspaceService::changed, this, &MacControllerScreen::onWorkspaceChanged));
        // 5.
        startDetached(m_parts.workspace->load(m_sessionKey), kTag);
    }
    // 6. The tray menu follows the language and reaches the commands.
    if (m_parts.tray) {
        if (m_parts.i18n)
            m_parts.tray->setI18n(m_parts.i18n);
        m_connections.append(connect(m_parts.tray, &TrayMenuModel::triggered, this, &MacControllerScreen::handleTrayItem));
    }
    // 7. The local gateway's line is held steady for the first 12 seconds.
    m_hold = std::make_unique<GravloStatusHold>(m_parts.clock->now());
    // 8-10. The saved bridge and the first chat connection run alongside; forced passes follow.
    startDetached(startSavedBridge(), kTag);
    startDetached(preloadNativeChat(), kTag);
    scheduleStartupRelayRefreshes();
    // 11.
    if (m_parts.config)
        startDetached(m_parts.config->prewarmSkills(), kTag);
    // 12-14.
    startDetached(refresh(false), kTag);
    startStatusTimer();
    syncTitlebarState();
}

void MacControllerScreen::dispose()
{
    // m_shown is false before start() and after the first call, so the destructor's call after an
    // explicit dispose() does nothing.
    if (!m_shown)
        return;
    // Lowered first, so that tasks and timer callbacks that come back later see it and stop.
    m_shown = false;
    m_statusTimer.cancel();
    for (TimerHandle &timer : m_startupRefreshTimers)
        timer.cancel();
    m_startupRefreshTimers.clear();
    // The connections go before the gateway is disposed, so a change signal sent while it shuts
    // down does not reach this object.
    for (const QMetaObject::Connection &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_parts.gateway->dispose();
    if (m_parts.workspace)
        startDetached(m_parts.workspace->dispose(), kTag);
    if (m_parts.titlebar)
        m_parts.titlebar->clearAppHandler();
}

// ----- Status loop -----

void MacControllerScreen::startStatusTimer()
{
    // A single shot that sets itself again. The next one is set before the pass begins, so a slow
    // check does not delay the loop; a tick that falls into a running pass ends at m_refreshing.
    m_statusTimer = m_parts.clock->singleShot(kStatusInterval, [this] {
        if (!m_shown)
            return;
        startStatusTimer();
        startDetached(refresh(false), kTag);
    });
}

void MacControllerScreen::scheduleStartupRelayRefreshes()
{
    for (Millis delay : kStartupRefreshDelays) {
        auto state = std::make_shared<TimerHandle>();
        *state = m_parts.clock->singleShot(delay, [this, state] {
            // Drops handles that are no longer active and leaves the pending ones in the list for
            // dispose() to cancel.
            m_startupRefreshTimers.removeIf([&](const TimerHandle &t) { return !t.isActive(); });
            // Forced, because an unforced pass on the chat page returns early once the preload has
            // ended.
            if (m_shown)
                startDetached(refresh(true), kTag);
        });
        m_startupRefreshTimers.append(*state);
    }
}

QCoro::Task<void> MacControllerScreen::startSavedBridge()
{
    const auto alive = std::weak_ptr<bool>(m_alive);
    try {
        auto task = m_parts.service->startSavedBridge();
        co_await task;
    } catch (const std::exception &e) {
        if (alive.expired())
            co_return;
        vlog::line(kTag, QStringLiteral("saved bridge not started: ") + errorText(e));
    }
    if (alive.expired() || !m_shown)
        co_return;
    // Reached after a failed start too, so the screen shows the real bridge state either way.
    auto pass = refresh(true);
    co_await pass;
}

QCoro::Task<void> MacControllerScreen::preloadNativeChat()
{
    const auto alive = std::weak_ptr<bool>(m_alive);
    try {
        auto task = m_parts.gateway->ensureConnected();
        co_await task;
        if (alive.expired())
            co_return;
        vlog::line(kChatTag, QStringLiteral("preloaded native chat history"));
    } catch (const std::exception &e) {
        if (alive.expired())
            co_return;
        vlog::line(kChatTag, QStringLiteral("preload skipped: ") + errorText(e));
    }
    if (!m_shown)
        co_return;
    // Set after a failed preload as well. This flag ends the initializing state, so a gateway that
    // does not connect must not keep the window in start-up.
    m_nativeChatPreloaded = true;
    auto pass = refresh(true);
    co_await pass;
}

QCoro::Task<void> MacControllerScreen::refresh(bool forceRelayNetwork)
{
    // One pass at a time: a call made during a running pass is dropped, not queued, even when it
    // is forced.
    if (m_refreshing)
        co_return;
    // On the chat page the timed passes stop once the preload has ended; forced ones still go
    // through.
    if (section() == MacSection::chat && !forceRelayNetwork && m_nativeChatPreloaded)
        co_return;
    const auto alive = std::weak_ptr<bool>(m_alive);
    m_refreshing = true;
    // The flag comes down on every way out of the pass, a failure included (the check itself ends
    // within its time limits), unless the screen is gone.
    const auto clearRefreshing = qScopeGuard([this, alive] {
        // The guard has its own copy of the weak pointer because it can run after the screen is
        // destroyed, when writing the flag would touch freed memory.
        if (!alive.expired())
            m_refreshing = false;
    });
    // The chat page before the preload ends gives false for an unforced pass. Any other page gives
    // true even when the pass is not forced, and a forced pass gives true everywhere.
    const bool allowRelayNetwork = forceRelayNetwork || section() != MacSection::chat;
    auto check = m_parts.service->checkStatus(forceRelayNetwork, allowRelayNetwork);
    MacControlStatus next = co_await check;
    if (alive.expired() || !m_shown)
        co_return;
    // The screen decides this field itself: whatever the check returned is replaced by whether the
    // preload has ended.
    next = next.copyWith({.initializing = !m_nativeChatPreloaded});
    const bool chatConnected = m_parts.gateway->status() == MacGatewayStatus::connected;
    // The hold works on the fresh result before the comparison, so the signature covers what will
    // be shown and not the raw check.
    next = m_hold->stabilize(next, chatConnected, m_parts.clock->now());
    if (next.signature() != m_status.signature()) {
        m_status = next;
        ++m_statusRedraws;
        vlog::line(kTag, QStringLiteral("status hub=%1 local=%2 checking=%3 bridge=%4 detail=%5")
                             .arg(hubStateName(hubStateOf(m_status)),
                                  m_status.gravloOnline ? QStringLiteral("online") : QStringLiteral("offline"),
                                  m_status.gravloChecking ? QStringLiteral("yes") : QStringLiteral("no"),
                                  m_status.bridgeOnline ? QStringLiteral("online") : QStringLiteral("offline"),
                                  m_status.gravloDetail));
        emit statusChanged();
    }
    // Tested on each completed pass, not just when the status changed, so a bridge that stays down
    // is tried again. autoRecoverBridge limits how often.
    if (next.bridgeConfigured && !next.bridgeOnline)
        startDetached(autoRecoverBridge(), kTag);
}

QCoro::Task<void> MacControllerScreen::autoRecoverBridge()
{
    const QDateTime now = m_parts.clock->now();
    // The gap is measured from the start of the last attempt, whether it worked or not. An attempt
    // exactly one interval later is allowed, because the test is "less than".
    if (m_lastAutoRecoverAt && m_lastAutoRecoverAt->msecsTo(now) < kAutoRecoverInterval.count())
        co_return;
    // Recorded before the wait, so another pass that ends meanwhile does not start a second
    // attempt. No member is used after the wait, so no alive test is needed.
    m_lastAutoRecoverAt = now;
    ++m_autoRecoverAttempts;
    auto task = m_parts.service->ensureBridgeRunning();
    co_await task;
}

void MacControllerScreen::addLog(const QString &text)
{
    m_log.add(text, localNow());
    emit logsChanged();
}

void MacControllerScreen::setBusy(bool busy)
{
    // Signals on a real change only, so a repeated call does not update the buttons again.
    if (m_busy == busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

QCoro::Task<void> MacControllerScreen::run(QString label, std::function<QCoro::Task<CommandResult>()> action)
{
    // A command given while another runs is dropped without a log entry.
    if (m_busy)
        co_return;
    const auto alive = std::weak_ptr<bool>(m_alive);
    setBusy(true);
    // Cleared at the start, so the stored failure belongs to the latest command.
    m_lastCommandFailure.reset();
    addLog(QStringLiteral("> ") + label);
    try {
        // Called inside the try, so that an exception thrown before the first wait is logged like
        // a later one.
        auto task = action();
        const CommandResult result = co_await task;
        if (alive.expired())
            co_return;
        const QString output = result.output.trimmed();
        // Exit code 1 with the output "port in use" stores that text; with blank output it stores
        // "FAILED (1)".
        if (result.exitCode != 0)
            m_lastCommandFailure = output.isEmpty() ? result.summary() : output;
        addLog(result.summary());
        if (!output.isEmpty())
            addLog(output);
    } catch (...) {
        if (alive.expired())
            co_return;
        m_lastCommandFailure = errorText(std::current_exception());
        addLog(QStringLiteral("ERROR: ") + *m_lastCommandFailure);
    }
    // The busy flag stays up during this pass, so the next command waits for the new status. The
    // pass has its own try so that its failure is not taken for the command's and the flag still
    // comes down.
    try {
        auto pass = refresh(false);
        co_await pass;
    } catch (const std::exception &e) {
        if (alive.expired())
            co_return;
        vlog::line(kTag, QStringLiteral("status check after a command failed: ") + errorText(e));
    }
    if (alive.expired())
        co_return;
    // After dispose() the flag is left as it is and no signal is sent.
    if (m_shown)
        setBusy(false);
}

void MacControllerScreen::launch(const QString &label, std::function<QCoro::Task<CommandResult>()> action)
{
    startDetached(run(label, std::move(action)), kTag);
}

// An unset user name or relay address becomes an empty string, so readers of the map cannot tell
// unset from empty.
QVariantMap MacControllerScreen::statusMap() const
{
    return {
        {QStringLiteral("initializing"), m_status.initializing},
        {QStringLiteral("gravloOnline"), m_status.gravloOnline},
        {QStringLiteral("gravloChecking"), m_status.gravloChecking},
        {QStringLiteral("gravloDetail"), m_status.gravloDetail},
        {QStringLiteral("bridgeOnline"), m_status.bridgeOnline},
        {QStringLiteral("bridgeConfigured"), m_status.bridgeConfigured},
        {QStringLiteral("username"), m_status.username.value_or(QString())},
        {QStringLiteral("relayOnline"), m_status.relayOnline},
        {QStringLiteral("relayBaseUrl"), m_status.relayBaseUrl.value_or(QString())},
    };
}

// ----- Navigation and the titlebar -----

void MacControllerScreen::navigateToSection(MacSection target)
{
    const auto outcome = m_navigator.navigateTo(target);
    // Choosing the section already shown sends no signal and does not touch the titlebar.
    if (outcome == SectionNavigator::Outcome::unchanged)
        return;
    emit navigationChanged();
    syncTitlebarState();
    if (outcome == SectionNavigator::Outcome::movedAndRefresh)
        startDetached(refresh(true), kTag);
}

void MacControllerScreen::navigateTo(const QString &name)
{
    // A name that matches no section is ignored.
    if (const auto target = sectionFromName(name))
        navigateToSection(*target);
}

void MacControllerScreen::navigateBack()
{
    if (!m_navigator.back())
        return;
    emit navigationChanged();
    syncTitlebarState();
}

QVariant MacControllerScreen::handleTitlebarCall(const QString &method, const QVariant &arguments)
{
    Q_UNUSED(arguments);
    if (method == QLatin1String("toggleSidebar")) {
        if (m_shown) {
            m_sidebarVisible = !m_sidebarVisible;
            emit navigationChanged();
        }
    } else if (method == QLatin1String("navigateBack")) {
        // "navigateForward" is accepted and does nothing, while an unknown method throws so that
        // the caller learns of the mismatch.
        navigateBack();
    } else if (method != QLatin1String("navigateForward")) {
        throw MissingPluginError("Unknown mac titlebar method " + method.toStdString());
    }
    return {};
}

void MacControllerScreen::syncTitlebarState()
{
    if (!m_parts.titlebar)
        return;
    // The navigation has already happened by now, so a failed native call is logged and costs no
    // more than the button's state.
    try {
        m_parts.titlebar->invokeNative(QStringLiteral("setCanNavigateBack"),
                                       QVariantMap{{QStringLiteral("enabled"), canNavigateBack()}});
    } catch (const std::exception &e) {
        vlog::line(kTag, QStringLiteral("titlebar not updated: ") + errorText(e));
    }
}

// ----- Actions -----

void MacControllerScreen::refreshNow()
{
    startDetached(refresh(false), kTag);
}

void MacControllerScreen::startLocalAi()
{
    // The command captures the service pointer and not the screen, so it does not depend on this
    // object; the service must outlive it. The other commands here do the same.
    HubControl *service = m_parts.service;
    launch(QStringLiteral("Start local AI service"), [service] { return service->startGravlo(); });
}

void MacControllerScreen::stopLocalAi()
{
    HubControl *service = m_parts.service;
    launch(QStringLiteral("Stop local AI service"), [service] { return service->stopGravlo(); });
}

void MacControllerScreen::restartLocalAi()
{
    HubControl *service = m_parts.service;
    launch(QStringLiteral("Restart local AI service"), [service] { return service->restartGravlo(); });
}

void MacControllerScreen::openWeb()
{
    if (m_busy)
        return;
    HubControl *service = m_parts.service;
    launch(QStringLiteral("Open Veltrio Web"), [service] { return service->openWebHandoff(); });
}

void MacControllerScreen::restartCloudLink()
{
    HubControl *service = m_parts.service;
    launch(QStringLiteral("Restart cloud link"), [service] { return service->restartBridgeService(); });
}

void MacControllerScreen::openRelaySetup(bool createAccount)
{
    if (m_busy || !m_shown)
        return;
    emit signInRequested(createAccount);
}

void MacControllerScreen::openRelaySetupFromTray()
{
    if (!m_shown)
        return;
    // The window may be closed to the tray: it comes forward first, so the dialog opens in view.
    // The tray asks for the dialog directly, also while a command runs (the page buttons wait).
    emit showWindowRequested();
    emit signInRequested(false);
}

void MacControllerScreen::completeSignIn(const QString &label)
{
    startDetached(signedIn(label), kTag);
}

// Does not go through run(), so it neither waits for nor sets the busy flag. Opening the web page
// follows even when the status check fails.
QCoro::Task<void> MacControllerScreen::signedIn(QString label)
{
    const auto alive = std::weak_ptr<bool>(m_alive);
    addLog(QStringLiteral("> Connected ") + thisMachineName() + QStringLiteral(" (") + label + QLatin1Char(')'));
    try {
        auto pass = refresh(false);
        co_await pass;
    } catch (const std::exception &e) {
        if (alive.expired())
            co_return;
        vlog::line(kTag, QStringLiteral("status check after sign-in failed: ") + errorText(e));
    }
    if (alive.expired())
        co_return;
    try {
        auto handoff = m_parts.service->openWebHandoff();
        const CommandResult result = co_await handoff;
        if (alive.expired())
            co_return;
        if (!result.output.trimmed().isEmpty())
            addLog(result.output.trimmed());
    } catch (const std::exception &e) {
        if (alive.expired())
            co_return;
        addLog(QStringLiteral("Open browser failed: ") + errorText(e));
    }
}

void MacControllerScreen::disconnectBridge()
{
    if (m_busy || !m_shown)
        return;
    // Sign-out takes two steps: this asks for confirmation, and answerSignOut(true) launches the
    // command. run() tests the busy flag again, since a command may have started in between.
    emit signOutRequested();
}

void MacControllerScreen::answerSignOut(bool confirmed)
{
    if (!confirmed)
        return;
    HubControl *service = m_parts.service;
    launch(QStringLiteral("Sign out"), [service] { return service->uninstallBridgeService(); });
}

void MacControllerScreen::newChat()
{
    if (m_busy)
        return;
    navigateToSection(MacSection::chat);
    startDetached(m_parts.gateway->createSession(), kTag);
}

void MacControllerScreen::openChat(const QString &key)
{
    navigateToSection(MacSection::chat);
    startDetached(m_parts.gateway->selectSession(key), kTag);
}

void MacControllerScreen::archiveChat(const QString &key)
{
    const auto alive = std::weak_ptr<bool>(m_alive);
    // The screen, weak pointer and key are parameters, not captures. Captures live in the lambda
    // object, which is gone when archiveChat returns, while parameters are copied into the
    // coroutine frame and last through the wait.
    auto archive = [](MacControllerScreen *self, std::weak_ptr<bool> alive, QString key) -> QCoro::Task<void> {
        bool archived = false;
        try {
            auto task = self->m_parts.gateway->archiveSession(key);
            archived = co_await task;
        } catch (const std::exception &e) {
            if (alive.expired())
                co_return;
            vlog::line(kTag, QStringLiteral("archive failed: ") + errorText(e));
        }
        if (alive.expired() || archived)
            co_return;
        // Reached when archiving failed or returned false. The message appears only if the chat is
        // still listed; if it has gone from the list, there is nothing to tell the user.
        const auto chats = self->m_parts.gateway->visibleChatSessions();
        const bool stillShown = std::any_of(chats.begin(), chats.end(), [&](const auto &chat) { return chat.key == key; });
        if (stillShown)
            emit self->transientMessage(QStringLiteral("archiveSessionFailed"));
    };
    startDetached(archive(this, alive, key), kTag);
}

void MacControllerScreen::useSkill(const QString &skillName)
{
    m_parts.gateway->useSkill(skillName);
    navigateToSection(MacSection::chat);
}

void MacControllerScreen::handleTrayItem(const QString &key)
{
    // Tray commands share run() with the page buttons, so one chosen during another command is
    // dropped. Unknown keys do nothing.
    HubControl *service = m_parts.service;
    if (key == QLatin1String("show"))
        emit showWindowRequested();
    else if (key == QLatin1String("refresh"))
        refreshNow();
    else if (key == QLatin1String("start-gravlo"))
        launch(QStringLiteral("Start Gravlo"), [service] { return service->startGravlo(); });
    else if (key == QLatin1String("stop-gravlo"))
        launch(QStringLiteral("Stop Gravlo"), [service] { return service->stopGravlo(); });
    else if (key == QLatin1String("restart-gravlo"))
        launch(QStringLiteral("Restart Gravlo"), [service] { return service->restartGravlo(); });
    else if (key == QLatin1String("connect-relay"))
        openRelaySetupFromTray();
    else if (key == QLatin1String("open-web"))
        launch(QStringLiteral("Open Veltrio Web"), [service] { return service->openWebHandoff(); });
    else if (key == QLatin1String("restart-bridge"))
        launch(QStringLiteral("Restart bridge"), [service] { return service->restartBridgeService(); });
    else if (key == QLatin1String("quit"))
        emit quitRequested();
}

// ----- Keeping the session's workspace in step -----

void MacControllerScreen::onGatewayChanged()
{
    const QString selected = m_parts.gateway->selectedSessionKey().trimmed();
    const QString key = selected.isEmpty() ? QStringLiteral("main") : selected;
    // The gateway's signal also arrives when the selection is the same, and this test keeps such
    // signals from activating the session again. It also ends the loop with onWorkspaceChanged,
    // whose sync may make the gateway signal once more.
    if (key == m_sessionKey)
        return;
    // Stored before the activation starts, so workspace signals that follow are synced to the new
    // session and not the old one.
    m_sessionKey = key;
    if (m_parts.workspace)
        startDetached(m_parts.workspace->activateSession(key), kTag);
}

void MacControllerScreen::onWorkspaceChanged()
{
    WorkspaceService *workspace = m_parts.workspace;
    // Nothing is sent while a workspace is loading or when there is none, so the session is synced
    // with a settled workspace only.
    if (!m_shown || m_sessionKey.isEmpty() || !workspace->current() || workspace->loading())
        return;
    startDetached(m_parts.gateway->syncWorkspaceForSession(m_sessionKey), kTag);
}
