// The guide page's cards: ready or waiting by the status, and when their two buttons are enabled;
// the buttons over a controller screen.
#include "screens/home/guide_page_model.h"
#include "unit/screens/home_controller_fixture.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

using namespace home_testing;

namespace {

// Runs guideCards() on plain values, without a controller. Readiness and button state have
// separate columns because they can differ: with the bridge still connecting, card 0 is waiting
// but its button is enabled.
TEST(GuideCards, ReadyStatesAndButtons)
{
    struct Case
    {
        const char *name;
        MacControlStatus status;
        bool busy;
        bool canConnect;
        QString ready;        // one Y/N per card
        bool openWebEnabled;  // card 1
        bool signInEnabled;   // card 3
    };
    // In these rows card 2 is ready whenever the gateway is up, signed in or not, while its button
    // also needs a signed-out user, a connect action and no running command.
    const QList<Case> cases{
        {"signed out, gateway up", hubStatus(false, true, false), false, true, "NNY", false, true},
        {"signed out, busy", hubStatus(false, true, false), true, true, "NNY", false, false},
        {"signed out, no connect action", hubStatus(false, false, false), false, false, "NNN", false, false},
        {"signed in, bridge connecting", hubStatus(true, true, false), false, true, "NNY", true, false},
        {"signed in, busy", hubStatus(true, true, true), true, true, "YYY", false, false},
        {"all up", hubStatus(true, true, true), false, true, "YYY", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<GuideCard> cards = guideCards(c.status, c.busy, c.canConnect, MacLanguage::en);
        ASSERT_EQ(cards.size(), 3);
        QString ready;
        for (const GuideCard &card : cards) {
            ready += card.ready ? u'Y' : u'N';
            EXPECT_EQ(card.stateText, card.ready ? "Ready" : "Waiting");
        }
        EXPECT_EQ(ready, c.ready);
        EXPECT_EQ(cards[0].buttonEnabled, c.openWebEnabled);
        // The middle card has no button, so the table has no column for it.
        EXPECT_EQ(cards[1].buttonStyle, "none");
        EXPECT_EQ(cards[2].buttonEnabled, c.signInEnabled);
    }
    const QList<GuideCard> zh = guideCards(hubStatus(false, false, false), false, true, MacLanguage::zh);
    EXPECT_EQ(zh[0].title, QStringLiteral("网页聊天"));
    EXPECT_EQ(zh[0].buttonLabel, QStringLiteral("打开网页版聊天"));
    EXPECT_EQ(zh[2].stateText, QStringLiteral("等待中"));
    EXPECT_EQ(zh[2].buttonLabel, QStringLiteral("登录"));
}

class GuideWithController : public ControllerFixture
{};

// Uses one model across a status change, so each button is tried both while enabled and while
// disabled.
TEST_F(GuideWithController, ButtonsGoToTheController)
{
    start(hubStatus(false, true, false));
    GuidePageModel model(screen.get(), nullptr);
    // In Fatal mode the tester aborts the run as soon as the card model breaks the item model
    // contract, including during the later status change.
    QAbstractItemModelTester tester(model.cards(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy signIn(screen.get(), &MacControllerScreen::signInRequested);
    model.activate(0); // disabled: not signed in
    model.activate(2);
    testing_support::drainEvents();
    EXPECT_EQ(signIn.count(), 1);
    // An empty list shows that the click on the disabled card 0 was dropped and that signing in
    // runs no service command.
    EXPECT_TRUE(hub.commands.isEmpty());

    report(hubStatus(true, true, true));
    EXPECT_FALSE(model.cards()->value(2, "buttonEnabled").toBool()) << "signed in: no second sign-in from the guide";
    EXPECT_TRUE(model.cards()->value(1, "ready").toBool());
    // Card 2 is disabled by now, so only the click on card 0 may have an effect: the command list
    // gains "open-web" and the sign-in count stays at 1.
    model.activate(2);
    model.activate(0);
    ASSERT_TRUE(testing_support::waitUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(hub.commands, QStringList{"open-web"});
    EXPECT_EQ(signIn.count(), 1);
}

} // namespace
