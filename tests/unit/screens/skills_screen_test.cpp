// The skills page's view model: search and filters, the cards' pill and missing line, the load's
// spinner, error and empty states through the configuration service (over a scripted gateway tool),
// and "Use this skill".
#include "integration/app/chat_gateway_fixture.h"
#include "screens/activity/skills_screen_model.h"
#include "unit/relay_bridge/fake_gravlo_tool.h"

#include "app/mac_i18n.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

using testing_support::FakeGravloTool;
using testing_support::waitUntil;

namespace {

// Readiness and the missing list are set independently, because the gateway can call a skill
// eligible and still list something missing. Weather below is such a skill.
MacSkillInfo skill(const char *name, const char *description, bool eligible, bool userInvocable, QStringList missing = {})
{
    return MacSkillInfo{name, description, eligible, userInvocable, QStringLiteral("gravlo-home"), missing};
}

QStringList names(const QList<MacSkillInfo> &skills)
{
    QStringList out;
    for (const auto &s : skills)
        out << s.name;
    return out;
}

// Reads the rows the list model holds now, after search and filter, in the order they are shown.
QStringList shownNames(const SkillsScreenModel &model)
{
    QStringList out;
    for (const auto &row : model.skills()->rows())
        out << row.name;
    return out;
}

// The four skills cover the combinations the filters must tell apart. Notion is not eligible but
// has an empty missing list, so it belongs to neither the eligible nor the missing filter.
const QList<MacSkillInfo> kSkills = {
    skill("Calendar", "Book and move meetings", true, true),
    skill("Weather", "Forecasts for any city", true, false, {"env: WEATHER_KEY"}),
    skill("github", "Issues and pull requests", false, true, {"bins: gh"}),
    skill("Notion", "Read pages", false, false),
};

TEST(SkillFilters, QueryAndFilterKeepTheLoadedOrder)
{
    struct Case
    {
        const char *query;
        SkillFilter filter;
        QStringList expected;
    };
    for (const Case &c : {
             // Query and filter must both match. "e" with the missing filter keeps Weather and
             // github, although Calendar and Notion contain an e as well; "pages" matches only
             // Notion, which is not eligible, so nothing is left. The query is trimmed and its
             // case ignored, so "  CITY " finds "Forecasts for any city".
             Case{"", SkillFilter::all, {"Calendar", "Weather", "github", "Notion"}},
             Case{"  CITY ", SkillFilter::all, {"Weather"}},      // only the description matches
             Case{"git", SkillFilter::all, {"github"}},          // the name, any case
             Case{"", SkillFilter::eligible, {"Calendar", "Weather"}},
             Case{"", SkillFilter::missing, {"Weather", "github"}}, // eligible ones with a missing list too
             Case{"", SkillFilter::userInvocable, {"Calendar", "github"}},
             Case{"pages", SkillFilter::eligible, {}},
             Case{"e", SkillFilter::missing, {"Weather", "github"}},
         }) {
        EXPECT_EQ(names(filterSkills(kSkills, c.query, c.filter)), c.expected) << c.query << " filter " << int(c.filter);
    }
}

class SkillsPage : public chat_testing::ChatGatewayTest
{
public:
    // The order matters: the base fixture and make() come first because the model takes the
    // controller's pointer, and the tester can attach only once the model exists.
    void SetUp() override
    {
        ChatGatewayTest::SetUp();
        make();
        model = std::make_unique<SkillsScreenModel>(&config, nullptr, controller.get(), &i18n);
        tester.emplace(model->skills(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    }

    // Collects every role of a row under its role name. A name that is no role reads as an invalid
    // QVariant, whose toString() is empty, so check the spelling when a test expects "".
    QVariantMap row(int i) const
    {
        QVariantMap out;
        const auto roles = model->skills()->roleNames();
        for (auto it = roles.begin(); it != roles.end(); ++it)
            out.insert(QString::fromUtf8(it.value()), model->skills()->data(model->skills()->index(i, 0), it.key()));
        return out;
    }

    FakeGravloTool tool;
    ProcessRunner runner;
    MemoryPreferenceStore configPrefs;
    GravloConfigService config{runner, configPrefs};
    MemoryPreferenceStore languagePrefs;
    MacI18n i18n{languagePrefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    std::unique_ptr<SkillsScreenModel> model;
    // Optional because it can be built only after model. Declared after model, it is destroyed
    // first and never watches a deleted list.
    std::optional<QAbstractItemModelTester> tester;
};

TEST_F(SkillsPage, CardsShowReadinessAndWhatIsMissing)
{
    model->showSnapshot(MacSkillsSnapshot{kSkills});
    EXPECT_EQ(model->view(), "list");
    EXPECT_EQ(row(0)["statusText"].toString(), "Available");
    EXPECT_EQ(row(0)["missingText"].toString(), "");
    EXPECT_EQ(row(1)["missingText"].toString(), "Missing dependencies: env: WEATHER_KEY") << "eligible, yet something is missing";
    EXPECT_EQ(row(2)["statusText"].toString(), "Needs setup");
    EXPECT_FALSE(row(2)["eligible"].toBool());
    EXPECT_EQ(row(2)["source"].toString(), "gravlo-home");

    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(row(2)["statusText"].toString(), "需要设置");
    EXPECT_EQ(row(1)["missingText"].toString(), "缺少依赖: env: WEATHER_KEY");
    EXPECT_EQ(model->filterLabels(), (QStringList{"全部", "可用", "缺少依赖", "用户可调用"}));

    // Starts after the snapshot and the language change, so it counts only resets caused by
    // filtering and searching.
    QSignalSpy reset(model->skills(), &QAbstractItemModel::modelReset);
    model->setFilterIndex(int(SkillFilter::missing));
    EXPECT_EQ(shownNames(*model), (QStringList{"Weather", "github"}));
    model->setQuery("zzz");
    EXPECT_EQ(model->view(), "empty");
    model->setQuery("");
    // There are four filters, so 7 is out of range. The missing filter chosen above has to stay.
    model->setFilterIndex(7);
    EXPECT_EQ(model->filter(), SkillFilter::missing) << "an unknown segment changes nothing";
    EXPECT_EQ(reset.size(), 0) << "filtering changes rows in place";
}

TEST_F(SkillsPage, LoadingFailingAndRefreshing)
{
    // The answers are used in order, one per list run. The first is held back until
    // release("first"), which lets the test look at the page while the tool is still running; the
    // second exits with code 3 and the third succeeds again.
    tool.on("skills list --json",
            {{.out = R"({"skills": [{"name": "Calendar", "description": "Meetings", "eligible": true},
                                    {"name": "github", "missing": {"bins": ["gh"]}}]})",
              .gate = "first"},
             {.err = "gravlo: skills are unavailable", .code = 3},
             {.out = R"({"skills": [{"name": "Calendar", "eligible": true}]})"}});
    tool.on("skills check --json", {{.out = "{}"}});

