// Sending with attachments and workspace context against the fake gateway and an in-process relay:
// the optimistic message, image hosting through the upload ticket, the agent text, chat.send and
// its time limit, draft promotion, and the failures that send nothing.
#include "chat_gateway_fixture.h"
#include "support/fake_http_server.h"

#include <QTemporaryDir>

using namespace std::chrono_literals;
using namespace chat_testing;
using testing_support::FakeHttpServer;
using testing_support::FakeResponse;
using testing_support::runTask;
using testing_support::startTask;
using testing_support::waitUntil;

namespace {

// Adds an in-process relay to the chat fixture and scripts the happy path: hand out a ticket,
// accept the PUT, answer chat.send. Tests change one piece of that state after SetUp and leave the
// rest alone.
class ChatSending : public ChatGatewayTest
{
public:
    // FailedHostingSendsNothing calls this again between its cases, so everything those scripts
    // change (relay handlers, ticket, credentials) has to be set here, or one case would leak into
    // the next.
    void SetUp() override
    {
        ChatGatewayTest::SetUp();
        // The gateway stores the user's turn as sent, so a history refresh returns it.
        gw.on("chat.send", [this](const FakeGateway::Request &r) {
            const std::string key = json::textOr(r.params["sessionKey"]).toStdString();
            // The first send to a session starts its array; later sends append, so a session's
            // turns stay in sending order.
            if (!histories.contains(key))
                histories[key] = Json::array();
            // The stored copy gets an id of its own, "srv-1" for the first send, but keeps the
            // client's idempotency key. That key is what lets a history refresh recognise the
            // optimistic message instead of adding a second one.
            histories[key].push_back(Json{{"id", QStringLiteral("srv-%1").arg(++sent)},
                                          {"idempotencyKey", r.params["idempotencyKey"]},
                                          {"role", "user"},
                                          {"content", r.params["message"]},
                                          {"createdAtMs", clock.now().toMSecsSinceEpoch()}});
            // The turn is stored before the reply goes out, so a refresh started by the reply
            // already finds it.
            gw.reply(r.id, Json{{"runId", "run-1"}, {"status", "started"}});
        });
        // The handler reads the ticket member when a request arrives, so a test can edit or erase
        // its fields after SetUp and still affect the next upload.
        relay.on("POST", "/api/attachments/upload-ticket", [this](const testing_support::RecordedRequest &) {
            return FakeResponse::json(200, ticket);
        });
        relay.on("PUT", "/objects/shot", FakeResponse::text(200, ""));
        // Both addresses point back at the relay, which makes the PUT observable. The signature in
        // the upload URL is a marker that FailedHostingSendsNothing searches for in the log.
        ticket = Json{{"provider", "test-store"},
                      {"objectKey", "attachments/acc/shot.png"},
                      {"uploadUrl", relay.baseUrl() + "/objects/shot?op=put&signature=s3cr3t"},
                      {"uploadHeaders", Json{{"content-type", "image/png"}}},
                      {"readUrl", relay.baseUrl() + "/objects/shot?op=get"}};
        // The last field is the session token, expected in the ticket request as "Bearer sess-1";
        // the relay's own base URL stands before it.
        access.credentials = LocalGatewayAccess::SavedCredentials{"ann", "tun-1", "", relay.baseUrl(), "sess-1"};
    }

    // Writes a real file below the temporary directory and loads it the way the application does.
    // The relative path may name subfolders, which are created first, so "proj/a.ts" also brings
    // the folder "proj" into being.
    MacChatAttachment attach(const QString &rel, const QByteArray &bytes)
    {
        const QString path = files.filePath(rel);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        // Closing flushes the buffered bytes; fromPath would otherwise risk reading a short or
        // empty file.
        f.close();
        return runTask(MacChatAttachment::fromPath(path));
    }
    // Creates nothing itself: an earlier attach() has to have put a file into the folder.
    MacChatAttachment folder(const QString &rel) { return runTask(MacChatAttachment::fromPath(files.filePath(rel))); }
    // The content is 16 bytes: the escape is one byte, followed by the 15 characters of "PNG image
    // bytes". Size checks such as "16 B" and sizeBytes 16 rest on this.
    MacChatAttachment image() { return attach("shot.png", "\x89PNG image bytes"); }

