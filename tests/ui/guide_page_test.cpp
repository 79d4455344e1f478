// The guide page signed out and with everything up, in both languages, on a narrow page (one
// column) and a wide one (two columns); its buttons follow the sign-in.
#include "page_harness.h"
#include "screens/home/guide_page_model.h"
#include "screens/screen_registry.h"

#include <QQuickItem>
#include <gtest/gtest.h>

using ui_support::PageHarness;

namespace {

MacControlStatus statusOf(bool configured, bool gravloOnline, bool bridgeOnline)
{
    MacControlStatus s;
    s.initializing = false;
    s.bridgeConfigured = configured;
    s.gravloOnline = gravloOnline;
    s.bridgeOnline = bridgeOnline;
    return s;
}

class GuidePage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        model = std::make_unique<GuidePageModel>(nullptr, h.i18n.get());
        model->setActionsAvailable(true);
        ScreenRegistry::instance()->set("guide", model.get());
    }
    void TearDown() override { ScreenRegistry::instance()->set("guide", nullptr); }

    PageHarness h;
    std::unique_ptr<GuidePageModel> model;
};

TEST_F(GuidePage, SignedOutAndReadyInBothLanguagesAndWidths)
{
    struct State
    {
        const char *name;
        MacControlStatus status;
        bool openWeb;
        bool signIn;
    };
    const QList<State> states{{"signed-out", statusOf(false, true, false), false, true},
                              {"ready", statusOf(true, true, true), true, false}};
    for (const State &s : states) {
        model->setStatus(s.status);
        for (const QString lang : {"en", "zh"}) {
            SCOPED_TRACE(std::string(s.name) + " " + lang.toStdString());
            h.setLanguage(lang);
            ASSERT_TRUE(h.load("GuidePage.qml", 480, 900)) << h.errors.toStdString();
            QQuickItem *web = h.find("guideButton1");
            QQuickItem *signIn = h.find("guideButton3");
            ASSERT_TRUE(web && signIn);
            EXPECT_EQ(web->isEnabled(), s.openWeb);
            EXPECT_EQ(signIn->isEnabled(), s.signIn);
            EXPECT_EQ(signIn->isVisible(), !s.status.bridgeConfigured) << "no Sign in once signed in";
            EXPECT_FALSE(h.find("guideButton2")->isVisible()) << "the phone card has no button";
            h.window->grabWindow();
            // One column on a narrow page: the cards stand under each other.
            EXPECT_EQ(h.find("guideCard1")->x(), h.find("guideCard2")->x());
            h.shoot(QStringLiteral("guide-%1-%2-narrow").arg(s.name, lang));
            h.resize(1360, 800);
            h.window->grabWindow();
            // On a wide page the content is at most 980 wide: two 360-wide columns.
            EXPECT_EQ(h.find("guideCard1")->y(), h.find("guideCard2")->y());
            EXPECT_LT(h.find("guideCard1")->x(), h.find("guideCard2")->x());
            EXPECT_EQ(h.find("guideCard3")->x(), h.find("guideCard1")->x());
            h.shoot(QStringLiteral("guide-%1-%2-wide").arg(s.name, lang));
        }
    }
}

} // namespace
