// What a skill card says about a skill that needs setup: which program or environment variable is
// missing and where to set it, in the shown language, from the gateway's list and check answers.
#include "screens/activity/activity_texts.h"
#include "screens/activity/skills_screen_model.h"

#include "app/mac_i18n.h"
#include "core/preference_store.h"

#include <gtest/gtest.h>

namespace {

TEST(SkillSetupSteps, OneSentencePerKindInBothLanguages)
{
    struct Case
    {
        const char *name;
        // Each entry is "kind: name" as the check answer words it. An entry without a kind is
        // allowed too, as "ffmpeg" below.
        QStringList missing;
        QStringList en;
        QStringList zh;
    };
    const QString bins = QStringLiteral("Needs the program %1 on PATH: install it, then press Refresh.");
    const QString env = QStringLiteral("Needs the environment variable %1: set it in the environment the local AI service starts "
                                       "with, restart the service, then press Refresh.");
    const QString binsZh = QStringLiteral("需要程序 %1：请安装它并确保它在 PATH 中，然后点“刷新”。");
    const QString envZh = QStringLiteral("需要环境变量 %1：请在本地 AI 服务启动时的环境中设置它，重启服务后点“刷新”。");
    // The third case shows the grouping: bins and anyBins share one sentence, the second jq is
    // dropped, and the programs come before the variable although the variable is first in the
    // input. In the last case "bins: " has no name and adds nothing, while the unknown kind and
    // the bare name share one closing sentence.
    const Case cases[] = {
        {"nothing missing", {}, {}, {}},
        {"one program", {"bins: jq"}, {bins.arg("jq")}, {binsZh.arg("jq")}},
        {"programs and a variable, grouped and in a fixed order",
         {"env: WEATHER_KEY", "bins: jq", "anyBins: curl", "bins: jq"},
         {"Needs the programs jq, curl on PATH: install them, then press Refresh.", env.arg("WEATHER_KEY")},
         {"需要程序 jq、curl：请安装它们并确保它们在 PATH 中，然后点“刷新”。", envZh.arg("WEATHER_KEY")}},
        {"setting and system",
         {"config: browser.enabled", "os: darwin"},
         {"Needs the setting browser.enabled in the gateway configuration.", "Runs only on darwin."},
         {"需要在网关配置中设置 browser.enabled。", "仅支持 darwin。"}},
        {"unknown kind and a bare name are named as given",
         {"gpu: cuda", "ffmpeg", "bins: "},
         {"Needs gpu: cuda, ffmpeg."},
         {"需要 gpu: cuda、ffmpeg。"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(activity_texts::skillSetupSteps(c.missing, MacLanguage::en), c.en) << c.name;
        EXPECT_EQ(activity_texts::skillSetupSteps(c.missing, MacLanguage::zh), c.zh) << c.name;
    }
}

TEST(SkillSetupSteps, TheCardShowsThemForTheGatewaysAnswerAndFollowsTheLanguage)
{
    // The list answer groups what is missing by kind, the check answer words it as flat texts.
    const Json list = Json::parse(R"({"skills":[
        {"name":"weather","description":"Forecasts","eligible":false,"userInvocable":true,"source":"gravlo-home",
         "missing":{"bins":["jq"],"env":["WEATHER_KEY"]}},
        {"name":"notes","description":"","eligible":true,"userInvocable":true,"source":"gravlo-home","missing":{"bins":[],"env":[]}}]})");
    // Repeats what the list answer says about weather, in the other form. Joining the two must not
    // name jq or WEATHER_KEY twice, which the full text compared below would show.
    const Json check = Json::parse(R"({"checks":[
        {"name":"weather","eligible":false,"missing":["bins: jq","env: WEATHER_KEY"]},
        {"name":"notes","eligible":true,"missing":[]}]})");

    MemoryPreferenceStore prefs;
    MacI18n i18n{prefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    // The services are null because showSnapshot hands the data over directly. Only the language
    // object is needed, for the texts.
    SkillsScreenModel model(nullptr, nullptr, nullptr, &i18n);
    model.showSnapshot(GravloConfigService::skillsFrom(list, check));
    ASSERT_EQ(model.skills()->rowCount(), 2);
    // Asks the model anew on each call, so the same row can be read before and after the language
    // changes.
    auto setup = [&](int row) { return model.skills()->index(row).data(SkillListModel::SetupTextRole).toString(); };
    // The ready skill is row 0 although the JSON lists weather first, so the rows do not keep the
    // order of the answer.
    EXPECT_EQ(setup(0), "") << "a ready skill has nothing to do";
    EXPECT_EQ(setup(1), "Needs the program jq on PATH: install it, then press Refresh.\n"
                        "Needs the environment variable WEATHER_KEY: set it in the environment the local AI service starts "
                        "with, restart the service, then press Refresh.");
    // No new snapshot follows, so the text has to be made from the kept missing entries when it is
    // read, not stored as a finished English sentence.
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_TRUE(setup(1).startsWith(QStringLiteral("需要程序 jq"))) << setup(1).toStdString();
}

} // namespace
