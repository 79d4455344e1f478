// The skills page: twenty skills, some needing setup, filtered and searched; the loading, failed and
// empty states; and "Use this skill" preparing the chat prompt; in both languages and at both ends
// of the page width.
#include "integration/app/chat_gateway_fixture.h"
#include "page_harness.h"
#include "screens/activity/skills_screen_model.h"
#include "screens/screen_registry.h"

#include <QQuickItem>
#include <QTest>

using ui_support::findItem;
using ui_support::PageHarness;

namespace {

// Builds the list the tests share: 20 skills, 12 of them eligible. Nine have a missing list,
// namely the eight that are not eligible and Weather, which is eligible all the same. Translate
// has no description, which covers a card without one.
MacSkillsSnapshot twentySkills()
{
    struct S
    {
        const char *name;
        const char *description;
        bool eligible;
        bool user;
        // Each entry is a kind and a name, such as "bins: ffmpeg" or "env: HASS_URL". The card's
        // setup sentence is chosen by the kind and lists only the names.
        QStringList missing;
    };
    const QList<S> list = {
        {"Calendar", "Book, move and cancel meetings in your calendars.", true, true, {}},
        {"Clipboard", "Read and write the clipboard of this Mac.", true, true, {}},
        {"Files", "Search, read and organise files in your home folder.", true, true, {}},
        {"Mail", "Summarise unread mail and draft replies.", true, true, {}},
        {"Maps", "Directions, travel times and places nearby.", true, false, {}},
        {"Notes", "Keep short notes in a local notebook.", true, true, {}},
        {"PDF tools", "Split, merge and extract text from PDF files.", true, true, {}},
        {"Photos", "Find photos by date, place or who is in them.", true, false, {}},
        {"Reminders", "Create reminders with due dates and lists.", true, true, {}},
        {"Shell", "Run shell commands after your approval.", true, true, {}},
        {"Timer", "Countdowns and stopwatches.", true, true, {}},
        {"Weather", "Forecasts for any city, hour by hour.", true, true, {"env: WEATHER_UNITS"}},
        {"Web Search", "Searches the web and cites its sources.", false, true, {"env: SEARCH_API_KEY"}},
        {"github", "Issues, pull requests and code review on GitHub.", false, true, {"bins: gh"}},
        {"Home Assistant", "Lights, heating and sensors of your home.", false, true, {"env: HASS_TOKEN", "env: HASS_URL"}},
        {"Image generation", "Create and edit images from a description.", false, false, {"env: IMAGE_API_KEY"}},
        {"Notion", "Read and update Notion pages and databases.", false, true, {"env: NOTION_TOKEN"}},
        {"Spotify", "Play, pause and queue music.", false, true, {"bins: spotify-cli"}},
        {"Transcribe", "Turn recordings into text with timestamps and speaker labels for long meetings.", false, true,
         {"bins: ffmpeg", "bins: whisper"}},
        {"Translate", "", false, false, {"env: DEEPL_KEY"}},
    };
    MacSkillsSnapshot snapshot;
    for (const S &s : list)
        snapshot.skills << MacSkillInfo{s.name, s.description, s.eligible, s.user, "gravlo-home", s.missing};
    return snapshot;
}

// Feeds a real page from a model whose state the tests set directly with showSnapshot(),
// showLoading() and showFailure(). The chat controller comes from the base fixture and receives
// the prompt when a skill is used. The page finds the model in the registry under "skills", so
// SetUp registers it before a test loads the page.
class SkillsPageUi : public chat_testing::ChatGatewayTest
{
public:
    void SetUp() override
    {
        ChatGatewayTest::SetUp();
        // Must come before the model is built, which takes the controller pointer.
        make();
        model = std::make_unique<SkillsScreenModel>(nullptr, nullptr, controller.get(), h.i18n.get());
        ScreenRegistry::instance()->set("skills", model.get());
    }
    // The registry holds a plain pointer, so it is cleared while the model still exists.
    void TearDown() override { ScreenRegistry::instance()->set("skills", nullptr); }

    QQuickItem *inCard(const QString &skill, const char *name) const
    {
        // Every card has parts with the same names, so the search starts at the card of the given
        // skill. The card must be on show: skills that are filtered out have none.
        return findItem(h.find(QStringLiteral("skillCard_") + skill), QString::fromLatin1(name));
    }

