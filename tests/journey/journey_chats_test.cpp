// Chats made, renamed, switched between and archived from the sidebar, a message sent to another
// chat from the command line meanwhile, and the app restarted: every transcript shows only its own
// chat's messages, the header always names the chat whose messages show, and the open chat does
// not look busy because another one was answered.
#include "journey/journey_app.h"

#include "core/json.h"

#include <QRegularExpression>

namespace journey {
namespace {

// Every message of this journey carries the tag of the chat it was sent in: "[main] ...".
const QRegularExpression kTag(QStringLiteral("\\[(main|alpha|bravo)\\]"));

// The tags the transcript shows (user messages and the replies that quote them), sorted.
QStringList tagsShown(const JourneyApp &app)
{
    QStringList tags;
    for (const QString &text : transcriptTexts(app))
        for (auto it = kTag.globalMatch(text); it.hasNext();)
            tags << it.next().captured(1);
    tags.removeDuplicates();
    tags.sort();
    return tags;
}

// Opens the chat from the sidebar and waits for its header and transcript; fails on a transcript
// that shows another chat's messages or lacks the expected ones.
void expectChat(JourneyApp &app, const QString &title, const QString &tag, const QStringList &messages)
{
    SCOPED_TRACE(title.toStdString());
    QQuickItem *entry = chatEntry(app, title);
    ASSERT_TRUE(entry) << app.texts(app.find("chatList")).join(" | ").toStdString();
    app.click(entry);
    ASSERT_TRUE(app.waitUntil([&] {
        const QStringList shown = transcriptTexts(app);
        return chatTitle(app) == title && std::all_of(messages.begin(), messages.end(), [&](const QString &m) { return shown.contains(m); });
    })) << chatTitle(app).toStdString() << ": " << transcriptTexts(app).join(" | ").toStdString();
    app.settle(300);
    EXPECT_EQ(tagsShown(app), QStringList{tag}) << transcriptTexts(app).join(" | ").toStdString();
}

TEST_F(Journeys, ChatsKeepTheirOwnMessages)
{
    JourneyApp &a = launch();
    ASSERT_TRUE(a.running());

    // The main chat, then two more; the first message names each.
    ASSERT_TRUE(a.click("newChatButton"));
    ASSERT_TRUE(sendInChat(a, "[main] hello")) << transcriptTexts(a).join(" | ").toStdString();
    ASSERT_TRUE(a.click("newChatButton"));
    ASSERT_TRUE(a.waitUntil([&] { return transcriptTexts(a).isEmpty() || !tagsShown(a).contains("main"); }));
    ASSERT_TRUE(sendInChat(a, "[alpha] one"));
    ASSERT_TRUE(a.waitUntil([&] { return chatTitle(a) == "[alpha] one"; })) << chatTitle(a).toStdString();

    // Renamed through the top bar's dialog.
    ASSERT_TRUE(a.click("renameButton"));
    a.fill("renameField", "Alpha chat");
    ASSERT_TRUE(a.click("renameSave"));
    EXPECT_TRUE(a.waitUntil([&] { return chatTitle(a) == "Alpha chat" && chatEntry(a, "Alpha chat"); }))
        << chatTitle(a).toStdString() << " / " << a.texts(a.find("chatList")).join(" | ").toStdString();

    ASSERT_TRUE(a.click("newChatButton"));
    ASSERT_TRUE(a.waitUntil([&] { return tagsShown(a).isEmpty(); }));
    ASSERT_TRUE(sendInChat(a, "[bravo] one"));
    a.shoot("three-chats");

    // Back and forth between them.
    expectChat(a, "Alpha chat", "alpha", {"[alpha] one"});
    ASSERT_TRUE(sendInChat(a, "[alpha] two"));
    expectChat(a, "Main chat", "main", {"[main] hello"});
    expectChat(a, "[bravo] one", "bravo", {"[bravo] one"});
    expectChat(a, "Alpha chat", "alpha", {"[alpha] one", "[alpha] two"});

    // The open chat archived from the sidebar: another chat opens, and what shows is its own.
    a.hover(chatEntry(a, "Alpha chat"));
    QQuickItem *archive = a.waitFor("archiveButton", 3000);
    ASSERT_TRUE(archive);
    a.click(archive);
    ASSERT_TRUE(a.waitUntil([&] { return !chatEntry(a, "Alpha chat") && chatTitle(a) != "Alpha chat"; }))
        << a.texts(a.find("chatList")).join(" | ").toStdString();
    a.settle(500);
    a.shoot("archived-open-chat");
    const QString afterArchive = chatTitle(a);
    const QString tag = afterArchive == "[bravo] one" ? "bravo" : "main";
    EXPECT_FALSE(tagsShown(a).contains("alpha")) << afterArchive.toStdString() << ": " << transcriptTexts(a).join(" | ").toStdString();
    EXPECT_TRUE(tagsShown(a).isEmpty() || tagsShown(a) == QStringList{tag})
        << afterArchive.toStdString() << ": " << transcriptTexts(a).join(" | ").toStdString();
    const QString sentAfterArchive = "[" + tag + "] after the archive";
    ASSERT_TRUE(sendInChat(a, sentAfterArchive));
    EXPECT_EQ(tagsShown(a), QStringList{tag}) << transcriptTexts(a).join(" | ").toStdString();

    // A message to the bravo chat from the command line, while the main chat is open: the main
    // chat neither shows it nor turns busy.
    expectChat(a, "Main chat", "main", {"[main] hello"});
    const auto sessions = a.cli({"chat", "sessions", "--json"});
    ASSERT_EQ(sessions.code, 0) << sessions.err.toStdString();
    QString bravoKey;
    const Json listed = json::tryParse(sessions.out.toUtf8()).value_or(Json::object());
    for (const Json &chat : json::at(listed, "chats"))
        if (json::textOr(json::at(chat, "title")) == QStringLiteral("[bravo] one"))
            bravoKey = json::textOr(json::at(chat, "key"));
    ASSERT_FALSE(bravoKey.isEmpty()) << sessions.out.toStdString();
    const auto sent = a.cli({"chat", "send", "--session", bravoKey, "[bravo] from the command line"});
    EXPECT_EQ(sent.code, 0) << sent.err.toStdString();
    a.settle(1500);
    EXPECT_TRUE(chatIdle(a)) << "the main chat shows the stop button after another chat's reply";
    EXPECT_EQ(tagsShown(a), QStringList{"main"}) << transcriptTexts(a).join(" | ").toStdString();
    a.shoot("after-command-line-send");

    // The gateway restarts while the bravo chat shows, then the app does: whichever chat the
    // reconnect leaves open, its header and its transcript agree, and after the restart every chat
    // holds its own messages (the main chat none of the chat shown at the time).
    QStringList mainMessages{"[main] hello"};
    QStringList bravoMessages{"[bravo] one", "[bravo] from the command line"};
    (tag == "main" ? mainMessages : bravoMessages) << sentAfterArchive;
    expectChat(a, "[bravo] one", "bravo", bravoMessages);
    ASSERT_EQ(a.gravlo({"daemon", "restart"}).code, 0);
    // Back online once the send button lights up for a typed character.
    ASSERT_TRUE(a.click("composerInput"));
    a.type("x");
    ASSERT_TRUE(a.waitUntil([&] {
        QQuickItem *send = a.find("composerAction");
        return send && send->isEnabled();
    }, 30000)) << a.log().all().right(2000).toStdString();
    a.key(Qt::Key_Backspace);
    a.settle(1000);
    const QString reconnectedTag = chatTitle(a) == "Main chat" ? "main" : "bravo";
    EXPECT_EQ(tagsShown(a), QStringList{reconnectedTag}) << chatTitle(a).toStdString() << ": " << transcriptTexts(a).join(" | ").toStdString();
    const QString afterReconnect = "[" + reconnectedTag + "] after the gateway restart";
    ASSERT_TRUE(sendInChat(a, afterReconnect)) << transcriptTexts(a).join(" | ").toStdString();
    (reconnectedTag == "main" ? mainMessages : bravoMessages) << afterReconnect;
    EXPECT_EQ(tagsShown(a), QStringList{reconnectedTag}) << chatTitle(a).toStdString() << ": " << transcriptTexts(a).join(" | ").toStdString();

    a.stop();
    ASSERT_TRUE(a.start()) << a.startError.toStdString();
    ASSERT_TRUE(a.waitUntil([&] { return chatEntry(a, "Main chat") && chatEntry(a, "[bravo] one"); }))
        << a.texts(a.find("chatList")).join(" | ").toStdString();
    EXPECT_FALSE(chatEntry(a, "Alpha chat")) << "an archived chat is back in the sidebar";
    expectChat(a, "Main chat", "main", mainMessages);
    expectChat(a, "[bravo] one", "bravo", bravoMessages);
    a.shoot("after-restart");
}

} // namespace
} // namespace journey
