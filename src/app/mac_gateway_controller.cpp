// Connection cycle of the chat controller: connect, sign-in repairs, close handling, reconnects
// and the log.
#include "app/mac_gateway_controller.h"

#include "app/local_gateway_access.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/preference_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "protocol/gateway_session.h"
#include "protocol/setup_code.h"

#include <QRegularExpression>

// For coroutines that return void, after a wait and before any member is touched: the controller
// may have been destroyed meanwhile. The token is a local copy, so it can still be asked then. The
// macro ends in an open `if`, so an `else` written right after it would bind to that `if`.
#define ALIVE_OR_RETURN(token) \
    if (!LifetimeGuard::alive(token)) \
    co_return

// statusName() cuts this text at the first dot, so "MacGatewayStatus.idle" becomes "idle". The
// prefix must stay free of further dots. A value outside the enum gives an empty string.
QString macGatewayStatusText(MacGatewayStatus status)
{
    switch (status) {
    case MacGatewayStatus::idle: return QStringLiteral("MacGatewayStatus.idle");
    case MacGatewayStatus::connecting: return QStringLiteral("MacGatewayStatus.connecting");
    case MacGatewayStatus::connected: return QStringLiteral("MacGatewayStatus.connected");
    case MacGatewayStatus::error: return QStringLiteral("MacGatewayStatus.error");
    }
    return {};
}

QCoro::Task<void> CoalescingRefresh::run(std::function<QCoro::Task<void>()> pass, std::function<bool()> stillOpen)
{
    // Only the state is used from here on: `this` may be gone when a pass resumes.
    const std::shared_ptr<State> state = m_state;
    // The second caller returns before the extra pass has run, so its return does not mean the
    // data is fresh. Three calls during one pass still lead to a single further pass.
    if (state->running) {
        state->again = true;
        co_return;
    }
    state->running = true;
    try {
        do {
            // Cleared before the pass and not after it, so a request made while the pass waits
            // survives until the loop condition reads it.
            state->again = false;
            co_await pass();
        } while (!state->closed && state->again && stillOpen());
    } catch (...) {
        // Without this reset a failed pass would leave the refresh marked as running, and each
        // later call would only set `again` and return.
        state->running = false;
        throw;
    }
    state->running = false;
}

MacGatewayController::MacGatewayController(DeviceIdentityStore &identityStore, DeviceAuthStore &authStore,
                                           LocalGatewayAccess &access, PreferenceStore &prefs, Clock &clock,
                                           Options options, QObject *parent)
    : QObject(parent), m_identityStore(identityStore), m_authStore(authStore), m_access(access), m_prefs(prefs),
      m_clock(clock), m_options(std::move(options)), m_messageCache(prefs), m_messagesModel(new ChatMessagesModel(this))
{
    loadCachedMessages();
    // After the cache, so an archived session that was cached is dropped and not left selected.
    loadArchivedSessionKeys();
}

MacGatewayController::~MacGatewayController()
{
    dispose();
}

bool MacGatewayController::hasOpenSession() const
{
    return m_session && !m_session->closed();
}

void MacGatewayController::appendLog(const QString &text)
{
    vlog::line(vlog::kMacGateway, text);
    m_logs.append(GatewayLogLine{m_clock.now().toLocalTime(), redact::tokens(text)});
    // The 301st line triggers the trim: mid(301 - 250) drops the oldest 51 lines and keeps the
    // newest 250. The list is then cut only once in 51 lines instead of on each new one.
    if (m_logs.size() > kMaxLogLines)
        m_logs = m_logs.mid(m_logs.size() - kLogLinesKept);
    emit logged(text);
}

void MacGatewayController::appendErrorLog(const QString &text, const ReplyError &reply)
{
    appendLog(text);
    setLastError(text, reply);
}

