/*
 * Sorts gateway sessions into the user's chats, scheduled-task sessions and children of other
 * sessions. build() indexes the rows by key, then a builder makes three passes over the state:
 * listed rows, sessions with cached messages, and the selected session. The later passes skip keys
 * already shown, so the order of the passes matters. In the builder, isArchived() and
 * systemKindFor() decide first, and isUserChatRow() or isLikelyUserChatKey() after them, on values
 * that the session_rows readers take from loosely typed JSON. The finished presentation feeds the
 * session options and titles.
 */
#include "app/mac_session_presentation_policy.h"

#include "features/gateway/session_titles.h"

#include <QHash>
#include <algorithm>

namespace {

QString lowerTrimmed(const Json &value)
{
    return json::textOr(value).trimmed().toLower();
}

// Tests presence, not content: an empty string, false or 0 counts as a value. systemKindFor()
// therefore takes whatever non-null subagentRole it finds as the mark of a subagent.
bool hasValue(const Json &row, std::string_view key)
{
    const Json *v = json::field(row, key);
    return v && !v->is_null();
}

QString boolText(bool v)
{
    return v ? QStringLiteral("true") : QStringLiteral("false");
}

// Newer first, times before no time; equal times fall through to `tie`.
template<typename T, typename Tie>
bool newerFirst(const T &a, const T &b, Tie tie)
{
    // Past this test both sides have a time or neither has, which is why the next one may read
    // *b.updatedAt after checking a.updatedAt alone.
    if (a.updatedAt.has_value() != b.updatedAt.has_value())
        return a.updatedAt.has_value();
    if (a.updatedAt && *a.updatedAt != *b.updatedAt)
        return *a.updatedAt > *b.updatedAt;
    return tie(a, b);
}

} // namespace

// sessionVisibilityReason() cuts this text after its first dot to get the bare name, so the prefix
// must keep just the one dot.
QString macSystemSessionKindText(MacSystemSessionKind kind)
{
    switch (kind) {
    case MacSystemSessionKind::cron: return QStringLiteral("MacSystemSessionKind.cron");
    case MacSystemSessionKind::subagent: return QStringLiteral("MacSystemSessionKind.subagent");
    case MacSystemSessionKind::thread: return QStringLiteral("MacSystemSessionKind.thread");
    case MacSystemSessionKind::dashboard: return QStringLiteral("MacSystemSessionKind.dashboard");
    case MacSystemSessionKind::run: return QStringLiteral("MacSystemSessionKind.run");
    case MacSystemSessionKind::system: return QStringLiteral("MacSystemSessionKind.system");
    }
    return {};
}

QString macSystemSessionKindLabel(MacLanguage language, MacSystemSessionKind kind)
{
    const bool zh = language == MacLanguage::zh;
    switch (kind) {
    case MacSystemSessionKind::cron: return zh ? QStringLiteral("定时") : QStringLiteral("cron");
    case MacSystemSessionKind::subagent: return zh ? QStringLiteral("子代理") : QStringLiteral("subagent");
    case MacSystemSessionKind::thread: return zh ? QStringLiteral("线程") : QStringLiteral("thread");
    case MacSystemSessionKind::dashboard: return zh ? QStringLiteral("面板") : QStringLiteral("dashboard");
    case MacSystemSessionKind::run: return zh ? QStringLiteral("运行") : QStringLiteral("run");
    case MacSystemSessionKind::system: return zh ? QStringLiteral("系统") : QStringLiteral("system");
    }
    return {};
}

// Normalises the key as addRow() does when it files a child under its parent; a raw key could miss
// the entry. QMap::value() adds nothing to the map for an unknown parent.
QList<MacChildSessionSummary> MacSessionPresentation::childSessionSummariesFor(const QString &key) const
{
    return childrenByParent.value(normalizeSessionKey(key));
}

// ---- row readings ----

