/*
 * Drives the workspace service with fakes for the language server front, the process runner, the
 * clock and the preferences, while profiles come from the real loader behind a gate. The front
 * records its calls in a log shared with the test, so a test can compare what the service shows in
 * current() with what it asked of the front. A session key leads to a stored path, a loaded
 * profile, a started and configured front, and then the single servers. Gates in the loader and in
 * the front's start hold that path open while another session is activated, to show that late
 * results are dropped.
 */
#include "support/run_task.h"
#include "workspace/workspace_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// Shared by the test and the fake front, because the service owns the front and the test keeps no
// handle to it.
struct FrontLog
{
    int starts = 0;
    QStringList configured;
    QStringList startedServers;
    QStringList stoppedServers;
    int stopAllCalls = 0;
    bool stopped = false;
    // Maps a server id to the error text that startServer throws. An entry stays in force until
    // the test removes it.
    std::map<QString, QString> startFailures;
    // When set, the next start() waits for it.
    std::shared_ptr<Completer<Done>> startGate;
};

class FakeFront : public WorkspaceLspFront
{
public:
    explicit FakeFront(std::shared_ptr<FrontLog> log) : m_log(std::move(log)) {}
    QCoro::Task<quint16> start() override
    {
        // Counted before the wait, so a test can see that start was entered while it is still
        // held.
        ++m_log->starts;
        // Taking the gate out of the log makes it work once: a later start does not wait. The
        // local copy keeps it alive during the wait.
        if (auto gate = std::exchange(m_log->startGate, nullptr))
            co_await gate->wait();
        // The tests expect this port again in bridgePort() and in the detail text of running
        // servers.
        co_return quint16(4242);
    }
    QCoro::Task<void> configureWorkspace(QString path) override
    {
        m_log->configured << path;
        co_return;
    }
    QCoro::Task<void> startServer(QString serverId, QString) override
    {
        // Recorded before the failure is thrown, so a server that fails to start is listed as
        // well.
        m_log->startedServers << serverId;
        if (auto it = m_log->startFailures.find(serverId); it != m_log->startFailures.end())
            throw VeltrioError(it->second);
        co_return;
    }
    QCoro::Task<void> stopServer(QString serverId) override
    {
        m_log->stoppedServers << serverId;
        co_return;
    }
    QCoro::Task<void> stopServers() override
    {
        ++m_log->stopAllCalls;
        co_return;
    }
    void setContextSource(std::function<Json()>) override {}
    QCoro::Task<void> stop() override
    {
        m_log->stopped = true;
        co_return;
    }

private:
    std::shared_ptr<FrontLog> m_log;
};

// Answers `which` for the commands it is told are installed.
class FakeRunner : public ProcessRunner
{
public:
    QStringList installed;
    QCoro::Task<ProcessResult> run(ProcessRequest request) override
    {
        ProcessResult r;
        // Succeeds only for "which" with an installed command as its first argument; other
        // requests exit with 1. value(0) gives an empty string when there are no arguments, where
        // an index would be out of range.
        r.exitCode = request.program == "which" && installed.contains(request.arguments.value(0)) ? 0 : 1;
        co_return r;
    }
};

// Holds the load of one path until released, so a test can finish loads out of order.
class GatedLoader : public GravloWorkspaceLoader
{
public:
    // Compared as exact text with the path given to load, so it must be set to the same string the
    // service will pass.
    QString gatedPath;
    Completer<Done> gate;
    QCoro::Task<WorkspaceProfile> load(QString path) override
    {
        // Waits before the disk is read, so files written while the gate is closed would still be
        // seen.
        if (path == gatedPath)
            co_await gate.wait();
        co_return co_await GravloWorkspaceLoader::load(path);
    }
};

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

class WorkspaceServiceTest : public ::testing::Test
{
protected:
    // The raw pointer is taken before ownership moves to the service. It lets a test set the gate
    // later and is valid only as long as the service lives.
    WorkspaceServiceTest()
    {
        auto loaderPtr = std::make_unique<GatedLoader>();
        loader = loaderPtr.get();
        service = std::make_unique<WorkspaceService>(prefs, std::make_unique<FakeFront>(log), runner, clock,
                                                     std::move(loaderPtr));
    }

    // The stores, clock, runner and log are declared before the service, so they are destroyed
    // after it. Tests change the preferences and the runner after construction, and the service
    // works with the changed values.
    MemoryPreferenceStore prefs;
    ManualClock clock;
    FakeRunner runner;
    std::shared_ptr<FrontLog> log = std::make_shared<FrontLog>();
    GatedLoader *loader = nullptr;
    std::unique_ptr<WorkspaceService> service;
    QTemporaryDir dirA, dirB;

    // A current workspace is required. An unknown id throws, which gtest reports as a failure of
    // the test.
    const WorkspaceLanguageService &serviceFor(const QString &id)
    {
        for (const auto &s : service->current()->languageServices)
            if (s.serverId == id)
                return s;
        throw std::runtime_error("no such service");
    }
};

