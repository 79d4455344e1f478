// The status loop's pure rules: the hub state, the gateway hold, the activity log, the navigation
// back stack and the titlebar channel's argument rule.
#include "app/hub_status_rules.h"
#include "app/mac_titlebar_channel.h"

#include <QVariantMap>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Feeds fixed snapshots, made-up times and literal arguments to the rules and compares what comes
// back, so nothing waits on a real clock or service. The helper sets the three flags that the hub
// state cases vary and leaves the other fields at their defaults. The hold, the log, the navigator
// and the titlebar channel keep state between calls, so their tests drive one object through a
// sequence and each check depends on the steps before it. Reordering those steps changes the
// expected results.
MacControlStatus status(bool initializing, bool configured, bool online)
{
    MacControlStatus s;
    s.initializing = initializing;
    s.bridgeConfigured = configured;
    s.bridgeOnline = online;
    return s;
}

TEST(HubState, FirstMatchWins)
{
    // Configured and online would give ready, so this case shows that initializing is looked at
    // before the other two flags.
    EXPECT_EQ(hubStateOf(status(true, true, true)), HubState::needsAttention) << "start-up comes first";
    // An online bridge does not make up for a missing configuration: bridgeConfigured is decided
    // before bridgeOnline.
    EXPECT_EQ(hubStateOf(status(false, false, true)), HubState::notSetUp);
    EXPECT_EQ(hubStateOf(status(false, true, true)), HubState::ready);
    EXPECT_EQ(hubStateOf(status(false, true, false)), HubState::needsAttention);
    EXPECT_EQ(hubStateName(HubState::localOnly), QStringLiteral("localOnly"));
}

