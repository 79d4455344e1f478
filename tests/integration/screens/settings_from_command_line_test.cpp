// The command line and the running app agree: the real veltrio-cli changes a stored setting and
// tells the app over the single-instance channel; the app (its language, workspace service,
// settings reload and the home pages' view models) reads the store again and shows the change
// without waiting for its status cycle. Without the notice the status cycle's check brings it in;
// the app's own writes never come round; and what the user is changing in the window stays.
#include "app/gravlo_config_service.h"
#include "app/mac_i18n.h"
#include "app/settings_reload.h"
#include "core/preference_store.h"
#include "platform/single_instance.h"
#include "screens/home/relay_endpoint.h"
#include "screens/home/settings_page_model.h"
#include "screens/home/sign_in_dialog_model.h"
#include "screens/screen_registry.h"
#include "support/program_run.h"
#include "support/quiet_workspace_front.h"
#include "support/run_task.h"
#include "support/scoped_env.h"
#include "support/scoped_home.h"
#include "workspace/workspace_service.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using testing_support::waitUntil;

namespace {

const QString kUpdated = QStringLiteral("The running app was updated.\n");

class SettingsFromTheCommandLine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime.isValid() && gravloHome.isValid() && folders.isValid());
        env = QProcessEnvironment::systemEnvironment();
        ASSERT_EQ(gravlo({"config", "set", "models.providers.openai",
                          R"({"baseUrl":"https://api.example.test/v1","models":[{"id":"gpt-5"},{"id":"gpt-5-mini"}]})",
                          "--strict-json"}).code,
                  0);

        preferences = std::make_unique<SettingsPreferenceStore>();
        i18n = MacI18n::load(*preferences, [] { return QStringLiteral("en_US"); });
        workspace = std::make_unique<WorkspaceService>(*preferences, std::make_unique<testing_support::QuietWorkspaceFront>(),
                                                       noPrograms, clock);
        config = std::make_unique<GravloConfigService>(runner, *preferences);
        SettingsReload::Parts parts;
        parts.preferences = preferences.get();
        parts.i18n = i18n.get();
        parts.workspace = workspace.get();
        parts.clock = &clock;
        reload = std::make_unique<SettingsReload>(parts);
        reload->start();
        instance = std::make_unique<SingleInstance>(runtime.path());
        ASSERT_EQ(instance->claim(), SingleInstance::Role::Primary);
        reload->follow(*instance);

        // The home pages as the app creates them.
        ScreenContext context;
        context.workspace = workspace.get();
        context.config = config.get();
        context.i18n = i18n.get();
        context.clock = &clock;
        context.settingsReload = reload.get();
        createHomeScreenModels(context);
        signIn = qobject_cast<SignInDialogModel *>(ScreenRegistry::instance()->model(QStringLiteral("signIn")));
        settings = qobject_cast<SettingsPageModel *>(ScreenRegistry::instance()->model(QStringLiteral("settings")));
        ASSERT_TRUE(signIn && settings);
        settings->panelShown();
        ASSERT_TRUE(waitUntil([&] { return settings->panelState() == QLatin1String("loaded"); }, 30000)) << settings->loadError().toStdString();
        writesBefore = preferences->writeCount();
    }

    void TearDown() override
    {
        // A reload the last notice started ends before the services it uses go.
        if (settings)
            waitUntil([&] { return settings->panelState() != QLatin1String("loading"); }, 30000);
        for (const char *name : {"home", "guide", "settings", "signIn"}) {
            delete ScreenRegistry::instance()->model(QString::fromLatin1(name));
            ScreenRegistry::instance()->set(QString::fromLatin1(name), nullptr);
        }
        reload.reset();
        instance.reset();
        testing_support::drainEvents();
    }

    testing_support::ProgramOutcome gravlo(const QStringList &args) const
    {
        return testing_support::runProgram(testing_support::kGravloBinary, args, env);
    }

    // The real command line, while the app's event loop goes on (it answers the notice).
    testing_support::ProgramOutcome cli(const QStringList &args, const QProcessEnvironment &where)
    {
        QProcess process;
        process.setProcessEnvironment(where);
        process.start(testing_support::kCliBinary, args);
        testing_support::ProgramOutcome outcome;
        if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, 60000)) {
            process.kill();
            process.waitForFinished();
            return outcome;
        }
        outcome.code = process.exitCode();
        outcome.out = QString::fromUtf8(process.readAllStandardOutput());
        outcome.err = QString::fromUtf8(process.readAllStandardError());
        return outcome;
    }
    testing_support::ProgramOutcome cli(const QStringList &args) { return cli(args, env); }

    QString folder(const QString &name) const
    {
        QDir(folders.path()).mkpath(name);
        return QDir(folders.path()).filePath(name);
    }

    testing_support::ScopedHome home;
    QTemporaryDir runtime;
    QTemporaryDir gravloHome;
    QTemporaryDir folders;
    testing_support::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime.path().toUtf8()};
    testing_support::ScopedEnv gravloDir{"GRAVLO_HOME", gravloHome.path().toUtf8()};
    testing_support::ScopedEnv gravloBin{"GRAVLO_BIN", testing_support::kGravloBinary.toUtf8()};
    testing_support::ScopedEnv relayOverride{relay_endpoint::kEnvironmentVariable, std::nullopt};
    QProcessEnvironment env;

    ManualClock clock;
    ProcessRunner runner;
    testing_support::NoProgramsRunner noPrograms;
    std::unique_ptr<SettingsPreferenceStore> preferences;
    std::unique_ptr<MacI18n> i18n;
    std::unique_ptr<WorkspaceService> workspace;
    std::unique_ptr<GravloConfigService> config;
    std::unique_ptr<SettingsReload> reload;
    std::unique_ptr<SingleInstance> instance;
    SignInDialogModel *signIn = nullptr;
    SettingsPageModel *settings = nullptr;
    int writesBefore = 0;
};

