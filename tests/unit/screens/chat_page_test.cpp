// The chat page's decisions: the top bar, sending and stopping, the composer's attachments
// (drops, removal, screenshots, pasted images), the pending prompt, the approval rail and the
// child-session strip. The controller talks to the in-process fake gateway on a manual clock.
#include "chat_page_fixture.h"

#include <QDir>
#include <QImage>
#include <QMimeData>
#include <QSignalSpy>
#include <QUrl>

using namespace chat_page_testing;
using testing_support::waitUntil;

namespace {

// Gives an empty string when nothing was sent, so a comparison fails cleanly instead of reading a
// missing request.
QString lastSentMessage(const FakeGateway &gw)
{
    const auto r = gw.lastRequest(QStringLiteral("chat.send"));
    return r ? json::textOr(r->params["message"]) : QString();
}

// Walks the top bar from offline to online. The button for the local AI depends on the hub's
// status as well as on the connection, so the two are changed one at a time.
TEST_F(ChatPageTest, TopBarFollowsTheConnectionAndTheHub)
{
    ChatPageModel &p = make(false);
    EXPECT_FALSE(p.connected());
    EXPECT_TRUE(p.showReconnect());
    EXPECT_TRUE(p.showStartLocalAi()) << "the local gateway is not online and not being checked";
    EXPECT_FALSE(p.canRename());
    EXPECT_FALSE(p.canSend());
    EXPECT_EQ(p.workspaceLabel(), QStringLiteral("No workspace selected"));

    // Each status is a fresh object with one flag set, so either flag alone is shown to hide the
    // button while the page is still offline.
    MacControlStatus checking;
    checking.gravloChecking = true;
    p.setHubStatus(checking);
    EXPECT_FALSE(p.showStartLocalAi()) << "while its state settles";
    MacControlStatus online;
    online.gravloOnline = true;
    p.setHubStatus(online);
    EXPECT_FALSE(p.showStartLocalAi());

    QSignalSpy state(&p, &ChatPageModel::stateChanged);
    // reconnect() returns before the connection is made, so the test has to wait for it and then
    // let the first requests settle.
    p.reconnect();
    ASSERT_TRUE(waitUntil([&] { return p.connected(); }));
    settle();
    EXPECT_FALSE(p.showReconnect());
    EXPECT_FALSE(p.showStartLocalAi());
    EXPECT_TRUE(p.canRename()) << "the main chat is the user's own";
    EXPECT_TRUE(p.canSend());
    EXPECT_EQ(p.title(), QStringLiteral("Default chat"));
    EXPECT_GT(state.count(), 0);

    // The title is worked out from the language when it is read. The texts object offers its
    // strings as properties under their keys, the way the page's markup reads them.
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(p.title(), QStringLiteral("默认会话"));
    EXPECT_EQ(p.texts()->property("childTasks").toString(), QStringLiteral("子任务"));
}

// Follows one message from Return to Stop: the trimmed text, the delay, the placeholder while no
// words have come, the first partial reply, and the abort.
TEST_F(ChatPageTest, SendingStoppingAndTheBusyComposer)
{
    ChatPageModel &p = make();
    EXPECT_FALSE(p.send(QStringLiteral("   "))) << "empty text and no attachments: nothing";
    EXPECT_EQ(requestCount("chat.send"), 0);

    // Accepted at once, but the request goes out only when the clock has passed the delay. That is
    // why the count is still 0 on the next line and sendNow() comes before the text is checked.
    EXPECT_TRUE(p.send(QStringLiteral("  hello there \n")));
    EXPECT_EQ(requestCount("chat.send"), 0) << "the message waits 120 ms for the input method";
    sendNow();
    EXPECT_EQ(lastSentMessage(gw), QStringLiteral("hello there"));
    EXPECT_TRUE(p.busy());
    EXPECT_EQ(p.transcript()->count(), 2) << "the message and the thinking placeholder";
    EXPECT_TRUE(p.transcript()->showsPlaceholder());

    EXPECT_FALSE(p.send(QStringLiteral("next"))) << "Return waits while a reply is in progress";
    // A partial reply, so that Esc meets a run that is really under way and not just a message
    // that was sent.
    gw.sendEvent("chat", Json{{"state", "delta"}, {"sessionKey", "main"}, {"runId", "run-1"}, {"seq", 1},
                              {"message", {{"role", "assistant"}, {"content", "Partial"}}}});
    ASSERT_TRUE(waitUntil([&] { return controller->activeRunId().has_value(); }));
    EXPECT_TRUE(p.busy());

    EXPECT_TRUE(p.handleEscape()) << "Esc stops the reply like the stop button";
    settle();
    EXPECT_FALSE(p.busy());
    ASSERT_TRUE(gw.lastRequest(QStringLiteral("chat.abort")));
    // The abort has to name the run, or the gateway could not tell which reply to stop.
    EXPECT_EQ(json::textOr(gw.lastRequest(QStringLiteral("chat.abort"))->params["runId"]), QStringLiteral("run-1"));
    EXPECT_FALSE(p.handleEscape()) << "nothing left to stop";
}

// Checks that events arriving just after one reply are counted towards the new reply. Between the
// two messages the clock moves by no more than the send delay, so the second one starts soon after
// the first final.
TEST_F(ChatPageTest, AFollowUpRightAfterAReplyKeepsItsOwnReplyState)
{
    ChatPageModel &p = make();
    ASSERT_TRUE(p.send(QStringLiteral("first")));
    sendNow();
    // Ends the first run with no delta before it: a final alone is enough to make the page free
    // again.
    gw.sendEvent("chat", Json{{"state", "final"}, {"sessionKey", "main"}, {"runId", "run-1"},
                              {"message", {{"role", "assistant"}, {"content", "One."}}}});
    ASSERT_TRUE(waitUntil([&] { return !p.busy(); }));

    // Within the quiet period after that final, the next message's reply reports "running".
    ASSERT_TRUE(p.send(QStringLiteral("second")));
    sendNow();
    ASSERT_TRUE(p.busy());
    // The event says run-2 although the fixture answers each send with run-1; the controller has
    // to take up the id that the event brings.
    gw.sendEvent("chat", Json{{"state", "delta"}, {"sessionKey", "main"}, {"runId", "run-2"}, {"seq", 1},
                              {"message", {{"role", "assistant"}, {"content", "Two"}}}});
    ASSERT_TRUE(waitUntil([&] { return controller->activeRunId() == QStringLiteral("run-2"); }));
    // The same reply reported a second way, as a session message with the status "running".
    // Treating it as an echo of the finished reply would end the new one too early.
    gw.sendEvent("session.message", Json{{"sessionKey", "main"}, {"status", "running"}, {"messageId", "run-2"}, {"startedAt", 1},
                                         {"message", {{"role", "assistant"}, {"content", "Two"}}}});
    settle();
    EXPECT_TRUE(p.busy()) << "the new reply is not mistaken for the tail of the last one";
    // The last message must still be open for more text, and not closed by the session message.
    EXPECT_TRUE(controller->messages().last().isStreaming);
}

// Takes one file through the tray: added, refused as a duplicate, removed, added again and sent
// without text.
TEST_F(ChatPageTest, AttachmentsAddedOnceRemovedWithTheirErrorAndSentAlone)
{
    ChatPageModel &p = make();
    // The content is 17 characters long, which is where the "17 B" in the caption comes from.
    const QString notes = writeFile(QStringLiteral("notes.txt"), "remember the milk");
    // The duplicate is tried within one call and then once more as a URL, so both ways in are
    // compared against what the tray already holds.
    p.addAttachmentPaths({notes, notes});
    ASSERT_TRUE(waitUntil([&] { return !p.loadingAttachments(); }));
    p.addAttachmentUrls({QUrl::fromLocalFile(notes)});
    ASSERT_TRUE(waitUntil([&] { return !p.loadingAttachments(); }));
    EXPECT_EQ(p.attachments()->count(), 1) << "the same file dropped twice is added once";
    EXPECT_EQ(p.attachments()->data(p.attachments()->index(0), ChatAttachmentsModel::CaptionRole).toString(),
              QStringLiteral("Text · 17 B"));

    // A path that does not exist is reported as an error, while the file already in the tray stays
    // there.
    p.addAttachmentPaths({temp.filePath(QStringLiteral("missing.txt"))});
    ASSERT_TRUE(waitUntil([&] { return !p.loadingAttachments(); }));
    EXPECT_TRUE(p.attachmentError().startsWith(QStringLiteral("missing.txt: Unsupported attachment: "))) << p.attachmentError().toStdString();
    EXPECT_TRUE(p.showTray());

    const QString id = p.attachments()->data(p.attachments()->index(0), ChatAttachmentsModel::IdRole).toString();
    // The error belongs to another file, yet it goes as well: once the tray is empty there is
    // nothing left to show it with.
    p.removeAttachment(id);
    EXPECT_EQ(p.attachments()->count(), 0);
    EXPECT_EQ(p.attachmentError(), QString()) << "removing the last attachment clears the error";
    EXPECT_FALSE(p.showTray());

    // Attachments alone (no text) are sent.
    p.addAttachmentPaths({notes});
    // Adding the same file again works, because duplicates are judged by what is in the tray now
    // and not by what was once added.
    ASSERT_TRUE(waitUntil([&] { return !p.loadingAttachments(); }));
    EXPECT_TRUE(p.send(QString()));
    EXPECT_EQ(p.attachments()->count(), 0) << "the tray empties at once";
    sendNow();
    // With no text typed, a standard request takes its place ahead of the list of attachments, so
    // the gateway still gets a message to act on.
    EXPECT_TRUE(lastSentMessage(gw).startsWith(QStringLiteral("Please analyze these attachments.\n\nAttached context:\n- Text: notes.txt")));
    // The transcript shows a short marker instead of the full prompt that went to the gateway.
    EXPECT_EQ(controller->messages().last().text(), QStringLiteral("[Text attached: notes.txt]"));
}

TEST_F(ChatPageTest, AttachmentWordsFollowTheLanguage)
{
    ChatPageModel &p = make();
    const QString missing = temp.filePath(QStringLiteral("missing.txt"));
    // One readable file and one missing file in a single call, so there is a caption and an error
    // to translate at the same time.
    p.addAttachmentPaths({writeFile(QStringLiteral("notes.txt"), "remember the milk"), missing});
    ASSERT_TRUE(waitUntil([&] { return !p.loadingAttachments(); }));
    // Reads the model anew on each call; a stored string would not show the change of language.
    const auto caption = [&] { return p.attachments()->data(p.attachments()->index(0), ChatAttachmentsModel::CaptionRole).toString(); };
    // The English line carries the full path, while the Chinese one below names just the file and
    // the reason.
    EXPECT_EQ(p.attachmentError(), QStringLiteral("missing.txt: Unsupported attachment: ") + missing);

    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(p.attachmentError(), QStringLiteral("无法附加“missing.txt”：不支持这种附件。"));
    EXPECT_EQ(caption(), QStringLiteral("文本 · 17 B"));
    // Switching back must give the first wording again, which shows that the failure itself is
    // kept and not just its translated text.
    i18n.setMode(MacLanguageMode::en);
    EXPECT_EQ(p.attachmentError(), QStringLiteral("missing.txt: Unsupported attachment: ") + missing);
    EXPECT_EQ(caption(), QStringLiteral("Text · 17 B"));

    struct Case
    {
        MacChatAttachmentProblem problem;
        QString zh;
    };
    const Case cases[] = {
        {MacChatAttachmentProblem::unsupported, "无法附加“a.bin”：不支持这种附件。"},
        {MacChatAttachmentProblem::imageTooLarge, "无法附加“a.bin”：图片超过 8 MB。"},
        {MacChatAttachmentProblem::unreadable, "无法附加“a.bin”：读取失败。"},
    };
    for (const Case &c : cases) {
        // A failure brings its English line with it, which is returned unchanged for English. For
        // Chinese the sentence is built from the name and the problem, so the two texts need not
        // match word for word.
        const MacChatAttachmentFailure failure{QStringLiteral("a.bin"), c.problem, QStringLiteral("a.bin: as the composer said")};
        EXPECT_EQ(ChatAttachmentsModel::failureText(failure, MacLanguage::zh), c.zh);
        EXPECT_EQ(ChatAttachmentsModel::failureText(failure, MacLanguage::en), failure.line);
    }
    const QString kinds[] = {ChatAttachmentsModel::kindLabel(MacChatAttachmentKind::image, MacLanguage::zh),
                             ChatAttachmentsModel::kindLabel(MacChatAttachmentKind::file, MacLanguage::zh),
                             ChatAttachmentsModel::kindLabel(MacChatAttachmentKind::folder, MacLanguage::zh),
                             ChatAttachmentsModel::kindLabel(MacChatAttachmentKind::folder, MacLanguage::en)};
    EXPECT_EQ(QStringList(std::begin(kinds), std::end(kinds)), (QStringList{"图片", "文件", "文件夹", "Folder"}));
}

// Runs the scripted tool through three outcomes on one page: cancelled, unable to run, and
// successful. Each step changes the script before it captures, and the error of one step is
// replaced or cleared by the next.
TEST_F(ChatPageTest, Screenshots)
{
    ChatPageModel &p = make();
    EXPECT_TRUE(p.screenshotAvailable());
    // Lists the folder at each call, so it can be asked before and after a capture.
    const auto shots = [&] { return QDir(temp.path()).entryList({QStringLiteral("veltrio-screenshot-*")}, QDir::Files); };

    // The user pressed Escape: the tool wrote a file and failed.
    screenshots->code = 1;
    p.captureScreenshot();
    // Waits for the error as well as for the end of loading, since loading may not have begun yet
    // when the first check runs.
    ASSERT_TRUE(waitUntil([&] { return !p.loadingAttachments() && !p.attachmentError().isEmpty(); }));
    EXPECT_EQ(p.attachmentError(), QStringLiteral("Screenshot cancelled"));
    EXPECT_TRUE(shots().isEmpty()) << "no file is left behind";
    ASSERT_EQ(screenshots->paths.size(), 1);
    // The name contains the clock's milliseconds. The clock is manual and has not moved since the
    // capture, so the same value can be read here.
    EXPECT_EQ(screenshots->paths[0], temp.path() + QStringLiteral("/veltrio-screenshot-") + QString::number(clock.nowMs()) + ".png");

    // The tool cannot run.
    screenshots->failure = QStringLiteral("no such program");
    p.captureScreenshot();
    // The wait looks for the new wording because the earlier "Screenshot cancelled" is still set,
    // and a check for any error would pass too soon.
    ASSERT_TRUE(waitUntil([&] { return p.attachmentError().startsWith(QStringLiteral("Screenshot failed")); }));
    EXPECT_EQ(p.attachmentError(), QStringLiteral("Screenshot failed: no such program"));

    // A picture: it becomes an image attachment and stays in the temporary folder.
    screenshots->failure.reset();
    screenshots->code = 0;
    p.captureScreenshot();
    // The exit code is back to 0 and the failure is cleared, so the written file is kept and
    // attached.
    ASSERT_TRUE(waitUntil([&] { return p.attachments()->count() == 1 && !p.loadingAttachments(); }));
    EXPECT_EQ(p.attachments()->data(p.attachments()->index(0), ChatAttachmentsModel::KindRole).toString(), QStringLiteral("image"));
    EXPECT_EQ(p.attachmentError(), QString());
    // One file in total: the successful picture is there and the cancelled one has left nothing.
    EXPECT_EQ(shots().size(), 1);

    screenshots->present = false;
    EXPECT_FALSE(p.screenshotAvailable()) << "where the platform has no tool the entry is hidden";
}

// Covers what the page does with the clipboard and who looks after the file of a pasted image: it
// lives as long as the image can still return to the tray, through a failed send too.
TEST_F(ChatPageTest, PastedImagesAreAttachedAndComeBackWithAMessageThatDidNotGo)
{
    ChatPageModel &p = make();
    QMimeData text;
    text.setText(QStringLiteral("just words"));
    // False hands the paste back to the text field; true means that the page has dealt with it.
    EXPECT_FALSE(p.pasteMimeData(&text)) << "text is pasted by the field itself";

    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QMimeData picture;
    picture.setImageData(image);
    ASSERT_TRUE(p.pasteMimeData(&picture));
    ASSERT_TRUE(waitUntil([&] { return p.attachments()->count() == 1 && !p.loadingAttachments(); }));
    // A pasted image has no file of its own, so the page writes one and remembers it in order to
    // delete it later.
    ASSERT_EQ(p.temporaryFiles().size(), 1);
    // The path is copied now because the set is empty by the end, when the test still needs the
    // name.
    const QString file = *p.temporaryFiles().begin();
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_EQ(p.attachments()->data(p.attachments()->index(0), ChatAttachmentsModel::KindRole).toString(), QStringLiteral("image"));
    EXPECT_FALSE(p.attachments()->data(p.attachments()->index(0), ChatAttachmentsModel::PreviewRole).toString().isEmpty());

    QMimeData files;
    // Copied files arrive as URLs and go into the same tray, which gives the message a second
    // attachment to bring back.
    files.setUrls({QUrl::fromLocalFile(writeFile(QStringLiteral("a.md"), "# A"))});
    ASSERT_TRUE(p.pasteMimeData(&files));
    ASSERT_TRUE(waitUntil([&] { return p.attachments()->count() == 2 && !p.loadingAttachments(); }));

    // Images need the relay account: without one the message does not go, and the composer takes
    // back its text and attachments (the pasted file with them); the user is told why.
    QSignalSpy returned(&p, &ChatPageModel::pendingPromptReady);
    // True here means accepted, not delivered: the tray empties at once, and the refusal comes
    // only after the send delay.
    EXPECT_TRUE(p.send(QStringLiteral("look")));
    EXPECT_EQ(p.attachments()->count(), 0);
    sendNow();
    // Both attachments coming back shows that the send has failed, and it must happen before the
    // text is taken.
    ASSERT_TRUE(waitUntil([&] { return p.attachments()->count() == 2; }));
    EXPECT_EQ(requestCount(QStringLiteral("chat.send")), 0);
    EXPECT_TRUE(controller->messages().isEmpty()) << "nothing shows in the transcript";
    EXPECT_GE(returned.count(), 1);
    // Taking the prompt also clears it, so the second call finds nothing and the text cannot be
    // put into the field twice.
    EXPECT_EQ(p.takePendingPrompt(), QStringLiteral("look"));
    EXPECT_EQ(p.takePendingPrompt(), QString());
    EXPECT_EQ(p.lastError(), QStringLiteral("chat.send failed: Bad state: Relay account is required for OSS attachment upload"));
    EXPECT_TRUE(QFile::exists(file));

    // Taking the pasted image off the message removes its file.
    p.removeAttachment(p.attachments()->data(p.attachments()->index(0), ChatAttachmentsModel::IdRole).toString());
    // The file goes with its attachment; the image returned to its first place in the tray, so
    // index 0 was still the right one.
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(p.temporaryFiles().isEmpty());
}

// Another page leaves a prompt with the controller, and this page hands it on through the same
// signal and the same call that bring back a failed message.
TEST_F(ChatPageTest, ThePendingPromptOfTheSkillsPageIsTakenOnce)
{
    ChatPageModel &p = make();
    QSignalSpy ready(&p, &ChatPageModel::pendingPromptReady);
    controller->useSkill(QStringLiteral("pdf-reader"));
    EXPECT_GE(ready.count(), 1);
    // The text ends with a space so that the user can type on straight after it.
    EXPECT_EQ(p.takePendingPrompt(), QStringLiteral("Use the pdf-reader skill to "));
    EXPECT_EQ(p.takePendingPrompt(), QString());
}

TEST_F(ChatPageTest, ApprovalRailAndChildStrip)
{
    // Filled in before make(), which loads them. Three requests for a rail of two: e3, the oldest,
    // stays out. The warning text on e2 is what marks it as critical below.
    approvals[QStringLiteral("exec")] = Json::array({
        Json{{"id", "e1"}, {"createdAtMs", 3000}, {"request", {{"command", "ls -la"}}}},
        Json{{"id", "e2"}, {"createdAtMs", 2000}, {"request", {{"command", "rm x"}, {"warningText", "Deletes a file"}}}},
        Json{{"id", "e3"}, {"createdAtMs", 1000}, {"request", {{"command", "pwd"}, {"allowedDecisions", {"approve", "always_allow", "reject"}}}}},
    });
    // The times run from 1001 to 1005, so Helper 5 is the newest and should come first in the
    // strip.
    for (int i = 1; i <= 5; ++i)
        rows << Json{{"key", QStringLiteral("agent:main:subagent:%1").arg(i)},
                     {"label", QStringLiteral("Helper %1").arg(i)},
                     {"parentSessionKey", "main"},
                     {"subagentRole", "worker"},
                     {"updatedAt", 1000 + i}};
    ChatPageModel &p = make();
    const QVariantList rail = p.approvals();
    ASSERT_EQ(rail.size(), 2) << "the first two pending requests";
    const QVariantMap first = rail[0].toMap();
    EXPECT_EQ(first["id"].toString(), QStringLiteral("e1"));
    EXPECT_EQ(first["title"].toString(), QStringLiteral("Approve command"));
    QStringList shown;
    // The style is added to the label, so one comparison covers the words, their order and which
    // button is filled.
    for (const QVariant &d : first["decisions"].toList())
        shown << d.toMap()["label"].toString() + (d.toMap()["outlined"].toBool() ? "(outlined)" : "(filled)");
    EXPECT_EQ(shown, (QStringList{"Allow once(filled)", "Deny(outlined)"}));
    EXPECT_TRUE(rail[1].toMap()["critical"].toBool());

    p.resolveApproval(QStringLiteral("e1"), QStringLiteral("allow-once"));
    settle();
    // Makes sure the request exists before the next line reads its parameters. The method name
    // shows that the kind of the request was found from its id.
    ASSERT_TRUE(gw.lastRequest(QStringLiteral("exec.approval.resolve")));
    EXPECT_EQ(json::textOr(gw.lastRequest(QStringLiteral("exec.approval.resolve"))->params["decision"]), QStringLiteral("allow-once"));

    const QVariantList strip = p.childSessions();
    // Five children give three cards and one that counts the rest: 5 - 3 = 2, hence "+2" in the
    // fourth place.
    ASSERT_EQ(strip.size(), 4);
    EXPECT_EQ(strip[0].toMap()["title"].toString(), QStringLiteral("Helper 5")) << "newest first";
    EXPECT_EQ(strip[0].toMap()["caption"].toString(), QStringLiteral("subagent"));
    EXPECT_EQ(strip[3].toMap()["title"].toString(), QStringLiteral("+2"));
    EXPECT_EQ(strip[3].toMap()["caption"].toString(), QStringLiteral("more"));
}

// Tells names that are not worth a request from a rename that the gateway turns down, which the
// page reports through a signal.
TEST_F(ChatPageTest, RenameFailuresAreTold)
{
    ChatPageModel &p = make();
    QSignalSpy failed(&p, &ChatPageModel::renameFailed);
    // Neither call may reach the gateway: the first name is blank once trimmed, and the second is
    // the title already shown.
    p.renameSession(QStringLiteral("  "));
    p.renameSession(p.title());
    settle();
    EXPECT_EQ(requestCount("sessions.patch"), 0) << "blank or unchanged names do nothing";
    // The handler reads the flag when the request arrives, so setting it now is enough to have the
    // next rename refused.
    refusePatch = true;
    p.renameSession(QStringLiteral("Trip plans"));
    ASSERT_TRUE(waitUntil([&] { return failed.count() == 1; }));
    // The name did go out to the gateway, so the failure comes from its refusal and not from a
    // check in the page.
    EXPECT_EQ(json::textOr(gw.lastRequest(QStringLiteral("sessions.patch"))->params["label"]), QStringLiteral("Trip plans"));
}

} // namespace
