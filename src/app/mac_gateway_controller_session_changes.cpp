// Changing the chat controller's sessions: select, create (with label retries and draft reuse),
// rename, archive (with the local fallback), the first send that promotes a draft, and the archived
// keys kept in the preferences.
#include "app/mac_gateway_controller.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/preference_store.h"
#include "protocol/gateway_session.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

QString quoted(const QString &text)
{
    return u'"' + text + u'"';
}

// The prompt as a session title: white space runs as one blank, at most 28 code points + "...".
QString draftTitleFromPrompt(const QString &prompt, int maxLength)
{
    // A function-local static, so the pattern is compiled once and shared by later calls.
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    // replace() edits in place, hence the copy of the prompt. Trimming comes after the runs are
    // collapsed: "  fix\n\n the  bug " ends up as "fix the bug", and a prompt of white space alone
    // becomes empty and gets the default label.
    const QString text = QString(prompt).replace(spaces, QStringLiteral(" ")).trimmed();
    if (text.isEmpty())
        return MacGatewayController::kNewChatLabel;
    // Counted in code points, not UTF-16 units, so the cut below cannot split a surrogate pair.
    // With a limit of 28, a text of 28 points is returned whole, while one of 29 becomes its first
    // 28 plus the dots, 31 in all.
    const QList<uint> points = text.toUcs4();
    if (points.size() <= maxLength)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), maxLength) + QStringLiteral("...");
}

} // namespace

// ---- select, create, rename, archive ----

void MacGatewayController::applySelectedSession(const QString &key)
{
    // Has to run before the key and the messages are replaced, while both still describe the
    // session being left.
    flushSelectedSessionCache();
    m_selectedSessionKey = key;
    // A session with no cached messages starts with an empty list; selectSession and
    // archiveSession ask for its history afterwards.
    m_messages = cachedMessagesForSession(key).value_or(QList<MobileChatMessage>());
    // The list was just read from the cache, so it is marked as matching it. A caller that changes
    // m_messages afterwards must set the mark back, as adoptCreatedSession does.
    m_selectedCacheStaleIndex = kCacheTaken;
    // The run state belongs to the session being left, so it is cleared along with it; otherwise
    // the new chat would look as if it were still waiting for that reply. There is no notify()
    // here: callers send it once their own changes are complete.
    m_awaitingResponse = false;
    m_sessionStreamMessageId.reset();
    m_activeRunId.reset();
    m_isResponding = false;
    m_abortRequested = false;
}

// Switches the chat in two stages: cached messages are shown at once, then the subscription and
// the history come from the gateway. The key is taken by value because the coroutine needs its own
// copy across the awaits.
QCoro::Task<void> MacGatewayController::selectSession(QString key)
{
    const QString k = key.trimmed();
    if (k.isEmpty()) {
        appendLog(QStringLiteral("sessions.select skipped: empty key"));
        co_return;
    }
    const bool manageable = isManageableUserSession(k);
    appendLog(QStringLiteral("sessions.select request key=%1 selected=%2 manageable=%3 row=%4")
                  .arg(k, m_selectedSessionKey, manageable ? QStringLiteral("true") : QStringLiteral("false"), rowSummaryFor(k)));
    if (!manageable) {
        appendLog(QStringLiteral("sessions.select blocked -> ") + k);
        co_return;
    }
    // Normalized forms are compared, so another spelling of the selected key does not count as a
    // switch. The messages and run state are kept and only the history is fetched again.
    if (normalizeSessionKey(k) == normalizeSessionKey(m_selectedSessionKey)) {
        appendLog(QStringLiteral("sessions.select already selected -> ") + k);
        co_await refreshHistory();
        co_return;
    }
    // The controller can be destroyed while a call is suspended. The token is taken before the
    // await and checked after it, before any member is used again.
    const auto token = m_guard.token();
    // Must precede applySelectedSession, which overwrites the messages and the key they are stored
    // under.
    cacheCurrentSessionMessages();
    applySelectedSession(k);
    appendLog(QStringLiteral("sessions.select applied -> %1 messages=%2 state=%3")
                  .arg(k, QString::number(m_messages.size()), sessionStateSummary()));
    // Sent before the network calls, so the view shows the cached messages without waiting for the
    // gateway.
    notify();
    co_await subscribeSessionMessages(k);
    if (!LifetimeGuard::alive(token))
        co_return;
    co_await refreshHistory();
}