namespace session_rows {

QString keyOf(const Json &row)
{
    return json::textOr(json::at(row, "key")).trimmed();
}

std::optional<QString> titleOf(const Json &row)
{
    for (const char *k : {"label", "displayName", "derivedTitle", "subject"})
        if (auto t = json::nonEmptyText(json::at(row, k)))
            return t;
    return std::nullopt;
}

namespace {
std::optional<QDateTime> readTime(const Json &v)
{
    if (v.is_number()) {
        const auto ms = json::readInt(v);
        if (ms && *ms > 0)
            return QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime();
        return std::nullopt;
    }
    if (!v.is_string())
        return std::nullopt;
    const QString text = v.get<QString>().trimmed();
    bool ok = false;
    const qint64 ms = text.toLongLong(&ok);
    // Text that parses as an integer is settled here: "1700000000000" is a time in November 2023,
    // while "0" gives none and is not tried as ISO text.
    if (ok)
        return ms > 0 ? std::optional<QDateTime>(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime()) : std::nullopt;
    const QDateTime parsed = parseIso(text);
    return parsed.isValid() ? std::optional<QDateTime>(parsed) : std::nullopt;
}
} // namespace

std::optional<QDateTime> timeOf(const Json &row)
{
    for (const char *k : {"updatedAt", "updatedAtMs", "lastMessageAt", "lastMessageAtMs", "lastRunAtMs"})
        if (auto t = readTime(json::at(row, k)))
            return t;
    return std::nullopt;
}

std::optional<QString> parentKeyOf(const Json &row)
{
    for (const char *k : {"parentSessionKey", "spawnedBy"})
        if (auto t = json::nonEmptyText(json::at(row, k)))
            return t;
    return std::nullopt;
}

std::optional<qint64> messageCountOf(const Json &row)
{
    // The first readable count wins even when it is 0: messageCount 0 with turnCount 5 gives 0.
    // Unreadable values pass on to the next field, and the visibility rules treat a missing count
    // as 0.
    for (const char *k : {"messageCount", "messagesCount", "turnCount", "historyCount"}) {
        const Json &v = json::at(row, k);
        if (v.is_null())
            continue;
        if (auto n = json::readInt(v))
            return n;
    }
    return std::nullopt;
}

// The type test comes first because get<bool>() fails on a value of another type. A text "true" or
// a number 1 is therefore no draft flag.
bool isDraftFlag(const Json &row)
{
    const Json &v = json::at(row, "draft");
    return v.is_boolean() && v.get<bool>();
}

bool isClientUserChat(const Json &row)
{
    return json::readFlag(json::at(row, "clientUserChat"));
}

QString kindOf(const Json &row)
{
    return lowerTrimmed(json::at(row, "kind"));
}

// The fields answer the rules below: kind "direct" keeps a key with ":dashboard:" from being a
// system session, draft marks a new chat, and clientUserChat lets isUserChatRow() accept the row
// early. Without draft, an empty chat would vanish from the sidebar once it is not selected,
// unless draftKeys or its title marks it.
Json draftRow(const QString &key, const QString &label)
{
    Json row = Json::object();
    row["key"] = key;
    row["label"] = label;
    row["kind"] = "direct";
    row["draft"] = true;
    row["clientUserChat"] = true;
    row["messageCount"] = 0;
    return row;
}

} // namespace session_rows

// ---- rules ----

std::optional<MacSystemSessionKind> MacSessionPresentationPolicy::systemKindFor(const QString &key, const Json *row)
{
    // The first match wins, so the order of the tests is part of the rule: a key with both
    // ":cron:" and ":run:" is cron. The markers include both colons, so the word "cron" inside a
    // name does not match. Without a row the key alone decides.
    const QString k = key.trimmed().toLower();
    const QString kind = row ? session_rows::kindOf(*row) : QString();
    const QString origin = row ? lowerTrimmed(json::at(*row, "origin")) : QString();
    const QString surface = row ? lowerTrimmed(json::at(*row, "surface")) : QString();
    if (kind == u"cron" || origin == u"cron" || surface == u"cron" || k.contains(u":cron:"))
        return MacSystemSessionKind::cron;
    if (k.contains(u":subagent:") || (row && (hasValue(*row, "subagentRole") || hasValue(*row, "subagentRunState"))))
        return MacSystemSessionKind::subagent;
    if (k.contains(u":thread:"))
        return MacSystemSessionKind::thread;
    // A dashboard key means a system session unless its row says "direct" or "group". That answer
    // is final: a ":run:" in the same key is no longer looked at. Without a row there is no such
    // exemption.
    if (k.contains(u":dashboard:")) {
        if (kind == u"direct" || kind == u"group")
            return std::nullopt;
        return MacSystemSessionKind::dashboard;
    }
    if (k.contains(u":run:"))
        return MacSystemSessionKind::run;
    if (kind == u"global" || kind == u"unknown")
        return MacSystemSessionKind::system;
    return std::nullopt;
}