    // Returns the matching requests in the order they were recorded. SetUp does not clear the
    // relay's record, so a test that calls SetUp again has to compare with an earlier count.
    QList<testing_support::RecordedRequest> relayRequests(const QByteArray &method) const
    {
        QList<testing_support::RecordedRequest> out;
        for (const auto &r : relay.requests())
            if (r.method == method)
                out << r;
        return out;
    }

    FakeHttpServer relay;
    Json ticket;
    QTemporaryDir files;
    // Numbers the "srv-" ids. A repeated SetUp leaves it running, so ids stay distinct within one
    // test.
    int sent = 0;
};

Json workspaceBundle()
{
    Json skills = Json::array();
    // Nine of the ten entries are usable: number 2 has a blank name and number 3 is a bare string.
    // The expected prompt lists eight, ending at skill-9, which shows that the blank entry uses up
    // no place and that skill-10 falls beyond the limit.
    for (int i = 1; i <= 10; ++i)
        skills.push_back(i == 2 ? Json{{"name", " "}} : i == 3 ? Json(QStringLiteral("plain-%1").arg(i)) : Json{{"id", QStringLiteral("skill-%1").arg(i)}});
    return Json{{"ok", true},
                {"workspace", Json{{"path", "/work/site"}, {"displayPath", "~/site"}, {"name", "Site"}}},
                {"skills", skills},
                {"agentInstructions", "  Be brief.  "}};
}

TEST_F(ChatSending, TextFileFolderAndImageWithWorkspaceContext)
{
    auto &c = connected();
    c.setWorkspaceContextProvider([] { return std::optional<Json>(workspaceBundle()); });
    // Called only to create the folder; it must come before folder("proj") on the next line, and
    // its result is not needed.
    attach("proj/a.ts", "let a = 1;\n");
    const QList<MacChatAttachment> attachments = {attach("notes.md", "# Notes\nremember"), folder("proj"), image()};
    runTask(c.sendMessage("  Look at these  ", attachments));

    // The optimistic message: the text and one marker line per attachment.
    ASSERT_EQ(c.messages().size(), 1);
    // A copy, so that the later comparison with the request does not depend on the transcript
    // staying unchanged.
    const MobileChatMessage shown = c.messages()[0];
    EXPECT_EQ(shown.text(), QStringLiteral("Look at these\n[Text attached: notes.md]\n[Folder attached: proj]\n[Image attached: shot.png]"));
    // The gateway has only answered "started" and no assistant text has arrived, so the controller
    // still waits after the send has finished.
    EXPECT_TRUE(c.awaitingResponse());

    // The image went through the relay's ticket.
    const auto tickets = relayRequests("POST");
    ASSERT_EQ(tickets.size(), 1);
    EXPECT_EQ(tickets[0].header("authorization"), QByteArray("Bearer sess-1"));
    EXPECT_EQ(tickets[0].json(), (Json{{"name", "shot.png"}, {"mimeType", "image/png"}, {"sizeBytes", 16}}));
    const auto puts = relayRequests("PUT");
    ASSERT_EQ(puts.size(), 1);
    EXPECT_EQ(puts[0].body, QByteArray("\x89PNG image bytes"));
    EXPECT_EQ(logCount("attachment uploaded to OSS -> attachments/acc/shot.png"), 1);

    const Json params = gw.lastRequest("chat.send")->params;
    // The keys are collected by iteration so that the comparison catches extra fields as well as
    // missing ones. It also fixes their order, which holds because Json keeps insertion order.
    QStringList keys;
    for (auto it = params.begin(); it != params.end(); ++it)
        keys << QString::fromStdString(it.key());
    EXPECT_EQ(keys, (QStringList{"sessionKey", "message", "idempotencyKey", "workspaceContext", "workspace", "attachments"}));
    // The optimistic message's id doubles as the idempotency key, which ties the shown message to
    // the stored turn.
    EXPECT_EQ(params["idempotencyKey"], Json(*shown.id));
    EXPECT_EQ(params["workspace"], workspaceBundle()["workspace"]);
    // Only the image is listed here; the text file and the folder travel inside the message. The
    // address is the ticket's read URL, not the signed upload URL.
    EXPECT_EQ(params["attachments"], Json::array({Json{{"type", "image"}, {"name", "shot.png"}, {"mimeType", "image/png"},
                                                      {"url", ticket["readUrl"]}, {"objectKey", "attachments/acc/shot.png"},
                                                      {"hostedBy", "test-store"}}}));
    const QString message = json::textOr(params["message"]);
    // The expected text stops right after "Path: " because the temporary directory's name differs
    // from run to run. The note's 16 B are 7 for "# Notes", 1 for the line break and 8 for
    // "remember".
    const QString expectedStart = QStringLiteral(
        "System context for this chat session:\n"
        "- Current workspace/cwd: /work/site\n"
        "- Display path: ~/site\n"
        "- Workspace name: Site\n"
        "- Workspace skills: skill-1, plain-3, skill-4, skill-5, skill-6, skill-7, skill-8, skill-9\n"
        "- Workspace instructions:\nBe brief.\n"
        "\n"
        "Use this workspace as the project root when answering. If you need to refer to files, resolve relative paths from the current workspace/cwd.\n"
        "\n"
        "User message:\n"
        "Look at these\n"
        "\n"
        "Attached context:\n"
        "- Text: notes.md (16 B)\n  Path: ");
    EXPECT_EQ(message.left(expectedStart.size()), expectedStart);
    EXPECT_TRUE(message.contains(QStringLiteral("```text\n# Notes\nremember\n```\n\n- Folder: proj (")));
    EXPECT_TRUE(message.contains(QStringLiteral("Folder tree for proj:\nfile a.ts\n")));
    // The image comes last, as in the attachment list, so its read URL has to end the whole
    // message.
    EXPECT_TRUE(message.endsWith(QStringLiteral("- Image: shot.png (16 B, image/png)\n  Hosted image URL: ") + json::textOr(ticket["readUrl"])));
    // Image bytes must not be repeated inline once the image is hosted.
    EXPECT_FALSE(message.contains(QStringLiteral("dataBase64")));

}

TEST_F(ChatSending, OnlyAnImageAsksForAnAnalysis)
{
    auto &c = connected();
    runTask(c.sendMessage("", {image()}));
    // With no typed text the transcript shows the marker line alone, without an empty line before
    // it; the stock request for an analysis goes only to the gateway.
    EXPECT_EQ(c.messages()[0].text(), QStringLiteral("[Image attached: shot.png]"));
    EXPECT_EQ(json::textOr(gw.lastRequest("chat.send")->params["message"]),
              QStringLiteral("Please analyze these attachments.\n\nAttached context:\n- Image: shot.png (16 B, image/png)\n  Hosted image URL: ")
                  + json::textOr(ticket["readUrl"]));
    EXPECT_FALSE(gw.lastRequest("chat.send")->params.contains("workspace")) << "no provider, no workspace";

    // Blank text without attachments ends before any request, so the count stays at the one send
    // above.
    runTask(c.sendMessage("   ", {}));
    EXPECT_EQ(requestCount("chat.send"), 1) << "nothing to send";
}

TEST_F(ChatSending, TheShownMessageKeepsItsMarkerLinesAfterTheHistoryRefresh)
{
    auto &c = connected();
    runTask(c.sendMessage("compare", {attach("notes.md", "n"), image()}));
    // Copied before the refresh, because the merge replaces the id and the test needs the original
    // idempotency key.
    const MobileChatMessage shown = c.messages()[0];
    runTask(c.refreshHistory());
    // One message, not two: the history copy carries the long agent text, yet it is matched to the
    // optimistic one, which keeps its short text and takes over the server id.
    ASSERT_EQ(c.messages().size(), 1);
    EXPECT_EQ(c.messages()[0].text(), QStringLiteral("compare\n[Text attached: notes.md]\n[Image attached: shot.png]"));
    EXPECT_EQ(c.messages()[0].id, QStringLiteral("srv-1")) << "the history copy gives its id";
    EXPECT_EQ(c.messages()[0].idempotencyKey, shown.idempotencyKey);
}

TEST_F(ChatSending, FailedHostingSendsNothing)
{
    // The script breaks one thing after SetUp; the error is the exact text expected after the
    // "chat.send failed: " prefix.
    struct Case
    {
        const char *name;
        std::function<void(ChatSending &)> script;
        const char *error;
    };
    const std::vector<Case> cases = {
        {"no relay account", [](ChatSending &t) { t.access.credentials.reset(); },
         "Bad state: Relay account is required for OSS attachment upload"},
        {"blank session token", [](ChatSending &t) { t.access.credentials->sessionToken = "  "; },
         "Bad state: Relay account is required for OSS attachment upload"},
        {"upload URL over plain http elsewhere", [](ChatSending &t) { t.ticket["uploadUrl"] = "http://storage.example.com/up?signature=s3cr3t"; },
         "Bad state: Relay upload ticket upload URL is not https: http://storage.example.com/up"},
        {"read URL that is not a web address", [](ChatSending &t) { t.ticket["readUrl"] = "file:///etc/passwd"; },
         "Bad state: Relay upload ticket read URL is not https: file:///etc/passwd"},
        {"answer that is not an object",
         [](ChatSending &t) {
             // Replaces the handler that SetUp installed; the SetUp call of the next case puts the
             // ticket handler back.
             t.relay.on("POST", "/api/attachments/upload-ticket", FakeResponse::text(200, "[1,2]", "application/json"));
         },
         "Bad state: Unexpected relay response: [1,2]"},
        {"ticket without a read URL", [](ChatSending &t) { t.ticket.erase("readUrl"); },
         "Bad state: Relay did not return an OSS upload ticket"},
        {"refused upload", [](ChatSending &t) { t.relay.on("PUT", "/objects/shot", FakeResponse::text(403, "expired")); },
         "Bad state: OSS upload HTTP 403: expired"},
    };
    auto &c = connected();
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Undoes the previous case's script and therefore has to run before this case's own. The
        // controller in c is kept, so its log carries on through the loop.
        SetUp();
        tc.script(*this);
        // Counts are taken as differences because the relay record and the log grow from case to
        // case. The first two cases even expect the same error text, so a plain count of one would
        // fail on the second.
        const int putsBefore = int(relayRequests("PUT").size());
        const int before = int(c.messages().size());
        const QString failed = QStringLiteral("chat.send failed: ") + QString::fromUtf8(tc.error);
        const int failedBefore = logCount(failed);
        EXPECT_FALSE(runTask(c.sendMessage("see", {image()}))) << "the sender keeps the message";
        EXPECT_EQ(requestCount("chat.send"), 0);
        EXPECT_EQ(logCount(failed), failedBefore + 1);
        // The optimistic message is taken back when hosting fails, unlike a send that reaches the
        // gateway and then times out.
        EXPECT_EQ(c.messages().size(), before) << "the message leaves the transcript";
        EXPECT_EQ(c.lastError(), failed);
        EXPECT_FALSE(c.awaitingResponse());
        EXPECT_FALSE(c.isResponding());
        // The case names select this check, so renaming a case can silently drop it. The
        // refused-upload case stays out because it does make a PUT.
        if (QByteArray(tc.name).startsWith("upload URL") || QByteArray(tc.name).startsWith("read URL")) {
            EXPECT_EQ(relayRequests("PUT").size(), putsBefore) << "no bytes go to a refused address";
        }
    }
    // For instance, the plain http address is reported as far as "/up", without its "?signature="
    // part.
    for (const auto &line : c.logs())
        EXPECT_FALSE(line.text.contains("s3cr3t")) << "signed URLs lose their query in errors";

