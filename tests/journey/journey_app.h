#pragma once
// The app as a person meets it: the real Main.qml with the services main() builds (AppServices over
// this user's settings and the test run's keyring), on a fresh HOME, against the stand-in gateway on
// its fixed port and, when asked, the stand-in relay as the app's relay. A journey acts only through
// the window's items: clicks at their centre, keys to the item that has the focus. Every QML
// warning is kept; Journeys fails a journey that had any.
//
// App time runs on a manual clock that follows real time; skip() moves it on at once where the app
// would otherwise wait seconds (its status loop), so no journey sleeps through a real delay.
#include "app/app_root.h"
#include "app/app_services.h"
#include "app/mac_i18n.h"
#include "core/clock.h"
#include "core/preference_store.h"
#include "integration/relay/relay_process.h"
#include "platform/single_instance.h"
#include "platform/window_manager.h"
#include "support/fake_programs.h"
#include "support/log_capture.h"
#include "support/program_run.h"
#include "support/qt_printers.h"
#include "support/scoped_home.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

namespace journey {

struct Options
{
    // The stand-in gateway on 127.0.0.1:18789, over a state directory in the HOME.
    bool gateway = true;
    // The stand-in relay on a free port, written into the app's configuration as its relay.
    bool relay = false;
    // The gateway's tool where the app looks for it; without it the app can start no gateway.
    bool tool = true;
    // The engine's whole QML import path (empty: the app's own); a test leaves a module out this way.
    QStringList importPaths{};
};

// Sets environment variables for the life of the object and puts the old values back.
class ScopedEnv
{
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv();
    void set(const char *name, const QByteArray &value);
    void unset(const char *name);

private:
    void remember(const char *name);
    QList<QPair<QByteArray, std::optional<QByteArray>>> m_saved;
};

class JourneyApp
{
public:
    explicit JourneyApp(Options options = {});
    ~JourneyApp();
    JourneyApp(const JourneyApp &) = delete;
    JourneyApp &operator=(const JourneyApp &) = delete;

    // What main() does: the services, the window, the first frame, the controller screen's start.
    // Returns false (the reason in `startError`) when the window does not load.
    bool start();
    // What Quit does: the screen lets its services go, the window closes. stop() + start() is a restart.
    void stop();
    bool running() const { return m_window != nullptr; }
    QString startError;
    // The modules the start-up check found missing.
    QStringList missingModules;

    QQuickWindow *window() const { return m_window; }
    AppServices &services() { return *m_services; }

    // The visible item of that objectName (popups included), or null.
    QQuickItem *find(const QString &name) const;
    // Every visible item of that objectName.
    QList<QQuickItem *> findAll(const QString &name) const;
    // Every visible item for which `match` holds, in the order of the scene.
    QList<QQuickItem *> findWhere(const std::function<bool(QQuickItem *)> &match) const;
    // The visible item whose `text` is exactly `text`, or null.
    QQuickItem *findText(const QString &text, QQuickItem *below = nullptr) const;
    // Every visible text below `below` (the whole window when null): Text, TextEdit and fields.
    QStringList texts(QQuickItem *below = nullptr) const;
    // Waits for the visible item (null when it did not appear in time).
    QQuickItem *waitFor(const QString &name, int limitMs = 10000);
    // Spins the app (events, app time) until `done` holds or `limitMs` of real time passed.
    bool waitUntil(const std::function<bool()> &done, int limitMs = 15000);
    // Lets a moment of events and app time pass (animations, throttles, a reply piece).
    void settle(int ms = 100);
    // Moves app time on by `by` at once.
    void skip(Millis by);

    // A mouse click at the item's centre; the named form waits for a visible, enabled item first
    // and fails the test when there is none.
    void click(QQuickItem *item);
    bool click(const QString &name);
    // Moves the mouse over the item's centre (hover handlers see it).
    void hover(QQuickItem *item);
    // Types into the item that has the focus; keys to it.
    void type(const QString &text);
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // Clicks a text field and types `text` over what it held.
    void fill(const QString &fieldName, const QString &text);

    // build/screenshots/journey-<test>-<nn>-<step>.png
    void shoot(const QString &step);