// Both texts are redacted before they are compared and stored, so the same failure repeated by
// each reconnect attempt is announced only once. An empty text with kind `none` clears the error.
void MacGatewayController::setLastError(const QString &text, const ReplyError &reply)
{
    const QString shown = redact::tokens(text);
    ReplyError replyShown = reply;
    replyShown.detail = redact::tokens(reply.detail);
    if (shown == m_lastError && replyShown == m_replyError)
        return;
    m_lastError = shown;
    m_replyError = replyShown;
    emit lastErrorChanged();
}

QString MacGatewayController::statusName() const
{
    return macGatewayStatusText(m_status).section(u'.', 1);
}

// The order matters: the cache and the model are brought up to date before changed(), and the
// property signals come last, so a QML binding that reads the model finds the new state.
void MacGatewayController::notify()
{
    flushSelectedSessionCache();
    m_messagesModel->sync(m_messages);
    emit changed();
    const Published before = m_published;
    // Stored before the property signals go out, so a slot that leads back into notify() compares
    // with the state being announced and not with the older one.
    m_published = Published{m_status, m_isConnecting, m_reconnectScheduled, m_isResponding, m_awaitingResponse, replyInProgress(),
                            m_selectedSessionKey};
    if (before.status != m_published.status || before.isConnecting != m_published.isConnecting
        || before.reconnectScheduled != m_published.reconnectScheduled)
        emit statusChanged();
    if (before.isResponding != m_published.isResponding)
        emit respondingChanged();
    if (before.awaitingResponse != m_published.awaitingResponse)
        emit awaitingResponseChanged();
    if (before.replyInProgress != m_published.replyInProgress)
        emit replyInProgressChanged();
    if (before.selectedSessionKey != m_published.selectedSessionKey)
        emit selectedSessionKeyChanged();
}

// Forgets what belonged to one gateway session. The subscribed key must go too, or
// subscribeSessionMessages() would take the new session for subscribed and skip the request.
// m_awaitingResponse and m_supportsTasksList are left to the callers.
void MacGatewayController::resetResponseState()
{
    m_subscribedSessionKey.reset();
    m_sessionStreamMessageId.reset();
    m_activeRunId.reset();
    m_abortedRunIds.clear();
    m_abortRequested = false;
    m_isResponding = false;
    m_ignoreSessionRunningUntil.reset();
    m_supportsMessageDelta = false;
    m_canManageTasks = false;
    m_canResolveApprovals = false;
}

QCoro::Task<void> MacGatewayController::closeSession()
{
    // m_session is emptied before the wait, so when the old session reports its close,
    // handleClosed() no longer recognises it and starts no reconnect.
    if (auto old = std::exchange(m_session, nullptr))
        co_await old->close();
}

// Returns at once when another attempt is already running, so callers must still check for an open
// session afterwards.
QCoro::Task<void> MacGatewayController::ensureConnected()
{
    if (!hasOpenSession())
        co_await connect();
}

// What one connect attempt learnt on its way, kept for the repairs after a failure.
struct MacGatewayController::ConnectAttempt
{
    // Set only when the saved token is not blank; without it the token mismatch repair is not
    // tried.
    std::optional<QString> savedGravloToken;
    std::optional<QString> resolvedToken;
    // At most one of the two failures is set. Only a GatewayError leads to the repairs; anything
    // else goes straight to the ordinary reconnect.
    std::optional<GatewayError> gatewayFailure;
    std::exception_ptr otherFailure;
};