    EXPECT_EQ(model->view(), "loading") << "before the first load ends";
    model->opened();
    // Waits until the tool has really been called, so the next check sees a load under way and not
    // just the state before opening.
    ASSERT_TRUE(waitUntil([&] { return tool.calls().size() == 1; }));
    EXPECT_EQ(model->view(), "loading");
    tool.release("first");
    ASSERT_TRUE(waitUntil([&] { return model->view() == "list"; }));
    EXPECT_EQ(shownNames(*model), (QStringList{"Calendar", "github"}));

    model->refresh();
    EXPECT_EQ(model->view(), "loading") << "a refresh shows its progress";
    // The view was seen as "loading" just above, so leaving it means this refresh has ended.
    // Waiting for any other view, not for "failed", lets the next line report what came instead.
    ASSERT_TRUE(waitUntil([&] { return model->view() != "loading"; }));
    EXPECT_EQ(model->view(), "failed") << "a failed refresh replaces the list";
    EXPECT_EQ(model->errorText(), "The Gravlo program reported an error.") << "the failure in words";
    EXPECT_TRUE(model->errorDetail().contains("skills are unavailable")) << model->errorDetail().toStdString();
    EXPECT_EQ(model->skills()->rowCount(), 0);

    model->refresh();
    ASSERT_TRUE(waitUntil([&] { return model->view() == "list"; }));
    EXPECT_EQ(shownNames(*model), QStringList{"Calendar"});
    EXPECT_EQ(model->errorText(), "");

    // A page opened again shows the held list at once and starts no tool run.
    const int runs = int(tool.calls().size());
    // A second page model over the same configuration service. The loaded list is held by the
    // service, so it outlasts a single page.
    SkillsScreenModel again(&config, nullptr, controller.get(), &i18n);
    again.opened();
    EXPECT_EQ(again.view(), "list");
    // Gives a tool run started by mistake the time to show up before the calls are counted.
    testing_support::drainEvents(20);
    EXPECT_EQ(int(tool.calls().size()), runs);
}

TEST_F(SkillsPage, UseThisSkillPreparesTheChatPrompt)
{
    model->showSnapshot(MacSkillsSnapshot{{skill("Web Search", "Finds pages", false, true, {"env: SEARCH_KEY"})}});
    EXPECT_EQ(row(0)["statusText"].toString(), "Needs setup");
    model->useSkill("Web Search");
    // The prompt ends with a blank, so what the user types next continues the sentence.
    EXPECT_EQ(controller->pendingPrompt(), QStringLiteral("Use the Web Search skill to ")) << "a skill needing setup can still be used";
    EXPECT_EQ(controller->selectedSessionKey(), "main");
}

} // namespace
