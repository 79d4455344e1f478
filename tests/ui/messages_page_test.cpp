// The message center page: approvals with their decision buttons and the notification feed, the
// empty page with Clear off, in both languages and at both ends of the page width.
#include "page_harness.h"
#include "screens/activity/message_center_model.h"
#include "screens/screen_registry.h"

#include <QQuickItem>
#include <QTimeZone>
#include <gtest/gtest.h>

using ui_support::findItem;
using ui_support::PageHarness;

namespace {

// Applies hand-built approvals and notifications to a MessageCenterModel and checks how
// MessagesPage.qml presents them. Each test applies its state before loading the page, then finds
// cards by request id and buttons by decision name. A manual clock stands in for the present, so
// notification times do not vary between runs. The helper here fills the common fields of a
// request and offers "allow-once" and "deny", in that order, unless other decisions are given.
MobileApprovalRequest request(const char *id, const char *kind, const char *title, const char *description, const char *severity,
                              QStringList decisions = {"allow-once", "deny"})
{
    MobileApprovalRequest r;
    r.id = id;
    r.kind = kind;
    r.title = title;
    r.description = description;
    r.severity = severity;
    r.allowedDecisions = decisions;
    return r;
}

// An exec request the gateway marked dangerous, with the command it asks about.
MobileApprovalRequest dangerous()
{
    MobileApprovalRequest r = request("ex-2", "exec", "Approve command",
                                      "Deleting files outside the workspace\nrm -rf ~/Downloads/old-builds", "critical");
    // The same command is also the last line of the description, yet the page is expected to show
    // it in an item of its own.
    r.command = r.commandPreview = QStringLiteral("rm -rf ~/Downloads/old-builds");
    return r;
}

class MessagesPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        model = std::make_unique<MessageCenterModel>(nullptr, h.i18n.get(), clock);
        ScreenRegistry::instance()->set("messages", model.get());
    }
    // Withdraws the model before the fixture's members, the model among them, are destroyed.
    void TearDown() override { ScreenRegistry::instance()->set("messages", nullptr); }

    MessageCenterState realisticState() const
    {
        MessageCenterState s;
        s.connected = true;
        // Mixes two sets of decision names, the default pair and the plug-in's approve,
        // always_approve and reject, and two severities, one critical and two warning.
        s.approvals = {
            dangerous(),
            request("pl-1", "plugin", "Calendar plug-in wants to book a meeting",
                    "Book “Dentist” on Thursday 14:00 for 45 minutes and invite nobody.", "warning",
                    {"approve", "always_approve", "reject"}),
            request("ex-1", "exec", "Approve file access", "Path: /Users/ada/Documents/taxes-2025.pdf\nHost: gateway", "warning"),
        };
        const QDateTime now = clock.now();
        // Against a clock at 10:00 on 14 May the entries date from 10:00, 09:53, 07:00 and 5 May.
        // The third has an empty body.
        s.notifications = {
            {"Approve command", "rm -rf ~/Downloads/old-builds", now},
            {"Veltrio", "Here is the summary you asked for: three meetings tomorrow, the first one at 09:30 with the design team.", now.addSecs(-7 * 60)},
            {"Calendar plug-in wants to book a meeting", "", now.addSecs(-3 * 3600)},
            {"Veltrio", "Backup finished.", now.addDays(-9)},
        };
        return s;
    }

    // The clock and the harness come before the model because it is built from both; members are
    // destroyed in reverse, so it goes first.
    ManualClock clock{QDateTime(QDate(2026, 5, 14), QTime(10, 0), QTimeZone::utc())};
    PageHarness h;
    std::unique_ptr<MessageCenterModel> model;
};

TEST_F(MessagesPage, ApprovalsAndNotifications)
{
    model->apply(realisticState());
    ASSERT_TRUE(h.load("MessagesPage.qml", 1100, 900)) << h.errors.toStdString();
    // The pill counts all three approvals and stays amber even though one of them is critical.
    EXPECT_EQ(h.find("approvalCountPill")->property("text").toString(), "3");
    EXPECT_EQ(h.find("approvalCountPill")->property("tone").toString(), "amber");

    QQuickItem *card = h.find("approvalCard_ex-1");
    ASSERT_TRUE(card);
    // Searched within the card, since other cards hold buttons of the same name and a search from
    // the window would return the first match.
    QQuickItem *allow = findItem(card, "decision_allow-once");
    QQuickItem *deny = findItem(card, "decision_deny");
    ASSERT_TRUE(allow && deny);
    EXPECT_EQ(allow->property("text").toString(), "Allow once");
    EXPECT_EQ(allow->property("kind").toString(), "filled");
    EXPECT_EQ(deny->property("text").toString(), "Deny");
    EXPECT_EQ(deny->property("kind").toString(), "outlined");
    EXPECT_LT(allow->mapToScene({0, 0}).x(), deny->mapToScene({0, 0}).x()) << "buttons in the request's order";
    EXPECT_EQ(findItem(h.find("approvalCard_pl-1"), "decision_always_approve")->property("text").toString(), "Always allow");

    // The dangerous request shows its command on its own line and leads with Deny.
    QQuickItem *risky = h.find("approvalCard_ex-2");
    ASSERT_TRUE(risky);
    QQuickItem *command = findItem(risky, "approvalCommand");
    ASSERT_TRUE(command);
    EXPECT_TRUE(command->isVisible());
    EXPECT_EQ(command->property("text").toString(), "rm -rf ~/Downloads/old-builds");
    // Compared with the warning request above, the filled and outlined styles change places. Only
    // the style is checked here, not the position of the buttons.
    EXPECT_EQ(findItem(risky, "decision_deny")->property("kind").toString(), "filled");
    EXPECT_EQ(findItem(risky, "decision_allow-once")->property("kind").toString(), "outlined");
    // The command item exists on this card too but is hidden, because its request leaves the
    // command unset.
    EXPECT_FALSE(findItem(card, "approvalCommand")->isVisible()) << "a file access request names no command";

    EXPECT_TRUE(h.find("clearNotificationsButton")->isEnabled());
    EXPECT_FALSE(h.find("notificationsEmpty")->isVisible());
    h.shoot("messages-list-en-wide");
    h.setLanguage("zh");
    // Uses the pointer found before the switch, so the card must keep its items when the language
    // changes.
    EXPECT_EQ(deny->property("text").toString(), "Deny") << "decision labels have no Chinese form";
    h.shoot("messages-list-zh-wide");
    h.resize(500, 900);
    h.shoot("messages-list-zh-narrow");
    h.setLanguage("en");
    h.shoot("messages-list-en-narrow");
}

TEST_F(MessagesPage, NothingPendingAndNoMessages)
{
    MessageCenterState state;
    // The refresh button is checked against this flag, while Clear depends on the empty
    // notification list.
    state.connected = false;
    model->apply(state);
    ASSERT_TRUE(h.load("MessagesPage.qml", 900, 700)) << h.errors.toStdString();
    EXPECT_TRUE(h.find("approvalsEmpty")->isVisible());
    EXPECT_TRUE(h.find("notificationsEmpty")->isVisible());
    EXPECT_FALSE(h.find("clearNotificationsButton")->isEnabled()) << "Clear is off without notifications";
    EXPECT_FALSE(h.find("refreshApprovalsButton")->isEnabled()) << "and refresh while disconnected";
    // With nothing pending the pill turns from amber to grey.
    EXPECT_EQ(h.find("approvalCountPill")->property("tone").toString(), "grey");
    h.shoot("messages-empty-en");
    h.setLanguage("zh");
    h.shoot("messages-empty-zh");
}

} // namespace
