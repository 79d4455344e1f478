// The message center's view model: decision buttons, the approval and notification lists as the
// chat controller holds them, decisions sent to the fake gateway, and notification ages on the
// manual clock.
#include "support/model_rows.h"
#include "integration/app/activity_gateway_fixture.h"
#include "features/gateway/approval_requests.h"
#include "screens/activity/activity_texts.h"
#include "screens/activity/message_center_model.h"
#include "screens/approval_texts.h"

#include "app/mac_i18n.h"
#include "core/preference_store.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

using namespace std::chrono_literals;
using testing_support::waitUntil;

namespace {

using testing_support::rowAt;

// "label" for a filled button, "(label)" for an outlined one.
QStringList buttons(const QVariantMap &row)
{
    // Keeps the order of the row's decisions, so one comparison covers labels, order and style:
    // {label "Deny", secondary true} becomes "(Deny)". A row without decisions gives an empty
    // list.
    QStringList out;
    for (const QVariant &d : row.value("decisions").toList()) {
        const QVariantMap m = d.toMap();
        const QString label = m.value("label").toString();
        out << (m.value("secondary").toBool() ? "(" + label + ")" : label);
    }
    return out;
}

// Decision names arrive in several spellings, and each spelling below must reach the same label:
// letter case does not matter ("ALLOW", "Always_Allow"), and "always_approve" and "allow-always"
// both read "Always allow". "allow-once" keeps a label of its own, while "approve" is plain
// "Allow".
TEST(ApprovalDecisionButtons, LabelsAndStyles)
{
    struct Case
    {
        const char *decision;
        const char *label;
        bool secondary;
    };
    for (const Case &c : {Case{"allow-once", "Allow once", false}, Case{"approve", "Allow", false}, Case{"ALLOW", "Allow", false},
                          Case{"always_approve", "Always allow", false}, Case{"Always_Allow", "Always allow", false},
                          Case{"deny", "Deny", true}, Case{"Reject", "Deny", true}, Case{"deny-always", "Deny always", true},
                          Case{"soft_reject", "Soft reject", true}, Case{"allow-always", "Always allow", false}}) {
        // The decision is streamed into both checks because the loop runs them on the same lines
        // for ten names; without it a failure would not tell which name broke.
        EXPECT_EQ(approval_texts::decisionLabel(c.decision, MacLanguage::en), c.label) << c.decision;
        EXPECT_EQ(approval_requests::decisionDenies(c.decision), c.secondary) << c.decision;
    }
}

// Connects a controller to the fake gateway with one exec and one plug-in request already waiting,
// then puts the view model on top. The order in SetUp matters: the tests expect both requests to
// be listed and notified from the connect on, so `pending` is filled first and the model is built
// last.
class MessageCenter : public chat_testing::ActivityGatewayTest
{
public:
    void SetUp() override
    {
        ActivityGatewayTest::SetUp();
        // The default decisions (allow-once, deny) for the exec request; the plug-in names its own.
        pending["exec"] = {execEntry("ex-1", "rm -rf build", clock.nowMs() - 60'000)};
        // One second old against the exec request's sixty, so newest first puts "pl-1" in row 0
        // and "ex-1" in row 1. The tests below address the cards by these row numbers.
        Json plugin = pluginEntry("pl-1", "Book a table", clock.nowMs() - 1'000);
        plugin["request"]["allowedDecisions"] = Json::array({"approve", "always_approve", "reject"});
        pending["plugin"] = {plugin};
        connected();
        model = std::make_unique<MessageCenterModel>(controller.get(), &i18n, clock);
        // The testers listen to the models for the whole test and check row signals against the
        // actual rows. In Fatal mode an inconsistent insert, removal or change aborts the run at
        // once, even where no test line looks at it.
        approvalsTester.emplace(model->approvals(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        notificationsTester.emplace(model->notifications(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    }

    // Members are destroyed in reverse order: the testers go before the model they watch, the
    // model before the language object it points to, and that one before the store it was built
    // with. Keep this order when adding members.
    MemoryPreferenceStore languagePrefs;
    MacI18n i18n{languagePrefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    std::unique_ptr<MessageCenterModel> model;
    std::optional<QAbstractItemModelTester> approvalsTester;
    std::optional<QAbstractItemModelTester> notificationsTester;
};

TEST_F(MessageCenter, ApprovalsNewestFirstWithTheirButtons)
{
    ASSERT_EQ(model->approvals()->rowCount(), 2);
    EXPECT_EQ(model->approvalCount(), 2);
    const QVariantMap plugin = rowAt(*model->approvals(), 0);
    EXPECT_EQ(plugin["title"].toString(), "Book a table");
    EXPECT_EQ(buttons(plugin), (QStringList{"Allow", "Always allow", "(Deny)"}));
    const QVariantMap exec = rowAt(*model->approvals(), 1);
    EXPECT_EQ(exec["title"].toString(), "Approve command");
    EXPECT_EQ(exec["severity"].toString(), "warning");
    EXPECT_EQ(exec["command"].toString(), "rm -rf build");
    EXPECT_EQ(exec["description"].toString(), "") << "the command is shown on its own line";
    EXPECT_EQ(buttons(exec), (QStringList{"Allow once", "(Deny)"})) << "the default decisions: a filled Allow once, an outlined Deny";
}

// Walks one request through a refused answer, an answer it does not offer and an accepted one. The
// request count is the main evidence: it must stay at 1 until the accepted decision is sent.
TEST_F(MessageCenter, ADecisionIsSentAsListedAndAFailedOneLeavesTheRequest)
{
    refuseResolve = true;
    model->decide("ex-1", "allow-once");
    // Read before settle(), so the flag has to be set inside decide() itself and not when the
    // gateway answers.
    EXPECT_TRUE(rowAt(*model->approvals(), 1)["resolving"].toBool()) << "the card waits for the answer";
    // Sent while the first answer is still out. It is dropped, not queued, which is why the count
    // after settle() is 1 and not 2.
    model->decide("ex-1", "deny");
    settle();
    EXPECT_EQ(requestCount("exec.approval.resolve"), 1) << "one decision at a time";
    EXPECT_EQ(model->approvals()->rowCount(), 2) << "a refused decision leaves the request";
    EXPECT_FALSE(rowAt(*model->approvals(), 1)["resolving"].toBool()) << "and it can be tried again";
    // The page says why, in words; the gateway's own message is the detail.
    EXPECT_EQ(model->decisionError(), "Your answer was not sent. The local AI service could not do this right now. Try again in a moment.");
    EXPECT_EQ(model->decisionErrorDetail(), "approvals are busy");
    // Only the language changes here, no new failure arrives. The model therefore has to word the
    // error for the current language when it is read, not keep the sentence made at the time of
    // the failure.
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(model->decisionError(), "你的答复没有发出。本地 AI 服务暂时无法完成此操作，请稍后重试。");
    i18n.setMode(MacLanguageMode::en);

    // "ex-1" offers the default pair, allow-once and deny. The count of 1 is still the refused
    // attempt from above.
    model->decide("ex-1", "always");
    settle();
    EXPECT_EQ(requestCount("exec.approval.resolve"), 1) << "a decision the request does not offer is not sent";

    refuseResolve = false;
    model->decide("ex-1", "allow-once");
    // Checked before any waiting: the old error goes when the new answer is given, not when it
    // succeeds.
    EXPECT_EQ(model->decisionError(), "") << "a new answer clears the old failure";
    ASSERT_TRUE(waitUntil([&] { return model->approvals()->rowCount() == 1; }, 3000));
    EXPECT_EQ(model->decisionError(), "");
    // Comparing the whole dump also catches an extra field or a changed decision name, which a
    // check of single fields would miss.
    EXPECT_EQ(json::dump(gw.lastRequest("exec.approval.resolve")->params), R"({"id":"ex-1","decision":"allow-once"})");
    EXPECT_EQ(model->approvalCount(), 1);

    // The same decide() call has to find the method by the request: "pl-1" goes to
    // plugin.approval.resolve, "ex-1" went to exec.approval.resolve. The decision keeps the
    // request's own spelling, not the label "Always allow".
    model->decide("pl-1", "always_approve");
    ASSERT_TRUE(waitUntil([&] { return model->approvals()->rowCount() == 0; }, 3000));
    EXPECT_EQ(json::dump(gw.lastRequest("plugin.approval.resolve")->params), R"({"id":"pl-1","decision":"always_approve"})");
}

TEST_F(MessageCenter, NotificationsNewestFirstWithAgesThatFollowTheClock)
{
    // The two requests seen at connect were notified, the newest listed first.
    ASSERT_EQ(model->notifications()->rowCount(), 2);
    EXPECT_TRUE(model->canClear());
    EXPECT_EQ(rowAt(*model->notifications(), 0)["title"].toString(), "Approve command");
    EXPECT_EQ(rowAt(*model->notifications(), 0)["age"].toString(), "now");

    // Stamped before the clock moves on, so the request is five minutes old when it is announced.
    // Its notification still says "now" below.
    pending["exec"].append(execEntry("ex-2", "make deploy", clock.nowMs()));
    clock.advance(5min);
    // The event body is empty, so the text "make deploy" can only come from the entry added to
    // `pending`.
    gw.sendEvent("exec.approval.requested", Json::object());
    ASSERT_TRUE(waitUntil([&] { return model->notifications()->rowCount() == 3; }, 3000));
    EXPECT_EQ(rowAt(*model->notifications(), 0)["body"].toString(), "make deploy") << "the new one on top";
    EXPECT_EQ(rowAt(*model->notifications(), 0)["age"].toString(), "now");
    // Ages count from the notification, not from the request: "ex-1" was already a minute old at
    // connect, so counting from its creation would give "6m" here.
    EXPECT_EQ(rowAt(*model->notifications(), 1)["age"].toString(), "5m");

    // Created after the insert has been awaited, so what it records comes from the clock step
    // below.
    QSignalSpy changed(model->notifications(), &QAbstractItemModel::dataChanged);
    // Two intervals make sure a refresh falls due. The step takes the top row from "now" to "1m"
    // and the next one from "5m" to six minutes.
    clock.advance(MessageCenterModel::kAgeRefreshInterval * 2);
    EXPECT_GE(changed.size(), 1) << "ages are redrawn without any change of the controller";
    EXPECT_EQ(rowAt(*model->notifications(), 0)["age"].toString(), "1m");
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(rowAt(*model->notifications(), 1)["age"].toString(), "6 分钟");

    model->clearNotifications();
    EXPECT_EQ(model->notifications()->rowCount(), 0);
    EXPECT_FALSE(model->canClear()) << "Clear is off without notifications";
}

TEST(MessageCenterView, WithoutAGatewayNothingIsOfferedAndTheSameStateChangesNoRow)
{
    ManualClock clock;
    // Both the controller and the language object are null, so the model has to work from defaults
    // until a state is handed to apply().
    MessageCenterModel model(nullptr, nullptr, clock);
    QAbstractItemModelTester tester(model.approvals(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_FALSE(model.canRefresh());
    EXPECT_FALSE(model.canClear());
    EXPECT_EQ(model.approvalCount(), 0);

    MessageCenterState state;
    state.connected = true;
    MobileApprovalRequest request;
    request.id = QStringLiteral("a");
    request.title = QStringLiteral("Approve command");
    request.allowedDecisions = {QStringLiteral("allow-once"), QStringLiteral("deny")};
    state.approvals = {request};
    model.apply(state);
    EXPECT_TRUE(model.canRefresh());
    // The spies start after the first apply(), whose insert must not count. Applying an equal
    // state again has to be recognised as no change; otherwise the cards would be redrawn for
    // nothing.
    QSignalSpy any(model.approvals(), &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(model.approvals(), &QAbstractItemModel::rowsInserted);
    model.apply(state);
    EXPECT_EQ(any.size() + inserted.size(), 0);
}

} // namespace