// One attempt from start to end. Failures of the opening do not reach the caller: they show as the
// error status, the last error and a scheduled reconnect.
QCoro::Task<void> MacGatewayController::connect()
{
    if (m_isConnecting || m_disposed)
        co_return;
    const auto token = m_guard.token();
    m_isConnecting = true;
    // This attempt takes the place of a waiting reconnect. The flag is cleared with the timer, or
    // scheduleReconnect() would do nothing if this attempt fails.
    m_reconnectTimer.cancel();
    m_reconnectScheduled = false;
    m_status = MacGatewayStatus::connecting;
    appendLog(QStringLiteral("Connecting to local Gravlo Gateway..."));
    notify();

    // Lives in this coroutine's frame and is filled by reference, so what was learnt before an
    // exception is still there for the repairs.
    ConnectAttempt attempt;
    try {
        auto opening = openGatewaySession(token, attempt);
        co_await opening;
    } catch (const GatewayError &error) {
        attempt.gatewayFailure = error;
    } catch (...) {
        attempt.otherFailure = std::current_exception();
    }
    ALIVE_OR_RETURN(token);

    if (attempt.gatewayFailure) {
        // A coroutine cannot wait inside a handler, so the repairs run here.
        auto recovering = recoverFromGatewayFailure(token, attempt);
        co_await recovering;
        ALIVE_OR_RETURN(token);
    } else if (attempt.otherFailure) {
        markConnectFailed();
        appendErrorLog(QStringLiteral("Connect failed: ") + errorText(attempt.otherFailure));
        scheduleReconnect();
    }
    // Held until the repairs are done as well, so a connect() made during them returns at once and
    // does not open a second session beside them.
    m_isConnecting = false;
    notify();
}

// Runs the steps in a fixed order: close the old session, reset, resolve the token, connect, apply
// the hello, subscribe, refresh. An exception from any step ends the attempt and is sorted by
// connect().
QCoro::Task<void> MacGatewayController::openGatewaySession(LifetimeGuard::Token token, ConnectAttempt &attempt)
{
    co_await closeSession();
    ALIVE_OR_RETURN(token);
    resetResponseState();
    const std::shared_ptr<GatewaySession> session = makeGatewaySession(token);
    // Stored before the handshake, so a close during it passes the identity check in
    // handleClosed(). The local copy keeps the session alive if m_session is emptied while this
    // coroutine waits.
    m_session = session;

    auto resolving = resolveGatewayToken(token, attempt);
    co_await resolving;
    ALIVE_OR_RETURN(token);

    const auto endpoint = parseGatewayEndpoint(m_options.gatewayUrl);
    if (!endpoint)
        throw StateError(QStringLiteral("Invalid local gateway URL"));
    appendLog(QStringLiteral("Security: opening gateway session with device identity."));

    // Passed as a named value: GCC 12 destroys a defaulted coroutine argument twice.
    GatewayConnectOptions connectOptions;
    const GatewayHelloOk hello = co_await session->connect(*endpoint, *attempt.resolvedToken, connectOptions);
    ALIVE_OR_RETURN(token);
    // handleClosed() may have emptied m_session during the wait; the hello then belongs to a
    // session that is gone and must not mark the controller connected.
    if (m_session != session)
        throw StateError(QStringLiteral("gateway session replaced during connect"));
    // Must come before the subscription, because the hello may change the selected session key.
    applyHello(hello);
    co_await subscribeSessionMessages(m_selectedSessionKey);
    ALIVE_OR_RETURN(token);
    // Still part of the attempt: isConnecting stays true until the dashboard is loaded, and an
    // exception from here counts as a failed connect.
    co_await refreshDashboard();
}

std::shared_ptr<GatewaySession> MacGatewayController::makeGatewaySession(const LifetimeGuard::Token &token)
{
    // The close handler learns which session closed through this holder, filled in below.
    auto holder = std::make_shared<GatewaySession *>(nullptr);
    auto session = std::make_shared<GatewaySession>(
        m_authStore, m_identityStore,
        [this, token](const QString &event, const std::optional<Json> &payload) {
            if (LifetimeGuard::alive(token))
                dispatchEvent(event, payload);
        },
        [this, token, holder](const GatewayError &error) {
            if (LifetimeGuard::alive(token))
                handleClosed(*holder, error);
        },
        m_clock);
    *holder = session.get();
    return session;
}