bool MacSessionPresentationPolicy::isArchived(const QString &key, const Json *row, const QSet<QString> &archivedKeys)
{
    // The set is consulted before the row, so a session can be archived without a row, or while
    // its row does not carry a flag yet. Entries are matched by trimmed key, not by normalised
    // key.
    if (archivedKeys.contains(key.trimmed()))
        return true;
    if (!row)
        return false;
    return json::readFlag(json::at(*row, "archived")) || json::readFlag(json::at(*row, "isArchived"))
        || json::readFlag(json::at(*row, "deleted"));
}

// A parent rules a row out even if it carries clientUserChat, while that flag overrides the kind
// tests after it. The builder asks systemKindFor() before coming here, so there the flag helps
// just a row whose kind is unfamiliar, not one recognised as a system session.
bool MacSessionPresentationPolicy::isUserChatRow(const QString &key, const Json &row)
{
    const QString k = key.trimmed();
    if (k.isEmpty() || k == u"global" || k == u"unknown")
        return false;
    if (session_rows::parentKeyOf(row))
        return false;
    if (session_rows::isClientUserChat(row))
        return true;
    if (systemKindFor(k, &row))
        return false;
    const QString kind = session_rows::kindOf(row);
    return kind.isEmpty() || kind == u"direct" || kind == u"group";
}

bool MacSessionPresentationPolicy::isLikelyUserChatKey(const QString &key)
{
    const QString k = key.trimmed();
    return !k.isEmpty() && k != u"global" && k != u"unknown" && !systemKindFor(k, nullptr);
}

bool MacSessionPresentationPolicy::isNewChatDraftRow(const Json &row)
{
    if (session_rows::isDraftFlag(row))
        return true;
    // Both titles are tried whatever language is shown, so a chat named under one language is
    // still recognised under the other. They are the newSessionLabel texts of mac_strings.cpp in
    // lower case and have to follow a change there.
    const QString title = session_rows::titleOf(row).value_or(QString()).toLower();
    return title == u"新对话" || title == u"new chat";
}

std::optional<QDateTime> MacSessionPresentationPolicy::updatedAtFor(const QString &key, const Json *row,
                                                                    const SessionMessageMap &messagesBySession)
{
    if (row)
        if (auto t = session_rows::timeOf(*row))
            return t;
    const auto cached = messagesBySession.peek(key);
    if (!cached)
        return std::nullopt;
    std::optional<QDateTime> newest;
    // Scans the whole list, so message order does not matter. Times at or before the epoch are
    // skipped; if none is left, the session has no time and sorts after dated ones.
    for (const auto &m : *cached)
        if (m.createdAt.isValid() && m.createdAt.toMSecsSinceEpoch() > 0 && (!newest || m.createdAt > *newest))
            newest = m.createdAt;
    return newest;
}

const Json *MacSessionPresentationPolicy::sessionRowFor(const QList<Json> &rows, const QString &key)
{
    const QString k = normalizeSessionKey(key);
    for (const Json &row : rows)
        if (session_rows::keyOf(row) == k)
            return &row;
    return nullptr;
}

namespace {
int cachedCount(const MacSessionState &state, const QString &key)
{
    const auto list = state.messagesBySession.peek(key);
    return list ? int(list->size()) : 0;
}
} // namespace

