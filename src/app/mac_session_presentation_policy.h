#pragma once
// Which gateway sessions the sidebar shows as the user's chats, which as scheduled-task sessions
// and which as children of a chat, computed by one pure function so every screen sees the same
// list. Also the readings of a session row, the key rules, relative times and session options.
#include "core/json.h"
#include "features/gateway/chat_message_cache.h"
#include "features/gateway/gateway_models.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <optional>

// The language a screen text is wanted in: the text table's own type (app/mac_strings.h). Until that
// header is in every tree, the same definition stands in for it.
#if __has_include("app/mac_strings.h")
#include "app/mac_strings.h"
#else
enum class MacLanguage { en, zh };
#endif

enum class MacSystemSessionKind { cron, subagent, thread, dashboard, run, system };
// "MacSystemSessionKind." + name.
QString macSystemSessionKindText(MacSystemSessionKind kind);
// "cron" / "定时", "subagent" / "子代理", ...
QString macSystemSessionKindLabel(MacLanguage language, MacSystemSessionKind kind);

// A chat the sidebar shows.
struct MacUserChatSession
{
    QString key;
    // None for a chat known only from cached messages.
    std::optional<Json> row;
    std::optional<QDateTime> updatedAt;
    // Position in which it was found.
    int order = 0;
    // Sorts first.
    bool isNewChat = false;
};

struct MacCronSessionSummary
{
    QString title;
    std::optional<QDateTime> updatedAt;
    std::optional<QString> status;
};

struct MacChildSessionSummary
{
    QString title;
    MacSystemSessionKind kind = MacSystemSessionKind::system;
    std::optional<QDateTime> updatedAt;
};

struct MacSessionPresentation
{
    QList<MacUserChatSession> visibleChats;
    QList<MacCronSessionSummary> cronSessions;
    // Parent key (trimmed) -> children, newest first.
    QMap<QString, QList<MacChildSessionSummary>> childrenByParent;

    // The children of a normalised key, or an empty list.
    QList<MacChildSessionSummary> childSessionSummariesFor(const QString &key) const;
};

// A session for pickers and the sidebar.
struct MacSessionOption
{
    QString key;
    QString title;
    std::optional<QDateTime> updatedAt;
};

// The readings of one session row (a string-keyed object as `sessions.list` sends it).
namespace session_rows {

// The trimmed `key`.
QString keyOf(const Json &row);
// `label`, else `displayName`, else `derivedTitle`, else `subject`: the first non-blank, trimmed.
std::optional<QString> titleOf(const Json &row);
// `updatedAt`, else `updatedAtMs`, `lastMessageAt`, `lastMessageAtMs`, `lastRunAtMs`: the first
// that reads as a time (a positive number or integer text as milliseconds, other text as ISO-8601).
std::optional<QDateTime> timeOf(const Json &row);
// `parentSessionKey`, else `spawnedBy` (trimmed, non-empty).
std::optional<QString> parentKeyOf(const Json &row);
// `messageCount`, else `messagesCount`, `turnCount`, `historyCount`.
std::optional<qint64> messageCountOf(const Json &row);
// `draft` is the JSON value true.
bool isDraftFlag(const Json &row);
// `clientUserChat`, read leniently.
bool isClientUserChat(const Json &row);
// `kind` trimmed and lower-cased.
QString kindOf(const Json &row);
// The row that `sessions.create` leaves until the gateway lists the chat.
Json draftRow(const QString &key, const QString &label);

} // namespace session_rows

// The state the presentation is computed from (all of it owned by the chat controller).
struct MacSessionState
{
    const QSet<QString> &archivedKeys;
    const QSet<QString> &draftKeys;
    const SessionMessageMap &messagesBySession;
    // The selected session's messages.
    const QList<MobileChatMessage> &messages;
    const QString &selectedKey;
    const QList<Json> &rows;
};

class MacSessionPresentationPolicy
{
public:
    static MacSessionPresentation build(const MacSessionState &state);

    static std::optional<MacSystemSessionKind> systemKindFor(const QString &key, const Json *row);
    static bool isArchived(const QString &key, const Json *row, const QSet<QString> &archivedKeys);
    static bool isUserChatRow(const QString &key, const Json &row);
    static bool isLikelyUserChatKey(const QString &key);
    static bool isNewChatDraftRow(const Json &row);
    static std::optional<QDateTime> updatedAtFor(const QString &key, const Json *row, const SessionMessageMap &messagesBySession);

    // The first row whose trimmed key equals the normalised key.
    static const Json *sessionRowFor(const QList<Json> &rows, const QString &key);
    // Why a session is, or is not, an empty draft ("empty-draft" when it is one).
    static QString emptyDraftReason(const MacSessionState &state, const QString &key, const Json *row);
    // Why a row is shown or hidden (for the log).
    static QString sessionVisibilityReason(const MacSessionState &state, const Json &row);
    // Not archived, and a user chat row when the session has a row, else a likely user chat key.
    static bool isManageableUserSession(const MacSessionState &state, const QString &key);
    // One line of the log about a row.
    static QString rowSummary(const Json &row, const QSet<QString> &archivedKeys);
};

// One option per visible chat, in presentation order.
QList<MacSessionOption> macSessionOptionsList(MacLanguage language, const MacSessionPresentation &presentation);
// The same as a map from key to title.
QMap<QString, QString> macSessionOptions(MacLanguage language, const MacSessionPresentation &presentation);
// The title of the selected key among the options, else its short title.
QString macSelectedSessionTitle(MacLanguage language, const MacSessionPresentation &presentation, const QString &selectedKey);
// "now" / "刚刚", "5m" / "5 分钟", "3h" / "3 小时", "2d" / "2 天", then "MM-dd"; empty for none.
QString relativeSessionTime(MacLanguage language, const std::optional<QDateTime> &time, const QDateTime &now);