QCoro::Task<void> MacGatewayController::resolveGatewayToken(LifetimeGuard::Token token, ConnectAttempt &attempt)
{
    appendLog(QStringLiteral("Security: loading saved relay bridge credentials..."));
    auto creds = co_await m_access.loadCredentials();
    ALIVE_OR_RETURN(token);
    if (!creds) {
        appendLog(QStringLiteral("Security: no saved relay bridge credentials found."));
    } else {
        appendLog(QStringLiteral("Security: saved relay bridge credentials loaded for %1 / %2.").arg(creds->username, creds->tunnelId));
        if (!creds->gravloToken.trimmed().isEmpty())
            attempt.savedGravloToken = creds->gravloToken;
    }

    appendLog(QStringLiteral("Security: resolving local gateway token..."));
    // The mismatch repair makes the same call with `true`; an ordinary connect passes `false`.
    attempt.resolvedToken = co_await m_access.ensureGatewayToken(attempt.savedGravloToken, false);
    ALIVE_OR_RETURN(token);
    appendLog(QStringLiteral("Security: local gateway token resolved."));
}

void MacGatewayController::applyHello(const GatewayHelloOk &hello)
{
    if (hello.mainSessionKey && !hello.mainSessionKey->trimmed().isEmpty()) {
        const QString mainKey = hello.mainSessionKey->trimmed();
        // Another session than the one shown: its messages come with it, so the shown list (and
        // what is cached from it) never carries the old session's messages under the new key.
        if (normalizeSessionKey(mainKey) != normalizeSessionKey(m_selectedSessionKey)) {
            // Must run before the switch, while m_messages and the selected key still belong to
            // the old session.
            cacheCurrentSessionMessages();
            applySelectedSession(mainKey);
        }
        // Also assigned when both keys normalise to the same one, so later requests use the
        // gateway's own spelling.
        m_selectedSessionKey = mainKey;
    }
    m_status = MacGatewayStatus::connected;
    m_supportsMessageDelta = hello.supportsMessageDelta();
    m_canManageTasks = hello.scopes.contains(QStringLiteral("operator.admin"));
    m_supportsTasksList = gatewaySupportsTasksList(hello);
    m_canResolveApprovals = hello.scopes.contains(QStringLiteral("operator.approvals"));
    m_taskError = m_canManageTasks ? std::nullopt : std::optional<QString>(kTaskCapabilityMessage);
    appendLog(QStringLiteral("Security: gateway session authenticated."));
    setLastError(QString());
    appendLog(QStringLiteral("Connected as %1; streaming=%2 session=%3")
                  .arg(hello.role, m_supportsMessageDelta ? QStringLiteral("true") : QStringLiteral("false"), m_selectedSessionKey));
}

// Each repair checks whether the failure is its kind and yields false otherwise, so both can be
// tried in turn. The status changes to error only after them.
QCoro::Task<void> MacGatewayController::recoverFromGatewayFailure(LifetimeGuard::Token token, const ConnectAttempt &attempt)
{
    const GatewayError &failure = *attempt.gatewayFailure;
    const bool repaired = co_await repairGatewayTokenMismatchIfNeeded(failure, attempt.savedGravloToken);
    ALIVE_OR_RETURN(token);
    const bool approved = co_await approveLocalScopeUpgradeIfPending(failure, attempt.resolvedToken);
    ALIVE_OR_RETURN(token);
    markConnectFailed();
    appendErrorLog(QStringLiteral("Connect failed: ") + failure.text());
    if (approved)
        appendLog(QStringLiteral("Security: approved local scope upgrade; reconnecting."));
    if (repaired)
        appendLog(QStringLiteral("Security: repaired local gateway token; reconnecting."));
    // A successful repair or approval reconnects on a zero delay; otherwise no delay is passed and
    // the default of 2000 ms applies.
    scheduleReconnect(repaired || approved ? std::optional<Millis>(Millis(0)) : std::nullopt);
}