TEST(GravloStatusHold, HoldsThroughStartUpAndShortDrops)
{
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC);
    GravloStatusHold hold(t0);
    MacControlStatus offline;
    offline.gravloOnline = false;
    offline.gravloDetail = QStringLiteral("connection refused");
    MacControlStatus online = offline;
    online.gravloOnline = true;
    online.gravloDetail = QStringLiteral("ok");

    // One moment in the hold's life: atMs is the offset from t0, and given points at one of the
    // two snapshots above, which outlive the table.
    struct Step
    {
        qint64 atMs;
        const MacControlStatus *given;
        bool chatConnected;
        bool wantOnline;
        bool wantChecking;
        QString wantDetail;
    };
    // The rows run in time order on one hold. Start-up ends at exactly 12'000 ms. The last online
    // result is at 20'000, so a drop is covered for 8 s: 27'900 is 7.9 s later and still held,
    // 28'000 is not. The connected chat session at 40'000 restarts that period, which is why
    // 47'000, 7 s later, reads as reconnecting; counted from 20'000 it would be long over.
    const Step steps[] = {
        // Still starting: checking with the start-up text, not an error.
        {0, &offline, false, false, true, GravloStatusHold::kStartingUp},
        {11'900, &offline, false, false, true, GravloStatusHold::kStartingUp},
        // Past the start-up window and never seen online: the real state.
        {12'000, &offline, false, false, false, QStringLiteral("connection refused")},
        {20'000, &online, false, true, false, QStringLiteral("ok")},
        // A 5-second drop shows the reconnecting text, never offline.
        {25'000, &offline, false, false, true, GravloStatusHold::kReconnecting},
        {27'900, &offline, false, false, true, GravloStatusHold::kReconnecting},
        {28'000, &offline, false, false, false, QStringLiteral("connection refused")},
        // Health fails while the chat session is connected: online.
        {40'000, &offline, true, true, false, GravloStatusHold::kSessionConnected},
        {47'000, &offline, false, false, true, GravloStatusHold::kReconnecting},
    };
    for (const Step &step : steps) {
        // The raw snapshot goes in each time, not the previous output, so what is remembered
        // between rows lives in the hold alone.
        const MacControlStatus out = hold.stabilize(*step.given, step.chatConnected, t0.addMSecs(step.atMs));
        EXPECT_EQ(out.gravloOnline, step.wantOnline) << step.atMs;
        EXPECT_EQ(out.gravloChecking, step.wantChecking) << step.atMs;
        EXPECT_EQ(out.gravloDetail, step.wantDetail) << step.atMs;
    }
}

TEST(ActivityLog, KeepsTheNewestEightyLinesNewestFirst)
{
    ActivityLog log;
    const QDateTime t = QDateTime(QDate(2026, 12, 15), QTime(9, 5, 7));
    for (int i = 1; i <= 81; ++i)
        log.add(QStringLiteral("line %1").arg(i), t);
    ASSERT_EQ(log.lines().size(), 80);
    EXPECT_EQ(log.lines().first(), QStringLiteral("[09:05:07] line 81"));
    EXPECT_EQ(log.lines().last(), QStringLiteral("[09:05:07] line 2")) << "the 81st line pushed out the oldest";
}

TEST(SectionNavigator, BackStackNeverRepeatsOrHoldsTheCurrentSection)
{
    SectionNavigator nav;
    EXPECT_EQ(nav.navigateTo(MacSection::home), SectionNavigator::Outcome::unchanged);
    EXPECT_EQ(nav.navigateTo(MacSection::skills), SectionNavigator::Outcome::moved);
    nav.navigateTo(MacSection::guide);
    nav.navigateTo(MacSection::skills);
    // Going home, skills, guide, skills takes skills out of the stack as it becomes current again.
    // Plain pushing would have left home, skills, guide, and going back would have returned to the
    // section already on screen.
    EXPECT_EQ(nav.history(), (QList<MacSection>{MacSection::home, MacSection::guide}));
    ASSERT_TRUE(nav.back());
    EXPECT_EQ(nav.current(), MacSection::guide);
    ASSERT_TRUE(nav.back());
    EXPECT_EQ(nav.current(), MacSection::home);
    EXPECT_FALSE(nav.canGoBack());
    EXPECT_FALSE(nav.back());

    nav.navigateTo(MacSection::chat);
    nav.navigateTo(MacSection::tasks);
    // The outcome depends on the section entered: settings and home ask for a refresh here, while
    // the move to skills above did not.
    EXPECT_EQ(nav.navigateTo(MacSection::settings), SectionNavigator::Outcome::movedAndRefresh);
    EXPECT_EQ(nav.navigateTo(MacSection::home), SectionNavigator::Outcome::movedAndRefresh);
    EXPECT_TRUE(nav.history().isEmpty()) << "going home empties the stack";
}

TEST(SectionNames, RoundTrip)
{
    for (const char *name : {"home", "chat", "tasks", "messages", "workspace", "skills", "guide", "settings"}) {
        const auto section = sectionFromName(QString::fromLatin1(name));
        // Must stop the test on failure, since the next line dereferences the optional.
        ASSERT_TRUE(section) << name;
        EXPECT_EQ(sectionName(*section), QString::fromLatin1(name));
    }
    EXPECT_FALSE(sectionFromName(QStringLiteral("Home")));
}

TEST(TitlebarChannel, SetCanNavigateBackReadsOnlyABoolInAMap)
{
    const std::pair<QVariant, bool> cases[] = {
        {QVariantMap{{QStringLiteral("enabled"), true}}, true},
        {QVariantMap{{QStringLiteral("enabled"), false}}, false},
        {QVariantMap{}, false},
        {QVariantMap{{QStringLiteral("enabled"), QStringLiteral("true")}}, false},
        {QVariantMap{{QStringLiteral("enabled"), 1}}, false},
        {QVariant(true), false},
        {QVariant(), false},
    };
    MacTitlebarChannel channel;
    for (const auto &[arguments, want] : cases) {
        // Sets the opposite of the wanted value first. A malformed call must therefore actively
        // reset the flag to false; if it were merely ignored, the true set here would remain and
        // the check would fail. The text "true" and the number 1 are among these because QVariant
        // would convert both to true.
        channel.invokeNative(QStringLiteral("setCanNavigateBack"), QVariantMap{{QStringLiteral("enabled"), !want}});
        channel.invokeNative(QStringLiteral("setCanNavigateBack"), arguments);
        EXPECT_EQ(channel.canNavigateBack(), want) << arguments.toString().toStdString();
        EXPECT_FALSE(channel.canNavigateForward());
    }
    EXPECT_THROW(channel.invokeNative(QStringLiteral("setTitle"), {}), MissingPluginError);
}

} // namespace