    // A folder needs no relay account.
    access.credentials.reset();
    // The last case left the PUT answering 403 and the credentials are gone, so this send succeeds
    // only if a folder touches neither. The count of 1 also confirms that no earlier case reached
    // chat.send.
    attach("tree/x.md", "x");
    runTask(c.sendMessage("tree", {folder("tree")}));
    EXPECT_EQ(requestCount("chat.send"), 1);
}

// Two images may share a name: each uploads its own bytes and is followed by its own URL.
TEST_F(ChatSending, ImagesWithTheSameNameEachUploadTheirOwnBytes)
{
    int tickets = 0;
    // Overrides SetUp's handler so that each ticket has its own read URL, n=1 and then n=2. The
    // upload address stays the same for both, leaving the bodies to tell the PUTs apart.
    relay.on("POST", "/api/attachments/upload-ticket", [&](const testing_support::RecordedRequest &) {
        Json t = ticket;
        t["readUrl"] = relay.baseUrl() + QStringLiteral("/objects/shot?op=get&n=%1").arg(++tickets);
        return FakeResponse::json(200, t);
    });
    auto &c = connected();
    // Separate folders are needed to have two files called shot.png.
    const MacChatAttachment first = attach("a/shot.png", "first image");
    const MacChatAttachment second = attach("b/shot.png", "second image");
    EXPECT_TRUE(runTask(c.sendMessage("two", {first, second})));

    const auto puts = relayRequests("PUT");
    ASSERT_EQ(puts.size(), 2);
    EXPECT_EQ(puts[0].body, QByteArray("first image"));
    EXPECT_EQ(puts[1].body, QByteArray("second image"));
    const QString message = json::textOr(gw.lastRequest("chat.send")->params["message"]);
    const QString url = relay.baseUrl() + "/objects/shot?op=get&n=";
    // The sizes differ on purpose: "first image" is 11 bytes and "second image" 12. Size and n
    // together show that each entry is paired with its own URL, even though the names are equal.
    EXPECT_TRUE(message.contains(QStringLiteral("- Image: shot.png (11 B, image/png)\n  Hosted image URL: ") + url + "1\n\n"
                                 + QStringLiteral("- Image: shot.png (12 B, image/png)\n  Hosted image URL: ") + url + "2"))
        << message.toStdString();
}

