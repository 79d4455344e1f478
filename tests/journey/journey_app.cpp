#include "journey/journey_app.h"

#include "app/controller_files.h"
#include "ui/page_harness.h"
#include "ui/qml_setup.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <csignal>

namespace journey {

namespace {

// Qt's message handler is a plain function without a context argument, so onMessage() finds its
// app here. There is one slot, hence one JourneyApp at a time.
JourneyApp *g_current = nullptr;

// Registers the QML singletons once per process; the one app root lives as long as the process.
AppRoot &appRoot()
{
    // Never deleted, so it is still there for every later start() in the process.
    static AppRoot *root = [] {
        auto *r = new AppRoot();
        VeltrioUi::registerTypes(r);
        return r;
    }();
    return *root;
}

// Visits a parent before its children. An invisible item ends the walk for its whole subtree, and
// null is accepted, so callers can pass the content of a window that is not there.
void collect(QQuickItem *item, const std::function<void(QQuickItem *)> &visit)
{
    if (!item || !item->isVisible())
        return;
    visit(item);
    for (QQuickItem *child : item->childItems())
        collect(child, visit);
}

// The text an item shows: plain text of a text edit (a Markdown reply is rich text), else `text`.
std::optional<QString> shownText(QQuickItem *item)
{
    if (item->inherits("QQuickTextEdit")) {
        QString plain;
        QMetaObject::invokeMethod(item, "getText", Q_RETURN_ARG(QString, plain), Q_ARG(int, 0),
                                  Q_ARG(int, item->property("length").toInt()));
        return plain;
    }
    // No value means "not a text item", which differs from a text item that is empty: findText()
    // with an empty string matches only the latter.
    if (!item->inherits("QQuickText") && !item->inherits("QQuickTextInput"))
        return std::nullopt;
    return item->property("text").toString();
}

// Ends every stand-in gateway serving `stateDir` (found by its command line), and waits for it.
void stopGatewaysOf(const QString &stateDir)
{
    QList<pid_t> pids;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        // /proc also lists entries that are not processes, and a process may exit between the
        // listing and the open; both are skipped.
        if (!number || !cmdline.open(QIODevice::ReadOnly))
            continue;
        // The kernel separates arguments with NUL bytes. For "gravlo gateway run --state-dir /x"
        // the flag is at index 3 and the directory at index 4; the bounds check below covers a
        // flag with nothing after it.
        const QList<QByteArray> argv = cmdline.readAll().split('\0');
        const qsizetype dir = argv.indexOf("--state-dir");
        if (argv.contains("gateway") && argv.contains("run") && dir >= 0 && dir + 1 < argv.size()
            && QString::fromUtf8(argv[dir + 1]) == stateDir)
            pids << pid;
    }
    for (const pid_t pid : pids)
        ::kill(pid, SIGTERM);
    // All processes are signalled before this wait, and they share one limit of 5 seconds. If the
    // first uses it up, a second that is still alive is killed without further waiting.
    QElapsedTimer waited;
    waited.start();
    for (const pid_t pid : pids) {
        // Signal 0 delivers nothing; it only tells whether the process still exists.
        while (::kill(pid, 0) == 0 && waited.elapsed() < 5000)
            QThread::msleep(20);
        if (::kill(pid, 0) == 0)
            ::kill(pid, SIGKILL);
    }
}

QString testName()
{
    // Null when no test is running, hence the fallback name.
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? QString::fromLatin1(info->name()) : QStringLiteral("journey");
}

} // namespace

ScopedEnv::~ScopedEnv()
{
    // Backwards, because a variable changed twice is saved twice. With A at first, then set to B
    // and to C, the list holds A, B; undoing it in reverse ends on A, while forwards would leave
    // B.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second)
            qputenv(it->first.constData(), *it->second);
        else
            qunsetenv(it->first.constData());
    }
}

