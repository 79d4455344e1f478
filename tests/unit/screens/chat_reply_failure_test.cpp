// A reply that fails on the chat page: a command the operator denied shows as one failed tool row
// (not a success, not twice), and the send or reply failure reads as words for people in the shown
// language, not as a log line.
#include "chat_page_fixture.h"

#include <QSignalSpy>

using namespace chat_page_testing;
using testing_support::waitUntil;

namespace {

// The streamed result, the separate tool message and the history's tool message all take this one
// constant. Their texts are therefore identical, and a second row could come only from showing the
// same result twice.
const QString kDeniedResult = QStringLiteral("Not run: the operator denied it (approval a-1).");
// Sent as the run's errorMessage and expected back unchanged as the error detail. The controller's
// lastError() puts "chat error run-1: " in front of it.
const QString kDeniedRunError = QStringLiteral("exec `ls -la` was not run: the operator denied it");

// The toolCallId has to equal the id of the toolCall in deniedReplyContent(), because that is what
// ties the result to its call. isError marks the call as failed.
Json deniedToolResult()
{
    return Json{{"type", "toolResult"}, {"toolCallId", "call-1"}, {"name", "exec"}, {"content", kDeniedResult}, {"isError", true}};
}

// The call comes first and its result second. The live delta and the reloaded history both use
// this content, so the two paths are tested on the same reply.
Json deniedReplyContent()
{
    return Json::array({Json{{"type", "toolCall"}, {"id", "call-1"}, {"name", "exec"}, {"arguments", {{"command", "ls -la"}}}},
                        deniedToolResult()});
}

// Collects copies of the "process" rows of turn 0, so the list is a snapshot that must be fetched
// again after the transcript changes. It needs a turn to be there already, which is why it is
// called only after a send.
QList<TranscriptItem> processRowsOfNewestTurn(ChatPageModel &page)
{
    QList<TranscriptItem> rows;
    for (const TranscriptItem &item : page.transcript()->itemsAt(0)->items())
        if (item.kind == u"process")
            rows << item;
    return rows;
}

// Reads the page's own text table, so an expectation built with it checks which key the page chose
// and in which language, and it survives a rewording of the text.
QString pageText(const char *key, MacLanguage language)
{
    return ScreenTexts::text(chat_page::texts(), QString::fromLatin1(key), language);
}

// Follows one run through the live events and then through a history reload, expecting a single
// failed row both times.
TEST_F(ChatPageTest, ADeniedCommandIsOneFailedRowAndAWordedError)
{
    // The mode is set to zh while the system locale reads en_US, so the Chinese texts below can
    // come only from the chosen mode.
    MacI18n zh{prefs, MacLanguageMode::zh, [] { return QStringLiteral("en_US"); }};
    ChatPageModel &p = make(true, &zh);
    ASSERT_TRUE(p.send(QStringLiteral("!exec ls -la")));
    sendNow();

    // As the gateway tells it: the call and its failed result stream in, the tool message repeats
    // the result, and the run ends with a tool error.
    gw.sendEvent("chat", Json{{"state", "delta"}, {"sessionKey", "main"}, {"runId", "run-1"}, {"seq", 2},
                              {"message", {{"role", "assistant"}, {"content", deniedReplyContent()}}}});
    // This message has its own id and no toolCallId, so the page cannot join it to call-1 by id.
    // It must still end up in the row that is already there.
    gw.sendEvent("session.message", Json{{"sessionKey", "main"}, {"status", "completed"},
                                         {"message", {{"id", "run-1-tool"}, {"role", "tool"}, {"name", "exec"}, {"content", kDeniedResult},
                                                      {"isError", true}}}});
    gw.sendEvent("chat", Json{{"state", "error"}, {"sessionKey", "main"}, {"runId", "run-1"}, {"seq", 3},
                              {"errorKind", "tool_error"}, {"errorMessage", kDeniedRunError}});
    // The events are handled on the event loop. Waiting for both the idle flag and the error text
    // keeps the checks below from reading a half-updated page.
    ASSERT_TRUE(waitUntil([&] { return !p.busy() && !p.replyError().isEmpty(); }));

    QList<TranscriptItem> rows = processRowsOfNewestTurn(p);
    // An ASSERT, because rows[0] is read right after it.
    ASSERT_EQ(rows.size(), 1) << "the repeated result is not a second row";
    EXPECT_EQ(rows[0].title, QStringLiteral("exec 失败")) << "the page's own words are Chinese";
    EXPECT_EQ(rows[0].icon, QStringLiteral("close"));
    EXPECT_EQ(rows[0].tone, QStringLiteral("toolError"));

    EXPECT_EQ(p.replyError(), pageText("toolFailed", MacLanguage::zh)) << "a sentence in the shown language";
    EXPECT_EQ(p.replyErrorDetail(), kDeniedRunError) << "the gateway's words are the detail, without run id or log prefix";
    EXPECT_EQ(controller->lastError(), QStringLiteral("chat error run-1: ") + kDeniedRunError) << "the log keeps its own form";
    // No event follows the switch, so the error already on show has to be worded again in the new
    // language and not kept as a finished sentence.
    zh.setMode(MacLanguageMode::en);
    EXPECT_EQ(p.replyError(), pageText("toolFailed", MacLanguage::en));

    // The gateway's history lists the tool message before the reply that called the tool.
    const Json sent = gw.lastRequest(QStringLiteral("chat.send"))->params;
    // The user message gets this time, and the tool message and the reply both get one millisecond
    // more. Time alone therefore cannot put the reply before its tool message.
    const qint64 now = clock.nowMs();
    // The handler runs later, when the history is requested, so it takes sent and now by value.
    // Returning the idempotencyKey of the real request marks u-1 as the message the page sent
    // itself.
    gw.on("chat.history", [this, sent, now](const FakeGateway::Request &r) {
        const Json user = {{"id", "u-1"}, {"role", "user"}, {"content", "!exec ls -la"}, {"idempotencyKey", sent["idempotencyKey"]},
                           {"createdAtMs", now}};
        const Json tool = {{"id", "run-1-tool"}, {"role", "tool"}, {"name", "exec"}, {"content", kDeniedResult}, {"isError", true},
                           {"createdAtMs", now + 1}};
        const Json reply = {{"id", "run-1"}, {"role", "assistant"}, {"content", deniedReplyContent()}, {"createdAtMs", now + 1}};
        gw.reply(r.id, Json{{"messages", Json::array({user, tool, reply})}});
    });
    testing_support::runTask(controller->refreshHistory());
    settle();
    // Fetched again because the earlier list holds copies from before the reload.
    rows = processRowsOfNewestTurn(p);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].title, QStringLiteral("exec failed")) << "in English once the language is English again";
}