// Returns the first reason that speaks against an empty draft, with the message counts last.
// sessionVisibilityReason() compares the result with "empty-draft", so that text has to stay the
// same in both places.
QString MacSessionPresentationPolicy::emptyDraftReason(const MacSessionState &state, const QString &key, const Json *row)
{
    const QString k = key.trimmed();
    if (k.isEmpty())
        return QStringLiteral("empty-key");
    if (isArchived(k, row, state.archivedKeys))
        return QStringLiteral("archived");
    if (!state.draftKeys.contains(normalizeSessionKey(k)) && !(row && isNewChatDraftRow(*row)))
        return QStringLiteral("not-draft");
    const qint64 count = row ? session_rows::messageCountOf(*row).value_or(0) : 0;
    if (count > 0)
        return QStringLiteral("server-messages=") + QString::number(count);
    if (const int n = cachedCount(state, k); n > 0)
        return QStringLiteral("cached-messages=") + QString::number(n);
    if (normalizeSessionKey(k) == normalizeSessionKey(state.selectedKey) && !state.messages.isEmpty())
        return QStringLiteral("selected-messages=") + QString::number(state.messages.size());
    return QStringLiteral("empty-draft");
}

// Retraces the decisions of addRow() and has to change with it, or the log would disagree with the
// sidebar. "hidden" refers to the chat list: a child reported as hidden is still filed under its
// parent.
QString MacSessionPresentationPolicy::sessionVisibilityReason(const MacSessionState &state, const Json &row)
{
    const QString key = session_rows::keyOf(row);
    if (key.isEmpty())
        return QStringLiteral("hidden(empty-key)");
    if (isArchived(key, &row, state.archivedKeys))
        return QStringLiteral("hidden(archived)");
    const auto kind = systemKindFor(key, &row);
    if (kind == MacSystemSessionKind::cron)
        return QStringLiteral("visible(cron)");
    if (session_rows::parentKeyOf(row))
        return QStringLiteral("hidden(child)");
    if (kind)
        return QStringLiteral("hidden(system:") + macSystemSessionKindText(*kind).section(u'.', 1) + u')';
    if (!isUserChatRow(key, row))
        return QStringLiteral("hidden(not-user-chat)");
    if (const qint64 count = session_rows::messageCountOf(row).value_or(0); count > 0)
        return QStringLiteral("visible(server-messages=%1)").arg(count);
    if (const int n = cachedCount(state, key); n > 0)
        return QStringLiteral("visible(cached-messages=%1)").arg(n);
    if (key == state.selectedKey.trimmed())
        return QStringLiteral("visible(selected messages=%1)").arg(state.messages.size());
    const QString reason = emptyDraftReason(state, key, &row);
    if (reason == u"empty-draft")
        return QStringLiteral("visible(draft)");
    return QStringLiteral("hidden(empty-non-draft reason=") + reason + u')';
}

bool MacSessionPresentationPolicy::isManageableUserSession(const MacSessionState &state, const QString &key)
{
    const Json *row = sessionRowFor(state.rows, key);
    if (isArchived(key, row, state.archivedKeys))
        return false;
    return row ? isUserChatRow(key, *row) : isLikelyUserChatKey(key);
}

QString MacSessionPresentationPolicy::rowSummary(const Json &row, const QSet<QString> &archivedKeys)
{
    const QString key = session_rows::keyOf(row);
    QString label;
    for (const char *k : {"label", "displayName", "title", "name"})
        if (auto t = json::textOf(json::at(row, k))) {
            label = *t;
            break;
        }
    const auto count = session_rows::messageCountOf(row);
    // The values go into one arg() call, which fills the markers in a single pass. With chained
    // calls, a label that contains "%3" would itself be filled in.
    return QStringLiteral("key=%1 label=\"%2\" kind=%3 draft=%4 clientUser=%5 archived=%6 parent=%7 count=%8")
        .arg(key, label, json::textOr(json::at(row, "kind")), boolText(session_rows::isDraftFlag(row)),
             boolText(json::at(row, "clientUserChat").is_boolean() && json::at(row, "clientUserChat").get<bool>()),
             boolText(isArchived(key, &row, archivedKeys)), session_rows::parentKeyOf(row).value_or(QString()),
             count ? QString::number(*count) : QString());
}

