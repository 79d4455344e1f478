// The workspace page's model over the app's own workspace service, its loopback LSP front and the
// real pyright: a Python project chosen on the page lists pyright, Start runs it (the row follows),
// and the front reports it running. Skips when pyright is not installed
// (scripts/install-lsp-servers BUILD_DIR puts it into the build tree).
#include "app/mac_i18n.h"
#include "core/preference_store.h"
#include "core/process_runner.h"
#include "integration/lsp/lsp_integration_support.h"
#include "lsp/lsp_http_server.h"
#include "screens/activity/workspace_screen_model.h"
#include "support/model_rows.h"
#include "support/run_task.h"
#include "support/scoped_home.h"
#include "workspace/workspace_service.h"

#include <gtest/gtest.h>

namespace workspace_pyright {

using testing_support::rowAt;
using testing_support::waitUntil;

constexpr int kServerLimitMs = 90000;

class WorkspacePageWithPyright : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!lsp_it::npmServerPresent(QStringLiteral("pyright-langserver")))
            GTEST_SKIP() << "pyright-langserver missing; run scripts/install-lsp-servers " VELTRIO_BINARY_DIR;
        path.emplace(QStringList{lsp_it::npmBin()});
        port = lsp_it::freePort();
        service = std::make_unique<WorkspaceService>(prefs, std::make_unique<LspHttpServer>(runner, Clock::system(), port), runner);
        model = std::make_unique<WorkspaceScreenModel>(service.get(), nullptr, nullptr, &i18n);
    }
    void TearDown() override
    {
        model.reset();
        if (service)
            testing_support::runTask(service->dispose(), kServerLimitMs);
        service.reset();
    }

    QVariantMap serviceRow(const QString &serverId) const
    {
        for (int i = 0; i < model->languageServices()->rowCount(); ++i)
            if (rowAt(*model->languageServices(), i)[QStringLiteral("serverId")] == serverId)
                return rowAt(*model->languageServices(), i);
        return {};
    }

    testing_support::ScopedHome home;
    std::optional<lsp_it::PathPrefix> path;
    MemoryPreferenceStore prefs;
    MacI18n i18n{prefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    ProcessRunner runner;
    quint16 port = 0;
    std::unique_ptr<WorkspaceService> service;
    std::unique_ptr<WorkspaceScreenModel> model;
};

TEST_F(WorkspacePageWithPyright, APythonProjectListsPyrightWhichRunsAfterStart)
{
    const QString project = lsp_it::copyFixture(QStringLiteral("python_app"), home.path());
    model->chooseWorkspace(QUrl::fromLocalFile(project).toString());
    ASSERT_TRUE(waitUntil([&] { return !serviceRow(QStringLiteral("pyright")).isEmpty() && !service->loading(); }, kServerLimitMs));

    // Selecting the workspace starts the front and its enabled servers; stop pyright to press Start.
    ASSERT_TRUE(waitUntil([&] { return serviceRow(QStringLiteral("pyright"))[QStringLiteral("canAct")].toBool(); }, kServerLimitMs));
    if (serviceRow(QStringLiteral("pyright"))[QStringLiteral("running")].toBool()) {
        model->stopService(QStringLiteral("pyright"));
        ASSERT_TRUE(waitUntil([&] { return !serviceRow(QStringLiteral("pyright"))[QStringLiteral("running")].toBool(); }, kServerLimitMs));
    }
    EXPECT_EQ(serviceRow(QStringLiteral("pyright"))[QStringLiteral("actionText")].toString(), "Start");

    model->startService(QStringLiteral("pyright"));
    ASSERT_TRUE(waitUntil([&] { return serviceRow(QStringLiteral("pyright"))[QStringLiteral("running")].toBool(); }, kServerLimitMs))
        << serviceRow(QStringLiteral("pyright"))[QStringLiteral("subtitle")].toString().toStdString();
    const QVariantMap row = serviceRow(QStringLiteral("pyright"));
    EXPECT_EQ(row[QStringLiteral("actionText")].toString(), "Stop");
    EXPECT_EQ(row[QStringLiteral("subtitle")].toString(), QStringLiteral("Running on port %1").arg(port));
    EXPECT_TRUE(row[QStringLiteral("canRestart")].toBool());

    // The loopback front, which agents use, says the same.
    const Json list = lsp_it::http(port, "POST", "/lsp/list", "{}", {}, {}, kServerLimitMs).json();
    bool running = false;
    for (const Json &entry : json::at(json::at(list, "result"), "installed"))
        if (json::textOr(entry["id"]) == "pyright")
            running = entry["running"] == Json(true);
    EXPECT_TRUE(running) << json::dump(list).toStdString();
}

} // namespace workspace_pyright