// Covers two ways to fail: the gateway refuses the send request itself, or it accepts the send and
// the run then ends in an error.
TEST_F(ChatPageTest, SendAndReplyFailuresAreWordedAndClearedByTheNextSend)
{
    ChatPageModel &p = make();
    gw.on("chat.send", [this](const FakeGateway::Request &r) { gw.replyError(r.id, "UNAVAILABLE", "the model is offline"); });
    ASSERT_TRUE(p.send(QStringLiteral("hello")));
    sendNow();
    ASSERT_TRUE(waitUntil([&] { return !p.replyError().isEmpty(); }));
    // What the gateway's code means, in words; its message, without the protocol's form, on demand.
    EXPECT_EQ(p.replyError(), pageText("sendFailed", MacLanguage::en) + QStringLiteral(" ") +
                                  user_error::sentence(user_error::Kind::gatewayUnavailable, MacLanguage::en));
    EXPECT_EQ(p.replyErrorDetail(), QStringLiteral("the model is offline"));
    i18n.setMode(MacLanguageMode::zh);
    // The Chinese lead and reason are joined directly, while the English ones above have a space
    // between them.
    EXPECT_EQ(p.replyError(), pageText("sendFailed", MacLanguage::zh) + user_error::sentence(user_error::Kind::gatewayUnavailable, MacLanguage::zh));
    i18n.setMode(MacLanguageMode::en);

    // Replaces the refusing handler, so the second send is accepted as run-2.
    gw.on("chat.send", [this](const FakeGateway::Request &r) { gw.reply(r.id, Json{{"runId", "run-2"}}); });
    ASSERT_TRUE(p.send(QStringLiteral("again")));
    sendNow();
    // Checked before any chat event for run-2 is sent, so the clearing comes from the send and not
    // from a reply.
    EXPECT_EQ(p.replyError(), QString()) << "the next send clears it";

    // Names the accepted run but carries neither errorKind nor errorMessage, so nothing can be
    // added after the lead sentence.
    gw.sendEvent("chat", Json{{"state", "error"}, {"sessionKey", "main"}, {"runId", "run-2"}, {"seq", 1}});
    ASSERT_TRUE(waitUntil([&] { return !p.busy(); }));
    EXPECT_EQ(p.replyError(), pageText("replyFailed", MacLanguage::en)) << "without a reason, the lead alone";
}

} // namespace
