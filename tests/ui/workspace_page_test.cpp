// The workspace page and picker: a Python and Go workspace with pyright running and gopls missing,
// the page without a workspace, and the picker's menu with the six newest recent workspaces, in
// both languages and at both ends of the page width.
#include "page_harness.h"
#include "screens/activity/workspace_screen_model.h"
#include "screens/screen_registry.h"

#include <QQuickItem>
#include <QTimeZone>
#include <gtest/gtest.h>

using ui_support::findItem;
using ui_support::PageHarness;

namespace {

// The page and the picker are tested from state alone: the model gets null for its first three
// arguments, and apply() supplies everything shown. realisticState() builds the full case, and the
// empty cases start from a default state. The model is registered as "workspace" before any QML
// loads and removed before it is destroyed. Tests then read item properties by name, switch
// language and width on the live page, and follow one menu click back to a model signal.
WorkspaceLanguageService service(const char *id, const char *name, WorkspaceLspStatus status, std::optional<QString> detail)
{
    WorkspaceLanguageService s;
    s.serverId = id;
    s.displayName = name;
    s.status = status;
    s.detail = std::move(detail);
    // Derived from the status so the two cannot disagree: pyright gets true, gopls with
    // notInstalled gets false.
    s.running = status == WorkspaceLspStatus::running;
    return s;
}

// The home directory is passed in because the paths have to lie below it to be shown shortened, as
// in "~/code/weather-station".
WorkspaceScreenState realisticState(const QString &home)
{
    WorkspaceProfile p;
    p.path = home + "/code/weather-station";
    p.name = "Weather station";
    p.configStatus = WorkspaceConfigStatus::ready;
    p.languages = {"go", "python"};
    p.agentInstructions = "# Weather station: collects sensor readings and serves the dashboard\n\nMore notes.";
    // The second skill is the bare case, with an empty description and a title equal to its id,
    // beside one with both filled in.
    p.skills = {{"deploy", p.path + "/.gravlo/skills/deploy/SKILL.md", "Deploy", "Builds the image and rolls it out to the Raspberry Pi."},
                {"calibrate", p.path + "/.gravlo/skills/calibrate/SKILL.md", "calibrate", ""}};
    p.languageServices = {service("gopls", "Go", WorkspaceLspStatus::notInstalled, QString("go install golang.org/x/tools/gopls@latest")),
                          service("pyright", "Pyright", WorkspaceLspStatus::running, QString("Running on port 18090"))};

    WorkspaceScreenState s;
    s.current = p;
    // Eight entries, two more than the picker shows. Entry 0 is the current workspace itself, with
    // the same path and name as the profile.
    for (int i = 0; i < 8; ++i) {
        const QString name = i == 0 ? QString("weather-station") : QStringLiteral("project-%1").arg(i);
        // Each entry is one minute (60'000 ms) older than the one before, so the list is already
        // newest first: the picker keeps entries 0 to 5 and drops 6 and 7.
        s.recent.push_back({home + "/code/" + name, i == 0 ? QString("Weather station") : name, 1'780'000'000'000 - i * 60'000});
    }
    s.sessions = {{"main", "Default chat", std::nullopt}, {"s-1", "Sensor firmware review", std::nullopt}};
    // The second of the two sessions, so the combo box has to show index 1 and not merely its
    // first row.
    s.selectedSessionKey = "s-1";
    s.connected = true;
    return s;
}

class WorkspacePage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        home = qEnvironmentVariable("HOME");
        model = std::make_unique<WorkspaceScreenModel>(nullptr, nullptr, nullptr, h.i18n.get());
        ScreenRegistry::instance()->set("workspace", model.get());
    }
    // Clears the registry's plain pointer while the model is still alive.
    void TearDown() override { ScreenRegistry::instance()->set("workspace", nullptr); }

    // Each service row has the same item names, so the lookup is narrowed to the row of one server
    // id first.
    QQuickItem *inRow(const char *serverId, const char *name) const
    {
        return findItem(h.find(QStringLiteral("serviceRow_") + serverId), QString::fromLatin1(name));
    }

    QString home;
    // Comes before the model so that the i18n object it owns outlives the model pointing to it.
    PageHarness h;
    std::unique_ptr<WorkspaceScreenModel> model;
};

TEST_F(WorkspacePage, AWorkspaceWithOneServerRunningAndOneMissing)
{
    model->apply(realisticState(home));
    ASSERT_TRUE(h.load("WorkspacePage.qml", 1100, 1100)) << h.errors.toStdString();
    EXPECT_EQ(h.find("workspacePath")->property("text").toString(), "~/code/weather-station");
    EXPECT_EQ(h.find("configChip")->property("text").toString(), ".gravlo");
    EXPECT_TRUE(h.find("rescanButton")->isEnabled());
    EXPECT_TRUE(h.find("sessionComboBox")->isEnabled());
    EXPECT_EQ(h.find("sessionComboBox")->property("currentIndex").toInt(), 1);

    // For a missing server the detail is its install command, and the row shows it unchanged as
    // the subtitle.
    EXPECT_EQ(inRow("gopls", "serviceSubtitle")->property("text").toString(), "go install golang.org/x/tools/gopls@latest");
    EXPECT_FALSE(inRow("gopls", "serviceAction")->isEnabled()) << "a missing server cannot be started";
    EXPECT_FALSE(inRow("gopls", "serviceRestart")->isEnabled());
    EXPECT_EQ(inRow("pyright", "serviceAction")->property("text").toString(), "Stop");
    EXPECT_TRUE(inRow("pyright", "serviceAction")->isEnabled());
    h.shoot("workspace-ready-en-wide");

    h.setLanguage("zh");
    EXPECT_EQ(inRow("pyright", "serviceAction")->property("text").toString(), "停止");
    h.shoot("workspace-ready-zh-wide");
    h.resize(500, 1200);
    h.shoot("workspace-ready-zh-narrow");
    h.setLanguage("en");
    h.shoot("workspace-ready-en-narrow");
}

TEST_F(WorkspacePage, WithoutAWorkspaceAndWithOneSession)
{
    WorkspaceScreenState state;
    state.sessions = {{"main", "Default chat", std::nullopt}};
    // The state's connected flag is left at its default, which is what keeps the refresh button
    // for sessions disabled below.
    state.selectedSessionKey = "main";
    model->apply(state);
    ASSERT_TRUE(h.load("WorkspacePage.qml", 900, 900)) << h.errors.toStdString();
    EXPECT_EQ(h.find("workspaceName")->property("text").toString(), "No workspace selected");
    EXPECT_EQ(h.find("workspacePath")->property("text").toString(), "No workspace selected");
    EXPECT_FALSE(h.find("rescanButton")->isEnabled());
    EXPECT_FALSE(h.find("sessionComboBox")->isEnabled()) << "one session: nothing to choose";
    EXPECT_FALSE(h.find("refreshSessionsButton")->isEnabled()) << "not connected";
    EXPECT_TRUE(h.find("noServicesText")->isVisible());
    EXPECT_TRUE(h.find("noSkillsText")->isVisible());
    EXPECT_FALSE(h.find("openInFinderButton")->isVisible());
    h.shoot("workspace-empty-en");
    h.setLanguage("zh");
    h.shoot("workspace-empty-zh");
}

TEST_F(WorkspacePage, ThePickerMenu)
{
    model->apply(realisticState(home));
    ASSERT_TRUE(h.load("../components/WorkspacePickerButton.qml", 360, 520)) << h.errors.toStdString();
    // The button takes 240 by 28 of the 360 by 520 window, which leaves room for its menu.
    h.page->setSize(QSizeF(240, 28));
    EXPECT_EQ(h.find("workspacePickerText")->property("text").toString(), "~/code/weather-station");
    h.click(h.find("workspacePickerButton"));
    // Searching from the window's content item finds the menu's entries even when they are not
    // children of the button.
    QQuickItem *root = h.window->contentItem();
    ASSERT_TRUE(findItem(root, "recentEntry_5"));
    // Entries count from 0, so "recentEntry_5" is the sixth and this would be a seventh.
    EXPECT_FALSE(findItem(root, "recentEntry_6")) << "only the newest six";
    EXPECT_EQ(findItem(root, "pickerHeaderName")->property("text").toString(), "Weather station");
    h.shoot("workspace-picker-en");
    h.setLanguage("zh");
    h.shoot("workspace-picker-zh");

    bool settings = false;
    // Connected without a context object, the lambda runs inside the signal's emission, so the
    // flag is already set when the click has been handled.
    QObject::connect(model.get(), &WorkspaceScreenModel::workspaceSettingsRequested, [&] { settings = true; });
    h.click(findItem(root, "pickerSettingsEntry"));
    EXPECT_TRUE(settings);

    // A default state has no current workspace, so the picker has to drop the old path without
    // being loaded again.
    model->apply(WorkspaceScreenState{});
    h.click(h.find("workspacePickerButton"));
    EXPECT_EQ(h.find("workspacePickerText")->property("text").toString(), "未选择工作区");
    // The menu header words the missing workspace as a sentence about the session, unlike the
    // short text on the button.
    EXPECT_EQ(findItem(root, "pickerHeaderPath")->property("text").toString(), "当前会话未选择工作区");
    h.setLanguage("en");
    EXPECT_EQ(findItem(root, "pickerHeaderPath")->property("text").toString(), "No workspace selected for this session");
    h.shoot("workspace-picker-empty-en");
}

} // namespace
