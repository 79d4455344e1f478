// The workspace page's and picker's view model over a real workspace service (with a stand-in LSP
// front and `which`) and the chat controller on the fake gateway: the empty state, the header,
// language-service rows that follow start, stop and restart live, the recent list, the picker's
// entries and the session drop-down.
#include "support/model_rows.h"
#include "integration/app/chat_gateway_fixture.h"
#include "screens/activity/workspace_screen_model.h"

#include "app/mac_i18n.h"
#include "core/errors.h"
#include "workspace/workspace_service.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QUrl>

using testing_support::runTask;
using testing_support::waitUntil;

namespace {

// These tests drive a WorkspaceScreenModel over a WorkspaceService whose language-server front is
// a FakeFront. The fake writes its calls into a FrontLog that the fixture also holds, so a test
// can read them, or inject a delay or failure, after the service has taken ownership of the front.
// Model actions go through the service and finish asynchronously, so a test settles or waits
// before it reads names, rows or logs. The session tests need no language server: one applies a
// state by hand, the other builds a second model on the chat controller.
struct FrontLog
{
    // Paths in call order; an empty list proves that no workspace configuration reached the front.
    QStringList configured;
    // Counts attempts, not successes: an id is added before the gate is awaited and before a
    // failure is thrown.
    QStringList started;
    // Filled by stopServer alone; stopServers leaves no trace here.
    QStringList stopped;
    // When set, the next startServer waits for it.
    std::shared_ptr<Completer<Done>> startGate;
    // When set, startServer fails with this text.
    QString startFailure;
};

// Answers at once unless the shared log tells it to wait or fail, so a test decides when a start
// ends and how.
class FakeFront : public WorkspaceLspFront
{
public:
    explicit FakeFront(std::shared_ptr<FrontLog> log) : m_log(std::move(log)) {}
    // The service's front port, which a running row must show as "Running on port 4242".
    QCoro::Task<quint16> start() override { co_return quint16(4242); }
    QCoro::Task<void> configureWorkspace(QString path) override
    {
        m_log->configured << path;
        co_return;
    }
    QCoro::Task<void> startServer(QString serverId, QString) override
    {
        m_log->started << serverId;
        // Taking the gate out of the log makes it hold one start only, and the local pointer keeps
        // the completer alive while this coroutine is suspended.
        if (auto gate = std::exchange(m_log->startGate, nullptr))
            co_await gate->wait();
        // Read after the gate, and unlike the gate it is not used up: each start fails until the
        // test clears the text.
        if (!m_log->startFailure.isEmpty())
            throw VeltrioError(m_log->startFailure);
        co_return;
    }
    QCoro::Task<void> stopServer(QString serverId) override
    {
        m_log->stopped << serverId;
        co_return;
    }
    QCoro::Task<void> stopServers() override { co_return; }
    void setContextSource(std::function<Json()>) override {}
    QCoro::Task<void> stop() override { co_return; }

private:
    std::shared_ptr<FrontLog> m_log;
};

// `which` finds only the commands it is told are installed.
class WhichRunner : public ProcessRunner
{
public:
    QStringList installed;
    QCoro::Task<ProcessResult> run(ProcessRequest request) override
    {
        ProcessResult r;
        // value(0) yields an empty string when there are no arguments, so such a request simply
        // fails. Programs other than `which` also end with exit code 1.
        r.exitCode = request.program == "which" && installed.contains(request.arguments.value(0)) ? 0 : 1;
        co_return r;
    }
};

// Creates missing parent folders, so tests can write nested paths directly. It has to return void
// because ASSERT_TRUE returns from the function it stands in. The file closes as `f` goes out of
// scope, so the content is on disk when the caller continues.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

using testing_support::rowAt;

// Builds the service and the model afresh for each test, with a pretend `which`, in-memory
// preferences and a recorded folder opener, so results don't depend on what the machine has
// installed.
class WorkspaceScreen : public chat_testing::ChatGatewayTest
{
public:
    void SetUp() override
    {
        ChatGatewayTest::SetUp();
        // With just this program found, a Python project gets a server that can run while gopls
        // counts as not installed.
        runner.installed = {"pyright-langserver"};
        service = std::make_unique<WorkspaceService>(workspacePrefs, std::make_unique<FakeFront>(front), runner, clock);
        // No chat controller is passed, so session state reaches this model through apply() only.
        model = std::make_unique<WorkspaceScreenModel>(service.get(), nullptr, nullptr, &i18n);
        // Records the path instead of opening a folder on the desktop.
        model->setFolderOpener([this](const QString &path) { opened << path; });
        // The testers watch the models' signals for the whole test, and Fatal aborts on an
        // inconsistent one, such as a row count that changes without an insert or remove signal.
        for (auto *list : {static_cast<QAbstractItemModel *>(model->languageServices()), static_cast<QAbstractItemModel *>(model->skills()),
                           static_cast<QAbstractItemModel *>(model->recentWorkspaces())})
            testers.push_back(std::make_unique<QAbstractItemModelTester>(list, QAbstractItemModelTester::FailureReportingMode::Fatal));
    }