// Leaves m_session in place, for the next attempt to close, and does not notify: connect() does
// that at its end.
void MacGatewayController::markConnectFailed()
{
    m_status = MacGatewayStatus::error;
    m_supportsMessageDelta = false;
    m_canManageTasks = false;
    m_supportsTasksList = false;
    m_canResolveApprovals = false;
    clearActivityOnDisconnect();
}

void MacGatewayController::handleClosed(GatewaySession *session, const GatewayError &error)
{
    // A session that was closed on purpose or replaced is no longer the current one, and its late
    // close must not disturb the state or start a reconnect.
    if (!session || m_session.get() != session)
        return;
    // Keep the object alive until its own callbacks have returned.
    auto closing = std::exchange(m_session, nullptr);
    // The empty queued call holds the last controller reference until the event loop runs it,
    // which is after this handler has returned into the session.
    QMetaObject::invokeMethod(this, [closing] {}, Qt::QueuedConnection);
    resetResponseState();
    m_supportsTasksList = false;
    clearActivityOnDisconnect();
    m_status = MacGatewayStatus::error;
    m_awaitingResponse = false;
    appendErrorLog(QStringLiteral("Gateway closed: ") + error.message());
    scheduleReconnect();
    // scheduleReconnect() notifies only when it really schedules; with a reconnect already
    // waiting, this call is what announces the closed state.
    notify();
}

// The first request wins: while one is waiting, a later call is ignored even if it asks for a
// shorter delay.
void MacGatewayController::scheduleReconnect(std::optional<Millis> delay)
{
    if (m_reconnectScheduled || m_disposed)
        return;
    m_reconnectScheduled = true;
    notify();
    const auto token = m_guard.token();
    m_reconnectTimer = m_clock.singleShot(delay.value_or(kReconnectDelay), [this, token] {
        if (!LifetimeGuard::alive(token))
            return;
        m_reconnectScheduled = false;
        notify();
        startDetached(connect(), vlog::kMacGateway);
    });
}

// Acts only on the two known phrases, compared in lower case, and only with a saved token. The
// arguments are taken by value so they outlive the wait. A failed repair is logged and yields
// false, which leaves the normal delay in force.
QCoro::Task<bool> MacGatewayController::repairGatewayTokenMismatchIfNeeded(GatewayError error, std::optional<QString> savedToken)
{
    const QString message = error.message().toLower();
    if (!(message.contains(QStringLiteral("gateway token mismatch")) || message.contains(QStringLiteral("provide gateway auth token"))))
        co_return false;
    if (!savedToken || savedToken->trimmed().isEmpty())
        co_return false;
    const auto token = m_guard.token();
    try {
        co_await m_access.ensureGatewayToken(savedToken, true);
    } catch (...) {
        const QString text = errorText(std::current_exception());
        if (LifetimeGuard::alive(token))
            appendLog(QStringLiteral("Security: gateway token repair failed: ") + text);
        co_return false;
    }
    co_return true;
}

namespace {
// The code alone is not enough: NOT_PAIRED also needs "scope" in the message or in the `reason` of
// the details, so a device that is simply not paired is never approved here.
bool isScopeUpgradeError(const GatewayError &error)
{
    if (error.code().toUpper() != u"NOT_PAIRED")
        return false;
    if (error.message().toLower().contains(QStringLiteral("scope")))
        return true;
    const Json details = error.details().value_or(Json());
    return json::textOr(json::at(details, "reason")).toLower().contains(QStringLiteral("scope"));
}

std::optional<QString> scopeUpgradeRequestIdFromError(const GatewayError &error)
{
    const Json details = error.details().value_or(Json());
    // The first non-blank value wins in this order; the message text is searched only when the
    // details give none.
    for (const char *key : {"requestId", "pairRequestId", "id"}) {
        const QString t = json::textOr(json::at(details, key)).trimmed();
        if (!t.isEmpty())
            return t;
    }
    // Needs at least 20 hex digits or hyphens after the colon or equals sign: a 36-character UUID
    // matches, a 12-character id does not.
    static const QRegularExpression re(QStringLiteral("(?:requestId|request id)[:=]\\s*([0-9a-fA-F-]{20,})"));
    const auto m = re.match(error.message());
    if (m.hasMatch()) {
        const QString t = m.captured(1).trimmed();
        if (!t.isEmpty())
            return t;
    }
    return std::nullopt;
}
} // namespace