// Runs in a fixed order: reuse an empty draft, connect, request a session, adopt it locally,
// subscribe, refresh. Failures to connect or to create are logged and end the call quietly,
// leaving the selection as it was.
QCoro::Task<void> MacGatewayController::createSession()
{
    const auto token = m_guard.token();
    const MacSessionPresentation presentation = sessionPresentation();
    appendLog(QStringLiteral("sessions.create requested selected=%1 stored=%2 visible=%3 drafts=%4")
                  .arg(m_selectedSessionKey, QString::number(m_sessions.size()), QString::number(presentation.visibleChats.size()),
                       QString::number(m_draftSessionKeys.size())));
    // An empty draft is reused rather than a second one made.
    if (const std::optional<QString> draft = reusableDraftKey(presentation)) {
        auto selecting = selectSession(*draft);
        co_await selecting;
        co_return;
    }

    try {
        co_await ensureConnected();
    } catch (...) {
        const QString text = errorText(std::current_exception());
        if (LifetimeGuard::alive(token))
            appendLog(QStringLiteral("sessions.create skipped: connect failed: ") + text);
        co_return;
    }
    if (!LifetimeGuard::alive(token))
        co_return;
    // The local shared pointer keeps this session object alive across the awaits even if m_session
    // is replaced. The check is repeated after ensureConnected because the connection may already
    // be closed again.
    auto session = m_session;
    if (!session || session->closed()) {
        appendLog(QStringLiteral("sessions.create skipped: gateway is not connected"));
        co_return;
    }

    // Filled in by requestNewSession through a reference. That is valid because this frame, which
    // holds the string, stays suspended until the request has finished.
    QString usedLabel;
    auto creating = requestNewSession(token, session, usedLabel);
    const std::optional<Json> created = co_await creating;
    // An empty result needs no message here, since requestNewSession has already logged the
    // reason.
    if (!LifetimeGuard::alive(token) || !created)
        co_return;
    appendLog(QStringLiteral("sessions.create raw -> ") + chat_payload::shortJson(*created));
    // The gateway chooses the key. Without one there is nothing to select or subscribe to, so the
    // reply is only logged.
    const auto key = json::nonEmptyText(json::at(*created, "key"));
    if (!key) {
        appendLog(QStringLiteral("sessions.create returned no key: ") + chat_payload::shortJson(*created));
        co_return;
    }
    // Done before subscribing, so the new chat is selected and shown without waiting for another
    // round trip.
    adoptCreatedSession(*key, usedLabel);
    co_await subscribeSessionMessages(*key);
    if (!LifetimeGuard::alive(token))
        co_return;
    co_await refreshDashboard();
}

// Returns the first visible chat that emptyDraftReason reports as "empty-draft", in presentation
// order. No match gives nullopt, and createSession then asks the gateway for a new session.
std::optional<QString> MacGatewayController::reusableDraftKey(const MacSessionPresentation &presentation)
{
    appendLog(QStringLiteral("sessions.draft scan visible=%1 drafts=%2")
                  .arg(QString::number(presentation.visibleChats.size()), QString::number(m_draftSessionKeys.size())));
    for (const auto &chat : presentation.visibleChats) {
        const QString reason = emptyDraftReason(chat.key);
        // Goes into the log line only; the choice below rests on the reason alone.
        const bool isDraft = m_draftSessionKeys.contains(normalizeSessionKey(chat.key))
            || (chat.row && MacSessionPresentationPolicy::isNewChatDraftRow(*chat.row));
        appendLog(QStringLiteral("sessions.draft candidate key=%1 isDraft=%2 reason=%3 %4")
                      .arg(chat.key, isDraft ? QStringLiteral("true") : QStringLiteral("false"), reason, rowSummaryFor(chat.key)));
        if (reason == u"empty-draft") {
            appendLog(QStringLiteral("sessions.create reused draft -> ") + chat.key);
            return chat.key;
        }
    }
    return std::nullopt;
}

