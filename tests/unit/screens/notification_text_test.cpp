// What the message center shows of a notification: plain text instead of Markdown, JSON payloads
// or request ids, and a reply announced once although the gateway delivers it twice.
#include "support/model_rows.h"
#include "integration/app/activity_gateway_fixture.h"
#include "screens/activity/activity_texts.h"
#include "screens/activity/message_center_model.h"

#include "app/mac_i18n.h"
#include "core/preference_store.h"

using testing_support::rowAt;
using testing_support::waitUntil;

namespace {

TEST(NotificationPlainText, MarkdownPayloadsAndIdsBecomeReadableText)
{
    struct Case
    {
        const char *name;
        const char *in;
        const char *out;
    };
    // A table loses its |---| row and joins its cells with " · ". A JSON object gives its nested
    // message text, or nothing when it has none, while braces that do not parse as JSON stay as
    // written. Ids go together with a surrounding "(id: …)", and in the middle of a sentence
    // without leaving a double space. The stars in "a*b*c" are not emphasis, so a shell command
    // survives unchanged.
    const Case cases[] = {
        {"table", "| Item | Value |\n|---|:---:|\n| CPU | 12% |\n| Disk | **80%** |", "Item · Value\nCPU · 12%\nDisk · 80%"},
        {"headings and emphasis", "## Summary\nAll *done*, see [the log](https://example.test/log).\n- one\n- __two__",
         "Summary\nAll done, see the log.\n• one\n• two"},
        {"code", "Run:\n```bash\nmake test\n```\nthen `git push`.", "Run:\nmake test\nthen git push."},
        {"json payload", R"({"type":"reply","message":{"text":"Build passed"},"runId":"r1"})", "Build passed"},
        {"json without text", R"({"runId":"r1","seq":4})", ""},
        {"json array", R"([1,2,3])", ""},
        {"looks like json", "{not json} but words", "{not json} but words"},
        {"approval id", "Approve command (id: 3f2a9c10-4b7e-4d21-9a0b-1c2d3e4f5a6b)", "Approve command"},
        {"bare approval id", "Request 3F2A9C10-4B7E-4D21-9A0B-1C2D3E4F5A6B needs a decision", "Request needs a decision"},
        {"plain text kept", "rm -rf build && a*b*c", "rm -rf build && a*b*c"},
        {"blank runs folded", "one\n\n\n\ntwo", "one\n\ntwo"},
    };
    // Both sides are decoded as UTF-8 because the expected texts contain "·" and "•".
    for (const Case &c : cases)
        EXPECT_EQ(activity_texts::notificationPlainText(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.name;
}

// Connects with a single plug-in request whose title repeats its id and whose description is
// Markdown, so the cleaning is seen through the whole path from gateway to row and not just in the
// text function.
class NotificationFeed : public chat_testing::ActivityGatewayTest
{
public:
    void SetUp() override
    {
        ActivityGatewayTest::SetUp();
        // The same id serves as request id and as part of the title; the row must show "Approval"
        // alone.
        Json plugin = pluginEntry("3f2a9c10-4b7e-4d21-9a0b-1c2d3e4f5a6b", "Approval 3f2a9c10-4b7e-4d21-9a0b-1c2d3e4f5a6b", clock.nowMs());
        plugin["request"]["description"] = "## Command\n| Item | Value |\n|---|---|\n| cwd | /srv |";
        pending["plugin"] = {plugin};
        connected();
        model = std::make_unique<MessageCenterModel>(controller.get(), &i18n, clock);
    }

    MemoryPreferenceStore languagePrefs;
    MacI18n i18n{languagePrefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    std::unique_ptr<MessageCenterModel> model;
};

TEST_F(NotificationFeed, RowsShowPlainTextAndAReplyDeliveredTwiceOnce)
{
    ASSERT_EQ(model->notifications()->rowCount(), 1);
    EXPECT_EQ(rowAt(*model->notifications(), 0)["title"].toString(), "Approval");
    EXPECT_EQ(rowAt(*model->notifications(), 0)["body"].toString(), "Command\nItem · Value\ncwd · /srv");

    // One object is used for both deliveries, so role and content are identical and only the
    // envelopes differ.
    const Json reply = {{"role", "assistant"}, {"content", "**Done.** See `out.txt`."}};
    // The final carries a runId and its session copy a messageId. They have no id in common, so
    // the duplicate has to be recognised by what they share: the session and the message itself.
    gw.sendEvent("chat", Json{{"state", "final"}, {"sessionKey", "main"}, {"runId", "run-1"}, {"message", reply}});
    gw.sendEvent("session.message", Json{{"sessionKey", "main"}, {"status", "completed"}, {"messageId", "m1"}, {"message", reply}});
    // A different reply in the same session must still be announced. It also comes last, so
    // waiting for it gives the duplicate before it time to show up.
    gw.sendEvent("session.message",
                 Json{{"sessionKey", "main"}, {"status", "completed"}, {"messageId", "m2"},
                      {"message", {{"role", "assistant"}, {"content", "A second reply."}}}});
    // Waits for three or more and then settles, so that a wrongly added fourth row has appeared
    // before the exact count is checked.
    ASSERT_TRUE(waitUntil([&] { return model->notifications()->rowCount() >= 3; }, 3000));
    settle();
    ASSERT_EQ(model->notifications()->rowCount(), 3) << "the final and its session copy make one notification";
    EXPECT_EQ(rowAt(*model->notifications(), 0)["body"].toString(), "A second reply.");
    EXPECT_EQ(rowAt(*model->notifications(), 1)["body"].toString(), "Done. See out.txt.");
    EXPECT_EQ(rowAt(*model->notifications(), 1)["title"].toString(), "Veltrio");
}

} // namespace