// ---- the presentation ----

namespace {

using Policy = MacSessionPresentationPolicy;

// Rows by trimmed key; a later row with the same key takes the earlier one's place.
class RowIndex
{
public:
    // Stores pointers into `rows`, so that list must outlive the index and stay unchanged. For
    // keys a, b, a the index holds the third row, then the second: a duplicate changes the content
    // but not the position. Rows with an empty key are dropped.
    explicit RowIndex(const QList<Json> &rows)
    {
        m_rows.reserve(rows.size());
        for (const Json &row : rows) {
            const QString key = session_rows::keyOf(row);
            if (key.isEmpty())
                continue;
            const auto it = m_position.constFind(key);
            if (it != m_position.constEnd()) {
                m_rows[*it] = &row;
            } else {
                m_position.insert(key, m_rows.size());
                m_rows.append(&row);
            }
        }
    }
    const QList<const Json *> &rows() const { return m_rows; }
    const Json *find(const QString &key) const { return m_position.contains(key) ? m_rows[m_position.value(key)] : nullptr; }

private:
    QList<const Json *> m_rows;
    QHash<QString, qsizetype> m_position;
};

// The presentation under construction; visible chats keep the order they were found in until the
// final sort.
class PresentationBuilder
{
public:
    // Keeps a reference to the state, which must outlive the builder. The selected key is trimmed
    // because it is compared with row keys that keyOf() has trimmed.
    explicit PresentationBuilder(const MacSessionState &state)
        : m_state(state), m_selected(state.selectedKey.trimmed()), m_selectedHasMessages(!state.messages.isEmpty())
    {
    }

    void addRows(const RowIndex &rows);
    // Sessions known only from cached messages.
    void addCachedSessions(const RowIndex &rows);
    // The selected session, even before the gateway lists it.
    void addSelected(const RowIndex &rows);
    // New chats first, then newer first; cron sessions and children newer first, then by title.
    MacSessionPresentation finish();

private:
    // A cron session, a child of another session, or a user chat shown when it has messages, is
    // selected or is a draft.
    void addRow(const Json &row);
    std::optional<QDateTime> updatedAt(const QString &key, const Json *row) const
    {
        return Policy::updatedAtFor(key, row, m_state.messagesBySession);
    }
    void showChat(const QString &key, const Json *row, bool isNewChat);
    // Not archived, no system session, and a user chat by its row, or by its key when the gateway
    // does not list it.
    bool isTopLevelUserChat(const QString &key, const Json *row) const;