// Returns the gateway's reply, or nullopt after a failure or once the controller is gone.
// usedLabel is written only on success, so the caller learns which of the tried labels was
// accepted.
QCoro::Task<std::optional<Json>> MacGatewayController::requestNewSession(LifetimeGuard::Token token, std::shared_ptr<GatewaySession> session,
                                                                         QString &usedLabel)
{
    // A label in use is retried with a number after it (label 2, label 3, ...); any other failure ends
    // the attempt.
    QString lastError;
    for (int n = 1; n <= kCreateLabelAttempts; ++n) {
        const QString label = n == 1 ? kNewChatLabel : kNewChatLabel + u' ' + QString::number(n);
        appendLog(QStringLiteral("sessions.create rpc label=") + quoted(label));
        std::optional<Json> created;
        // Keeps the error past the handler, so the lifetime check below comes first for success
        // and failure alike.
        std::exception_ptr failure;
        try {
            Json params = Json::object();
            params["label"] = label;
            created = co_await session->rpc(QStringLiteral("sessions.create"), params);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!LifetimeGuard::alive(token))
            co_return std::nullopt;
        if (!failure) {
            usedLabel = label;
            co_return created;
        }
        lastError = errorText(failure);
        appendLog(QStringLiteral("sessions.create label=") + quoted(label) + QStringLiteral(" failed: ") + lastError);
        // A label conflict is recognised by the error text alone, ignoring case. If the gateway
        // worded it differently, the first conflict would already end the attempt.
        if (!lastError.toLower().contains(QStringLiteral("label already in use"))) {
            appendLog(QStringLiteral("sessions.create failed: ") + lastError);
            co_return std::nullopt;
        }
    }
    // Reached only when every attempt met a label conflict; other errors have returned above.
    appendLog(QStringLiteral("sessions.create failed after label retries: ") + lastError);
    co_return std::nullopt;
}

void MacGatewayController::adoptCreatedSession(const QString &key, const QString &usedLabel)
{
    cacheCurrentSessionMessages();
    applySelectedSession(key);
    // A new session starts empty whatever the cache held for its key. As the list no longer has to
    // equal the cached one, the mark is changed as well.
    m_messages.clear();
    m_selectedCacheStaleIndex = kCacheMayDiffer;
    // Must come before mergeDraftSessionRows, which looks only at keys in this set.
    m_draftSessionKeys.insert(normalizeSessionKey(key));
    QList<Json> rows = m_sessions;
    // This local row makes the chat appear before the gateway's list contains it, with the label
    // that was really used. Since its key is then present, the merge does not append a second row
    // under the default label.
    rows.append(session_rows::draftRow(key, usedLabel));
    m_sessions = mergeDraftSessionRows(withoutArchivedRows(rows, false));
    appendLog(QStringLiteral("sessions.create -> %1 state=%2").arg(key, sessionStateSummary()));
    notify();
}

void MacGatewayController::updateSessionRow(const QString &key, const Json &changes)
{
    // Copies the given top-level fields over the matching rows and keeps their other fields and
    // the row order. An unknown key changes nothing. Callers send notify() themselves.
    const QString k = normalizeSessionKey(key);
    QList<Json> rows;
    rows.reserve(m_sessions.size());
    for (const Json &row : std::as_const(m_sessions)) {
        if (session_rows::keyOf(row) != k) {
            rows.append(row);
            continue;
        }
        Json updated = row;
        for (auto it = changes.begin(); it != changes.end(); ++it)
            updated[it.key()] = it.value();
        rows.append(updated);
    }
    m_sessions = rows;
}

