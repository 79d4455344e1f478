// Sessions of the chat controller: what the session list shows, the list with its drafts and
// archived rows, the history prefetch, and the workspace of a session. Changing sessions (select,
// create, rename, archive) is in mac_gateway_controller_session_changes.cpp.
#include "app/mac_gateway_controller.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/preference_store.h"
#include "protocol/gateway_session.h"

#include <algorithm>

// ---- readings ----

MacSessionState MacGatewayController::sessionState() const
{
    // Flushed first, so the cache is up to date with the selected chat before it goes into the
    // state. The presentation, the manageable check and the draft check all read through here.
    flushSelectedSessionCache();
    return MacSessionState{m_archivedSessionKeys, m_draftSessionKeys, m_messagesBySession, m_messages, m_selectedSessionKey, m_sessions};
}

MacSessionPresentation MacGatewayController::sessionPresentation() const
{
    // Built anew on each call from the current members, so a result held across a change goes
    // stale.
    return MacSessionPresentationPolicy::build(sessionState());
}

bool MacGatewayController::isManageableUserSession(const QString &key) const
{
    return MacSessionPresentationPolicy::isManageableUserSession(sessionState(), key);
}

QString MacGatewayController::emptyDraftReason(const QString &key) const
{
    // The text serves both as a result and for the log: code here tests for "empty-draft" and
    // otherwise only prints it. The row is looked up in the stored list, whereas
    // mergeDraftSessionRows looks in the rows it is given.
    return MacSessionPresentationPolicy::emptyDraftReason(sessionState(), key,
                                                          MacSessionPresentationPolicy::sessionRowFor(m_sessions, key));
}

bool MacGatewayController::isEmptyDraftSession(const QString &key) const
{
    return emptyDraftReason(key) == u"empty-draft";
}

QString MacGatewayController::rowSummaryFor(const QString &key) const
{
    // A null pointer means no stored row has this key, which the log shows as "none".
    const Json *row = MacSessionPresentationPolicy::sessionRowFor(m_sessions, key);
    return row ? MacSessionPresentationPolicy::rowSummary(*row, m_archivedSessionKeys) : QStringLiteral("none");
}

QString MacGatewayController::sessionStateSummary() const
{
    // The multi-argument arg() fills all the places in one pass, so a "%2" inside a key is not
    // mistaken for a place.
    return QStringLiteral("selected=%1 messages=%2 stored=%3 cache=%4 drafts=%5 archived=%6")
        .arg(m_selectedSessionKey, QString::number(m_messages.size()), QString::number(m_sessions.size()),
             QString::number(m_messagesBySession.size()), QString::number(m_draftSessionKeys.size()),
             QString::number(m_archivedSessionKeys.size()));
}

// ---- the list ----

QCoro::Task<void> MacGatewayController::refreshSessions()
{
    // Made before the co_await: GCC 12 destroys a lambda temporary of a co_await expression twice.
    auto run = m_sessionsRefresh.run([this] { return refreshSessionsOnce(); }, [this] { return hasOpenSession(); });
    co_await run;
}

// Returns the remaining rows in their order and leaves m_sessions to the caller. A row is judged
// by its own data together with the locally archived keys, so a session archived only locally
// stays hidden when the gateway lists it. The log flag is set for lists from the gateway and off
// for rows already held.
QList<Json> MacGatewayController::withoutArchivedRows(const QList<Json> &rows, bool log)
{
    QList<Json> kept;
    kept.reserve(rows.size());
    for (const Json &row : rows) {
        if (MacSessionPresentationPolicy::isArchived(session_rows::keyOf(row), &row, m_archivedSessionKeys)) {
            if (log)
                appendLog(QStringLiteral("sessions.filter hidden(archived) ") + MacSessionPresentationPolicy::rowSummary(row, m_archivedSessionKeys));
            continue;
        }
        kept.append(row);
    }
    return kept;
}

