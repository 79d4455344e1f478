// Approval cards and the sidebar's pending count: the command a card shows, which decision is the
// filled one on a request the gateway marks dangerous, one answer for a burst of clicks, and the
// count the Message center entry carries in both languages.
#include "chat_page_fixture.h"
#include "integration/app/activity_gateway_fixture.h"
#include "screens/activity/message_center_model.h"
#include "screens/shell/shell_model.h"
#include "support/model_rows.h"

#include "app/mac_i18n.h"
#include "core/preference_store.h"

#include <QSignalSpy>

namespace approval_cards_testing {

// "label" for a filled button, "(label)" for an outlined one; `outlinedKey` names the model's flag.
QStringList buttonsOf(const QVariantList &decisions, const char *outlinedKey)
{
    // A missing flag reads as false and shows the button as filled, so the key must match the
    // model: the chat page uses `outlined`, the Message center `secondary`.
    QStringList out;
    for (const QVariant &d : decisions) {
        const QVariantMap m = d.toMap();
        const QString label = m.value("label").toString();
        out << (m.value(outlinedKey).toBool() ? "(" + label + ")" : label);
    }
    return out;
}

// An exec request as the gateway lists it; `security` "danger" marks it dangerous.
Json execRequest(const char *id, const char *command, const char *security, qint64 createdAtMs)
{
    // Command and preview are the same here, so card tests can compare the shown text with the
    // full command.
    Json request = {{"command", command},
                    {"commandPreview", command},
                    {"security", security},
                    {"allowedDecisions", Json::array({"allow-once", "allow-always", "deny"})}};
    // Wrapping one side in QByteArray compares the characters; two plain `const char *` values
    // would compare addresses.
    if (QByteArray(security) == "danger") {
        request["warningText"] = "This command deletes files, recursively or without asking.";
        request["resolvedPath"] = "/home/me/project";
    }
    return Json{{"id", id}, {"createdAtMs", createdAtMs}, {"request", request}};
}

TEST(ApprovalCardRequest, DangerousRequestsMakeDenyTheProminentChoice)
{
    // The danger flag turns every row around: choices that allow lose prominence and choices that
    // refuse gain it. `Reject` checks that letter case does not matter, and `deny-always` that
    // longer forms of a refusal count too.
    struct Case
    {
        const char *decision;
        bool prominentWhenSafe;
        bool prominentWhenDangerous;
    };
    for (const Case &c : {Case{"allow-once", true, false}, Case{"allow-always", true, false}, Case{"approve", true, false},
                          Case{"deny", false, true}, Case{"Reject", false, true}, Case{"deny-always", false, true}}) {
        EXPECT_EQ(approval_requests::decisionIsProminent(c.decision, false), c.prominentWhenSafe) << c.decision;
        EXPECT_EQ(approval_requests::decisionIsProminent(c.decision, true), c.prominentWhenDangerous) << c.decision;
    }
}

TEST(ApprovalCardRequest, CommandIsShownOnItsOwnAndLeftOutOfTheDetail)
{
    // `detail` is what remains once the command is taken out: warning, path and host, one per
    // line. Danger is recognised in any letter case, as `CRITICAL` shows, and a warning text with
    // no `security` value is enough as well.
    struct Case
    {
        Json request;
        bool dangerous;
        const char *command;
        const char *detail;
    };
    const Case cases[] = {
        // The preview is what the card shows; warning, path and host stay in the detail.
        {Json{{"command", "rm -rf build\nls"}, {"commandPreview", "rm -rf build"}, {"security", "danger"},
              {"warningText", "Deletes files"}, {"resolvedPath", "/tmp/build"}, {"host", "gateway"}},
         true, "rm -rf build", "Deletes files\nPath: /tmp/build\nHost: gateway"},
        {Json{{"command", "ls -la"}, {"security", "allowlist"}}, false, "ls -la", ""},
        {Json{{"command", "pwd"}, {"security", "CRITICAL"}}, true, "pwd", ""},
        {Json{{"warningText", "Nothing to run"}}, true, "", "Nothing to run"},
    };
    for (const Case &c : cases) {
        // The result can be empty, so it is asserted before it is dereferenced.
        const auto r = approval_requests::approvalFromPayload(Json{{"id", "a"}, {"request", c.request}}, "exec");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->dangerous(), c.dangerous) << c.command;
        EXPECT_EQ(r->shownCommand(), c.command);
        EXPECT_EQ(r->detailWithoutCommand(), c.detail) << c.command;
    }
    // A plug-in request has no command; its description is the detail as given.
    const auto plugin = approval_requests::approvalFromPayload(
        Json{{"id", "p"}, {"request", {{"title", "Book"}, {"description", "A table for two"}, {"severity", "critical"}}}}, "plugin");
    // Plug-in requests state their danger in `severity`, where exec requests use `security`.
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->shownCommand(), QString());
    EXPECT_EQ(plugin->detailWithoutCommand(), "A table for two");
    EXPECT_TRUE(plugin->dangerous());
}

