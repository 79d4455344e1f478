// Sessions whose messages are cached (the history prefetch fetches every listed session, children
// and system sessions included) follow the same rules as their rows: only the user's top-level
// chats become chats, and children stay under their parent.
#include "app/mac_session_presentation_policy.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace cached_presentation {

// All cached messages carry the same time, 1,700,000,000,000 ms, far later than the 1 ms of the
// parent row, which decides the order of the expected chats.
MobileChatMessage cachedMessage(const QString &text)
{
    MobileChatMessage m;
    m.role = QStringLiteral("user");
    m.parts = {MobileChatPart{MobileChatPartKind::text, text}};
    m.createdAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000).toLocalTime();
    return m;
}

// Members of extra are copied over the key one by one, so a "key" inside extra would replace the
// argument.
Json sessionRow(const char *key, Json extra)
{
    Json r = Json{{"key", key}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        r[it.key()] = it.value();
    return r;
}

TEST(CachedSessionPresentation, CachedSessionsFollowTheRulesOfTheirRows)
{
    struct Case
    {
        const char *name;
        Json row; // null: the gateway does not list the session
        const char *key;
        const char *selected;
        const char *chats;         // visible chats, in order
        const char *children = ""; // "parent>title" entries
        bool manageable = false;   // what selecting, renaming and archiving the key may do
    };
    // Having a parent outweighs the rest: c2 is of kind direct and c3 is even selected, yet both
    // stay children. For u2, clientUserChat makes up for the kind agent that keeps agent:main:hook
    // out.
    const std::vector<Case> cases = {
        {"a child listed with its parent", sessionRow("c1", {{"parentSessionKey", "p"}, {"label", "step"}}), "c1", "p", "p", "p>step"},
        {"a child named by spawnedBy", sessionRow("c2", {{"spawnedBy", "p"}, {"label", "spawned"}, {"kind", "direct"}}), "c2", "p", "p",
         "p>spawned"},
        {"a session of another kind", sessionRow("agent:main:hook", {{"kind", "agent"}}), "agent:main:hook", "p", "p"},
        {"a user chat the gateway lists", sessionRow("u1", {{"kind", "direct"}}), "u1", "p", "u1,p", "", true},
        {"a client chat of another kind", sessionRow("u2", {{"kind", "agent"}, {"clientUserChat", true}}), "u2", "p", "u2,p", "", true},
        {"a chat known only from its cache", Json(), "u3", "p", "u3,p", "", true},
        {"a selected child", sessionRow("c3", {{"parentSessionKey", "p"}, {"label", "picked"}}), "c3", "c3", "p", "p>picked"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The parent has a server message, so it stays a visible chat even when c3 is the selected
        // session and p has nothing cached.
        QList<Json> rows = {sessionRow("p", {{"kind", "direct"}, {"messageCount", 1}, {"updatedAtMs", 1}})};
        if (!tc.row.is_null())
            rows << tc.row;
        SessionMessageMap cache;
        // This message is what makes u1 and u2 visible, as their rows report no messages. It also
        // gives them a time, so u1 sorts ahead of p.
        cache.store(QString::fromUtf8(tc.key), {cachedMessage(QStringLiteral("prefetched"))});
        const QSet<QString> none;
        const QList<MobileChatMessage> shown = {cachedMessage(QStringLiteral("shown"))};
        const QString selected = QString::fromUtf8(tc.selected);
        // The empty set serves as both the archived and the draft keys, so neither rule affects
        // these cases.
        const MacSessionState state{none, none, cache, shown, selected, rows};

        const MacSessionPresentation p = MacSessionPresentationPolicy::build(state);
        QStringList chats;
        for (const auto &chat : p.visibleChats)
            chats << chat.key;
        EXPECT_EQ(chats.join(u','), QString::fromUtf8(tc.chats));
        QStringList children;
        for (auto it = p.childrenByParent.begin(); it != p.childrenByParent.end(); ++it)
            for (const auto &child : *it)
                children << it.key() + u'>' + child.title;
        EXPECT_EQ(children.join(u','), QString::fromUtf8(tc.children));
        // A child is listed under its parent but may not be managed as a chat of its own, so c1,
        // c2 and c3 all expect false.
        EXPECT_EQ(MacSessionPresentationPolicy::isManageableUserSession(state, QString::fromUtf8(tc.key)), tc.manageable);
    }
}

} // namespace cached_presentation