void ScopedEnv::remember(const char *name)
{
    // Must run before the change. No value records that the variable was unset, so the destructor
    // removes it instead of leaving it set but empty.
    m_saved.append({QByteArray(name), qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt});
}

void ScopedEnv::set(const char *name, const QByteArray &value)
{
    remember(name);
    qputenv(name, value);
}

void ScopedEnv::unset(const char *name)
{
    remember(name);
    qunsetenv(name);
}

JourneyApp::JourneyApp(Options options) : m_options(std::move(options))
{
    g_current = this;
    // Set after the members are built, so the handler in place by then is the one that messages
    // are passed on to.
    m_previousHandler = qInstallMessageHandler(&JourneyApp::onMessage);

    // This process is the app: its gateway tool, its state, no caller's token.
    m_scopedEnv.set("GRAVLO_HOME", (home() + QStringLiteral("/.gravlo")).toUtf8());
    m_scopedEnv.set("GRAVLO_BIN", m_options.tool ? testing_support::kGravloBinary.toUtf8() : (home() + "/no-gravlo").toUtf8());
    m_scopedEnv.unset("GRAVLO_TOKEN");
    // No service manager here, as in a container; the browser only records what it was asked.
    m_fakes.add(QStringLiteral("systemctl"), QStringLiteral("echo 'Failed to connect to bus: No medium found' >&2; exit 1"));
    m_fakes.add(QStringLiteral("xdg-open"), QStringLiteral("exit 0"));
    // gravlo() and cli() give this copy to their child processes, so the variables above have to
    // be set first; later changes to the process environment do not reach those children.
    m_env = QProcessEnvironment::systemEnvironment();

    if (m_options.gateway) {
        // EXPECT rather than ASSERT, which gtest does not allow in a constructor: a failure is
        // recorded and the set-up goes on.
        EXPECT_FALSE(testing_support::loopbackPortTaken(18789)) << "another gateway answers on 127.0.0.1:18789";
        const auto started = gravlo({QStringLiteral("daemon"), QStringLiteral("start")});
        EXPECT_EQ(started.code, 0) << started.err.toStdString();
    }
    if (m_options.relay) {
        m_relay.emplace();
        EXPECT_TRUE(m_relay->started()) << m_relay->errors().toStdString();
        // The relay's address is known only once it runs, and the configuration has to hold it
        // before start() builds the services.
        controller_files::saveControllerConfig({{QString::fromLatin1(controller_files::kRelayBaseUrlKey), m_relay->url()}});
    }
}

JourneyApp::~JourneyApp()
{
    // The app goes before the gateway and relay it talks to. Does nothing when the test has
    // stopped it already.
    stop();
    // The app may have started the gateway itself (its local AI start): stopped either way.
    if (m_options.gateway || m_options.tool) {
        gravlo({QStringLiteral("daemon"), QStringLiteral("stop")});
        // A gateway its tool lost track of (two starts at once) ends too: it holds the fixed port.
        stopGatewaysOf(home() + QStringLiteral("/.gravlo"));
    }
    m_relay.reset();
    // The handler is put back before the pointer is cleared: onMessage() passes nothing on without
    // a current app, so messages in between would be lost.
    qInstallMessageHandler(m_previousHandler);
    g_current = nullptr;
}