class ChatApprovalRail : public chat_page_testing::ChatPageTest
{
};

TEST_F(ChatApprovalRail, CardShowsTheCommandAndDenyLeadsOnADangerousRequest)
{
    // The list order and the creation times agree, 3000 before 2000, so `safe` is row 0 whether
    // rows follow the list or go newest first.
    approvals["exec"] = Json::array({execRequest("safe", "ls -la", "allowlist", 3000), execRequest("risky", "rm -rf /home/me/project", "danger", 2000)});
    ChatPageModel &p = make();
    const QVariantList rail = p.approvals();
    ASSERT_EQ(rail.size(), 2);
    const QVariantMap safe = rail[0].toMap();
    const QVariantMap risky = rail[1].toMap();
    EXPECT_EQ(safe["command"].toString(), "ls -la");
    EXPECT_EQ(buttonsOf(safe["decisions"].toList(), "outlined"), (QStringList{"Allow once", "Always allow", "(Deny)"}));
    EXPECT_EQ(risky["command"].toString(), "rm -rf /home/me/project");
    // The warning stays in the description while the command is removed from it, so both halves
    // are checked.
    EXPECT_FALSE(risky["description"].toString().contains("rm -rf")) << "the command is not shown twice";
    EXPECT_TRUE(risky["description"].toString().contains("deletes files"));
    EXPECT_TRUE(risky["critical"].toBool());
    EXPECT_EQ(buttonsOf(risky["decisions"].toList(), "outlined"), (QStringList{"(Allow once)", "(Always allow)", "Deny"}));
}

TEST_F(ChatApprovalRail, ClicksWhileAnAnswerIsOnItsWaySendOneAnswer)
{
    approvals["exec"] = Json::array({execRequest("e1", "rm -rf build", "danger", 3000), execRequest("e2", "ls", "allowlist", 2000)});
    ChatPageModel &p = make();
    // All three clicks come before settle(), so the first answer is still under way. The later
    // ones are dropped, even the last, which carries a different decision.
    p.resolveApproval("e1", "deny");
    p.resolveApproval("e1", "deny");
    p.resolveApproval("e1", "allow-once");
    // Has to be read before settle(), since the mark is cleared once the answer has come back.
    EXPECT_TRUE(p.approvals()[0].toMap()["answering"].toBool());
    EXPECT_FALSE(p.approvals()[1].toMap()["answering"].toBool()) << "only the answered request rests";
    // Another request can still be answered meanwhile.
    p.resolveApproval("e2", "allow-once");
    settle();
    // One answer for e1 and one for e2: the block is kept per request, not for the whole page.
    EXPECT_EQ(requestCount("exec.approval.resolve"), 2);
    // The fake gateway still lists the request: once the answer came back, it can be answered again.
    ASSERT_FALSE(p.approvals().isEmpty());
    EXPECT_FALSE(p.approvals()[0].toMap()["answering"].toBool());
    // This click is sent, which makes 3, so the block lasts only as long as the answer is
    // outstanding.
    p.resolveApproval("e1", "deny");
    settle();
    EXPECT_EQ(requestCount("exec.approval.resolve"), 3);
}