TEST_F(WorkspaceServiceTest, QuickSessionSwitchesLeaveTheSecondWorkspaceCurrent)
{
    // Both sessions have a stored path beforehand, so the service finds each folder by its key
    // alone.
    prefs.setString(WorkspaceStore::kSessionPathsKey,
                    json::dump(Json{{"first", dirA.path()}, {"second", dirB.path()}}));
    loader->gatedPath = dirA.path();

    // Started without waiting for its end. Draining the events lets it run up to the loader's
    // gate, where it stays.
    auto first = startTask(service->load("first"));
    drainEvents();
    EXPECT_TRUE(service->loading());
    // The key is trimmed, as sessionKey() shows further down. This load passes the gate because
    // its path differs.
    runTask(service->activateSession(" second "));
    ASSERT_TRUE(service->current());
    EXPECT_EQ(service->current()->path, dirB.path());
    // The first load is still held, yet the flag is already down: it follows the latest request,
    // not the number of open loads.
    EXPECT_FALSE(service->loading());

    // The first load finishes last and changes nothing.
    loader->gate.complete(Done{});
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_EQ(service->current()->path, dirB.path());
    EXPECT_EQ(service->sessionKey(), "second");
    // The overtaken load must not reach the front either, or the servers would serve the wrong
    // folder.
    EXPECT_EQ(log->configured, QStringList{dirB.path()});
    EXPECT_FALSE(service->loading());
}

TEST_F(WorkspaceServiceTest, LanguageServicesShowDisabledMissingRunningAndFailed)
{
    // The marker file adds typescript to the four configured languages, so each possible outcome
    // has a server below.
    writeFile(dirA.path() + "/package.json", "{}");
    writeFile(dirA.path() + "/.gravlo/workspace.json",
              R"({"languages": ["python", "go", "rust", "cobol"], "lsp": {"gopls": {"enabled": false}}})");
    writeFile(dirA.path() + "/.gravlo/AGENTS.md", "Be careful.\n");
    // gopls is installed but disabled, so its setting has to win over its presence. The last name
    // only resembles rust-analyzer, which therefore counts as missing.
    runner.installed = {"pyright-langserver", "typescript-language-server", "gopls", "rust-analyzer-not"};
    log->startFailures["typescript"] = "typescript-language-server crashed";

    runTask(service->selectWorkspace(dirA.path()));
    ASSERT_TRUE(service->current());
    EXPECT_EQ(log->configured, QStringList{dirA.path()});
    // Disabled and missing servers are never started.
    EXPECT_EQ(log->startedServers, (QStringList{"pyright", "typescript"}));

    EXPECT_EQ(serviceFor("gopls").status, WorkspaceLspStatus::disabled);
    EXPECT_EQ(serviceFor("pyright").status, WorkspaceLspStatus::running);
    EXPECT_EQ(serviceFor("pyright").detail, QString("Running on port 4242"));
    EXPECT_TRUE(serviceFor("pyright").running);
    EXPECT_EQ(serviceFor("rust-analyzer").status, WorkspaceLspStatus::notInstalled);
    EXPECT_EQ(serviceFor("rust-analyzer").detail, QString("rustup component add rust-analyzer"));
    // A language without a known server is still listed, under its own name, and has no install
    // hint to show.
    EXPECT_EQ(serviceFor("cobol").status, WorkspaceLspStatus::notInstalled);
    EXPECT_EQ(serviceFor("cobol").detail, std::nullopt);
    EXPECT_EQ(serviceFor("typescript").status, WorkspaceLspStatus::error);
    EXPECT_EQ(serviceFor("typescript").detail, QString("typescript-language-server crashed"));
    EXPECT_EQ(service->bridgePort(), 4242);

    const QString name = QFileInfo(dirA.path()).fileName();
    // Compared as text, so the order of keys counts. "detail" is left out where a service has
    // none, as for cobol and gopls.
    EXPECT_EQ(json::dump(service->agentContextBundle()),
              QString(R"({"ok":true,"sessionKey":"main","workspace":{"name":"%1","path":"%2","displayPath":"%3",)"
                      R"("languages":["cobol","go","python","rust","typescript"],"configStatus":"ready"},)"
                      R"("agentInstructions":"Be careful.\n","skills":[],"languageServices":[)"
                      R"({"serverId":"cobol","displayName":"cobol","status":"notInstalled","running":false},)"
                      R"({"serverId":"gopls","displayName":"Go","status":"disabled","running":false},)"
                      R"({"serverId":"pyright","displayName":"Pyright","status":"running","running":true,"detail":"Running on port 4242"},)"
                      R"({"serverId":"rust-analyzer","displayName":"Rust Analyzer","status":"notInstalled","running":false,"detail":"rustup component add rust-analyzer"},)"
                      R"({"serverId":"typescript","displayName":"TypeScript","status":"error","running":false,"detail":"typescript-language-server crashed"}]})")
                  .arg(name, dirA.path(), service->current()->displayPath()));

    // Selecting saved it for the session and in the recent list.
    EXPECT_EQ(prefs.getString(WorkspaceStore::kCurrentPathKey), dirA.path());
    // Has to stop the test on failure, because the next line reads the first entry.
    ASSERT_EQ(service->recent().size(), 1u);
    EXPECT_EQ(service->recent()[0].path, dirA.path());
}