QCoro::Task<void> MacGatewayController::promoteDraftSessionAfterFirstSend(QString key, QString prompt)
{
    // The title is applied locally first and then sent to the gateway. A failed request is only
    // logged, so the local title stays until a later list replaces it.
    const QString title = draftTitleFromPrompt(prompt, kDraftTitleLength);
    const QString k = normalizeSessionKey(key);
    // The draft mark lives in two places, this set and the row's "draft" field, and both are
    // cleared together. Left in the set, the key would still be considered by the next draft
    // merge.
    m_draftSessionKeys.remove(k);
    Json changes = Json::object();
    changes["label"] = title;
    changes["draft"] = false;
    updateSessionRow(k, changes);
    notify();
    auto session = m_session;
    // Without a connection the local title stands and no request is sent.
    if (!session || session->closed())
        co_return;
    const auto token = m_guard.token();
    std::exception_ptr failure;
    try {
        Json params = Json::object();
        params["key"] = k;
        params["label"] = title;
        co_await session->rpc(QStringLiteral("sessions.patch"), params);
        if (!LifetimeGuard::alive(token))
            co_return;
        co_await refreshSessions();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && LifetimeGuard::alive(token))
        appendLog(QStringLiteral("sessions.patch draft label failed: ") + errorText(failure));
}

// Unlike the promotion of a draft, the row changes only after the gateway has accepted the label.
// Blank input is ignored, while a refused key or a failed request reaches the caller as an
// exception.
QCoro::Task<void> MacGatewayController::renameSession(QString key, QString label)
{
    const QString k = key.trimmed();
    const QString l = label.trimmed();
    if (k.isEmpty() || l.isEmpty())
        co_return;
    if (!isManageableUserSession(k))
        throw StateError(QStringLiteral("Only top-level user chats can be renamed."));
    const auto token = m_guard.token();
    try {
        co_await ensureConnected();
        if (!LifetimeGuard::alive(token))
            co_return;
        auto session = m_session;
        if (!session || session->closed())
            co_return;
        Json params = Json::object();
        params["key"] = k;
        params["label"] = l;
        co_await session->rpc(QStringLiteral("sessions.patch"), params);
        if (!LifetimeGuard::alive(token))
            co_return;
        Json changes = Json::object();
        changes["label"] = l;
        updateSessionRow(k, changes);
        notify();
        co_await refreshSessions();
    } catch (...) {
        const QString text = errorText(std::current_exception());
        // Logging needs the controller, so it depends on the token; the rethrow does not, and the
        // caller sees the error either way.
        if (LifetimeGuard::alive(token))
            appendLog(QStringLiteral("sessions.patch failed: ") + text);
        throw;
    }
}