bool JourneyApp::start()
{
    AppRoot &root = appRoot();
    // The root outlives each run, so a restart finds it as the last run left it.
    root.resetStartup();
    m_preferences = std::make_unique<SettingsPreferenceStore>();
    m_i18n = MacI18n::load(*m_preferences);
    VeltrioUi::setI18n(m_i18n.get());
    m_services = std::make_unique<AppServices>(*m_preferences, m_i18n.get(), m_clock);
    VeltrioUi::publishServices(*m_services, m_i18n.get());

    m_engine = std::make_unique<QQmlApplicationEngine>();
    VeltrioUi::prepareEngine(*m_engine);
    // Replaces the list instead of adding to it, so it has to come after prepareEngine().
    if (!m_options.importPaths.isEmpty())
        m_engine->setImportPathList(m_options.importPaths);
    // Connected before the load, so that errors in Main.qml end up in startError. The engine is
    // also the context object, which ends the connection with it.
    QObject::connect(m_engine.get(), &QQmlEngine::warnings, m_engine.get(), [this](const QList<QQmlError> &warnings) {
        for (const QQmlError &w : warnings)
            m_qmlWarnings << w.toString();
    });
    missingModules = VeltrioUi::checkRuntimeModules(*m_engine);
    m_engine->load(VeltrioUi::mainUrl());
    m_window = m_engine->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(m_engine->rootObjects().first());
    if (!m_window) {
        startError = QStringLiteral("Main.qml did not load: ") + m_qmlWarnings.join(u'\n');
        return false;
    }
    m_windows = std::make_unique<QtWindowManager>(m_window);
    WindowOptions windowOptions;
    windowOptions.title = m_i18n->strings().appTitle();
    m_windows->initWindow(windowOptions);
    m_windows->show();
    if (!waitUntil([this] { return m_window->isExposed(); }, 5000)) {
        startError = QStringLiteral("the window was never exposed");
        return false;
    }
    root.finishStartup();
    m_services->controller().start();
    settle();
    return true;
}

void JourneyApp::stop()
{
    // The services exist from early in start(), so this also cleans up after a start that failed
    // later on.
    if (!m_services)
        return;
    m_services->controller().dispose();
    // The window manager holds a pointer to the window, and the engine owns that window, so the
    // manager goes first. The events that follow run while the services still exist; the services
    // then go before the translations and preferences they were built from.
    m_windows.reset();
    m_engine.reset();
    m_window = nullptr;
    settle(50);
    m_services.reset();
    VeltrioUi::setI18n(nullptr);
    m_i18n.reset();
    m_preferences.reset();
    testing_support::drainEvents();
}

void JourneyApp::onMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    JourneyApp *app = g_current;
    const QByteArray category(context.category ? context.category : "");
    // Some QML messages arrive under another category and are known only by their source position,
    // as in "Main.qml:12: ...".
    const bool fromQml = category.startsWith("qml") || category.startsWith("js") || message.contains(QStringLiteral(".qml:"));
    // The two types are named one by one because QtMsgType is not ordered by severity: QtInfoMsg
    // has the highest value.
    if (app && type != QtDebugMsg && type != QtInfoMsg && fromQml)
        app->m_qmlWarnings << message;
    if (app && app->m_previousHandler)
        app->m_previousHandler(type, context, message);
}

void JourneyApp::pump(int waitMs)
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, waitMs);
    // App time keeps up with real time (and any lead that skip() gave it).
    const qint64 target = QDateTime::currentMSecsSinceEpoch() + m_clockLeadMs;
    // Only ever forwards. With real time at 100000, a lead of 3000 and app time at 100010, the
    // clock advances by 2990; if the system time steps back, app time stands still until it is
    // passed again.
    if (target > m_clock.nowMs())
        m_clock.advance(Millis(target - m_clock.nowMs()));
}

bool JourneyApp::waitUntil(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is checked before the time, so one that already holds returns without
    // processing events, and one met by the last pump still counts.
    while (!done()) {
        if (timer.elapsed() >= limitMs)
            return false;
        pump(10);
    }
    return true;
}

void JourneyApp::settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        pump(10);
    testing_support::drainEvents();
}

void JourneyApp::skip(Millis by)
{
    // The lead is kept, so skips add up and app time stays ahead from then on, also across stop()
    // and start().
    m_clockLeadMs += by.count();
    pump(0);
    testing_support::drainEvents();
}

// The scene owns the items, so a returned pointer may be gone once events have been processed;
// look it up again after waiting.
QList<QQuickItem *> JourneyApp::findWhere(const std::function<bool(QQuickItem *)> &match) const
{
    QList<QQuickItem *> found;
    if (m_window)
        collect(m_window->contentItem(), [&](QQuickItem *item) {
            if (match(item))
                found << item;
        });
    return found;
}