TEST_F(SettingsFromTheCommandLine, EachSettingsCommandShowsInTheRunningAppAtOnce)
{
    const QString first = folder(QStringLiteral("alpha"));
    const QString second = folder(QStringLiteral("beta"));
    struct Case
    {
        const char *what;
        QStringList args;
        std::function<bool()> shown;
    };
    const std::vector<Case> cases{
        {"language zh", {"settings", "language", "zh"}, [&] { return i18n->languageName() == u"zh" && settings->languageMode() == u"zh"; }},
        {"language back to system", {"settings", "language", "system"}, [&] { return i18n->modeName() == u"system" && i18n->languageName() == u"en"; }},
        {"relay server", {"settings", "relay-url", "http://127.0.0.1:9"}, [&] { return signIn->relayBaseUrl() == u"http://127.0.0.1:9"; }},
        {"relay server default", {"settings", "relay-url", "default"}, [&] { return signIn->relayBaseUrl() == QLatin1String(relay_endpoint::kBuiltInBaseUrl); }},
        {"workspace", {"workspace", "select", first}, [&] { return workspace->current() && workspace->current()->path == first; }},
        {"another workspace", {"workspace", "select", second}, [&] { return workspace->current() && workspace->current()->path == second; }},
        {"model mode", {"settings", "model-mode", "custom"}, [&] { return settings->shownModeName() == u"custom"; }},
        {"default model", {"settings", "default-model", "openai/gpt-5-mini"},
         [&] { return settings->panel().snapshot && settings->panel().snapshot->defaultModel == u"openai/gpt-5-mini"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.shown()) << "already shown before the command";
        const auto outcome = cli(c.args);
        ASSERT_EQ(outcome.code, 0) << outcome.err.toStdString();
        EXPECT_TRUE(outcome.out.endsWith(kUpdated)) << outcome.out.toStdString();
        // App time stands still: the notice brought it, not the periodic check.
        EXPECT_TRUE(waitUntil(c.shown, 10000));
    }
    EXPECT_EQ(preferences->writeCount(), writesBefore) << "the app wrote nothing back";

    // The JSON form says it in a field, and stays JSON.
    const auto json = cli({"workspace", "select", first, "--json"});
    EXPECT_TRUE(json.out.contains(QStringLiteral("\"runningAppUpdated\": true"))) << json.out.toStdString();
    EXPECT_FALSE(json.out.contains(kUpdated));
}

TEST_F(SettingsFromTheCommandLine, WithoutANoticeTheStatusCycleBringsTheChangeAndTheAppsOwnWritesDoNotComeRound)
{
    // A command line that cannot reach the app's channel (another runtime folder) says nothing
    // about an app; the app shows the change at its next check.
    QTemporaryDir elsewhere;
    QProcessEnvironment detached = env;
    detached.insert(QStringLiteral("XDG_RUNTIME_DIR"), elsewhere.path());
    const auto outcome = cli({"settings", "language", "zh"}, detached);
    ASSERT_EQ(outcome.code, 0) << outcome.err.toStdString();
    EXPECT_EQ(outcome.out, QStringLiteral("Language: zh.\n"));
    testing_support::drainEvents();
    EXPECT_EQ(i18n->languageName(), QStringLiteral("en"));
    clock.advance(SettingsReload::kCheckInterval);
    EXPECT_TRUE(waitUntil([&] { return i18n->languageName() == u"zh"; }));

    // The in-app switch writes the store; the checks that follow find nothing new to apply.
    const int applied = reload->applied();
    i18n->setModeName(QStringLiteral("en"));
    for (int i = 0; i < 3; ++i)
        clock.advance(SettingsReload::kCheckInterval);
    testing_support::drainEvents();
    EXPECT_EQ(reload->applied(), applied);
    EXPECT_EQ(i18n->modeName(), QStringLiteral("en"));

    // With no app at all the command line says nothing about one.
    instance.reset();
    const auto alone = cli({"settings", "language", "zh"});
    EXPECT_EQ(alone.out, QStringLiteral("Language: zh.\n"));
}

TEST_F(SettingsFromTheCommandLine, WhatTheUserIsChangingInTheWindowStays)
{
    signIn->open(false);
    signIn->beginServerChange();
    signIn->setServerDraft(QStringLiteral("http://typing.example"));
    settings->chooseModel(QStringLiteral("openai/gpt-5"));
    const int reloads = reload->applied();

    ASSERT_TRUE(cli({"settings", "relay-url", "http://127.0.0.1:7"}).out.endsWith(kUpdated));
    ASSERT_TRUE(cli({"settings", "default-model", "openai/gpt-5-mini"}).out.endsWith(kUpdated));
    ASSERT_TRUE(waitUntil([&] { return reload->applied() >= reloads + 2; }));
    testing_support::drainEvents();

    EXPECT_TRUE(signIn->editingServer());
    EXPECT_EQ(signIn->serverDraft(), QStringLiteral("http://typing.example"));
    EXPECT_EQ(settings->panel().selectedModel, std::optional<QString>(QStringLiteral("openai/gpt-5")));
    EXPECT_EQ(settings->panel().snapshot->defaultModel, QStringLiteral("gravlo/scripted-1")) << "the panel was not reloaded under the pick";

    // Once the server change is left, the dialog names the stored server.
    signIn->cancelServerChange();
    EXPECT_EQ(signIn->relayBaseUrl(), QStringLiteral("http://127.0.0.1:7"));
}

} // namespace
