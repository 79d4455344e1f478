// The chat composer's Return: the rules that decide whether a message goes now, waits for the
// connection or stays with a note, and the page model following them against the fake gateway
// (down, then back; a reply still running; the wait cancelled, timed out, or the page left). Also
// the approval card's words in both languages.
#include "chat_page_fixture.h"

#include "screens/approval_texts.h"

#include <QSignalSpy>

using namespace chat_page_testing;
using testing_support::waitUntil;
using chat_page::ComposerNote;
using chat_page::ComposerState;

namespace {

// Calls returnOutcome with plain values, with no page and no gateway. The rows fix the order of
// the checks: a running reply comes first, then loading attachments, then the connection. So
// {true, true, false, false} gives replyInProgress although all three reasons apply.
TEST(ComposerRules, WhatReturnDoes)
{
    struct Case
    {
        // The rows are brace-initialised by position, so the order of the flags in ComposerState
        // matters: reordering its fields would silently change what each row means.
        ComposerState state;
        ComposerNote outcome;
    };
    // {busy, loading attachments, connected, connecting}
    const Case cases[] = {
        {{false, false, true, false}, ComposerNote::none},
        {{false, false, false, false}, ComposerNote::waitingForConnection},
        {{false, false, false, true}, ComposerNote::waitingForConnection},
        {{false, false, true, true}, ComposerNote::waitingForConnection},
        {{true, false, true, false}, ComposerNote::replyInProgress},
        {{true, true, false, false}, ComposerNote::replyInProgress},
        {{false, true, true, false}, ComposerNote::attachmentsLoading},
        {{false, true, false, false}, ComposerNote::attachmentsLoading},
    };
    // The four flags are streamed after the check because the failing line is the same for each
    // row; without them a failure would not tell which case broke.
    for (const Case &c : cases)
        EXPECT_EQ(chat_page::returnOutcome(c.state), c.outcome)
            << c.state.busy << c.state.loadingAttachments << c.state.connected << c.state.connecting;
}

// noteStillTrue takes the note now shown and the current state, and gives back either the same
// note or none. A timed-out note survives {false, false, true, true}: connected while still
// connecting does not yet count as being back, just as it does not for Return.
TEST(ComposerRules, ANoteGoesOnceItNoLongerHolds)
{
    struct Case
    {
        ComposerNote note;
        ComposerState state;
        ComposerNote kept;
    };
    // Idle means connected with nothing running, loading or connecting; it is the state that
    // clears the notes below, except for the wait.
    const ComposerState idle{false, false, true, false};
    const ComposerState offline{false, false, false, false};
    const Case cases[] = {
        {ComposerNote::replyInProgress, {true, false, true, false}, ComposerNote::replyInProgress},
        {ComposerNote::replyInProgress, idle, ComposerNote::none},
        {ComposerNote::attachmentsLoading, {false, true, true, false}, ComposerNote::attachmentsLoading},
        {ComposerNote::attachmentsLoading, idle, ComposerNote::none},
        {ComposerNote::connectionTimedOut, offline, ComposerNote::connectionTimedOut},
        {ComposerNote::connectionTimedOut, {false, false, true, true}, ComposerNote::connectionTimedOut},
        {ComposerNote::connectionTimedOut, idle, ComposerNote::none},
        {ComposerNote::notConnected, idle, ComposerNote::none},
        // The wait ends only with its own outcome, never because the state moved on.
        {ComposerNote::waitingForConnection, idle, ComposerNote::waitingForConnection},
        {ComposerNote::waitingForConnection, offline, ComposerNote::waitingForConnection},
    };
    for (const Case &c : cases)
        EXPECT_EQ(chat_page::noteStillTrue(c.note, c.state), c.kept) << int(c.note);
}

// Checks the wording of the notes as a whole rather than letter by letter, so the sentences can be
// reworded without touching this test, apart from the time limit at the end.
TEST(ComposerRules, NotesAreSentencesInBothLanguages)
{
    EXPECT_EQ(chat_page::composerNoteText(ComposerNote::none, MacLanguage::zh), QString());
    // The list is written by hand: a new ComposerNote has to be added here to have its text
    // checked.
    for (const ComposerNote note : {ComposerNote::waitingForConnection, ComposerNote::connectionTimedOut, ComposerNote::notConnected,
                                    ComposerNote::replyInProgress, ComposerNote::attachmentsLoading}) {
        const QString en = chat_page::composerNoteText(note, MacLanguage::en);
        const QString zh = chat_page::composerNoteText(note, MacLanguage::zh);
        EXPECT_TRUE(en.endsWith(u'.')) << en.toStdString();
        EXPECT_TRUE(zh.endsWith(u'。')) << zh.toStdString();
        EXPECT_NE(en, zh);
        // A leftover percent sign would mean that a placeholder such as %1 was never filled in.
        EXPECT_FALSE(en.contains(u'%') || zh.contains(u'%')) << en.toStdString();
    }
    // The limit is spelled out here and not taken from kSendConnectionWait, so a change to the
    // number in the sentence has to be made in these two lines as well.
    EXPECT_TRUE(chat_page::composerNoteText(ComposerNote::connectionTimedOut, MacLanguage::en).contains(QStringLiteral("45 seconds")));
    EXPECT_TRUE(chat_page::composerNoteText(ComposerNote::connectionTimedOut, MacLanguage::zh).contains(QStringLiteral("45 秒")));
}

// The three tables share one Case: the incoming word, then the expected English and Chinese. Known
// words are translated; the last row of each table is an unknown one, which comes out the same in
// both languages.
TEST(ApprovalTexts, DecisionsSeveritiesAndTitlesInBothLanguages)
{
    struct Case
    {
        QString word;
        QString en;
        QString zh;
    };
    // Several spellings lead to one label, and letter case does not matter: "allow-always" and
    // "always_allow" both give "Always allow", and "REJECT" gives "Deny".
    const Case decisions[] = {
        {"allow-once", "Allow once", "允许一次"}, {"allow-always", "Always allow", "始终允许"}, {"deny", "Deny", "拒绝"},
        {"Approve", "Allow", "允许"},          {"always_allow", "Always allow", "始终允许"}, {"REJECT", "Deny", "拒绝"},
        // A decision this app does not know: in plain words, never the protocol's spelling.
        {"deny-always", "Deny always", "Deny always"},
    };
    for (const Case &c : decisions) {
        EXPECT_EQ(approval_texts::decisionLabel(c.word, MacLanguage::en), c.en) << c.word.toStdString();
        EXPECT_EQ(approval_texts::decisionLabel(c.word, MacLanguage::zh), c.zh) << c.word.toStdString();
    }
    // An unknown severity comes back untouched, lower case included, unlike an unknown decision,
    // which is turned into words ("deny-always" becomes "Deny always").
    const Case severities[] = {{"critical", "Critical", "高危"}, {"warning", "Warning", "警告"}, {"unusual", "unusual", "unusual"}};
    for (const Case &c : severities) {
        EXPECT_EQ(approval_texts::severityLabel(c.word, MacLanguage::en), c.en);
        EXPECT_EQ(approval_texts::severityLabel(c.word, MacLanguage::zh), c.zh);
    }
    // A title that is not one of the known ones is taken as the sender's own text and kept as it
    // is in either language.
    const Case titles[] = {{"Approve command", "Approve command", "批准运行命令"},
                           {"Approve file access", "Approve file access", "批准访问文件"},
                           {"Book a table", "Book a table", "Book a table"}};
    for (const Case &c : titles) {
        EXPECT_EQ(approval_texts::title(c.word, MacLanguage::en), c.en);
        EXPECT_EQ(approval_texts::title(c.word, MacLanguage::zh), c.zh);
    }
}

// Two texts come from one exec request: the record's fixed English description, and the card's
// detail, put together for the language asked for. The detail leaves the command out.
TEST(ApprovalTexts, AnExecCardsOwnLinesAreInTheLanguage)
{
    // Each optional field supplies one line of the description: the warning, the path and the
    // host, with the command between path and host.
    const Json entry{{"id", "a1"},
                     {"request", {{"command", "cat /etc/hosts"}, {"resolvedPath", "/etc/hosts"}, {"host", "build-box"},
                                  {"warningText", "Reads a system file"}}}};
    const auto exec = approval_requests::approvalFromPayload(entry, QStringLiteral("exec"));
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->description, QStringLiteral("Reads a system file\nPath: /etc/hosts\ncat /etc/hosts\nHost: build-box"))
        << "the record keeps its English description (the command line and notifications read it)";
    EXPECT_EQ(approval_texts::detail(*exec, MacLanguage::en), QStringLiteral("Reads a system file\nPath: /etc/hosts\nHost: build-box"));
    // The labels are translated, while the warning stays in English because it is data from the
    // request.
    EXPECT_EQ(approval_texts::detail(*exec, MacLanguage::zh), QStringLiteral("Reads a system file\n路径：/etc/hosts\n主机：build-box"));