QCoro::Task<bool> MacGatewayController::approveLocalScopeUpgradeIfPending(GatewayError error, std::optional<QString> gatewayToken)
{
    if (!isScopeUpgradeError(error))
        co_return false;
    // The controller may be destroyed during any of these waits; each one is followed by a check
    // before a member (the stores and the access included) is touched again.
    const auto token = m_guard.token();
    std::exception_ptr failure;
    try {
        const DeviceIdentity identity = co_await m_identityStore.loadOrCreate();
        if (!LifetimeGuard::alive(token))
            co_return false;
        std::optional<QString> requestId = scopeUpgradeRequestIdFromError(error);
        if (!requestId) {
            // Only when the error names no request is the pending one looked up by this device's
            // id.
            requestId = co_await m_access.pendingDeviceRequestIdFor(identity.deviceId);
            if (!LifetimeGuard::alive(token))
                co_return false;
        }
        if (!requestId || requestId->trimmed().isEmpty()) {
            appendLog(QStringLiteral("Security: scope upgrade pending but request id missing."));
            co_return false;
        }
        co_await m_access.approveDeviceRequest(*requestId, gatewayToken);
        if (!LifetimeGuard::alive(token))
            co_return false;
        // The stored token dates from before the approval, so it is dropped and the reconnect
        // cannot present it again. If this step throws, the result is false although the request
        // was approved, and the reconnect takes the normal delay.
        co_await m_authStore.clearToken(identity.deviceId);
        if (!LifetimeGuard::alive(token))
            co_return false;
        const QString shortId = requestId->size() > 12 ? requestId->left(12) + QStringLiteral("...") : *requestId;
        appendLog(QStringLiteral("Security: approved local scope upgrade request=") + shortId);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (LifetimeGuard::alive(token))
        appendLog(QStringLiteral("Security: local scope upgrade approval failed: ") + errorText(failure));
    co_return false;
}

QCoro::Task<void> MacGatewayController::subscribeSessionMessages(QString key)
{
    // The local reference keeps the session alive through the request even if the controller lets
    // go of it meanwhile.
    auto session = m_session;
    if (!session || session->closed() || m_subscribedSessionKey == key)
        co_return;
    const auto token = m_guard.token();
    try {
        Json params = Json::object();
        params["key"] = key;
        co_await session->rpc(QStringLiteral("sessions.messages.subscribe"), params);
        // Recorded only after the gateway accepted. A failure is logged and not passed on, and the
        // next call for this key asks again.
        if (LifetimeGuard::alive(token))
            m_subscribedSessionKey = key;
    } catch (...) {
        const QString text = errorText(std::current_exception());
        if (LifetimeGuard::alive(token))
            appendLog(QStringLiteral("sessions.messages.subscribe failed: ") + text);
    }
}

void MacGatewayController::dispose()
{
    if (m_disposed)
        return;
    // Set before anything else, so connect() and scheduleReconnect() refuse to start new work from
    // here on.
    m_disposed = true;
    m_reconnectTimer.cancel();
    m_reconnectScheduled = false;
    m_deltaNotifyTimer.cancel();
    m_persistTimer.cancel();
    // The delayed save was just cancelled, so the cache is written now.
    persistNow();
    // The session is passed as an argument, which the coroutine frame keeps; a capture would die
    // with the temporary lambda while the close still waits.
    if (auto session = std::exchange(m_session, nullptr))
        startDetached([](std::shared_ptr<GatewaySession> s) -> QCoro::Task<void> { co_await s->close(); }(session),
                      vlog::kMacGateway);
}