// Returns true once the session is archived locally, even if the gateway refused or was not
// connected. False means the key was blank or not manageable, an error came up, or the controller
// went away during an await.
QCoro::Task<bool> MacGatewayController::archiveSession(QString key)
{
    const QString k = key.trimmed();
    if (k.isEmpty() || !isManageableUserSession(k))
        co_return false;
    const auto token = m_guard.token();
    const QString normalized = normalizeSessionKey(k);
    try {
        bool onServer = false;
        if (auto session = m_session; session && !session->closed()) {
            std::exception_ptr failure;
            try {
                Json params = Json::object();
                params["key"] = k;
                params["archived"] = true;
                co_await session->rpc(QStringLiteral("sessions.patch"), params);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!LifetimeGuard::alive(token))
                co_return false;
            // A refused request does not stop the archiving: the steps below hide the session
            // through the locally stored keys.
            if (failure) {
                appendLog(QStringLiteral("sessions.patch archived failed, using local fallback: ") + errorText(failure));
            } else {
                onServer = true;
                Json changes = Json::object();
                changes["archived"] = true;
                updateSessionRow(k, changes);
            }
        }

        // Comes before the cache entry is removed. Put off, the next flush would run after the
        // removal, with the archived key still selected.
        flushSelectedSessionCache();
        // Kept even when the gateway accepted, so that later lists are filtered by this key as
        // well.
        m_archivedSessionKeys.insert(normalized);
        persistArchivedSessionKeys();
        m_messagesBySession.remove(normalized);
        m_draftSessionKeys.remove(normalized);
        m_sessions.removeIf([&](const Json &row) { return normalizeSessionKey(session_rows::keyOf(row)) == normalized; });
        schedulePersistMessageCache();

        // The replacement is the first manageable row still stored, or "main" if there is none.
        // The archived row was removed above and so cannot be picked again.
        if (normalizeSessionKey(m_selectedSessionKey) == normalized) {
            QString next = QStringLiteral("main");
            for (const Json &row : std::as_const(m_sessions)) {
                const QString rowKey = session_rows::keyOf(row);
                if (!rowKey.isEmpty() && isManageableUserSession(rowKey)) {
                    next = rowKey;
                    break;
                }
            }
            applySelectedSession(next);
            notify();
            co_await subscribeSessionMessages(next);
            if (!LifetimeGuard::alive(token))
                co_return false;
            // Detached, so the caller gets its result without waiting for the history of the next
            // session.
            startDetached(refreshHistory(), vlog::kMacGateway);
        }
        notify();
        appendLog((onServer ? QStringLiteral("sessions.archive server -> ") : QStringLiteral("sessions.archive local -> ")) + k);
        co_return true;
    } catch (...) {
        const QString text = errorText(std::current_exception());
        if (LifetimeGuard::alive(token))
            appendLog(QStringLiteral("sessions.archive failed: ") + text);
    }
    co_return false;
}

// ---- archived keys ----

void MacGatewayController::loadArchivedSessionKeys()
{
    QSet<QString> keys;
    // Missing preferences count as an empty list, blank entries are dropped, and keys that
    // normalize alike merge in the set.
    for (const QString &key : m_prefs.getStringList(QString::fromLatin1(kArchivedSessionsKey)).value_or(QStringList()))
        if (!key.trimmed().isEmpty())
            keys.insert(normalizeSessionKey(key));
    // With nothing stored, the current keys, rows and selection stay as they are and no notify()
    // is sent.
    if (keys.isEmpty())
        return;
    m_archivedSessionKeys = keys;
    m_sessions = withoutArchivedRows(m_sessions, false);
    bool dropped = false;
    flushSelectedSessionCache();
    for (const QString &key : std::as_const(keys)) {
        // Looks before removing, so the message cache is saved again only if an entry really went.
        // Once dropped is true the lookup is skipped, but the removal still runs for each key.
        dropped = dropped || m_messagesBySession.peek(key).has_value();
        m_messagesBySession.remove(key);
    }
    if (dropped)
        schedulePersistMessageCache();
    // Follows the filtering above, so the presentation is built from the remaining rows. Only
    // local state changes here; nothing is subscribed or fetched.
    if (m_archivedSessionKeys.contains(normalizeSessionKey(m_selectedSessionKey))) {
        const auto chats = sessionPresentation().visibleChats;
        applySelectedSession(chats.isEmpty() ? QStringLiteral("main") : chats.first().key);
    }
    notify();
}

void MacGatewayController::persistArchivedSessionKeys()
{
    QStringList keys(m_archivedSessionKeys.begin(), m_archivedSessionKeys.end());
    // A QSet has no defined order; sorting makes equal sets produce the same stored list.
    keys.sort();
    m_prefs.setStringList(QString::fromLatin1(kArchivedSessionsKey), keys);
}