QList<QQuickItem *> JourneyApp::findAll(const QString &name) const
{
    return findWhere([&](QQuickItem *item) { return item->objectName() == name; });
}

QQuickItem *JourneyApp::find(const QString &name) const
{
    const QList<QQuickItem *> all = findAll(name);
    return all.isEmpty() ? nullptr : all.first();
}

QQuickItem *JourneyApp::findText(const QString &text, QQuickItem *below) const
{
    QQuickItem *match = nullptr;
    collect(below ? below : (m_window ? m_window->contentItem() : nullptr), [&](QQuickItem *item) {
        if (!match && shownText(item) == text)
            match = item;
    });
    return match;
}

QStringList JourneyApp::texts(QQuickItem *below) const
{
    QStringList out;
    collect(below ? below : (m_window ? m_window->contentItem() : nullptr), [&](QQuickItem *item) {
        if (const auto text = shownText(item); text && !text->isEmpty())
            out << *text;
    });
    return out;
}

QQuickItem *JourneyApp::waitFor(const QString &name, int limitMs)
{
    QQuickItem *item = nullptr;
    waitUntil([&] { return (item = find(name)) != nullptr; }, limitMs);
    return item;
}

void JourneyApp::click(QQuickItem *item)
{
    if (!item) {
        ADD_FAILURE() << "click on a missing item";
        return;
    }
    // The item settles into place first: a popup opening, a page fading in (until the fade ends,
    // the page fading out lies over it).
    settle(50);
    // Without a visible page area there is no fade to wait for. The result is not checked: after 2
    // seconds the click is sent anyway.
    waitUntil([this] {
        QQuickItem *pages = find(QStringLiteral("pageArea"));
        return !pages || !pages->property("fading").toBool();
    }, 2000);
    ui_support::clickItem(m_window, item);
    settle(50);
}

bool JourneyApp::click(const QString &name)
{
    QQuickItem *item = nullptr;
    // Looked up anew on each round, since events may have replaced the item. A width of zero means
    // it has not been laid out yet.
    const bool ready = waitUntil([&] { return (item = find(name)) != nullptr && item->isEnabled() && item->width() > 0; });
    if (!ready) {
        ADD_FAILURE() << "no visible, enabled item " << name.toStdString() << (item ? " (disabled)" : "");
        return false;
    }
    click(item);
    return true;
}

void JourneyApp::hover(QQuickItem *item)
{
    // Unlike click(), this needs an item that is not null.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseMove(m_window, centre.toPoint());
    settle(50);
}

void JourneyApp::type(const QString &text)
{
    for (const QChar ch : text) {
        const char16_t upper = ch.toUpper().unicode();
        // Qt's key codes match upper-case ASCII, so 'a' is sent as 0x41, Qt::Key_A. Other
        // characters, such as 'é', have no such match here and travel only in the event's text.
        const auto code = upper < 0x80 ? Qt::Key(upper) : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Click, m_window, code, QString(ch), Qt::NoModifier);
    }
    settle(20);
}

void JourneyApp::key(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QTest::keyClick(m_window, key, modifiers);
    settle(20);
}

void JourneyApp::fill(const QString &fieldName, const QString &text)
{
    if (!click(fieldName))
        return;
    QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
    // Deletes the selection explicitly, so that filling with an empty text clears the field too.
    QTest::keyClick(m_window, Qt::Key_Backspace);
    type(text);
}

void JourneyApp::shoot(const QString &step)
{
    if (!m_window)
        return;
    settle(50);
    QDir().mkpath(QStringLiteral(VELTRIO_SCREENSHOT_DIR));
    // The counter is padded to two digits, giving for example
    // journey-ApprovalsDeniedAndAllowed-01-deny-asked.png.
    const QString file = QStringLiteral(VELTRIO_SCREENSHOT_DIR "/journey-%1-%2-%3.png")
                             .arg(testName())
                             .arg(++m_shots, 2, 10, QLatin1Char('0'))
                             .arg(step);
    m_window->grabWindow().save(file);
}