    // With a command and nothing else there is no line left for the detail, so it is empty rather
    // than a repeat of "ls".
    const auto bare = approval_requests::approvalFromPayload(Json{{"id", "a2"}, {"request", {{"command", "ls"}}}}, QStringLiteral("exec"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(approval_texts::detail(*bare, MacLanguage::zh), QString()) << "the command is shown on its own";

    // A plug-in's description is its own words, less the line that repeats the command.
    MobileApprovalRequest plugin;
    // For this kind the detail is taken from the description. Its second line equals the command
    // and is dropped, which leaves "Ship it" and no trailing line break.
    plugin.kind = QStringLiteral("plugin");
    plugin.command = QStringLiteral("deploy");
    plugin.description = QStringLiteral("Ship it\ndeploy");
    EXPECT_EQ(approval_texts::detail(plugin, MacLanguage::zh), QStringLiteral("Ship it"));
}

// The reply error becomes a translated sentence plus a raw detail. The detail loses the closing "
// (runId: run-4f2a9c)" but keeps the command in backquotes with its spaces and path.
TEST(ReplyErrorDetail, KeepsTheCommandWholeAndDropsTheRunId)
{
    const MacGatewayController::ReplyError error{MacGatewayController::ReplyError::Kind::toolFailed,
                                                 QStringLiteral("exec `rm -rf ./build` was not run: denied (runId: run-4f2a9c)")};
    const UserError shown = chat_page::replyErrorText(error, MacLanguage::zh);
    // The sentence is looked up by key in the page's text table, so rewording it does not break
    // this test.
    EXPECT_EQ(shown.sentence, ScreenTexts::text(chat_page::texts(), QStringLiteral("toolFailed"), MacLanguage::zh));
    EXPECT_EQ(shown.detail, QStringLiteral("exec `rm -rf ./build` was not run: denied"));
}

// The chat page over a gateway that refuses connections while `down`.
class ComposerWaits : public ChatPageTest
{
public:
    // The base class sets up the other answers first; this adds the one for "connect". The handler
    // reads `down` at each request, so flipping the flag takes effect at the next attempt without
    // registering anything again.
    void SetUp() override
    {
        ChatPageTest::SetUp();
        gw.on("connect", [this](const FakeGateway::Request &r) {
            if (down)
                return gw.replyError(r.id, "UNAVAILABLE", "gateway is starting");
            gw.acceptConnect(r);
        });
    }
    QString note(ComposerNote n) const { return chat_page::composerNoteText(n, MacLanguage::en); }
    // Brings the gateway back and lets the controller's next reconnect find it.
    void gatewayBack()
    {
        // The flag has to change before the clock moves: advancing the clock sets off the
        // reconnect, which would be refused if `down` were still true.
        down = false;
        clock.advance(MacGatewayController::kReconnectDelay);
        // Both conditions are needed, because the composer treats connected-but-still-connecting
        // as a reason to wait. A failed ASSERT here leaves this helper only; the calling test
        // carries on.
        ASSERT_TRUE(waitUntil([&] { return controller->isConnected() && !controller->isConnecting(); }));
        settle();
    }
    // Starts true, so a page made by these tests meets a refusing gateway until gatewayBack() is
    // called.
    bool down = true;
};

// Follows one message through the whole wait: Return offline, a refused attempt, the gateway's
// return, the short send delay, and then a single chat.send.
TEST_F(ComposerWaits, ReturnWhileDisconnectedWaitsAndSendsOnceTheGatewayIsBack)
{
    // Made without connecting, so the page is offline when Return is pressed.
    ChatPageModel &p = make(false);
    // The signal tells the page to clear its field. The false from send() means "keep the text",
    // and this signal later takes the place of a true.
    QSignalSpy sent(&p, &ChatPageModel::composerSent);
    EXPECT_FALSE(p.send(QStringLiteral(" hello while offline "))) << "the composer keeps the message meanwhile";
    EXPECT_TRUE(p.waitingToSend());
    EXPECT_EQ(p.composerNote(), note(ComposerNote::waitingForConnection));
    // Gives the refused attempt time to come back, so that the controller has scheduled its next
    // one before that is checked.
    settle();
    EXPECT_TRUE(controller->reconnectScheduled()) << "the first attempt failed; the controller tries again";
    EXPECT_FALSE(p.send(QStringLiteral("another"))) << "one message waits at a time";

    gatewayBack();
    EXPECT_EQ(sent.count(), 1) << "the page clears its field";
    EXPECT_FALSE(p.waitingToSend());
    EXPECT_EQ(p.composerNote(), QString());
    // A message that has waited still passes through the 120 ms send delay, so the clock must move
    // before the request can be counted.
    sendNow();
    EXPECT_EQ(requestCount(QStringLiteral("chat.send")), 1);
    // The spaces around the text are gone, and it is the first message: "another" was turned away
    // and not put in its place.
    EXPECT_EQ(json::textOr(gw.lastRequest(QStringLiteral("chat.send"))->params["message"]), QStringLiteral("hello while offline"));
    EXPECT_TRUE(p.busy());
    // Moves past the whole wait limit after the send, to show that a leftover timer neither sends
    // the message again nor ends a wait that is over.
    clock.advance(MacGatewayController::kSendConnectionWait);
    settle();
    EXPECT_EQ(requestCount(QStringLiteral("chat.send")), 1) << "sent once";
}

TEST_F(ComposerWaits, NoConnectionWithinTheLimitKeepsTheMessageAndSaysWhy)
{
    // The mode is set to Chinese outright while the system language callback says en_US, so the
    // note proves that the page uses the controller it was given.
    MacI18n zh{prefs, MacLanguageMode::zh, [] { return QStringLiteral("en_US"); }};
    ChatPageModel &p = make(false, &zh);
    QSignalSpy sent(&p, &ChatPageModel::composerSent);
    EXPECT_FALSE(p.send(QStringLiteral("hello")));
    settle();
    // Stops one millisecond short of the limit. The clock is manual and settle() does not move it,
    // so the next single millisecond lands exactly on the limit.
    clock.advance(MacGatewayController::kSendConnectionWait - Millis(1));
    settle();
    EXPECT_TRUE(p.waitingToSend()) << "still within the limit";
    clock.advance(Millis(1));
    // The timer fires on the manual clock, but the page may learn of it through the event loop,
    // hence the wait instead of a direct check.
    ASSERT_TRUE(waitUntil([&] { return !p.waitingToSend(); }));
    EXPECT_EQ(p.composerNote(), chat_page::composerNoteText(ComposerNote::connectionTimedOut, MacLanguage::zh));
    EXPECT_EQ(sent.count(), 0) << "the message stays in the composer";
    EXPECT_EQ(requestCount(QStringLiteral("chat.send")), 0);

    // Once the gateway is back the note goes and Return sends at once.
    gatewayBack();
    EXPECT_EQ(p.composerNote(), QString());
    EXPECT_TRUE(p.send(QStringLiteral("hello")));
    sendNow();
    EXPECT_EQ(requestCount(QStringLiteral("chat.send")), 1);
}

// Runs three waits on one page, each ended in a different way before the next begins. Bringing the
// gateway back only at the end shows that none of the three was left pending.
TEST_F(ComposerWaits, TheWaitEndsWithStopEscOrLeavingThePage)
{
    ChatPageModel &p = make(false);
    QSignalSpy sent(&p, &ChatPageModel::composerSent);
    ASSERT_FALSE(p.send(QStringLiteral("first")));
    p.stop();
    EXPECT_FALSE(p.waitingToSend());
    EXPECT_EQ(p.composerNote(), QString());

    ASSERT_FALSE(p.send(QStringLiteral("second")));
    EXPECT_TRUE(p.handleEscape());
    EXPECT_FALSE(p.waitingToSend());

    ASSERT_FALSE(p.send(QStringLiteral("third")));
    p.pageLeft();
    EXPECT_FALSE(p.waitingToSend());

    gatewayBack();
    // Passes the send delay too, so a message that had slipped past its cancelled wait would show
    // up in the counts below.
    sendNow();
    EXPECT_EQ(sent.count(), 0);
    EXPECT_EQ(requestCount(QStringLiteral("chat.send")), 0) << "no ended wait sends";
}

TEST_F(ChatPageTest, ReturnWhileAReplyRunsKeepsTheMessageAndSaysWhy)
{
    ChatPageModel &p = make();
    ASSERT_TRUE(p.send(QStringLiteral("first")));
    sendNow();
    // The delta names the run that chat.send was answered with, and gives the controller a reply
    // in progress.
    gw.sendEvent("chat", Json{{"state", "delta"}, {"sessionKey", "main"}, {"runId", "run-1"}, {"seq", 1},
                              {"message", {{"role", "assistant"}, {"content", "Part"}}}});
    ASSERT_TRUE(waitUntil([&] { return controller->activeRunId().has_value(); }));

    EXPECT_FALSE(p.send(QStringLiteral("second")));
    EXPECT_FALSE(p.waitingToSend()) << "it does not queue behind the reply";
    EXPECT_EQ(p.composerNote(), chat_page::composerNoteText(ComposerNote::replyInProgress, MacLanguage::en));
    // The page keeps which note applies and not its finished text, so the same note reads in
    // Chinese as soon as the mode changes.
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(p.composerNote(), chat_page::composerNoteText(ComposerNote::replyInProgress, MacLanguage::zh));
    settle();
    EXPECT_EQ(requestCount(QStringLiteral("chat.send")), 1);

    // The final event ends the run; that clears both the busy state and the note that depended on
    // it, and Return works again.
    gw.sendEvent("chat", Json{{"state", "final"}, {"sessionKey", "main"}, {"runId", "run-1"},
                              {"message", {{"role", "assistant"}, {"content", "Done."}}}});
    ASSERT_TRUE(waitUntil([&] { return !p.busy(); }));
    EXPECT_EQ(p.composerNote(), QString()) << "the note goes with the reply";
    EXPECT_TRUE(p.send(QStringLiteral("second")));
    sendNow();
    EXPECT_EQ(requestCount(QStringLiteral("chat.send")), 2);
}

TEST_F(ChatPageTest, TheApprovalRailSpeaksTheShownLanguage)
{
    // Filled in before make(), because connecting is what lets the controller fetch the list. The
    // request names no allowed decisions, so the card falls back to allowing once and denying; its
    // "danger" is shown as the critical severity.
    approvals[QStringLiteral("exec")] = Json::array({Json{{"id", "e1"},
                                                          {"createdAtMs", 3000},
                                                          {"request", {{"command", "rm -rf build"}, {"security", "danger"}}}}});
    MacI18n zh{prefs, MacLanguageMode::zh, [] { return QStringLiteral("en_US"); }};
    ChatPageModel &p = make(true, &zh);
    ASSERT_EQ(p.approvals().size(), 1);
    const QVariantMap card = p.approvals()[0].toMap();
    EXPECT_EQ(card["title"].toString(), QStringLiteral("批准运行命令"));
    QStringList labels;
    for (const QVariant &d : card["decisions"].toList())
        labels << d.toMap()["label"].toString();
    EXPECT_EQ(labels, (QStringList{"允许一次", "拒绝"}));
    EXPECT_EQ(card["severity"].toString(), QStringLiteral("高危"));
    // The card is read again after the switch: the first `card` is a copy and keeps its Chinese
    // title.
    zh.setMode(MacLanguageMode::en);
    EXPECT_EQ(p.approvals()[0].toMap()["title"].toString(), QStringLiteral("Approve command"));
}

} // namespace