TEST_F(WorkspaceServiceTest, SessionWithoutWorkspaceClearsCurrentAndStopsServers)
{
    runTask(service->selectWorkspace(dirA.path()));
    ASSERT_TRUE(service->current());
    runTask(service->activateSession("main")); // same session: nothing happens
    EXPECT_EQ(log->stopAllCalls, 0);

    // This key has no stored path, and the saved current path must not be used in its place.
    runTask(service->activateSession("other"));
    EXPECT_FALSE(service->current());
    EXPECT_EQ(service->bridgePort(), std::nullopt);
    EXPECT_EQ(log->stopAllCalls, 1);
    EXPECT_EQ(json::dump(service->agentContextBundle()),
              R"({"ok":false,"sessionKey":"other","error":"No workspace selected for this session"})");
}

TEST_F(WorkspaceServiceTest, WorkspaceClearedWhileTheFrontStartsStaysCleared)
{
    // The test keeps its own pointer, since the fake front removes the one in the log as soon as
    // it starts to wait.
    auto gate = std::make_shared<Completer<Done>>();
    log->startGate = gate;
    auto selecting = startTask(service->selectWorkspace(dirA.path()));
    // Once the count is 1, the service is suspended inside the front's start; clearing the
    // workspace earlier would test a different moment.
    ASSERT_TRUE(waitUntil([&] { return log->starts == 1; }));
    runTask(service->activateSession("other")); // a session without a workspace
    ASSERT_FALSE(service->current());

    // Lets start return after the workspace has gone. The service has to notice the change before
    // it configures the front or publishes the port.
    gate->complete(Done{});
    ASSERT_TRUE(waitUntil([&] { return selecting->done; }));
    EXPECT_FALSE(service->current());
    EXPECT_EQ(service->bridgePort(), std::nullopt);
    EXPECT_TRUE(log->configured.isEmpty()) << "the front is not set up for the workspace that was cleared";
    EXPECT_FALSE(service->loading());
}

TEST_F(WorkspaceServiceTest, StoredPathThatNoLongerExistsLoadsInvalid)
{
    // Never created, so it stands for a folder removed since the last run. The main session finds
    // it through the current path key.
    const QString gone = dirA.path() + "/removed";
    prefs.setString(WorkspaceStore::kCurrentPathKey, gone);
    runTask(service->load("main"));
    ASSERT_TRUE(service->current());
    // The invalid profile still becomes current, and the front is started and configured for it
    // although it has no services.
    EXPECT_EQ(service->current()->configStatus, WorkspaceConfigStatus::invalid);
    EXPECT_TRUE(service->current()->languageServices.empty());
    EXPECT_EQ(log->starts, 1);
    EXPECT_EQ(log->configured, QStringList{gone});
    // Loading does not rewrite what is stored.
    EXPECT_TRUE(service->recent().empty());
}

TEST_F(WorkspaceServiceTest, SingleServiceStartStopRestart)
{
    writeFile(dirA.path() + "/requirements.txt", "x\n");
    runner.installed = {"pyright-langserver"};
    runTask(service->selectWorkspace(dirA.path()));
    ASSERT_EQ(serviceFor("pyright").status, WorkspaceLspStatus::running);

    runTask(service->stopLanguageService("pyright"));
    EXPECT_EQ(log->stoppedServers, QStringList{"pyright"});
    EXPECT_EQ(serviceFor("pyright").status, WorkspaceLspStatus::stopped);
    EXPECT_FALSE(serviceFor("pyright").running);
    EXPECT_EQ(serviceFor("pyright").detail, std::nullopt) << "a stopped server no longer claims its port";

    // The server ran before, so this shows that a later failure replaces the stopped state and
    // that its message becomes the detail.
    log->startFailures["pyright"] = "pyright-langserver is not installed. npm install -g pyright";
    runTask(service->startLanguageService("pyright"));
    EXPECT_EQ(serviceFor("pyright").status, WorkspaceLspStatus::error);
    EXPECT_EQ(serviceFor("pyright").detail, QString("pyright-langserver is not installed. npm install -g pyright"));

    log->startFailures.clear();
    // A restart also works from the error state, once the cause is gone.
    runTask(service->restartLanguageService("pyright"));
    EXPECT_EQ(serviceFor("pyright").status, WorkspaceLspStatus::running);
    EXPECT_TRUE(serviceFor("pyright").running);
    // Every start re-initialises the front for the workspace first.
    EXPECT_EQ(log->configured, (QStringList{dirA.path(), dirA.path(), dirA.path()}));

    runTask(service->dispose());
    EXPECT_TRUE(log->stopped);
}

} // namespace