    const MacSessionState &m_state;
    const QString m_selected;
    const bool m_selectedHasMessages;
    MacSessionPresentation m_out;
    // Keys already in visibleChats, consulted by the passes after the rows so that no chat is
    // listed twice.
    QSet<QString> m_shown;
    int m_order = 0;
};

void PresentationBuilder::addRows(const RowIndex &rows)
{
    for (const Json *row : rows.rows())
        addRow(*row);
}

// The system kind is tested apart because isUserChatRow() accepts a row with clientUserChat before
// it looks at the kind. Listed children are refused inside isUserChatRow().
bool PresentationBuilder::isTopLevelUserChat(const QString &key, const Json *row) const
{
    // As addRow() decides for a row: cron sessions, children and system sessions are no chats.
    if (Policy::isArchived(key, row, m_state.archivedKeys) || Policy::systemKindFor(key, row))
        return false;
    return row ? Policy::isUserChatRow(key, *row) : Policy::isLikelyUserChatKey(key);
}

void PresentationBuilder::addCachedSessions(const RowIndex &rows)
{
    for (const auto &[cachedKey, list] : m_state.messagesBySession.entries()) {
        const QString key = cachedKey.trimmed();
        if (key.isEmpty() || list.isEmpty() || m_shown.contains(key))
            continue;
        // The prefetch caches every listed session, children and system sessions too.
        const Json *row = rows.find(key);
        if (isTopLevelUserChat(key, row))
            showChat(key, row, false);
    }
}

void PresentationBuilder::addSelected(const RowIndex &rows)
{
    if (m_selected.isEmpty() || m_shown.contains(m_selected))
        return;
    const Json *row = rows.find(m_selected);
    // A selection without loaded messages counts as a new chat and sorts to the top. Being
    // selected does not bring back an archived, system or child session.
    if (isTopLevelUserChat(m_selected, row))
        showChat(m_selected, row, !m_selectedHasMessages);
}

MacSessionPresentation PresentationBuilder::finish()
{
    // std::sort may reorder equal elements, but `order` differs for every chat, so there are none.
    // Example: a new chat without a time, then one from today, one from yesterday, and last an old
    // chat without a time.
    std::sort(m_out.visibleChats.begin(), m_out.visibleChats.end(), [](const MacUserChatSession &a, const MacUserChatSession &b) {
        if (a.isNewChat != b.isNewChat)
            return a.isNewChat;
        return newerFirst(a, b, [](const auto &x, const auto &y) { return x.order < y.order; });
    });
    const auto byTitle = [](const auto &x, const auto &y) { return x.title < y.title; };
    const auto summaryOrder = [&](const auto &a, const auto &b) { return newerFirst(a, b, byTitle); };
    std::stable_sort(m_out.cronSessions.begin(), m_out.cronSessions.end(), summaryOrder);
    for (auto &children : m_out.childrenByParent)
        std::stable_sort(children.begin(), children.end(), summaryOrder);
    // A member is not moved implicitly on return; without std::move the lists would be copied.
    // This leaves the builder spent, so finish() has to be the last call.
    return std::move(m_out);
}

void PresentationBuilder::addRow(const Json &row)
{
    const QString key = session_rows::keyOf(row);
    if (Policy::isArchived(key, &row, m_state.archivedKeys))
        return;
    const auto kind = Policy::systemKindFor(key, &row);
    // Tested before the parent, so a cron session that another session started is listed under
    // cronSessions and not among the children as well.
    if (kind == MacSystemSessionKind::cron) {
        m_out.cronSessions.append(MacCronSessionSummary{session_rows::titleOf(row).value_or(key), updatedAt(key, &row),
                                                        json::textOf(json::at(row, "status"))});
        return;
    }
    if (const auto parent = session_rows::parentKeyOf(row)) {
        // childSessionSummariesFor() looks children up by the same normalised key. A child whose
        // key and row reveal no kind is given `system`.
        m_out.childrenByParent[normalizeSessionKey(*parent)].append(MacChildSessionSummary{
            session_rows::titleOf(row).value_or(key), kind.value_or(MacSystemSessionKind::system), updatedAt(key, &row)});
        return;
    }
    if (kind || !Policy::isUserChatRow(key, row))
        return;
    // The four reasons to show a chat: cached messages (c), messages counted by the gateway (m),
    // being selected (s), being a draft (d).
    const bool c = cachedCount(m_state, key) > 0;
    const bool m = session_rows::messageCountOf(row).value_or(0) >= 1;
    const bool s = key == m_selected;
    // A draft flag or title stops counting once there are messages, while a key in draftKeys
    // counts regardless. A row titled "New chat" with messageCount 0, no cache and no selection is
    // shown as new; with messageCount 3 it is shown as an ordinary chat through m.
    const bool d = (Policy::isNewChatDraftRow(row) && !m && !c && !(s && m_selectedHasMessages))
        || m_state.draftKeys.contains(normalizeSessionKey(key));
    // A row with none of the four is an empty chat that is no draft, and is left out.
    if (c || m || s || d)
        showChat(key, &row, d || (s && !m_selectedHasMessages && !c));
}

void PresentationBuilder::showChat(const QString &key, const Json *row, bool isNewChat)
{
    MacUserChatSession chat;
    chat.key = key;
    // Copied, so the presentation does not depend on the state's rows afterwards.
    if (row)
        chat.row = *row;
    chat.updatedAt = updatedAt(key, row);
    chat.order = m_order++;
    chat.isNewChat = isNewChat;
    m_out.visibleChats.append(std::move(chat));
    m_shown.insert(key);
}

} // namespace