// Adds a language source to the gateway fixture, because the Message center and the sidebar take
// their wording from it.
class ApprovalCounts : public chat_testing::ActivityGatewayTest
{
public:
    // Must stay above `i18n`: members are built in the order they are declared, and `i18n` is
    // handed this store when it is constructed.
    MemoryPreferenceStore languagePrefs;
    MacI18n i18n{languagePrefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
};

TEST_F(ApprovalCounts, MessageCenterCardShowsTheCommandAndDenyLeadsWhenDangerous)
{
    // Times are set back from the fixture's clock, the same one the model gets. The risky request
    // is 1 s old and the safe one 2 s, so the risky one is row 0.
    pending["exec"] = {execRequest("risky", "rm -rf /home/me/project", "danger", clock.nowMs() - 1'000),
                       execRequest("safe", "ls -la", "allowlist", clock.nowMs() - 2'000)};
    connected();
    MessageCenterModel model(controller.get(), &i18n, clock);
    ASSERT_EQ(model.approvals()->rowCount(), 2);
    const QVariantMap risky = testing_support::rowAt(*model.approvals(), 0);
    EXPECT_EQ(risky["command"].toString(), "rm -rf /home/me/project");
    EXPECT_FALSE(risky["description"].toString().contains("rm -rf"));
    // The same rule as on the chat page, but this model flags the outlined buttons as `secondary`.
    EXPECT_EQ(buttonsOf(risky["decisions"].toList(), "secondary"), (QStringList{"(Allow once)", "(Always allow)", "Deny"}));
    const QVariantMap safe = testing_support::rowAt(*model.approvals(), 1);
    EXPECT_EQ(safe["command"].toString(), "ls -la");
    EXPECT_EQ(buttonsOf(safe["decisions"].toList(), "secondary"), (QStringList{"Allow once", "Always allow", "(Deny)"}));
}

TEST_F(ApprovalCounts, SidebarCountsPendingRequestsInTheCurrentLanguage)
{
    // One request of each kind, so the expected 2 shows that exec and plug-in requests are added
    // together.
    pending["exec"] = {execRequest("a", "ls", "allowlist", clock.nowMs() - 1'000)};
    pending["plugin"] = {Json{{"id", "p"}, {"createdAtMs", clock.nowMs()}, {"request", {{"title", "Book a table"}}}}};
    connected();
    ShellModel shell(nullptr, controller.get(), nullptr, &i18n, clock);
    // Connected before the first language switch, as a spy records only signals sent after it was
    // created.
    QSignalSpy changed(&shell, &ShellModel::pendingChanged);

    struct Expect
    {
        MacLanguageMode mode;
        const char *name;
    };
    // The fixture already starts in English, so the step to Chinese is the real change. The count
    // and badge stay the same in both; only the accessible name is reworded.
    for (const Expect &e : {Expect{MacLanguageMode::en, "Message center, 2 pending"}, Expect{MacLanguageMode::zh, "消息中心，2 条待处理"}}) {
        i18n.setMode(e.mode);
        EXPECT_EQ(shell.pendingApprovals(), 2);
        EXPECT_EQ(shell.pendingBadge(), "2");
        EXPECT_EQ(shell.messageCenterAccessibleName(), QString::fromUtf8(e.name));
    }
    // Asks for at least one signal, because the exact number is not part of the rule.
    EXPECT_GE(changed.count(), 1) << "a language change rewords the name";

    // Answered requests leave the count; with none pending there is no badge and a plain name.
    i18n.setMode(MacLanguageMode::en);
    // Both are answered through the controller, not the shell, so the shell has to pick up the
    // change from there.
    testing_support::runTask(controller->resolveApproval("a", "allow-once"));
    testing_support::runTask(controller->resolveApproval("p", "allow-once"));
    // Lets outstanding events finish before the shell's values are read.
    settle();
    EXPECT_EQ(shell.pendingApprovals(), 0);
    EXPECT_EQ(shell.pendingBadge(), QString());
    EXPECT_EQ(shell.messageCenterAccessibleName(), "Message center");
}

} // namespace approval_cards_testing