    // A project folder under HOME with a Python and a Go marker.
    QString project(const QString &name)
    {
        // Lies under HOME so that the shortened form can be checked: project("shop") must be shown
        // as ~/code/shop.
        const QString path = home.path() + "/code/" + name;
        writeFile(path + "/requirements.txt", "requests\n");
        writeFile(path + "/go.mod", "module x\n");
        return path;
    }

    // Finds a row by id, so the tests don't depend on the order of the rows. An unknown id gives
    // an empty map, whose values read as empty text or false.
    QVariantMap serviceRow(const QString &serverId) const
    {
        for (int i = 0; i < model->languageServices()->rowCount(); ++i)
            if (rowAt(*model->languageServices(), i)["serverId"] == serverId)
                return rowAt(*model->languageServices(), i);
        return {};
    }

    void settleWorkspace()
    {
        // An action may only have queued its work, so loading() could still be false from before;
        // the events run first to let the loading begin.
        testing_support::drainEvents(20);
        waitUntil([&] { return !service->loading(); }, 3000);
        // Lets updates queued by the end of the load reach the model before the test reads it.
        testing_support::drainEvents(20);
    }

    // Kept apart from the language store, so switching the language cannot touch the stored
    // workspaces.
    MemoryPreferenceStore workspacePrefs;
    MemoryPreferenceStore languagePrefs;
    // The fixed locale callback keeps the host's own language out of the results.
    MacI18n i18n{languagePrefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    WhichRunner runner;
    std::shared_ptr<FrontLog> front = std::make_shared<FrontLog>();
    // Members are destroyed in reverse order: the testers go before the model they watch, and the
    // model before the service it points to.
    std::unique_ptr<WorkspaceService> service;
    std::unique_ptr<WorkspaceScreenModel> model;
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;
    QStringList opened;
};

TEST_F(WorkspaceScreen, WithoutAWorkspaceEverythingSaysSoAndRescanIsOff)
{
    runTask(service->load("main"));
    EXPECT_FALSE(model->hasWorkspace());
    EXPECT_EQ(model->workspaceName(), "No workspace selected");
    EXPECT_EQ(model->workspacePath(), "No workspace selected");
    EXPECT_EQ(model->pickerHeaderPath(), "No workspace selected for this session");
    EXPECT_EQ(model->agentText(), MacStrings().noAgentContext());
    EXPECT_EQ(model->languageServices()->rowCount(), 0);
    // Without a workspace these three must do nothing; settling afterwards gives a wrongly started
    // task time to show up in the logs.
    model->rescan();
    model->openInFinder();
    model->createConfig();
    settleWorkspace();
    EXPECT_TRUE(front->configured.isEmpty()) << "nothing to rescan";
    EXPECT_TRUE(opened.isEmpty());

    // The placeholders are translated when read, so a new mode shows without loading again.
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(model->workspaceName(), "未选择工作区");
    EXPECT_EQ(model->pickerHeaderPath(), "当前会话未选择工作区");
}

TEST_F(WorkspaceScreen, HeaderChipsAgentLineAndSkills)
{
    const QString path = project("shop");
    // The configured name wins over the folder name "shop" for as long as this file exists.
    writeFile(path + "/.gravlo/workspace.json", R"({"name": "Shop front"})");
    // The blank first line and the indent check that the agent line is the first line with text,
    // trimmed, with its heading mark kept and "More." left out.
    writeFile(path + "/.gravlo/AGENTS.md", "\n  # Shop front: the storefront service and its admin tools\nMore.\n");
    writeFile(path + "/.gravlo/skills/deploy/SKILL.md", "---\nname: Deploy\ndescription: Ships the site\n---\n");
    writeFile(path + "/.gravlo/skills/lint/SKILL.md", "no front matter\n");
    // Passes a file URL, so this also checks that the model turns it into a local path.
    model->chooseWorkspace(QUrl::fromLocalFile(path).toString());
    settleWorkspace();

    ASSERT_TRUE(model->hasWorkspace());
    EXPECT_EQ(model->workspaceName(), "Shop front");
    EXPECT_EQ(model->workspacePath(), "~/code/shop");
    EXPECT_EQ(model->pickerHeaderPath(), "~/code/shop");
    EXPECT_TRUE(model->configReady());
    // Derived from the marker files: go.mod gives go and requirements.txt gives python. Go comes
    // first although its marker was written second.
    EXPECT_EQ(model->languages(), (QStringList{"go", "python"}));
    EXPECT_EQ(model->agentText(), "# Shop front: the storefront service and its admin tools");
    ASSERT_EQ(model->skills()->rowCount(), 2);
    EXPECT_EQ(rowAt(*model->skills(), 0)["name"].toString(), "Deploy");
    EXPECT_EQ(rowAt(*model->skills(), 0)["detail"].toString(), "Ships the site");
    EXPECT_EQ(rowAt(*model->skills(), 1)["detail"].toString(), path + "/.gravlo/skills/lint/SKILL.md") << "the path without a description";

    model->openInFinder();
    // The opener gets the full path, not the shortened one shown in the header.
    EXPECT_EQ(opened, QStringList{path});

    // Deleting the file alone tells the model nothing; the name falls back to the folder name
    // through the rescan.
    QFile::remove(path + "/.gravlo/workspace.json");
    model->rescan();
    settleWorkspace();
    EXPECT_FALSE(model->configReady()) << "the rescan sees the file gone";
    EXPECT_EQ(model->workspaceName(), "shop");
}

TEST_F(WorkspaceScreen, LanguageServiceRowsFollowStartStopAndRestart)
{
    const QString path = project("api");
    writeFile(path + "/package.json", "{}");
    // The package.json adds a TypeScript row and this setting turns its server off. `which` would
    // not find that server either, yet the row must say "Offline" and give no install hint, so
    // being disabled comes first.
    writeFile(path + "/.gravlo/workspace.json", R"({"lsp": {"typescript": {"enabled": false}}})");
    runTask(service->selectWorkspace(path));
    settleWorkspace();
    ASSERT_EQ(model->languageServices()->rowCount(), 3);

    struct Case
    {
        const char *id;
        QString subtitle;
        const char *action;
        bool canAct;
        bool canRestart;
    };
    const QString goHint = findLspServer("gopls")->installHint;
    // One case per state: running, not installed and disabled. Only the running server can be
    // acted on or restarted.
    for (const Case &c : {Case{"pyright", "Running on port 4242", "Stop", true, true}, Case{"gopls", goHint, "Start", false, false},
                          Case{"typescript", "Offline", "Start", false, false}}) {
        const QVariantMap row = serviceRow(c.id);
        EXPECT_EQ(row["subtitle"].toString(), c.subtitle) << c.id;
        EXPECT_EQ(row["actionText"].toString(), c.action) << c.id;
        EXPECT_EQ(row["canAct"].toBool(), c.canAct) << c.id;
        EXPECT_EQ(row["canRestart"].toBool(), c.canRestart) << c.id;
    }

    // Created once the three rows exist, so the spies count only what the later actions do.
    QSignalSpy inserted(model->languageServices(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model->languageServices(), &QAbstractItemModel::rowsRemoved);
    // The server is running, so the toggle stops it; the next toggle below starts it again.
    model->toggleService("pyright");
    settleWorkspace();
    EXPECT_EQ(front->stopped, QStringList{"pyright"});
    EXPECT_FALSE(serviceRow("pyright")["running"].toBool());
    EXPECT_EQ(serviceRow("pyright")["subtitle"].toString(), "LSP not started") << "no stale port line for a stopped server";
    EXPECT_EQ(serviceRow("pyright")["actionText"].toString(), "Start");

    // Must be set before the toggle, or the start would finish before the connecting state could
    // be seen.
    front->startGate = std::make_shared<Completer<Done>>();
    // startServer moves the pointer out of the log, so the test keeps its own copy to complete
    // later.
    auto gate = front->startGate;
    model->toggleService("pyright");
    ASSERT_TRUE(waitUntil([&] { return serviceRow("pyright")["subtitle"] == "Connecting local chat"; }, 3000));
    EXPECT_FALSE(serviceRow("pyright")["canAct"].toBool()) << "no second start while one is on its way";
    EXPECT_FALSE(serviceRow("pyright")["canRestart"].toBool());
    // Resumes the suspended start, after which the row turns to running.
    gate->complete(Done{});
    ASSERT_TRUE(waitUntil([&] { return serviceRow("pyright")["running"].toBool(); }, 3000));
    EXPECT_EQ(serviceRow("pyright")["actionText"].toString(), "Stop");

    // The first two calls must be ignored, while the third stops pyright and then starts it.
    model->startService("gopls");
    model->restartService("typescript");
    model->restartService("pyright");
    settleWorkspace();
    // Three starts: on selecting the workspace, on the second toggle and on the restart. The two
    // stops come from the first toggle and the restart.
    EXPECT_EQ(front->started, (QStringList{"pyright", "pyright", "pyright"})) << "missing and disabled servers are never started";
    EXPECT_EQ(front->stopped, (QStringList{"pyright", "pyright"}));
    EXPECT_TRUE(serviceRow("pyright")["running"].toBool());
    EXPECT_EQ(inserted.size() + removed.size(), 0) << "rows change in place";

    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(serviceRow("pyright")["actionText"].toString(), "停止");
    EXPECT_EQ(serviceRow("typescript")["subtitle"].toString(), "离线");
}

TEST_F(WorkspaceScreen, AServerThatFailsToStartSaysSoInWordsWithItsErrorAsTheDetail)
{
    const QString path = project("api");
    writeFile(path + "/package.json", "{}");
    runTask(service->selectWorkspace(path));
    settleWorkspace();
    // `failure` is the raw text thrown by the front, `en` and `zh` are the row's subtitle, and
    // `detail` is what is left of the raw text for errorDetail.
    struct Case
    {
        const char *name;
        QString failure;
        QString en;
        QString zh;
        QString detail;
    };
    // The wording follows the kind of failure, while the detail loses its leading tag: "[Lsp] "
    // and "Bad state: " are cut, and the first text has neither and stays whole.
    const Case cases[] = {
        {"program missing", "Failed to start pyright-langserver: No such file or directory",
         "A required program could not be started. Check that it is installed.", "无法启动所需的程序，请检查它是否已安装。",
         "Failed to start pyright-langserver: No such file or directory"},
        {"slow start", "[Lsp] pyright initialize timed out after 20000 ms", "This took too long and was stopped.", "操作超时，已停止。",
         "pyright initialize timed out after 20000 ms"},
        {"anything else", "Bad state: server exited with code 1", "The language server could not start or stopped with an error.",
         "语言服务器无法启动，或因错误而停止。", "server exited with code 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The round before ended in Chinese.
        i18n.setMode(MacLanguageMode::en);
        front->startFailure = c.failure;
        model->restartService("pyright");
        // The three details differ, so waiting for this one ensures that the row shows the new
        // failure and not the previous round's.
        ASSERT_TRUE(waitUntil([&] { return serviceRow("pyright")["errorDetail"] == c.detail; }, 3000))
            << serviceRow("pyright")["errorDetail"].toString().toStdString();
        EXPECT_EQ(serviceRow("pyright")["subtitle"].toString(), c.en);
        i18n.setMode(MacLanguageMode::zh);
        EXPECT_EQ(serviceRow("pyright")["subtitle"].toString(), c.zh);
    }
    // The failure text stays in force until cleared, so without this the last restart would fail
    // too.
    front->startFailure.clear();
    i18n.setMode(MacLanguageMode::en);
    model->restartService("pyright");
    ASSERT_TRUE(waitUntil([&] { return serviceRow("pyright")["running"].toBool(); }, 3000));
    EXPECT_EQ(serviceRow("pyright")["errorDetail"].toString(), "") << "a running server has no error";
}

TEST_F(WorkspaceScreen, ThePickerListsTheNewestSixAndDispatchesItsEntries)
{
    QStringList paths;
    for (int i = 1; i <= 7; ++i) {
        paths << project(QStringLiteral("p%1").arg(i));
        runTask(service->selectWorkspace(paths.last()));
        // Gives each selection its own time, so "newest first" has one clear answer: p7 on top,
        // then down to p2 in row 5.
        clock.advance(std::chrono::seconds(1));
    }
    settleWorkspace();
    ASSERT_EQ(model->recentWorkspaces()->rowCount(), WorkspaceScreenModel::kPickerRecentLimit);
    EXPECT_EQ(rowAt(*model->recentWorkspaces(), 0)["displayPath"].toString(), "~/code/p7");
    EXPECT_EQ(rowAt(*model->recentWorkspaces(), 0)["name"].toString(), "p7");
    EXPECT_TRUE(rowAt(*model->recentWorkspaces(), 0)["current"].toBool());
    EXPECT_EQ(rowAt(*model->recentWorkspaces(), 5)["displayPath"].toString(), "~/code/p2") << "p1 is the seventh and not listed";
    EXPECT_FALSE(rowAt(*model->recentWorkspaces(), 5)["current"].toBool());

    // Row 5 holds p2, which is paths[1]; its value is read before the choice reorders the list.
    model->choosePickerEntry(rowAt(*model->recentWorkspaces(), 5)["value"].toString());
    settleWorkspace();
    EXPECT_EQ(service->current()->path, paths[1]);
    EXPECT_EQ(rowAt(*model->recentWorkspaces(), 0)["displayPath"].toString(), "~/code/p2") << "chosen again, it moves to the top";
    EXPECT_TRUE(rowAt(*model->recentWorkspaces(), 0)["current"].toBool());

    QSignalSpy chooser(model.get(), &WorkspaceScreenModel::chooseFolderRequested);
    QSignalSpy settings(model.get(), &WorkspaceScreenModel::workspaceSettingsRequested);
    // The two reserved values each raise their own signal instead of being taken for a path.
    // Unknown text raises neither, and the workspace checked below is still p2.
    model->choosePickerEntry("__choose_workspace__");
    model->choosePickerEntry("__workspace_settings__");
    model->choosePickerEntry("something else");
    EXPECT_EQ(chooser.size(), 1);
    EXPECT_EQ(settings.size(), 1);

    model->chooseWorkspace("   ");
    settleWorkspace();
    EXPECT_EQ(service->current()->path, paths[1]) << "a cancelled chooser changes nothing";
}

TEST_F(WorkspaceScreen, TheSessionDropDownNeedsTwoSessions)
{
    struct Case
    {
        QStringList keys;
        const char *selected;
        int index;
        bool enabled;
    };
    // A selected key that is not in the list falls back to index 0, and an empty list gives -1.
    // The drop-down is enabled by the number of sessions alone, so it stays usable when "gone" is
    // selected.
    for (const Case &c : {Case{{"main"}, "main", 0, false}, Case{{"main", "s-1"}, "s-1", 1, true}, Case{{"main", "s-1"}, "gone", 0, true},
                          Case{{}, "main", -1, false}}) {
        WorkspaceScreenState state;
        for (const QString &key : c.keys)
            state.sessions << MacSessionOption{key, key.toUpper(), std::nullopt};
        state.selectedSessionKey = c.selected;
        // Feeds the state in directly, so no gateway or controller takes part.
        model->apply(state);
        EXPECT_EQ(model->sessionIndex(), c.index) << c.keys.join(',').toStdString() << " " << c.selected;
        EXPECT_EQ(model->canChooseSession(), c.enabled) << c.keys.join(',').toStdString();
    }
}

TEST_F(WorkspaceScreen, ChoosingASessionSelectsItInTheChat)
{
    // The session list the fake gateway serves; it has to be in place before connected() so that
    // the controller starts out with both sessions.
    rows = {Json{{"key", "main"}, {"label", "Main chat"}, {"messageCount", 3}, {"updatedAtMs", 2000}},
            Json{{"key", "s-1"}, {"label", "Trip plans"}, {"messageCount", 1}, {"updatedAtMs", 1000}}};
    connected();
    // The fixture's model has no controller, so this test makes its own. As a local it is
    // destroyed before the service and controller it uses, and its tester goes before it.
    WorkspaceScreenModel live(service.get(), controller.get(), nullptr, &i18n);
    QAbstractItemModelTester tester(live.sessions(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_EQ(live.sessions()->rowCount(), 2);
    EXPECT_TRUE(live.canChooseSession());
    EXPECT_TRUE(live.canRefreshSessions());
    EXPECT_EQ(rowAt(*live.sessions(), live.sessionIndex())["sessionKey"].toString(), "main");

    live.selectSession("s-1");
    // The selection passes through the controller, so the test waits for the controller before
    // reading the model's index.
    ASSERT_TRUE(waitUntil([&] { return controller->selectedSessionKey() == "s-1"; }, 3000));
    EXPECT_EQ(rowAt(*live.sessions(), live.sessionIndex())["title"].toString(), "Trip plans");

    // Connecting has its own list requests, so the refresh is measured against this count and must
    // add exactly one.
    const int lists = requestCount("sessions.list");
    live.refreshSessions();
    settle();
    EXPECT_EQ(requestCount("sessions.list"), lists + 1);
}

} // namespace
