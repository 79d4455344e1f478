// Errors as a person meets them, in English and Chinese: a sign-in the relay refuses, a local AI
// service that has stopped, and a gateway tool that cannot run (skills and the model settings
// fail). Each shows a sentence in the window's language; "Details" opens the error's own text; no
// protocol text ("GatewayError(") or log prefix is anywhere on screen.
#include "journey/journey_app.h"

namespace journey {
namespace {

// Nothing on screen is protocol or log text.
void expectNoProtocolText(const JourneyApp &app)
{
    const QString shown = app.texts().join(u'\n');
    for (const char *raw : {"GatewayError(", "Bad state:", "[MacGateway]", "[GatewaySession]", "ERROR:"})
        EXPECT_FALSE(shown.contains(QLatin1String(raw))) << raw << " is on screen:\n" << shown.toStdString();
}

// Scrolls the page the item is on until the item is in the window, as a person does with the wheel
// (a section still unfolding grows the page meanwhile, so it looks again until the item stays).
void scrollIntoView(JourneyApp &app, QQuickItem *item)
{
    QQuickItem *flick = item->parentItem();
    while (flick && !flick->inherits("QQuickFlickable"))
        flick = flick->parentItem();
    if (!flick)
        return;
    for (int attempt = 0; attempt < 30; ++attempt) {
        app.settle(100);
        const qreal bottom = item->mapToScene(QPointF(0, item->height())).y();
        const qreal viewBottom = std::min<qreal>(flick->mapToScene(QPointF(0, flick->height())).y(), app.window()->height());
        const qreal overflow = bottom - viewBottom + 24;
        if (overflow <= 0)
            return;
        flick->setProperty("contentY", flick->property("contentY").toReal() + overflow);
    }
}

// Opens the "Details" disclosure under `owner` and gives its text (empty when there is none).
QString openDetails(JourneyApp &app, const QString &owner)
{
    QQuickItem *details = app.find(owner);
    if (!details)
        return {};
    QQuickItem *toggle = nullptr;
    QQuickItem *text = nullptr;
    for (QQuickItem *item : app.findWhere([](QQuickItem *) { return true; })) {
        for (QQuickItem *p = item; p; p = p->parentItem()) {
            if (p != details)
                continue;
            if (item->objectName() == QLatin1String("errorDetailsToggle"))
                toggle = item;
            break;
        }
    }
    if (!toggle)
        return {};
    if (!toggle->property("checked").toBool()) {
        scrollIntoView(app, toggle);
        app.click(toggle);
    }
    app.settle(100);
    for (QQuickItem *item : app.findAll(QStringLiteral("errorDetailText"))) {
        for (QQuickItem *p = item; p; p = p->parentItem())
            if (p == details)
                text = item;
    }
    return text ? app.texts(text).join(u'\n') : QString();
}

QString shownText(const JourneyApp &app, const QString &name)
{
    QQuickItem *item = app.find(name);
    return item ? item->property("text").toString() : QString();
}

void chooseLanguage(JourneyApp &app, const QString &key)
{
    ASSERT_TRUE(app.click("nav_settings"));
    ASSERT_TRUE(app.click("languageSegments_" + key));
    app.settle(200);
}

// Signs in from Home as an account the relay does not know; true once the dialog shows its error.
bool signInAsNobody(JourneyApp &app)
{
    if (!app.click("primaryButton") || !app.waitFor("emailField"))
        return false;
    app.fill("emailField", QStringLiteral("nobody@example.test"));
    app.fill("passwordField", QStringLiteral("not-the-password-1"));
    return app.click("signInSubmit") && app.waitFor("signInErrorText", 30000);
}

TEST_F(Journeys, ARefusedSignInAndAStoppedGatewaySayWhatHappenedInBothLanguages)
{
    JourneyApp &a = launch({.gateway = true, .relay = true});
    ASSERT_TRUE(a.waitFor("homePage"));

    // A sign-in the relay refuses: no such account.
    ASSERT_TRUE(signInAsNobody(a));
    EXPECT_EQ(shownText(a, "signInErrorText"),
              "The account server did not accept the sign-in. Check the e-mail, user name and password, or sign in again.");
    const QString relayAnswer = openDetails(a, "signInErrorDetails");
    EXPECT_TRUE(relayAnswer.startsWith("Relay HTTP 401: ")) << relayAnswer.toStdString();
    expectNoProtocolText(a);
    a.shoot("sign-in-refused-en");
    ASSERT_TRUE(a.click("signInCancel"));
    a.settle(300);

    // The local AI service stops; past the hold the diagnostics say so in words.
    ASSERT_EQ(a.gravlo({"daemon", "stop"}).code, 0);
    ASSERT_TRUE(a.click("nav_settings"));
    ASSERT_TRUE(a.click("diagnosticsSectionHeader"));
    const QString notRunning = QStringLiteral("The local AI service is not running or does not answer.");
    ASSERT_TRUE(a.waitUntil(
        [&] {
            a.skip(Millis(6000));
            return shownText(a, "localAiRowDetail") == notRunning;
        },
        30000))
        << shownText(a, "localAiRowDetail").toStdString();
    const QString health = openDetails(a, "localAiRowDetails");
    EXPECT_TRUE(health.contains("127.0.0.1:18789/health")) << health.toStdString();
    expectNoProtocolText(a);
    a.shoot("gateway-stopped-en");

    // The same in Chinese, the detail still at hand.
    chooseLanguage(a, "zh");
    EXPECT_EQ(shownText(a, "localAiRowDetail"), QStringLiteral("本地 AI 服务没有运行或没有响应。"));
    EXPECT_TRUE(openDetails(a, "localAiRowDetails").contains("127.0.0.1:18789/health"));
    expectNoProtocolText(a);
    a.shoot("gateway-stopped-zh");

    ASSERT_TRUE(a.click("nav_home"));
    ASSERT_TRUE(signInAsNobody(a));
    EXPECT_EQ(shownText(a, "signInErrorText"), QStringLiteral("账号服务器没有接受登录。请检查邮箱、用户名和密码，或重新登录。"));
    EXPECT_TRUE(openDetails(a, "signInErrorDetails").startsWith("Relay HTTP 401: "));
    expectNoProtocolText(a);
    a.shoot("sign-in-refused-zh");
    ASSERT_TRUE(a.click("signInCancel"));
    a.settle(300);
}

TEST_F(Journeys, AGatewayToolThatCannotRunFailsSkillsAndModelSettingsInWords)
{
    JourneyApp &a = launch({.gateway = false, .tool = false});
    ASSERT_TRUE(a.waitFor("homePage"));

    ASSERT_TRUE(a.click("nav_skills"));
    ASSERT_TRUE(a.waitUntil([&] { return a.find("skillsErrorText") != nullptr; }, 30000));
    const QString sentence = shownText(a, "skillsErrorText");
    EXPECT_EQ(sentence, "The Gravlo program could not be started. Check that it is installed.");
    const QString detail = openDetails(a, "skillsErrorDetails");
    EXPECT_TRUE(detail.contains("gravlo")) << detail.toStdString();
    expectNoProtocolText(a);
    a.shoot("skills-failed-en");

    chooseLanguage(a, "zh");
    // The model settings' panel fails the same way, as a card with its details.
    ASSERT_TRUE(a.click("gravloSectionHeader"));
    ASSERT_TRUE(a.waitUntil([&] { return a.find("gravloLoadError") != nullptr; }, 30000));
    EXPECT_EQ(a.texts(a.find("gravloLoadError")).value(1), QStringLiteral("无法启动 Gravlo 程序，请检查它是否已安装。"))
        << a.texts(a.find("gravloLoadError")).join(" | ").toStdString();
    EXPECT_TRUE(openDetails(a, "gravloLoadError").contains("gravlo"));
    expectNoProtocolText(a);
    a.shoot("model-settings-failed-zh");

    ASSERT_TRUE(a.click("nav_skills"));
    ASSERT_TRUE(a.waitUntil([&] { return a.find("skillsErrorText") != nullptr; }, 30000));
    EXPECT_EQ(shownText(a, "skillsErrorText"), QStringLiteral("无法启动 Gravlo 程序，请检查它是否已安装。"));
    expectNoProtocolText(a);
    a.settle(400);
    a.shoot("skills-failed-zh");

    // Starting the local AI service cannot work either: Home says so, and so does the activity log.
    ASSERT_TRUE(a.click("nav_settings"));
    ASSERT_TRUE(a.click("diagnosticsSectionHeader"));
    QQuickItem *start = a.waitFor("startLocalAiButton");
    ASSERT_TRUE(start);
    scrollIntoView(a, start);
    a.click(start);
    ASSERT_TRUE(a.waitUntil([&] { return a.texts(a.find("activityLog")).join(u'\n').contains(QStringLiteral("错误：")); }, 30000))
        << a.texts(a.find("activityLog")).join(" | ").toStdString();
    EXPECT_TRUE(a.texts(a.find("activityLog")).join(u'\n').contains(QStringLiteral("错误：无法启动 Gravlo 程序")))
        << a.texts(a.find("activityLog")).join(" | ").toStdString();
    expectNoProtocolText(a);
    ASSERT_TRUE(a.click("nav_home"));
    ASSERT_TRUE(a.waitFor("commandError"));
    a.settle(400);
    const QStringList card = a.texts(a.find("commandError"));
    EXPECT_EQ(card.value(0), QStringLiteral("上一个操作没有完成"));
    EXPECT_EQ(card.value(1), QStringLiteral("无法启动 Gravlo 程序，请检查它是否已安装。")) << card.join(" | ").toStdString();
    EXPECT_TRUE(openDetails(a, "commandError").contains("gravlo"));
    expectNoProtocolText(a);
    a.shoot("home-command-failed-zh");
}

} // namespace
} // namespace journey