testing_support::ProgramOutcome JourneyApp::gravlo(const QStringList &args) const
{
    return testing_support::runProgram(testing_support::kGravloBinary, args, m_env);
}

testing_support::ProgramOutcome JourneyApp::cli(const QStringList &args, const QByteArray &input)
{
    // The app goes on meanwhile (it hears the gateway's events of what the command does).
    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(testing_support::kCliBinary, args);
    process.write(input);
    // Tells the command that its input has ended; one that reads to the end would otherwise wait.
    process.closeWriteChannel();
    testing_support::ProgramOutcome outcome;
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, 90000)) {
        process.kill();
        process.waitForFinished();
        outcome.err = QStringLiteral("timed out");
        return outcome;
    }
    // A crash has no meaningful exit code, so it is reported as -1.
    outcome.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

JourneyApp &Journeys::launch(Options options)
{
    // An app already held here is destroyed before the new one is built, which keeps to one at a
    // time.
    app.emplace(std::move(options));
    const bool started = app->start();
    EXPECT_TRUE(started) << app->startError.toStdString();
    return *app;
}

JourneyApp &Journeys::launchWithInstanceChannel(Options options)
{
    m_runtime.emplace();
    EXPECT_TRUE(m_runtime->isValid());
    m_runtimeEnv = std::make_unique<ScopedEnv>();
    // Has to precede launch(): the JourneyApp constructor copies the environment that cli() later
    // uses.
    m_runtimeEnv->set("XDG_RUNTIME_DIR", m_runtime->path().toUtf8());
    JourneyApp &started = launch(std::move(options));
    if (!started.running())
        return started;
    m_instance = std::make_unique<SingleInstance>(m_runtime->path());
    EXPECT_EQ(m_instance->claim(), SingleInstance::Role::Primary);
    started.services().settingsReload().follow(*m_instance);
    return started;
}

QStringList transcriptTexts(const JourneyApp &app)
{
    QQuickItem *list = app.find(QStringLiteral("transcriptList"));
    // Checked here because texts() given null would read the whole window.
    return list ? app.texts(list) : QStringList();
}

bool chatIdle(const JourneyApp &app)
{
    QQuickItem *action = app.find(QStringLiteral("composerAction"));
    // A page without the button counts as not idle, so waiting on this also waits for the chat
    // page to show.
    return action && !action->property("busy").toBool();
}

bool sendInChat(JourneyApp &app, const QString &text, bool waitForReply)
{
    if (!app.click(QStringLiteral("composerInput")))
        return false;
    app.type(text);
    // Sendable once connected: the send button lights up.
    if (!app.waitUntil([&] {
            QQuickItem *action = app.find(QStringLiteral("composerAction"));
            return action && action->isEnabled() && !action->property("busy").toBool();
        }, 30000))
        return false;
    app.key(Qt::Key_Return);
    if (!app.waitUntil([&] { return transcriptTexts(app).join(u'\n').contains(text); }))
        return false;
    // Without waitForReply the reply may still be running on return, which a command that stops
    // for an approval needs.
    return !waitForReply || app.waitUntil([&] { return chatIdle(app); }, 30000);
}

QQuickItem *chatEntry(const JourneyApp &app, const QString &title)
{
    QQuickItem *list = app.find(QStringLiteral("chatList"));
    // Searching only the list keeps the same title in the top bar from matching; a null list would
    // make findText() search everywhere.
    return list ? app.findText(title, list) : nullptr;
}

QString chatTitle(const JourneyApp &app)
{
    QQuickItem *title = app.find(QStringLiteral("chatTitle"));
    return title ? title->property("text").toString() : QString();
}

} // namespace journey
