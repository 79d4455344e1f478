// Commands that wait for an approval, decided from the chat page's rail: a denied one shows once,
// as a failure worded for people; an allowed one runs and the reply goes on. The request also
// shows in the message center while it waits.
#include "journey/journey_app.h"

#include <QRegularExpression>

namespace journey {
namespace {

// The tool rows the transcript shows, as "<tone>: <title>".
QStringList toolRows(const JourneyApp &app)
{
    QStringList rows;
    QQuickItem *list = app.find("transcriptList");
    for (QQuickItem *row : app.findAll("processRow"))
        if (list && list->isAncestorOf(row))
            rows << row->property("tone").toString() + ": " + row->property("title").toString();
    return rows;
}

// An approval's request id as the gateway gives it.
const QRegularExpression &approvalId()
{
    static const QRegularExpression id(QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
    return id;
}

// Sends `command` and waits for its approval card on the rail; returns the card's decision button.
QQuickItem *askApproval(JourneyApp &app, const QString &command, const QString &decision)
{
    if (!sendInChat(app, command, false))
        return nullptr;
    return app.waitFor("decision-" + decision, 20000);
}

TEST_F(Journeys, ApprovalsDeniedAndAllowed)
{
    JourneyApp &a = launch();
    ASSERT_TRUE(a.running());
    ASSERT_TRUE(a.click("newChatButton"));

    // Denied: one failed row, no success, the failure said in words, no log line.
    QQuickItem *deny = askApproval(a, "!exec rm -rf /tmp/journey-nothing", "deny");
    ASSERT_TRUE(deny) << transcriptTexts(a).join(" | ").toStdString();
    // The gateway marks a recursive delete dangerous: the card names the command and leads with Deny;
    // the sidebar counts the waiting request.
    QQuickItem *command = a.find("approvalCommand");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->property("text").toString(), "rm -rf /tmp/journey-nothing");
    QQuickItem *allowInstead = a.find("decision-allow-once");
    ASSERT_TRUE(allowInstead);
    EXPECT_EQ(allowInstead->property("color").value<QColor>(), QColor("#FFFFFF")) << "Allow is the outlined choice";
    EXPECT_NE(deny->property("color").value<QColor>(), QColor("#FFFFFF")) << "Deny is the filled choice";
    EXPECT_TRUE(a.waitUntil([&] { return a.find("nav_messages")->property("badge").toString() == "1"; }))
        << a.find("nav_messages")->property("badge").toString().toStdString();
    a.shoot("deny-asked");
    // The waiting request is in the message center too.
    ASSERT_TRUE(a.click("nav_messages"));
    EXPECT_TRUE(a.waitUntil([&] { return !a.findWhere([](QQuickItem *i) { return i->objectName().startsWith("approvalCard_"); }).isEmpty(); }))
        << a.texts(a.find("messagesPage")).join(" | ").toStdString();
    // The request in people's words: its command, no request id, no protocol payload.
    const QStringList pending = a.texts(a.find("messagesPage"));
    EXPECT_TRUE(pending.join(u'\n').contains("rm -rf /tmp/journey-nothing")) << pending.join(" | ").toStdString();
    for (const QString &text : pending) {
        EXPECT_FALSE(approvalId().match(text).hasMatch()) << text.toStdString();
        EXPECT_FALSE(text.contains("{\"")) << text.toStdString();
    }
    a.shoot("messages-pending");
    ASSERT_TRUE(a.click("backButton"));
    ASSERT_TRUE(a.click("decision-deny"));
    ASSERT_TRUE(a.waitUntil([&] { return !a.find("approvalCard") && chatIdle(a); }, 20000))
        << transcriptTexts(a).join(" | ").toStdString();
    a.settle(500);
    a.shoot("denied");
    const QStringList denied = toolRows(a);
    EXPECT_EQ(denied.size(), 1) << denied.join(" | ").toStdString();
    EXPECT_FALSE(denied.join(u'\n').contains("Used exec")) << denied.join(" | ").toStdString();
    EXPECT_TRUE(denied.isEmpty() || denied.first().startsWith("toolError:")) << denied.join(" | ").toStdString();
    // The gateway's own result names the approval; what the app says itself is for people.
    for (const QString &text : a.texts(a.find("chatPage")))
        EXPECT_FALSE(text.contains("chat error")) << "a log line on the page: " << text.toStdString();
    if (QQuickItem *error = a.find("chatReplyError")) {
        EXPECT_FALSE(approvalId().match(error->property("text").toString()).hasMatch()) << error->property("text").toString().toStdString();
    }

    // Allowed: the command "runs" and the reply goes on.
    ASSERT_TRUE(askApproval(a, "!exec ls", "allow-once")) << transcriptTexts(a).join(" | ").toStdString();
    ASSERT_TRUE(a.click("decision-allow-once"));
    EXPECT_TRUE(a.waitUntil([&] {
        return chatIdle(a) && transcriptTexts(a).join(u'\n').contains("ran after it was approved");
    }, 20000)) << transcriptTexts(a).join(" | ").toStdString();
    a.settle(500);
    EXPECT_TRUE(toolRows(a).contains("tool: Used exec")) << toolRows(a).join(" | ").toStdString();
    EXPECT_TRUE(a.find("chatReplyError") == nullptr) << a.find("chatReplyError")->property("text").toString().toStdString();
    a.shoot("allowed");
}

// A reply in Markdown reaches the message center once, as text a person reads: no table pipes,
// no code fences.
TEST_F(Journeys, MessageCenterShowsARepliesTextOnce)
{
    JourneyApp &a = launch();
    ASSERT_TRUE(a.running());
    ASSERT_TRUE(a.click("newChatButton"));
    ASSERT_TRUE(sendInChat(a, "Table please !markdown")) << transcriptTexts(a).join(" | ").toStdString();
    a.settle(500);
    ASSERT_TRUE(a.click("nav_messages"));
    QList<QQuickItem *> bodies;
    EXPECT_TRUE(a.waitUntil([&] { return !(bodies = a.findAll("notificationBody")).isEmpty(); }))
        << a.texts(a.find("messagesPage")).join(" | ").toStdString();
    a.settle(400);
    a.shoot("reply-notified");
    int replies = 0;
    for (QQuickItem *body : bodies) {
        const QString text = body->property("text").toString();
        replies += text.contains("Table please") ? 1 : 0;
        EXPECT_FALSE(text.contains(u'|') || text.contains("```") || text.contains("{\"")) << text.toStdString();
    }
    EXPECT_EQ(replies, 1) << a.texts(a.find("notificationsPanel")).join(" | ").toStdString();
}

} // namespace
} // namespace journey