TEST_F(ChatSending, TheDraftTakesItsTitleOnlyAfterASuccessfulSend)
{
    auto &c = connected();
    struct Case
    {
        QString text;
        QString title;
    };
    // These lengths surround the title limit of 28 characters: 40 are cut to 28 plus "...", while
    // exactly 28 stay whole. The third case shows runs of spaces and line breaks shrinking to
    // single spaces.
    const QString forty = QString(40, QChar(0x4E2D));
    const QString twentyEight = QString(28, QChar(0x6587));
    const std::vector<Case> cases = {{forty, QString(28, QChar(0x4E2D)) + QStringLiteral("...")},
                                     {twentyEight, twentyEight},
                                     {QStringLiteral("  plan\n\n the   trip "), QStringLiteral("plan the trip")}};
    for (const auto &tc : cases) {
        runTask(c.createSession());
        const QString draft = c.selectedSessionKey();
        // Without a draft at the start, the check after the send would prove nothing.
        ASSERT_TRUE(c.draftSessionKeys().contains(draft));
        runTask(c.sendMessage(tc.text));
        EXPECT_FALSE(c.draftSessionKeys().contains(draft));
        const auto patch = gw.lastRequest("sessions.patch");
        ASSERT_TRUE(patch);
        // Titles differ between cases, so a patch left over from the previous round cannot satisfy
        // this.
        EXPECT_EQ(patch->params, (Json{{"key", draft}, {"label", tc.title}}));
    }

    // A failed send leaves the draft as it is.
    runTask(c.createSession());
    const QString draft = c.selectedSessionKey();
    // From here on every send is refused, so this has to follow the successful rounds.
    gw.on("chat.send", [this](const FakeGateway::Request &r) { gw.replyError(r.id, "UNAVAILABLE", "busy"); });
    const int patches = requestCount("sessions.patch");
    runTask(c.sendMessage("first words"));
    EXPECT_TRUE(c.draftSessionKeys().contains(draft));
    EXPECT_EQ(requestCount("sessions.patch"), patches);
    EXPECT_EQ(logCount("chat.send failed: GatewayError(UNAVAILABLE): busy"), 1);
}

