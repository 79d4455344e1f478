// The chat composer as a person meets it: a message written while the local gateway is stopped
// waits in the composer, says so, and goes once the gateway is back (once, with its reply); a
// message written while a reply streams stays in the composer with a line saying why; the "Ask"
// label does nothing when clicked.
#include "journey/journey_app.h"

#include "app/mac_gateway_controller.h"
#include "screens/chat/chat_page_model.h"

namespace journey {
namespace {

QString composerText(const JourneyApp &app)
{
    QQuickItem *input = app.find(QStringLiteral("composerInput"));
    return input ? input->property("text").toString() : QString();
}

// The composer's note line as shown (empty when hidden).
QString composerNote(const JourneyApp &app)
{
    QQuickItem *note = app.find(QStringLiteral("composerNote"));
    return note ? note->property("text").toString() : QString();
}

QString noteText(chat_page::ComposerNote note)
{
    return chat_page::composerNoteText(note, MacLanguage::en);
}

TEST_F(Journeys, TheComposerWaitsForTheGatewayAndKeepsWhatCannotGoYet)
{
    JourneyApp &a = launch();
    ASSERT_TRUE(a.running());
    ASSERT_TRUE(a.click("newChatButton"));
    ASSERT_TRUE(sendInChat(a, "[composer] warm up")) << transcriptTexts(a).join(" | ").toStdString();

    // The gateway stops; the chat notices.
    ASSERT_EQ(a.gravlo({"daemon", "stop"}).code, 0);
    ASSERT_TRUE(a.waitUntil([&] { return a.find("reconnectButton") != nullptr; }, 30000));

    // Return while it is stopped: the message waits in the composer, and the composer says so.
    const QString offline = QStringLiteral("[composer] written while the gateway was stopped");
    ASSERT_TRUE(a.click("composerInput"));
    a.type(offline);
    a.key(Qt::Key_Return);
    ASSERT_TRUE(a.waitUntil([&] { return composerNote(a) == noteText(chat_page::ComposerNote::waitingForConnection); }))
        << composerNote(a).toStdString();
    EXPECT_EQ(composerText(a), offline);
    EXPECT_TRUE(a.find("composerInput")->property("readOnly").toBool());
    EXPECT_FALSE(transcriptTexts(a).contains(offline)) << "nothing is shown as sent yet";
    a.shoot("waiting-for-the-gateway");

    // The gateway comes back; the next reconnect finds it and the message goes with its reply.
    ASSERT_EQ(a.gravlo({"daemon", "start"}).code, 0);
    a.skip(MacGatewayController::kReconnectDelay);
    ASSERT_TRUE(a.waitUntil([&] { return transcriptTexts(a).contains(offline) && chatIdle(a); }, 40000))
        << composerNote(a).toStdString() << " / " << transcriptTexts(a).join(" | ").toStdString();
    ASSERT_TRUE(a.waitUntil([&] { return transcriptTexts(a).join(u'\n').contains("You said: \"" + offline + "\""); }, 20000))
        << transcriptTexts(a).join(" | ").toStdString();
    a.settle(1000);
    EXPECT_EQ(transcriptTexts(a).count(offline), 1) << "sent once: " << transcriptTexts(a).join(" | ").toStdString();
    EXPECT_EQ(composerText(a), QString());
    EXPECT_EQ(composerNote(a), QString());
    EXPECT_FALSE(a.find("composerInput")->property("readOnly").toBool());
    a.shoot("sent-after-the-gateway-came-back");

    // Return while a reply streams: the text stays, and the composer says why it did not go.
    ASSERT_TRUE(sendInChat(a, "!slow !long [composer] a long answer", false));
    ASSERT_TRUE(a.waitUntil([&] { return !chatIdle(a); }));
    const QString early = QStringLiteral("[composer] written too early");
    ASSERT_TRUE(a.click("composerInput"));
    a.type(early);
    a.key(Qt::Key_Return);
    ASSERT_TRUE(a.waitUntil([&] { return composerNote(a) == noteText(chat_page::ComposerNote::replyInProgress); }))
        << composerNote(a).toStdString();
    EXPECT_EQ(composerText(a), early);
    EXPECT_FALSE(transcriptTexts(a).contains(early));
    a.shoot("return-while-a-reply-streams");

    // The "Ask" label is not a button: a click leaves the composer as it was.
    QQuickItem *ask = a.find("askChip");
    ASSERT_TRUE(ask);
    a.click(ask);
    a.settle(300);
    EXPECT_EQ(composerText(a), early);
    EXPECT_TRUE(a.find("composerInput")->hasActiveFocus()) << "the click took nothing";

    // Esc stops the reply; the note goes, and Return now sends the kept text.
    a.key(Qt::Key_Escape);
    ASSERT_TRUE(a.waitUntil([&] { return chatIdle(a) && composerNote(a).isEmpty(); }, 20000)) << composerNote(a).toStdString();
    a.key(Qt::Key_Return);
    ASSERT_TRUE(a.waitUntil([&] { return transcriptTexts(a).contains(early) && chatIdle(a); }, 30000))
        << transcriptTexts(a).join(" | ").toStdString();
    EXPECT_EQ(composerText(a), QString());
}

} // namespace
} // namespace journey