MacSessionPresentation MacSessionPresentationPolicy::build(const MacSessionState &state)
{
    const RowIndex rows(state.rows);
    PresentationBuilder builder(state);
    // Rows go first because addRow() does not consult m_shown, whereas the next two passes do. The
    // sequence also sets the found order that breaks ties between chats.
    builder.addRows(rows);
    builder.addCachedSessions(rows);
    builder.addSelected(rows);
    return builder.finish();
}

// ---- options and times ----

QList<MacSessionOption> macSessionOptionsList(MacLanguage language, const MacSessionPresentation &presentation)
{
    const bool zh = language == MacLanguage::zh;
    QList<MacSessionOption> out;
    out.reserve(presentation.visibleChats.size());
    for (const auto &chat : presentation.visibleChats) {
        QString title;
        // A listed chat without a title shows its whole key, while a chat without a row gets a
        // short title made from its key.
        if (chat.row)
            title = session_rows::titleOf(*chat.row).value_or(chat.key);
        else
            title = shortSessionTitle(chat.key, zh ? QStringLiteral("默认会话") : QStringLiteral("Default chat"),
                                      zh ? QStringLiteral("未命名会话") : QStringLiteral("Untitled chat"));
        out.append(MacSessionOption{chat.key, title, chat.updatedAt});
    }
    return out;
}

QMap<QString, QString> macSessionOptions(MacLanguage language, const MacSessionPresentation &presentation)
{
    // The map is sorted by key, so the presentation order is lost; use macSessionOptionsList()
    // where order matters.
    QMap<QString, QString> out;
    for (const auto &option : macSessionOptionsList(language, presentation))
        out.insert(option.key, option.title);
    return out;
}

QString macSelectedSessionTitle(MacLanguage language, const MacSessionPresentation &presentation, const QString &selectedKey)
{
    // The key is looked up exactly as given. A selection that is not a visible chat, such as an
    // archived one, falls through to the short title.
    const auto options = macSessionOptions(language, presentation);
    const auto it = options.constFind(selectedKey);
    if (it != options.constEnd())
        return *it;
    const bool zh = language == MacLanguage::zh;
    return shortSessionTitle(selectedKey, zh ? QStringLiteral("默认会话") : QStringLiteral("Default chat"),
                             zh ? QStringLiteral("未命名会话") : QStringLiteral("Untitled chat"));
}

QString relativeSessionTime(MacLanguage language, const std::optional<QDateTime> &time, const QDateTime &now)
{
    if (!time || !time->isValid())
        return {};
    const bool zh = language == MacLanguage::zh;
    // The absolute difference lets a time slightly ahead of `now`, as when two clocks disagree,
    // read as recent. The divisions drop fractions: 3599 s is 59 minutes and 7199 s is 1 hour.
    const qint64 seconds = std::abs(now.toMSecsSinceEpoch() - time->toMSecsSinceEpoch()) / 1000;
    if (seconds < 60)
        return zh ? QStringLiteral("刚刚") : QStringLiteral("now");
    if (seconds < 3600) {
        const QString n = QString::number(seconds / 60);
        return zh ? n + QStringLiteral(" 分钟") : n + u'm';
    }
    if (seconds < 86400) {
        const QString n = QString::number(seconds / 3600);
        return zh ? n + QStringLiteral(" 小时") : n + u'h';
    }
    // Whole days decide: 604799 s is 6 days and still relative, 604800 s is 7 and becomes a date,
    // in local time and without a year.
    if (seconds / 86400 <= 6) {
        const QString n = QString::number(seconds / 86400);
        return zh ? n + QStringLiteral(" 天") : n + u'd';
    }
    return time->toLocalTime().toString(QStringLiteral("MM-dd"));
}