    PageHarness h;
    std::unique_ptr<SkillsScreenModel> model;
};

TEST_F(SkillsPageUi, TwentySkillsFilteredAndOneUsed)
{
    model->showSnapshot(twentySkills());
    ASSERT_TRUE(h.load("SkillsPage.qml", 1200, 1000)) << h.errors.toStdString();
    EXPECT_TRUE(h.find("skillGrid")->isVisible());
    // The column count follows the width: three at 1200 here, and one at 480 further down.
    EXPECT_EQ(h.find("skillGrid")->property("columns").toInt(), 3);
    EXPECT_EQ(inCard("Web Search", "skillStatusPill")->property("text").toString(), "Needs setup");
    EXPECT_EQ(inCard("Web Search", "skillStatusPill")->property("tone").toString(), "amber");
    EXPECT_EQ(inCard("Calendar", "skillStatusPill")->property("tone").toString(), "green");
    h.shoot("skills-list-en-wide");

    // The third segment, counted from 0. The click must arrive in the model as the missing filter.
    h.click(findItem(h.find("skillFilters"), "filterSegment_2"));
    EXPECT_EQ(model->filter(), SkillFilter::missing);
    // The filter goes by the missing list and not by eligibility alone: Weather is eligible but
    // lacks WEATHER_UNITS, while Calendar lacks nothing and disappears.
    EXPECT_TRUE(h.find("skillCard_Weather")) << "an available skill with a missing list is shown too";
    EXPECT_FALSE(h.find("skillCard_Calendar"));
    h.setLanguage("zh");
    h.shoot("skills-missing-zh-wide");

    h.click(inCard("Web Search", "useSkillButton"));
    // The page is in Chinese at this point, yet the prompt is English. It ends in a space so that
    // the user can type on.
    EXPECT_EQ(controller->pendingPrompt(), QStringLiteral("Use the Web Search skill to "));

    h.resize(480, 1000);
    EXPECT_EQ(h.find("skillGrid")->property("columns").toInt(), 1);
    h.shoot("skills-missing-zh-narrow");
    h.setLanguage("en");
    h.shoot("skills-missing-en-narrow");
}

TEST_F(SkillsPageUi, LoadingFailedAndNothingFound)
{
    // Set before the page loads, so the page must pick up a state that already exists. The later
    // states arrive while it is open.
    model->showLoading();
    ASSERT_TRUE(h.load("SkillsPage.qml", 900, 600)) << h.errors.toStdString();
    EXPECT_TRUE(h.find("skillsLoading")->isVisible());
    // Refresh is off while a load is running.
    EXPECT_FALSE(h.find("refreshSkillsButton")->isEnabled());
    h.shoot("skills-loading-en");

    model->showFailure("gravlo skills list --json failed: gravlo: the gateway tool is not installed");
    EXPECT_TRUE(h.find("skillsError")->isVisible());
    EXPECT_FALSE(h.find("skillsLoading")->isVisible());
    // The failure in words; the tool's own output only behind "Details".
    EXPECT_EQ(h.find("skillsErrorText")->property("text").toString(), "The Gravlo program reported an error.");
    QQuickItem *details = h.find("skillsErrorDetails");
    QQuickItem *toggle = findItem(details, "errorDetailsToggle");
    QQuickItem *detail = findItem(details, "errorDetailText");
    // Stops here if either part is missing, since both are used through plain pointers below.
    ASSERT_TRUE(toggle && detail);
    EXPECT_EQ(toggle->property("text").toString(), "Details");
    EXPECT_FALSE(detail->isVisible());
    h.click(toggle);
    EXPECT_TRUE(detail->isVisible());
    EXPECT_TRUE(detail->property("text").toString().contains("the gateway tool is not installed"));
    h.shoot("skills-failed-en");
    h.setLanguage("zh");
    EXPECT_EQ(h.find("skillsErrorText")->property("text").toString(), "Gravlo 程序报告了一个错误。");
    // The label now offers to hide the details, so the opened state has survived the change of
    // language.
    EXPECT_EQ(toggle->property("text").toString(), "收起详细信息");
    h.shoot("skills-failed-zh");
    h.click(toggle);
    EXPECT_FALSE(detail->isVisible());

    // A good snapshot replaces the failure. With skills present but none matching the query, the
    // page must show its empty state and not a bare grid.
    model->showSnapshot(twentySkills());
    model->setQuery("no such skill");
    EXPECT_TRUE(h.find("skillsEmpty")->isVisible());
    h.shoot("skills-empty-zh");
    h.setLanguage("en");
    h.shoot("skills-empty-en");
}

TEST_F(SkillsPageUi, ACardThatNeedsSetupSaysWhatToDoInBothLanguages)
{
    model->showSnapshot(twentySkills());
    // The query is in lower case and still finds "Transcribe", so the search ignores case.
    model->setQuery("transcribe");
    ASSERT_TRUE(h.load("SkillsPage.qml", 900, 700)) << h.errors.toStdString();
    QQuickItem *setup = inCard("Transcribe", "skillSetup");
    ASSERT_TRUE(setup);
    EXPECT_TRUE(setup->isVisible());
    // The two "bins:" entries are joined into one sentence about programs, without their prefix.
    EXPECT_EQ(setup->property("text").toString(), "Needs the programs ffmpeg, whisper on PATH: install them, then press Refresh.");
    QQuickItem *card = h.find("skillCard_Transcribe");
    // Maps the bottom edge of the sentence into the card's coordinates. If it starts at 100 and is
    // 40 high, the card must be at least 140 high.
    EXPECT_LE(setup->mapToItem(card, QPointF(0, setup->height())).y(), card->height()) << "the sentence fits in its card";
    h.shoot("skills-setup-program-en");

    model->setQuery("home assistant");
    // The new query replaces the cards, so the item is looked up again; the old pointer belonged
    // to the Transcribe card.
    setup = inCard("Home Assistant", "skillSetup");
    ASSERT_TRUE(setup);
    // "env:" entries get different advice, as a running service does not see variables set later
    // and has to be restarted.
    EXPECT_EQ(setup->property("text").toString(),
              "Needs the environment variables HASS_TOKEN, HASS_URL: set them in the environment the local AI service starts with, "
              "restart the service, then press Refresh.");
    h.setLanguage("zh");
    // The same item changes its text in place, and the names are now joined with the Chinese list
    // comma.
    EXPECT_EQ(setup->property("text").toString(), "需要环境变量 HASS_TOKEN、HASS_URL：请在本地 AI 服务启动时的环境中设置它们，重启服务后点“刷新”。");
    h.shoot("skills-setup-env-zh");

    model->setQuery("calendar");
    // The item exists in a ready skill's card as well, but is hidden.
    EXPECT_FALSE(inCard("Calendar", "skillSetup")->isVisible()) << "a ready skill has nothing to set up";
}

TEST_F(SkillsPageUi, LeavingThePageForgetsTheSearchAndTheFilter)
{
    model->showSnapshot(twentySkills());
    ASSERT_TRUE(h.load("SkillsPage.qml", 900, 800)) << h.errors.toStdString();
    h.click(findItem(h.find("skillFilters"), "filterSegment_2"));
    // Key events go to the item with focus, so without this the letters would not reach the search
    // field.
    h.find("skillSearchField")->forceActiveFocus();
    for (const char c : {'g', 'i', 't'})
        QTest::keyClick(h.window.get(), c);
    testing_support::drainEvents();
    // Confirms that both settings reached the model. Without this the checks after reopening could
    // pass because nothing had ever been set.
    ASSERT_EQ(model->query(), QStringLiteral("git"));
    ASSERT_EQ(model->filter(), SkillFilter::missing);

    // The section is left (the shell unloads the page) and opened again.
    h.page.reset();
    ASSERT_TRUE(h.load("SkillsPage.qml", 900, 800)) << h.errors.toStdString();
    EXPECT_EQ(h.find("skillSearchField")->property("text").toString(), QString());
    EXPECT_EQ(h.find("skillFilters")->property("current").toInt(), 0);
    // Calendar neither matches "git" nor lacks anything, so either leftover would hide it.
    EXPECT_TRUE(h.find("skillCard_Calendar")) << "every skill shows again";
}

} // namespace
