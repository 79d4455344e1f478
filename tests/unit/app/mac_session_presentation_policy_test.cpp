// The session presentation: which rows are chats, cron sessions or children, how chats sort, and
// the small readings around it (system kinds, draft reasons, relative times, options, titles).
#include "app/mac_session_presentation_policy.h"
#include "features/gateway/session_titles.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

// A fixed present keeps the expected ages independent of the clock of the machine running the
// tests.
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000).toLocalTime();

MobileChatMessage msg(const QString &text, qint64 createdMs = 1'700'000'000'000, const QString &role = QStringLiteral("user"))
{
    MobileChatMessage m;
    m.role = role;
    m.parts = {MobileChatPart{MobileChatPartKind::text, text}};
    m.createdAt = QDateTime::fromMSecsSinceEpoch(createdMs).toLocalTime();
    return m;
}

// Everything the policy reads, with values a case fills in.
struct World
{
    QSet<QString> archived;
    QSet<QString> drafts;
    SessionMessageMap cache;
    QList<MobileChatMessage> messages;
    // Since main is selected unless a case says otherwise, it turns up in most expected lists
    // without having a row: as "main*" while messages is empty, as "main" once a message is shown.
    QString selected = QStringLiteral("main");
    QList<Json> rows;

    MacSessionState state() const { return MacSessionState{archived, drafts, cache, messages, selected, rows}; }
    MacSessionPresentation build() const { return MacSessionPresentationPolicy::build(state()); }
};

// "key" for a chat, "key*" for a new chat, in presentation order.
QString chats(const MacSessionPresentation &p)
{
    QStringList out;
    for (const auto &c : p.visibleChats)
        out << c.key + (c.isNewChat ? QStringLiteral("*") : QString());
    return out.join(u',');
}

QString crons(const MacSessionPresentation &p)
{
    QStringList out;
    for (const auto &c : p.cronSessions)
        out << c.title;
    return out.join(u',');
}

// "parent>title:kind" entries, parents in key order.
QString children(const MacSessionPresentation &p)
{
    // The kind text has a dotted prefix; section(u'.', 1) drops everything up to the first dot,
    // leaving "subagent" or "system" for the expected strings.
    QStringList out;
    for (auto it = p.childrenByParent.begin(); it != p.childrenByParent.end(); ++it)
        for (const auto &c : *it)
            out << it.key() + u'>' + c.title + u':' + macSystemSessionKindText(c.kind).section(u'.', 1);
    return out.join(u',');
}