// Adds a local row for each empty draft that the given rows lack. It also changes state: keys that
// no longer count as empty drafts leave m_draftSessionKeys. With rows A and B and empty drafts B
// and C, the result is A, B, C.
QList<Json> MacGatewayController::mergeDraftSessionRows(const QList<Json> &rows)
{
    QSet<QString> present;
    for (const Json &row : rows)
        present.insert(normalizeSessionKey(session_rows::keyOf(row)));
    QList<Json> merged = rows;
    // Works on a copy because the loop removes keys from the set. Sorting gives the appended rows
    // the same order each time.
    QStringList drafts(m_draftSessionKeys.begin(), m_draftSessionKeys.end());
    drafts.sort();
    // Taken before the caller assigns the merged list, so it still holds the earlier m_sessions;
    // the row passed beside it comes from the new rows.
    const MacSessionState state = sessionState();
    for (const QString &draft : std::as_const(drafts)) {
        const QString key = normalizeSessionKey(draft);
        const QString reason =
            MacSessionPresentationPolicy::emptyDraftReason(state, key, MacSessionPresentationPolicy::sessionRowFor(rows, key));
        if (reason == u"empty-draft") {
            if (!present.contains(key)) {
                merged.append(session_rows::draftRow(key, kNewChatLabel));
                present.insert(key);
            }
            continue;
        }
        appendLog(QStringLiteral("sessions.draft drop key=%1 reason=%2").arg(key, reason));
        // Removed by the key as stored in the set, not by its normalized form.
        m_draftSessionKeys.remove(draft);
    }
    if (merged.size() != rows.size() || !m_draftSessionKeys.isEmpty())
        appendLog(QStringLiteral("sessions.draft merge before=%1 after=%2 drafts=%3")
                      .arg(QString::number(rows.size()), QString::number(merged.size()), QString::number(m_draftSessionKeys.size())));
    return merged;
}

// Fetches the list once, filters and merges it, and publishes it. Without a connection or after a
// failed request, the current rows stay untouched.
QCoro::Task<void> MacGatewayController::refreshSessionsOnce()
{
    auto session = m_session;
    if (!session || session->closed())
        co_return;
    const auto token = m_guard.token();
    Json payload;
    std::exception_ptr failure;
    try {
        Json params = Json::object();
        params["includeGlobal"] = true;
        params["includeUnknown"] = true;
        payload = co_await session->rpc(QStringLiteral("sessions.list"), params);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!LifetimeGuard::alive(token))
        co_return;
    if (failure) {
        appendLog(QStringLiteral("sessions.list failed: ") + errorText(failure));
        co_return;
    }
    QList<Json> rows;
    // Anything but an array leaves rows empty, and the stored list then shrinks to the local
    // drafts. Entries that are not objects are skipped.
    const Json &list = json::at(payload, "sessions");
    if (list.is_array())
        for (const Json &row : list)
            if (row.is_object())
                rows.append(row);

    appendLog(QStringLiteral("sessions.list raw=%1 selected=%2 stored=%3 drafts=%4")
                  .arg(QString::number(rows.size()), m_selectedSessionKey, QString::number(m_sessions.size()),
                       QString::number(m_draftSessionKeys.size())));
    // Reflects the state before the new rows are stored, so the reasons logged below are judged
    // against the earlier list.
    const MacSessionState state = sessionState();
    for (qsizetype i = 0; i < std::min<qsizetype>(rows.size(), 10); ++i)
        appendLog(QStringLiteral("sessions.list row ") + MacSessionPresentationPolicy::sessionVisibilityReason(state, rows[i]) + u' '
                  + MacSessionPresentationPolicy::rowSummary(rows[i], m_archivedSessionKeys));
    // Keeps long lists out of the log: for 14 rows, ten are written, followed by "4 more".
    if (rows.size() > 10)
        appendLog(QStringLiteral("sessions.list row ... %1 more").arg(rows.size() - 10));

    // Archived rows go first, so the drafts are matched only against rows that will really be
    // kept.
    m_sessions = mergeDraftSessionRows(withoutArchivedRows(rows, true));
    const MacSessionPresentation presentation = sessionPresentation();
    appendLog(QStringLiteral("sessions.list -> stored=%1 visibleChats=%2 cron=%3 children=%4 state=%5")
                  .arg(QString::number(m_sessions.size()), QString::number(presentation.visibleChats.size()),
                       QString::number(presentation.cronSessions.size()), QString::number(presentation.childrenByParent.size()),
                       sessionStateSummary()));
    notify();
    // Detached after the notify(), so the list appears without waiting for the histories.
    startDetached(prefetchSessionHistories(), vlog::kMacGateway);
}