TEST_F(ChatSending, SendWaitsFortyFiveSecondsForTheGateway)
{
    auto &c = connected();
    // Takes the request and never answers, leaving the time limit as the only way for the send to
    // end.
    gw.on("chat.send", [](const FakeGateway::Request &) {});
    // Started without waiting: runTask would block here, since the clock only moves when the test
    // advances it.
    auto sending = startTask(c.sendMessage("hello?"));
    // The request has to be out before the clock moves, so that the advance falls within the
    // send's waiting time.
    ASSERT_TRUE(waitUntil([&] { return requestCount("chat.send") == 1; }, 3000));
    // One millisecond short of the limit the send must still be open; the next millisecond ends
    // it. Taking the controller's constant keeps both sides of the boundary in step with it.
    clock.advance(MacGatewayController::kSendTimeout - 1ms);
    testing_support::drainEvents();
    EXPECT_FALSE(sending->done);
    EXPECT_TRUE(c.isResponding());
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return sending->done; }, 3000));
    EXPECT_EQ(logCount("chat.send failed: "), 1);
    EXPECT_FALSE(c.isResponding());
    // The message stays in the transcript after a timeout, because the gateway may have received
    // it.
    EXPECT_EQ(c.messages().size(), 1);
}

TEST_F(ChatSending, NoImageCapableModelShowsALocalError)
{
    auto &c = connected();
    gw.on("chat.send", [this](const FakeGateway::Request &r) {
        gw.replyError(r.id, "INVALID_REQUEST", "No image-capable model configured: set one with `gravlo models set-image MODEL`");
    });
    runTask(c.sendMessage("what is this", {image()}));
    // The user's message stays and a local assistant message follows it.
    ASSERT_EQ(c.messages().size(), 2);
    const MobileChatMessage error = c.messages()[1];
    EXPECT_EQ(error.role, QStringLiteral("assistant"));
    EXPECT_TRUE(error.id->startsWith(QStringLiteral("local-error-")));
    ASSERT_EQ(error.parts.size(), 1);
    EXPECT_TRUE(error.parts[0].isError);
    // The gateway's wording is replaced by a fixed explanation that sends the user to the
    // settings.
    EXPECT_EQ(error.text(), QStringLiteral("The image uploaded successfully, but Gravlo has no image-capable model configured. Open Settings, "
                                           "apply Veltrio managed defaults, or configure a custom vision model."));
    EXPECT_EQ(c.cachedMessages("main")->size(), 2) << "stored with the session";
}