// Copies the members of extra over the key, so a case can give fields in any JSON type, such as a
// count as the string "4".
Json row(const char *key, Json extra = Json::object())
{
    Json r = Json{{"key", key}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        r[it.key()] = it.value();
    return r;
}

TEST(SessionPresentation, EdgeCases)
{
    struct Case
    {
        const char *name;
        std::function<void(World &)> setUp;
        const char *chats;
        const char *crons = "";
        const char *children = "";
    };
    const std::vector<Case> cases = {
        {"the selected main with no row and no messages is a new chat at the top",
         [](World &w) { w.rows = {row("a", {{"messageCount", 2}, {"updatedAtMs", 5}})}; }, "main*,a"},
        {"a cron key is a cron session whatever its kind",
         [](World &w) {
             // The ":cron:" in the key outweighs both kind direct and clientUserChat. The second
             // row is recognised by its origin, compared without regard to case or outer spaces,
             // and its key serves as the title because it has no label.
             w.rows = {row("agent:main:cron:1", {{"kind", "direct"}, {"clientUserChat", true}, {"label", "Nightly"}, {"messageCount", 3}}),
                       row("x", {{"origin", "CRON "}, {"messageCount", 1}})};
         },
         "main*", "Nightly,x"},
        {"a parent makes a child; a sub-agent role names its kind",
         [](World &w) {
             // Either parentSessionKey or spawnedBy makes a child, and the spaces around " main "
             // are trimmed before grouping. Neither row has a time, so the title decides and
             // helper comes before plain.
             w.rows = {row("c1", {{"parentSessionKey", "main"}, {"label", "plain"}, {"messageCount", 1}}),
                       row("c2", {{"spawnedBy", " main "}, {"subagentRole", "coder"}, {"label", "helper"}})};
             w.messages = {msg("hi")};
         },
         "main", "", "main>helper:subagent,main>plain:system"},
        {"a dashboard key of kind direct is a chat; without kind it is hidden",
         [](World &w) {
             w.rows = {row("agent:x:dashboard:1", {{"kind", "direct"}, {"messageCount", 1}}),
                       row("agent:x:dashboard:2", {{"messageCount", 1}})};
             w.messages = {msg("hi")};
         },
         "agent:x:dashboard:1,main"},
        {"a user chat with no messages anywhere that is not a draft is hidden",
         [](World &w) {
             // The count may arrive as a string: "4" keeps busy visible, while quiet, with 0 and
             // nothing cached, is dropped.
             w.rows = {row("quiet", {{"kind", "direct"}, {"messageCount", 0}}), row("busy", {{"messageCount", "4"}})};
             w.messages = {msg("hi")};
         },
         "busy,main"},
        {"chats without time keep the gateway's order; timed chats come first, newest first",
         [](World &w) {
             // Times may be ISO text or milliseconds, the latter even as a string. t-new, at
             // 1700000000000 ms (2023), comes before t-old (2020), and the untimed n1 and n2
             // follow in row order.
             w.rows = {row("n1", {{"messageCount", 1}}), row("t-old", {{"messageCount", 1}, {"updatedAt", "2020-01-01T00:00:00Z"}}),
                       row("n2", {{"messageCount", 1}}), row("t-new", {{"messageCount", 1}, {"lastMessageAtMs", "1700000000000"}})};
             // Being selected does not move n2 forward, and the creation time of its shown message
             // does not count as its time, or it would not end up last.
             w.selected = "n2";
             w.messages = {msg("hi")};
         },
         "t-new,t-old,n1,n2"},
        {"drafts are new chats and sort first; a draft row with server messages is an ordinary chat",
         [](World &w) {
             // d1 and d3 lead although they have no time. d2 has the label of a new chat but two
             // server messages, so it sorts by its time, 8, behind old with 9.
             w.rows = {row("old", {{"messageCount", 1}, {"updatedAtMs", 9}}), session_rows::draftRow("d1", "新对话"),
                       row("d2", {{"label", "New Chat"}, {"messageCount", 2}, {"updatedAtMs", 8}}), row("d3", {{"kind", "direct"}})};
             // d3 has no draft flag in its row; membership in this set alone makes it a new chat
             // instead of a hidden empty one.
             w.drafts = {"d3"};
             w.messages = {msg("hi")};
         },
         "d1*,d3*,old,d2,main"},
        {"archived by set or by flag is hidden everywhere, cache included",
         [](World &w) {
             // Archive flags are accepted as a bool, a number or a string such as "yes", "deleted"
             // works like "archived", and the cron row shows that cron sessions obey them too.
             w.rows = {row("a", {{"messageCount", 1}}), row("b", {{"messageCount", 1}, {"isArchived", "yes"}}),
                       row("c", {{"messageCount", 1}, {"deleted", 1}}), row("agent:1:cron:2", {{"archived", true}})};
             w.archived = {"a", "gone"};
             // The key gone has no row, so without the archived set this cached message would
             // bring it back as a chat.
             w.cache.store("gone", {msg("old")});
             w.messages = {msg("hi")};
         },
         "main"},
        {"cached sessions without rows are chats unless their key is a system one",
         [](World &w) {
             // With no row to consult, the key alone decides: the ":subagent:" key and global stay
             // hidden. cached-only takes its time from its message and so precedes main, which has
             // none.
             w.cache.store("cached-only", {msg("x", 1'700'000'000'000)});
             w.cache.store("agent:a:subagent:1", {msg("y")});
             w.cache.store("global", {msg("z")});
             w.messages = {msg("hi", 1'600'000'000'000)};
         },
         "cached-only,main"},
        {"not user chats: global and unknown keys or kinds, other kinds",
         [](World &w) {
             // k2 and k4 have the same kind and count and differ only in clientUserChat, given
             // here as the string "true"; that flag is what makes k4 a chat.
             w.rows = {row("global", {{"messageCount", 1}}), row("k1", {{"kind", "unknown"}, {"messageCount", 1}}),
                       row("k2", {{"kind", "agent"}, {"messageCount", 1}}), row("k3", {{"kind", "group"}, {"messageCount", 1}}),
                       row("k4", {{"kind", "agent"}, {"clientUserChat", "true"}, {"messageCount", 1}})};
             w.selected = "k3";
             w.messages = {msg("hi")};
         },
         "k3,k4"},
        {"a later row with the same key takes the earlier one's place; the selected chat with nothing shown yet is new",
         [](World &w) {
             // The key " a " is trimmed and meets the first row. The later row wins with its count
             // of 0, so a disappears despite the earlier count of 1.
             w.rows = {row("a", {{"messageCount", 1}}), row("b", {{"messageCount", 1}}), row(" a ", {{"messageCount", 0}, {"label", "Renamed"}})};
             // b becomes a new chat although its row counts one message, because it is selected
             // and no messages are shown or cached for it.
             w.selected = "b";
         },
         "b*"},
        {"a selected system key is never shown as a chat", [](World &w) { w.selected = "agent:main:run:7"; }, ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        World w;
        tc.setUp(w);
        // The three readers flatten one and the same presentation, so a session that lands in the
        // wrong group shows up twice: as missing from one list and as extra in another.
        const auto p = w.build();
        EXPECT_EQ(chats(p), QString::fromUtf8(tc.chats));
        EXPECT_EQ(crons(p), QString::fromUtf8(tc.crons));
        EXPECT_EQ(children(p), QString::fromUtf8(tc.children));
    }
}

TEST(SessionPresentation, CachedSessionsFollowTheRulesOfTheirRows)
{
    // The history prefetch caches every listed session, children and system sessions included:
    // only the user's top-level chats become chats, whether found by their row, in the cache or as
    // the selected session.
    struct Case
    {
        const char *name;
        Json row; // null: the gateway does not list the session
        const char *key;
        const char *selected;
        const char *chats;
        const char *children = "";
        bool manageable = false; // may it be selected, renamed and archived
    };
    // Manageable is true for exactly the keys that appear as chats of their own. u3 has no row at
    // all, so its cached message is the only thing that makes it known.
    const std::vector<Case> cases = {
        {"a child listed with its parent", row("c1", {{"parentSessionKey", "p"}, {"label", "step"}}), "c1", "p", "p", "p>step:system"},
        {"a child named by spawnedBy", row("c2", {{"spawnedBy", "p"}, {"label", "spawned"}, {"kind", "direct"}}), "c2", "p", "p",
         "p>spawned:system"},
        {"a session of another kind", row("agent:main:hook", {{"kind", "agent"}}), "agent:main:hook", "p", "p"},
        {"a selected child", row("c3", {{"parentSessionKey", "p"}, {"label", "picked"}}), "c3", "c3", "p", "p>picked:system"},
        {"a user chat the gateway lists", row("u1", {{"kind", "direct"}}), "u1", "p", "u1,p", "", true},
        {"a client chat of another kind", row("u2", {{"kind", "agent"}, {"clientUserChat", true}}), "u2", "p", "u2,p", "", true},
        {"a chat known only from its cache", Json(), "u3", "p", "u3,p", "", true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        World w;
        // The time of 1 ms is older than the cached messages, which puts u1, u2 and u3 before p in
        // the expected lists.
        w.rows = {row("p", {{"kind", "direct"}, {"messageCount", 1}, {"updatedAtMs", 1}})};
        if (!tc.row.is_null())
            w.rows << tc.row;
        w.cache.store(QString::fromUtf8(tc.key), {msg("prefetched")});
        w.selected = QString::fromUtf8(tc.selected);
        w.messages = {msg("shown")};
        const auto p = w.build();
        EXPECT_EQ(chats(p), QString::fromUtf8(tc.chats));
        EXPECT_EQ(children(p), QString::fromUtf8(tc.children));
        EXPECT_EQ(MacSessionPresentationPolicy::isManageableUserSession(w.state(), QString::fromUtf8(tc.key)), tc.manageable);
    }
}

TEST(SessionPresentation, SummariesSortNewestFirstThenByTitle)
{
    World w;
    // Among the cron rows, y (7) and z (5) have times and lead; a and b have none and fall back to
    // title order. The children of p follow the same rule: first (10), later (9), then untimed.
    w.rows = {row("a:cron:1", {{"label", "b"}}), row("a:cron:2", {{"label", "a"}}), row("a:cron:3", {{"label", "z"}, {"updatedAtMs", 5}}),
              row("a:cron:4", {{"label", "y"}, {"updatedAtMs", 7}, {"status", "ok"}}),
              row("k1", {{"parentSessionKey", "p"}, {"label", "later"}, {"updatedAtMs", 9}}),
              row("k2", {{"parentSessionKey", "p"}, {"label", "untimed"}}), row("k3", {{"parentSessionKey", "p"}, {"label", "first"}, {"updatedAtMs", 10}}),
              row("k4", {{"parentSessionKey", "main"}})};
    const auto p = w.build();
    // ASSERT guards the next line, since first() must not be called on an empty list.
    ASSERT_EQ(p.childSessionSummariesFor(QStringLiteral(" ")).size(), 1) << "an empty key means main";
    EXPECT_EQ(p.childSessionSummariesFor(QStringLiteral(" ")).first().title, QStringLiteral("k4")) << "the key stands in for a title";
    EXPECT_EQ(crons(p), QStringLiteral("y,z,a,b"));
    EXPECT_EQ(p.cronSessions[0].status, QStringLiteral("ok"));
    // The parents come in key order, not in the order of their rows: main, named by the last row,
    // precedes p.
    EXPECT_EQ(children(p), QStringLiteral("main>k4:system,p>first:system,p>later:system,p>untimed:system"));
}

TEST(SessionPresentation, TimeComesFromTheRowElseTheNewestCachedMessage)
{
    World w;
    // The newest message stands first and the one at 0 in the middle, so taking the last message,
    // or the first valid one from the end, would miss 2000.
    w.cache.store("a", {msg("1", 2000), msg("2", 0), msg("3", 1000)});
    // Unusable fields are passed over instead of ending the search: the text is no date and 0 ms
    // is no time, so lastMessageAt supplies the answer.
    const Json timed = row("b", {{"updatedAt", "not a date"}, {"updatedAtMs", 0}, {"lastMessageAt", "2021-03-04T05:06:07Z"}});
    EXPECT_EQ(MacSessionPresentationPolicy::updatedAtFor("a", nullptr, w.cache)->toMSecsSinceEpoch(), 2000);
    EXPECT_EQ(MacSessionPresentationPolicy::updatedAtFor("b", &timed, w.cache)->toUTC(),
              QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC));
    // With neither a row nor cached messages the result is an empty optional; the calls above may
    // dereference theirs only because a time is expected.
    EXPECT_FALSE(MacSessionPresentationPolicy::updatedAtFor("c", nullptr, w.cache));
    w.cache.store("epoch", {msg("old", 0)});
    EXPECT_FALSE(MacSessionPresentationPolicy::updatedAtFor("epoch", nullptr, w.cache)) << "only times after the epoch count";
}

TEST(SessionRules, SystemKinds)
{
    struct Case
    {
        const char *key;
        Json row;
        std::optional<MacSystemSessionKind> kind;
    };
    using K = MacSystemSessionKind;
    // Markers in the key and fields in the row are read without regard to case, and " Cron" loses
    // its space. In "x:dashboard:1:run:2" the kind group settles the matter, so ":run:" no longer
    // makes it a run session.
    const std::vector<Case> cases = {
        {"main", nullptr, std::nullopt},
        {"agent:Main:CRON:1", nullptr, K::cron},
        {"x", Json{{"surface", " Cron"}}, K::cron},
        {"agent:a:subagent:1", nullptr, K::subagent},
        {"x", Json{{"subagentRunState", "running"}}, K::subagent},
        {"x:thread:1", nullptr, K::thread},
        {"x:dashboard:1", nullptr, K::dashboard},
        {"x:dashboard:1:run:2", Json{{"kind", "group"}}, std::nullopt},
        {"x:run:2", nullptr, K::run},
        {"x", Json{{"kind", "GLOBAL"}}, K::system},
        {"x", Json{{"kind", "direct"}}, std::nullopt},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.key);
        // A null Json in the table stands for a session without a row, which the policy expects as
        // a null pointer.
        EXPECT_EQ(MacSessionPresentationPolicy::systemKindFor(tc.key, tc.row.is_null() ? nullptr : &tc.row), tc.kind);
    }
    EXPECT_EQ(macSystemSessionKindLabel(MacLanguage::zh, K::subagent), QStringLiteral("子代理"));
    EXPECT_EQ(macSystemSessionKindLabel(MacLanguage::en, K::dashboard), QStringLiteral("dashboard"));
}

TEST(SessionRules, EmptyDraftAndVisibilityReasons)
{
    World w;
    w.drafts = {"d"};
    w.archived = {"arch"};
    w.cache.store("cached", {msg("x")});
    // Each row is aimed at one outcome, and the expected list further down follows this order, so
    // a row added here needs its entry at the same place there.
    w.rows = {row("d"), row("arch", {{"draft", true}}), row("plain", {{"kind", "direct"}}), row("srv", {{"draft", true}, {"messageCount", 3}}),
              row("cached", {{"label", "new chat"}}), row("main", {{"draft", true}}), row("child", {{"parentSessionKey", "d"}}),
              row("a:thread:1"), row("k", {{"kind", "agent"}}), row("a:cron:1")};
    // These two messages belong to main, the default selection, and are the source of the 2 in its
    // reasons.
    w.messages = {msg("hi"), msg("there")};
    const auto st = w.state();
    const auto reason = [&](const char *key) {
        return MacSessionPresentationPolicy::emptyDraftReason(st, key, MacSessionPresentationPolicy::sessionRowFor(w.rows, key));
    };
    EXPECT_EQ(reason("d"), QStringLiteral("empty-draft"));
    EXPECT_EQ(reason(" "), QStringLiteral("empty-key"));
    // The row has its draft flag set, yet the archived set is reported, so archiving takes
    // precedence over being a draft.
    EXPECT_EQ(reason("arch"), QStringLiteral("archived"));
    EXPECT_EQ(reason("plain"), QStringLiteral("not-draft"));
    // The draft flag alone does not make an empty draft: three messages on the server are enough
    // to refuse it, and the count goes into the reason.
    EXPECT_EQ(reason("srv"), QStringLiteral("server-messages=3"));
    EXPECT_EQ(reason("cached"), QStringLiteral("cached-messages=1"));
    EXPECT_EQ(reason("main"), QStringLiteral("selected-messages=2"));

    QStringList reasons;
    for (const Json &r : w.rows)
        reasons << MacSessionPresentationPolicy::sessionVisibilityReason(st, r);
    // Tested apart from the loop because a blank key belongs to no session; it adds the final
    // "hidden(empty-key)".
    reasons << MacSessionPresentationPolicy::sessionVisibilityReason(st, row(" "));
    // The wording is compared exactly and differs between the two functions: "selected-messages=2"
    // above has a hyphen, "selected messages=2" here a space. For plain, the empty-draft reason is
    // embedded in the hidden text. A cron row is visible without any messages.
    EXPECT_EQ(reasons, (QStringList{"visible(draft)", "hidden(archived)", "hidden(empty-non-draft reason=not-draft)",
                                    "visible(server-messages=3)", "visible(cached-messages=1)", "visible(selected messages=2)",
                                    "hidden(child)", "hidden(system:thread)", "hidden(not-user-chat)", "visible(cron)",
                                    "hidden(empty-key)"}));

    EXPECT_TRUE(MacSessionPresentationPolicy::isManageableUserSession(st, "d"));
    // A key without a row counts as the user's own chat, so it can be managed before the gateway
    // lists it. The ":cron:" key and unknown have no row either, but are refused by their key.
    EXPECT_TRUE(MacSessionPresentationPolicy::isManageableUserSession(st, "no-row-yet"));
    EXPECT_FALSE(MacSessionPresentationPolicy::isManageableUserSession(st, "arch"));
    EXPECT_FALSE(MacSessionPresentationPolicy::isManageableUserSession(st, "child"));
    EXPECT_FALSE(MacSessionPresentationPolicy::isManageableUserSession(st, "x:cron:9"));
    EXPECT_FALSE(MacSessionPresentationPolicy::isManageableUserSession(st, "unknown"));
}

TEST(SessionRules, RowSummaryForTheLog)
{
    // The row has no label and spells its count messagesCount; displayName and that spelling are
    // accepted in their place.
    const Json r = row("k", {{"displayName", "Plan \"A\""}, {"kind", "direct"}, {"draft", true}, {"clientUserChat", true}, {"messagesCount", 7}});
    // archived=true comes from the key set in the second argument, not from the row. Quotes inside
    // the title are not escaped, so the line is for reading and cannot be split reliably at
    // quotes.
    EXPECT_EQ(MacSessionPresentationPolicy::rowSummary(r, {"k"}),
              QStringLiteral("key=k label=\"Plan \"A\"\" kind=direct draft=true clientUser=true archived=true parent= count=7"));
}

TEST(SessionTexts, RelativeTime)
{
    struct Case
    {
        qint64 secondsAgo;
        const char *en;
        const char *zh;
    };
    // Units are rounded down: 3599 s is 59 whole minutes and 86399 s is 23 whole hours. The sign
    // is ignored, so a time two hours ahead (-7200) reads "2h", like one two hours back.
    const std::vector<Case> cases = {
        {0, "now", "刚刚"},        {59, "now", "刚刚"},         {-59, "now", "刚刚"},
        {60, "1m", "1 分钟"},      {3599, "59m", "59 分钟"},    {3600, "1h", "1 小时"},
        {-7200, "2h", "2 小时"},   {86399, "23h", "23 小时"},   {86400, "1d", "1 天"},
        {7 * 86400 - 1, "6d", "6 天"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.secondsAgo);
        const QDateTime t = kNow.addSecs(-tc.secondsAgo);
        EXPECT_EQ(relativeSessionTime(MacLanguage::en, t, kNow), QString::fromUtf8(tc.en));
        EXPECT_EQ(relativeSessionTime(MacLanguage::zh, t, kNow), QString::fromUtf8(tc.zh));
    }
    // At exactly seven days the text changes from a count of days to the date; one second less
    // still gives "6d" above. The expected date is formatted from the same value, so it holds in
    // any time zone.
    const QDateTime weekAgo = kNow.addDays(-7);
    EXPECT_EQ(relativeSessionTime(MacLanguage::en, weekAgo, kNow), weekAgo.toString("MM-dd"));
    EXPECT_EQ(relativeSessionTime(MacLanguage::zh, std::nullopt, kNow), QString());
}

TEST(SessionTexts, OptionsAndTitles)
{
    World w;
    // The times 10 and 5 here and 3 and 2 in the cache fix the order of the options. The label
    // loses its outer spaces, and r2, having none, is titled by its key.
    w.rows = {row("r1", {{"label", "  Trip  "}, {"messageCount", 1}, {"updatedAtMs", 10}}), row("r2", {{"messageCount", 1}, {"updatedAtMs", 5}})};
    w.cache.store("agent:main:main", {msg("a", 3)});
    w.cache.store("other", {msg("b", 2)});
    // This key is in neither the rows nor the cache; being selected with a message shown is enough
    // to add it as the last option.
    w.selected = "nothing-here";
    w.messages = {msg("x", 1)};
    const auto p = w.build();
    QStringList titles;
    for (const auto &o : macSessionOptionsList(MacLanguage::en, p))
        titles << o.key + u'=' + o.title;
    EXPECT_EQ(titles, (QStringList{"r1=Trip", "r2=r2", "agent:main:main=Default chat", "other=Untitled chat", "nothing-here=Untitled chat"}));
    // The fallback titles are made for the language asked for, so one presentation serves both
    // languages without being rebuilt.
    EXPECT_EQ(macSessionOptions(MacLanguage::zh, p).value("other"), QStringLiteral("未命名会话"));
    EXPECT_EQ(macSelectedSessionTitle(MacLanguage::zh, p, "agent:main:main"), QStringLiteral("默认会话"));
    EXPECT_EQ(macSelectedSessionTitle(MacLanguage::en, p, "r1"), QStringLiteral("Trip"));
    EXPECT_EQ(macSelectedSessionTitle(MacLanguage::en, p, " main "), QStringLiteral("Default chat")) << "not among the options";

    // An empty key, main with outer spaces and the full agent:main:main all stand for the default
    // chat.
    for (const char *key : {"", " main ", "agent:main:main"})
        EXPECT_EQ(shortSessionTitle(key, "D", "U"), QStringLiteral("D")) << key;
    // The comparison covers the whole key: neither beginning with "main" nor sharing the
    // "agent:main:" prefix makes a session the default one.
    for (const char *key : {"main2", "agent:main:side"})
        EXPECT_EQ(shortSessionTitle(key, "D", "U"), QStringLiteral("U")) << key;
}

} // namespace
