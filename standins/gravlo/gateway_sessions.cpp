// The gateway's sessions: the stored list, its rows and events, and the methods of every area.
#include "gravlo/gateway_server.h"

#include "gravlo/gateway_chat_run.h"
#include "gravlo/gateway_helpers.h"

#include "core/log.h"

namespace standin {

using namespace gateway;

Json *GatewayServer::findSession(const QString &key)
{
    // The result points into the stored list itself, so a write through it changes the session in
    // place. Use it before anything appends to that list: an append may move the elements and
    // leave the pointer dangling.
    return findByField(m_sessions["sessions"], "key", key);
}

Json &GatewayServer::session(const QString &key)
{
    if (Json *s = findSession(key))
        return *s;
    // The new session exists only in memory until a caller runs persistSessions(), directly or
    // through sessionsChanged().
    const qint64 now = m_clock.nowMs();
    Json &list = m_sessions["sessions"];
    list.push_back(Json{{"key", key},
                        {"label", ""},
                        {"kind", "direct"},
                        {"createdAtMs", now},
                        {"updatedAtMs", now},
                        {"archived", false},
                        {"messages", Json::array()}});
    return list.back();
}

Json GatewayServer::sessionRow(const Json &s) const
{
    const QString key = json::textOr(json::at(s, "key"));
    const QString label = json::textOr(json::at(s, "label"));
    // Running is not stored with the session. It is worked out for each row from m_runs, so a
    // session shows as idle once no run in that map carries its key.
    bool running = false;
    for (const auto &[id, run] : m_runs)
        running = running || run->sessionKey == key;
    Json row = {{"key", key}};
    if (!label.isEmpty())
        row["label"] = label;
    if (key == QLatin1String(kMainSessionKey) && label.isEmpty())
        row["displayName"] = "Main chat";
    else if (label.isEmpty() && json::at(s, "displayName").is_string())
        row["displayName"] = json::at(s, "displayName");
    row["kind"] = json::at(s, "kind");
    row["updatedAt"] = json::at(s, "updatedAtMs");
    row["messageCount"] = json::at(s, "messages").size();
    row["archived"] = json::readFlag(json::at(s, "archived"));
    row["status"] = running ? "running" : "idle";
    if (json::at(s, "workspace").is_object())
        row["workspace"] = json::at(s, "workspace");
    return row;
}

void GatewayServer::persistSessions()
{
    // A failed write is logged and swallowed, so the calling method still succeeds and
    // sessionsChanged() still sends its event. The change stays in memory, and as the whole list
    // is written each time, the next write that works includes it.
    try {
        m_state.writeSessions(m_sessions);
    } catch (const std::exception &e) {
        vlog::line(kTag, QStringLiteral("sessions not saved: ") + errorText(e));
    }
}

void GatewayServer::sessionsChanged(const QString &key, const QString &reason)
{
    persistSessions();
    broadcast(QStringLiteral("sessions.changed"),
              Json{{"sessionKey", key}, {"reason", reason}, {"ts", m_clock.nowMs()}});
}

void GatewayServer::checkLabelFree(const QString &label, const QString &exceptKey)
{
    // Callers pass a trimmed, non-empty label: only the stored side is trimmed here, and an empty
    // text would match a session without a label. Case is ignored, so "Work" clashes with a stored
    // " work". Archived sessions give up their label, and exceptKey lets a session keep its own.
    for (const auto &s : m_sessions["sessions"]) {
        if (json::textOr(json::at(s, "key")) != exceptKey && !json::readFlag(json::at(s, "archived"))
            && json::textOr(json::at(s, "label")).trimmed().compare(label, Qt::CaseInsensitive) == 0)
            throw invalid(QStringLiteral("label already in use: ") + label);
    }
}

void GatewayServer::registerMethods()
{
    const QString read = QStringLiteral("operator.read");
    const QString write = QStringLiteral("operator.write");
    // A client may leave the key out or say "main"; both become kMainSessionKey, so the handlers
    // that use this store and report the same key either way.
    auto keyOf = [](const Json &params, const char *name) {
        const QString key = json::textOr(json::at(params, name)).trimmed();
        return key.isEmpty() || key == u"main" ? QString::fromLatin1(kMainSessionKey) : key;
    };

    m_methods[QStringLiteral("health")] = {QString(), [](Connection &, const Json &) {
                                               return Json{{"ok", true}, {"status", "live"}};
                                           }};
    m_methods[QStringLiteral("sessions.messages.subscribe")] = {read, [keyOf](Connection &c, const Json &p) {
        // The key is not checked against the stored sessions, so a client can subscribe before the
        // session exists. The set belongs to the connection and goes away with it.
        const QString key = keyOf(p, "key");
        c.subscriptions.insert(key);
        return Json{{"ok", true}, {"key", key}};
    }};
    m_methods[QStringLiteral("sessions.list")] = {read, [this](Connection &, const Json &) {
        Json rows = Json::array();
        for (const auto &s : m_sessions["sessions"])
            rows.push_back(sessionRow(s));
        return Json{{"sessions", rows}, {"count", rows.size()}, {"defaults", Json{{"mainSessionKey", kMainSessionKey}}}};
    }};
    m_methods[QStringLiteral("sessions.create")] = {write, [this](Connection &, const Json &p) {
        const QString label = json::textOr(json::at(p, "label")).trimmed();
        // The check comes before session() appends, so a refused label leaves no new entry behind.
        if (!label.isEmpty())
            checkLabelFree(label, QString());
        const QString key = QStringLiteral("agent:main:chat-") + newUuid().left(8);
        Json &s = session(key);
        s["label"] = label;
        const Json row = sessionRow(s);
        sessionsChanged(key, QStringLiteral("created"));
        return Json{{"ok", true}, {"key", key}, {"session", row}};
    }};
    m_methods[QStringLiteral("sessions.patch")] = {write, [this, keyOf](Connection &, const Json &p) {
        const QString key = keyOf(p, "key");
        Json *found = findSession(key);
        if (!found)
            throw invalid(QStringLiteral("unknown session: ") + key);
        Json &s = *found;
        // A missing or null label leaves the old one, while an empty text clears it without a
        // check. checkLabelFree() throws before anything is written, so a clashing label also
        // leaves the archived flag as it was.
        if (const Json *label = json::field(p, "label"); label && !label->is_null()) {
            const QString text = json::textOr(*label).trimmed();
            if (!text.isEmpty())
                checkLabelFree(text, key);
            s["label"] = text;
        }
        if (const Json *archived = json::field(p, "archived"); archived && !archived->is_null())
            s["archived"] = json::readFlag(*archived);
        s["updatedAtMs"] = m_clock.nowMs();
        const Json row = sessionRow(s);
        sessionsChanged(key, QStringLiteral("patched"));
        return Json{{"ok", true}, {"key", key}, {"session", row}};
    }};
    m_methods[QStringLiteral("workspace.set")] = {write, [this, keyOf](Connection &, const Json &p) {
        const QString key = keyOf(p, "sessionKey");
        const Json &ws = json::at(p, "workspace");
        // Unlike sessions.patch, this method creates a missing session, so the workspace is
        // validated before session() can append one. The change is saved without a
        // sessions.changed event.
        if (!ws.is_object() || !json::nonEmptyText(json::at(ws, "path")))
            throw invalid(QStringLiteral("workspace.set requires workspace.path"));
        Json &s = session(key);
        s["workspace"] = workspaceRecord(json::textOr(json::at(ws, "path")).trimmed(), json::at(ws, "name"));
        const Json stored = s["workspace"];
        persistSessions();
        return Json{{"ok", true}, {"sessionKey", key}, {"workspace", stored}};
    }};
    m_methods[QStringLiteral("chat.history")] = {read, [this, keyOf](Connection &, const Json &p) {
        const QString key = keyOf(p, "sessionKey");
        const Json *s = findSession(key);
        Json messages = s ? json::at(*s, "messages") : Json::array();
        // Only a positive limit smaller than the history cuts it: 120 messages with limit 50 leave
        // indexes 70 to 119. A missing, zero or negative limit returns everything. An unknown
        // session gives an empty list and is not created.
        if (auto limit = json::readInt(json::at(p, "limit")); limit && *limit > 0 && qint64(messages.size()) > *limit)
            messages = Json(messages.end() - *limit, messages.end());
        return Json{{"sessionKey", key}, {"messages", messages}};
    }};
    m_methods[QStringLiteral("chat.send")] = {write, [this](Connection &c, const Json &p) { return chatSend(c, p); }};
    m_methods[QStringLiteral("chat.abort")] = {write, [this](Connection &, const Json &p) { return chatAbort(p); }};
    m_methods[QStringLiteral("chat.cancel")] = {write, [this](Connection &, const Json &p) { return chatAbort(p); }};
    registerCronMethods();
    registerTaskMethods();
    registerApprovalMethods();
}

} // namespace standin