TEST_F(ChatSending, WithoutStreamedRepliesTheHistoryIsFetchedAfterTheSend)
{
    // The empty event list announces no streamed replies. It has to be set before connected(),
    // since the greeting is read while connecting.
    gw.setHello(Json{{"protocol", 3}, {"server", Json{{"version", "test"}}}, {"features", Json{{"events", Json::array()}}},
                     {"snapshot", Json{{"sessionDefaults", Json{{"mainSessionKey", "main"}}}}}});
    auto &c = connected();
    ASSERT_FALSE(c.supportsMessageDelta());
    const int lists = requestCount("sessions.list");
    // This local count hides the fixture member of the same name; the chat.send handler still
    // writes to the member.
    const int histories = requestCount("chat.history");
    runTask(c.sendMessage("ping"));
    EXPECT_EQ(requestCount("sessions.list"), lists + 1);
    // A lower bound, because refreshing the session list may prefetch histories in addition to the
    // selected session's own.
    EXPECT_GE(requestCount("chat.history"), histories + 1);
    EXPECT_EQ(c.messages()[0].id, QStringLiteral("srv-1")) << "the history copy is merged in";
}

TEST_F(ChatSending, SkillPromptIsTakenOnce)
{
    // No connection is made: the pending prompt lives in the controller alone.
    auto &c = make();
    c.useSkill("pdf");
    EXPECT_EQ(c.takePendingPrompt(), QStringLiteral("Use the pdf skill to "));
    // Taking the prompt clears it, so it cannot be inserted a second time.
    EXPECT_EQ(c.takePendingPrompt(), std::nullopt);
}

} // namespace