    // What QML warned of since the start (engine warnings and console warnings).
    QStringList qmlWarnings() const { return m_qmlWarnings; }
    const testing_support::LogCapture &log() const { return m_log; }

    QString home() const { return m_home.path(); }
    // The stand-ins for system programs (systemctl, xdg-open) and what they were asked.
    const testing_support::FakePrograms &fakes() const { return m_fakes; }
    QString relayUrl() const { return m_relay ? m_relay->url() : QString(); }
    // The stand-in gateway's tool (blocking) and the command-line app (the app runs on meanwhile),
    // with the journey's environment.
    testing_support::ProgramOutcome gravlo(const QStringList &args) const;
    testing_support::ProgramOutcome cli(const QStringList &args, const QByteArray &input = {});
    QProcessEnvironment environment() const { return m_env; }

private:
    void pump(int waitMs);
    static void onMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

    Options m_options;
    testing_support::ScopedHome m_home;
    ScopedEnv m_scopedEnv;
    testing_support::FakePrograms m_fakes;
    QProcessEnvironment m_env;
    std::optional<relay_testing::RelayProcess> m_relay;
    testing_support::LogCapture m_log;
    QStringList m_qmlWarnings;
    QtMessageHandler m_previousHandler = nullptr;
    int m_shots = 0;

    // Starts at the real time (the gateway checks how old a signature is) and follows it.
    ManualClock m_clock{QDateTime::currentDateTimeUtc()};
    qint64 m_clockLeadMs = 0;
    std::unique_ptr<SettingsPreferenceStore> m_preferences;
    std::unique_ptr<MacI18n> m_i18n;
    std::unique_ptr<AppServices> m_services;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    std::unique_ptr<QtWindowManager> m_windows;
};

// A journey: one JourneyApp per test, failed on any QML warning it met.
class Journeys : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (!app)
            return;
        EXPECT_TRUE(app->qmlWarnings().isEmpty()) << app->qmlWarnings().join(u'\n').toStdString();
        // What the app logged last, to read a failed journey by.
        if (HasFailure())
            std::fprintf(stderr, "%s\n", qPrintable(app->log().lines().mid(app->log().lines().size() - 80).join(u'\n')));
        app.reset();
    }
    // Starts the app (with the stand-ins asked for) and fails the test when its window does not load.
    JourneyApp &launch(Options options = {});
    // The same, with the app's single-instance channel open in a runtime folder of this journey, as
    // main() opens it: the command line finds it there through the same environment, so its
    // settings commands reach the open window.
    JourneyApp &launchWithInstanceChannel(Options options = {});

    // (Before `app`: the app goes first.)
    std::optional<QTemporaryDir> m_runtime;
    std::unique_ptr<ScopedEnv> m_runtimeEnv;
    std::unique_ptr<SingleInstance> m_instance;
    std::optional<JourneyApp> app;
};

// The keyring outlives a journey: a journey that signs in holds one of these, so whatever happens,
// this machine ends signed out. The app stops first: a running app may store its credentials again
// after the command line cleared them.
struct SignOutAtEnd
{
    JourneyApp &app;
    ~SignOutAtEnd()
    {
        app.stop();
        const auto out = app.cli({"account", "sign-out"});
        EXPECT_EQ(out.code, 0) << "signing out at the end failed: " << out.err.toStdString() << out.out.toStdString();
    }
};

// The user-visible texts of the chat page's transcript, as shown (every turn the list has made).
QStringList transcriptTexts(const JourneyApp &app);
// The chat page shows its send button, not the stop button: no reply runs.
bool chatIdle(const JourneyApp &app);
// Types `text` into the composer and sends it with Return; waits until the text shows in the
// transcript and, when `waitForReply`, until the reply ended. False when either did not happen.
bool sendInChat(JourneyApp &app, const QString &text, bool waitForReply = true);
// The title text of the sidebar's chat entry showing `title` (a click on it opens the chat), or null.
QQuickItem *chatEntry(const JourneyApp &app, const QString &title);
// The title the chat page's top bar shows.
QString chatTitle(const JourneyApp &app);

} // namespace journey