// Fills the message cache for the first few listed sessions, one request at a time, so that
// selecting them can show messages at once.
QCoro::Task<void> MacGatewayController::prefetchSessionHistories()
{
    auto session = m_session;
    if (m_prefetchingHistories || !session || session->closed())
        co_return;
    // Set with no await since the test above, so a second call on the same thread sees it and
    // leaves.
    m_prefetchingHistories = true;
    const auto token = m_guard.token();
    // The keys are collected before the first await because m_sessions can be replaced while a
    // request runs. Sessions already cached also count towards the limit.
    QStringList keys;
    for (const Json &row : std::as_const(m_sessions)) {
        const QString key = normalizeSessionKey(session_rows::keyOf(row));
        if (!keys.contains(key))
            keys << key;
        if (keys.size() == kPrefetchedHistories)
            break;
    }
    flushSelectedSessionCache();
    for (const QString &key : std::as_const(keys)) {
        // An empty cached list also counts as cached, so such a session is not requested again.
        if (m_messagesBySession.peek(key))
            continue;
        // Stops when the connection has closed or been replaced. It breaks rather than returns, so
        // that the flag is cleared at the end.
        if (session->closed() || m_session != session)
            break;
        Json payload;
        std::exception_ptr failure;
        try {
            Json params = Json::object();
            params["sessionKey"] = key;
            payload = co_await session->rpc(QStringLiteral("chat.history"), params);
        } catch (...) {
            failure = std::current_exception();
        }
        // Returns without clearing the flag, because the flag went away with the controller.
        if (!LifetimeGuard::alive(token))
            co_return;
        if (failure) {
            appendLog(QStringLiteral("chat.history prefetch failed for %1: %2").arg(key, errorText(failure)));
            // One failed history does not keep the others from being fetched.
            continue;
        }
        // Read once per reply, so all its messages are parsed with the same time.
        const QDateTime now = localNow();
        QList<MobileChatMessage> parsed;
        const Json &rows = json::at(payload, "messages");
        if (rows.is_array()) {
            for (const Json &row : rows) {
                if (!row.is_object())
                    continue;
                if (auto m = chat_payload::messageFromPayload(row, now)) {
                    // A message from the history is not being received live. Left marked as
                    // streaming, it would look unfinished, so it is closed with its own finish
                    // reason.
                    if (m->isStreaming) {
                        m->isStreaming = false;
                        m->finishReason = QStringLiteral("history");
                    }
                    parsed << *m;
                }
            }
        }
        // The selected session may have been filled meanwhile: its own refresh owns it then.
        flushSelectedSessionCache();
        if (!m_messagesBySession.peek(key))
            cacheMessagesForSession(key, parsed);
    }
    m_prefetchingHistories = false;
}

// ---- workspace ----

QCoro::Task<void> MacGatewayController::syncWorkspaceForSession(QString key)
{
    // Sends the current workspace to the gateway for one session. A blank key, no provider, no
    // bundle, no path or no connection ends it quietly, and a failed request is only logged.
    const QString k = key.trimmed();
    if (k.isEmpty() || !m_workspaceContextProvider)
        co_return;
    const std::optional<Json> bundle = m_workspaceContextProvider();
    if (!bundle)
        co_return;
    const Json &workspace = json::at(*bundle, "workspace");
    const QString path = json::textOr(json::at(workspace, "path")).trimmed();
    auto session = m_session;
    if (!workspace.is_object() || path.isEmpty() || !session || session->closed())
        co_return;
    const auto token = m_guard.token();
    std::exception_ptr failure;
    try {
        Json ws = Json::object();
        ws["path"] = path;
        // A missing or empty name is sent as an explicit null, so the field is present in each
        // request.
        if (auto name = json::nonEmptyText(json::at(workspace, "name")))
            ws["name"] = *name;
        else
            ws["name"] = nullptr;
        Json params = Json::object();
        params["sessionKey"] = k;
        params["workspace"] = ws;
        co_await session->rpc(QStringLiteral("workspace.set"), params, kWorkspaceSetTimeout);
    } catch (...) {
        failure = std::current_exception();
    }
    // Checked before both log lines, since either one uses the controller.
    if (!LifetimeGuard::alive(token))
        co_return;
    if (failure)
        appendLog(QStringLiteral("workspace.sync failed key=%1: %2").arg(k, errorText(failure)));
    else
        appendLog(QStringLiteral("workspace.synced key=%1 path=%2").arg(k, path));
}

// refreshDashboard lives with the task lists (mac_gateway_controller_tasks.cpp).
