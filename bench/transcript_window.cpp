// The chat page on screen (offscreen platform, the software Qt Quick renderer, the window 760 × 900):
// - open: a 3,000-message session handed to the transcript, to the first frame that shows its
//   newest turn; resident memory added by it;
// - stream: 100 deltas a second through the chat controller into a reply that grows into a
//   1,000-line code block, with the frame intervals while it streams (the streaming cursor keeps
//   frames coming) and the longest time the event loop spent on one delta;
// - scroll: the 3,000-message transcript scrolled from the bottom to the top, 300 px a frame, each
//   step timed from the scroll to the frame that shows it; once with each step right after the
//   last frame, once with a step every 1/60 s, as a 60 Hz display paces them (the offscreen
//   platform has no refresh of its own to wait for);
// Each case runs once; the figures are counters (milliseconds, megabytes). BENCH_TRACE=1 prints the
// scroll's progress (position, resident memory) every 100 steps; BENCH_MAX_STEPS=N stops it early.
#include "app/app_root.h"
#include "app/local_gateway_access.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "screens/chat/chat_page_model.h"
#include "screens/screen_registry.h"
#include "bench_support.h"
#include "transcript_corpus.h"
#include "ui/qml_setup.h"
#include "ui/headless_display.h"
#include "ui/quick_items.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <ctime>
#include <numeric>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTimer>
#include <algorithm>
#include <malloc.h>
#include <cstdio>
#include <benchmark/benchmark.h>

Q_IMPORT_QML_PLUGIN(VeltrioPlugin)

namespace {

using namespace transcript_bench;

using bench_support::NoAccess;
using ui_support::countItems;
using ui_support::findItem;

double residentMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}


// One turn of the event loop, driven by hand (no exec() runs): the objects the views let go of with
// deleteLater() are deleted here, as a running event loop would.
void spin()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One turn of the loop that sleeps until something is due, as the app's own loop does (the
// overload above with a time limit never sleeps, so the thread would look busy all the time).
void spinWaiting()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}


double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}

// The page over an unconnected chat controller on the real clock.
struct ChatWindow
{
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    MacI18n i18n{prefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    DeviceIdentityStore identity{secure, Clock::system()};
    DeviceAuthStore auth{secure, Clock::system()};
    NoAccess access;
    // A gateway address that accepts connections and never answers: the page asks for a connection
    // when it shows, and the attempt just waits (no reconnect loop redrawing the page meanwhile).
    QTcpServer silentGateway;
    bool listening = silentGateway.listen(QHostAddress::LocalHost, 0);
    MacGatewayController controller{identity, auth, access, prefs, Clock::system(),
                                    MacGatewayController::Options{QStringLiteral("ws://127.0.0.1:%1").arg(silentGateway.serverPort())}};
    std::unique_ptr<ChatPageModel> page;
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root;
    int frames = 0;
    QElapsedTimer clock;
    std::vector<qint64> swaps;
    // Per frame: the scene graph's synchronisation and rendering (the software rasteriser's work).
    qint64 renderStart = 0;
    std::vector<double> renderMs;
    // The UI thread's CPU time up to each frame: everything the app did in a frame period, the
    // deltas, bindings, text layout, polish and the frame itself (time spent waiting for events
    // is not counted).
    std::vector<qint64> busyAtSwap;
    // The same clock at the start of each frame (index: the frame's swap) and when its scene graph
    // synchronisation starts: before the first, the events of the period ran (deltas, bindings);
    // between the two, the frame's animations and polish (item layout, text layout).
    std::vector<qint64> busyAtFrameBegin, busyAtSync;

    ChatWindow()
    {
        static bool registered = [] {
            auto *app = new AppRoot();
            VeltrioUi::registerTypes(app);
            app->finishStartup();
            return true;
        }();
        Q_UNUSED(registered);
        VeltrioUi::setI18n(&i18n);
        ChatPageModel::Parts parts;
        parts.gateway = &controller;
        parts.i18n = &i18n;
        page = std::make_unique<ChatPageModel>(parts);
        ScreenRegistry::instance()->set(QStringLiteral("chat"), page.get());
        VeltrioUi::prepareEngine(engine);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Veltrio/pages/ChatPage.qml")));
        root.reset(qobject_cast<QQuickItem *>(component.create()));
        if (!root)
            qFatal("ChatPage.qml: %s", qPrintable(component.errorString()));
        window.resize(760, 900);
        window.setColor(Qt::white);
        // As in the app: the list creates the delegates of its cache buffer asynchronously, in the
        // time the window leaves between frames.
        engine.setIncubationController(window.incubationController());
        root->setParentItem(window.contentItem());
        root->setSize(QSizeF(760, 900));
        clock.start();
        QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [this] {
            ++frames;
            swaps.push_back(clock.nsecsElapsed());
            busyAtSwap.push_back(threadCpuNs());
        });
        QObject::connect(&window, &QQuickWindow::beforeFrameBegin, &window, [this] { atFrame(busyAtFrameBegin); },
                         Qt::DirectConnection);
        QObject::connect(&window, &QQuickWindow::beforeSynchronizing, &window, [this] {
            renderStart = clock.nsecsElapsed();
            atFrame(busyAtSync);
        }, Qt::DirectConnection);
        QObject::connect(&window, &QQuickWindow::afterRendering, &window,
                         [this] { renderMs.push_back(double(clock.nsecsElapsed() - renderStart) / 1e6); }, Qt::DirectConnection);
        window.show();
        waitFrames(3);
    }
    ~ChatWindow()
    {
        root.reset();
        ScreenRegistry::instance()->set(QStringLiteral("chat"), nullptr);
        VeltrioUi::setI18n(nullptr);
        controller.dispose();
    }

    void atFrame(std::vector<qint64> &at)
    {
        at.resize(size_t(frames) + 1, 0);
        at[size_t(frames)] = threadCpuNs();
    }
    // Runs the event loop until `n` more frames were shown.
    void waitFrames(int n)
    {
        const int target = frames + n;
        QElapsedTimer limit;
        limit.start();
        while (frames < target && limit.elapsed() < 10000) {
            window.requestUpdate();
            spin();
        }
    }
    QQuickItem *find(const QString &name) const { return findItem(window.contentItem(), name); }
    QQuickItem *list() const { return find(QStringLiteral("transcriptList")); }
    // What the app kept the UI thread busy with in each frame period since the frame `firstSwap`.
    std::vector<double> busySince(size_t firstSwap) const
    {
        std::vector<double> busy;
        for (size_t i = firstSwap + 1; i < busyAtSwap.size(); ++i)
            busy.push_back(double(busyAtSwap[i] - busyAtSwap[i - 1]) / 1e6);
        return busy;
    }
};

void countBusy(benchmark::State &state, const std::vector<double> &busy)
{
    state.counters["busyP50Ms"] = percentile(busy, 0.50);
    state.counters["busyP99Ms"] = percentile(busy, 0.99);
    state.counters["busyMaxMs"] = busy.empty() ? 0 : *std::max_element(busy.begin(), busy.end());
    state.counters["busyOver16Ms"] = double(std::count_if(busy.begin(), busy.end(), [](double v) { return v > 16.7; }));
}

void BM_OpenLongSessionToFirstFrame(benchmark::State &state)
{
    for (auto _ : state) {
        ChatWindow w;
        const QList<MobileChatMessage> session = longSession(3000);
        const double before = residentMb();
        const QString newest = QStringLiteral("turn-%1").arg(*session.last().id);
        QElapsedTimer t;
        t.start();
        // What selecting the session does once its messages are there: the controller's list changes
        // and the page's transcript follows it.
        w.controller.showMessagesForTest(session);
        while (!w.find(newest) || !w.find(newest)->isVisible())
            w.waitFrames(1);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        state.counters["firstFrameMs"] = ms;
        state.counters["rssAddedMB"] = residentMb() - before;
        state.counters["turns"] = w.page->transcript()->count();
    }
}
BENCHMARK(BM_OpenLongSessionToFirstFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StreamCodeBlockAt100DeltasPerSecond(benchmark::State &state)
{
    for (auto _ : state) {
        ChatWindow w;
        w.controller.showMessagesForTest(longSession(3000));
        w.waitFrames(5);
        std::vector<Json> deltas;
        deltas.reserve(1000);
        for (int line = 1; line <= 1000; ++line)
            deltas.push_back(Json{{"state", "delta"},
                                  {"sessionKey", "main"},
                                  {"runId", "run-live"},
                                  {"seq", line},
                                  {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", growingCode(line)}}}}}}});
        size_t next = 0;
        std::vector<double> deltaMs;
        std::vector<int> deltaFrame;
        QTimer feed;
        feed.setTimerType(Qt::PreciseTimer);
        feed.setInterval(10);
        // A notified delta (one every 300 ms) also costs the page's update; split it up: the
        // controller's work up to its change signal, and the page's handling of that signal.
        QElapsedTimer t;
        qint64 signalledAt = -1;
        std::vector<double> notifiedMs, beforeSignalMs;
        QObject::connect(&w.controller, &MacGatewayController::changed, &w.controller, [&] { signalledAt = t.nsecsElapsed(); });
        QObject::connect(&feed, &QTimer::timeout, [&] {
            if (next >= deltas.size())
                return;
            signalledAt = -1;
            t.start();
            w.controller.handleEventForTest(QStringLiteral("chat"), deltas[next++]);
            const double ms = double(t.nsecsElapsed()) / 1e6;
            deltaMs.push_back(ms);
            deltaFrame.push_back(w.frames);
            if (signalledAt >= 0) {
                notifiedMs.push_back(ms);
                beforeSignalMs.push_back(double(signalledAt) / 1e6);
            }
        });
        const size_t firstSwap = w.swaps.size();
        const size_t firstRender = w.renderMs.size();
        QElapsedTimer total;
        total.start();
        feed.start();
        while (next < deltas.size())
            spinWaiting();
        feed.stop();
        // The last throttled notification, then the end of the reply.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 400)
            spinWaiting();
        std::vector<double> intervals;
        for (size_t i = firstSwap + 1; i < w.swaps.size(); ++i)
            intervals.push_back(double(w.swaps[i] - w.swaps[i - 1]) / 1e6);
        state.SetIterationTime(double(total.nsecsElapsed()) / 1e9);
        state.counters["frames"] = double(intervals.size() + 1);
        state.counters["frameP50Ms"] = percentile(intervals, 0.50);
        state.counters["frameP99Ms"] = percentile(intervals, 0.99);
        state.counters["frameMaxMs"] = intervals.empty() ? 0 : *std::max_element(intervals.begin(), intervals.end());
        state.counters["over16Ms"] = double(std::count_if(intervals.begin(), intervals.end(), [](double v) { return v > 16.7; }));
        // The app's share of each frame period: what it kept the UI thread busy with between two
        // frames. On a display paced by its refresh, a frame is late through the app only when
        // this exceeds the period.
        const std::vector<double> busy = w.busySince(firstSwap);
        if (qEnvironmentVariableIsSet("BENCH_TRACE")) {
            // The busiest frame periods, with what happened in them.
            std::vector<size_t> order(busy.size());
            std::iota(order.begin(), order.end(), size_t(0));
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return busy[a] > busy[b]; });
            for (size_t k = 0; k < std::min<size_t>(12, order.size()); ++k) {
                const size_t i = order[k];
                const size_t frame = firstSwap + 1 + i;
                const double render = frame < w.renderMs.size() ? w.renderMs[frame] : -1;
                const auto phase = [&](const std::vector<qint64> &from, const std::vector<qint64> &to) {
                    return frame < from.size() && frame < to.size() && from[frame] && to[frame]
                               ? double(to[frame] - from[frame]) / 1e6 : -1.0;
                };
                double inDeltas = 0;
                int deltasIn = 0;
                for (size_t d = 0; d < deltaMs.size(); ++d)
                    if (size_t(deltaFrame[d]) == frame) {
                        inDeltas += deltaMs[d];
                        ++deltasIn;
                    }
                std::fprintf(stderr,
                             "frame %zu: busy %.2f ms (events %.2f, animation and polish %.2f, sync, render and swap %.2f), "
                             "interval %.2f ms, render %.2f ms; %d deltas handled in it, %.2f ms\n",
                             frame, busy[i], frame < w.busyAtFrameBegin.size() ? double(w.busyAtFrameBegin[frame] - w.busyAtSwap[frame - 1]) / 1e6 : -1.0,
                             phase(w.busyAtFrameBegin, w.busyAtSync),
                             frame < w.busyAtSync.size() ? double(w.busyAtSwap[frame] - w.busyAtSync[frame]) / 1e6 : -1.0,
                             intervals[i], render, deltasIn, inDeltas);
            }
        }
        countBusy(state, busy);
        const std::vector<double> renders(w.renderMs.begin() + std::min(w.renderMs.size(), firstRender), w.renderMs.end());
        state.counters["renderP50Ms"] = percentile(renders, 0.50);
        state.counters["renderP99Ms"] = percentile(renders, 0.99);
        state.counters["notifiedP50Ms"] = percentile(notifiedMs, 0.5);
        state.counters["notifiedMaxMs"] = notifiedMs.empty() ? 0 : *std::max_element(notifiedMs.begin(), notifiedMs.end());
        state.counters["notifiedThroughPageP50Ms"] = percentile(beforeSignalMs, 0.5);
        state.counters["deltaMaxMs"] = deltaMs.empty() ? 0 : *std::max_element(deltaMs.begin(), deltaMs.end());
        state.counters["deltaP99Ms"] = percentile(deltaMs, 0.99);
        state.counters["codeChunks"] = w.page->transcript()->itemsAt(0) ? w.page->transcript()->itemsAt(0)->count() : 0;
    }
}
BENCHMARK(BM_StreamCodeBlockAt100DeltasPerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Scrolls from the bottom to the top, 300 px a step. With a period, a step starts every `periodMs`
// as a display's refresh would start it, and the event loop sleeps in between (the list then
// creates the delegates of its buffer there, through the window's incubation controller); without
// one, each step follows the frame of the last at once, leaving the app no time between frames.
void scrollToTheTop(benchmark::State &state, double periodMs)
{
    for (auto _ : state) {
        ChatWindow w;
        const QList<MobileChatMessage> session = longSession(3000);
        w.controller.showMessagesForTest(session);
        w.waitFrames(5);
        const double before = residentMb();
        QQuickItem *list = w.list();
        const QString oldest = QStringLiteral("turn-%1").arg(*session.first().id);
        std::vector<double> steps;
        QElapsedTimer total;
        total.start();
        const int maxSteps = qEnvironmentVariableIsSet("BENCH_MAX_STEPS") ? qEnvironmentVariableIntValue("BENCH_MAX_STEPS") : 20000;
        const size_t firstSwap = w.busyAtSwap.size();
        QElapsedTimer paced;
        paced.start();
        for (int step = 0; step < maxSteps; ++step) {
            if (periodMs > 0) {
                const qint64 due = qint64(double(step) * periodMs * 1e6);
                if (paced.nsecsElapsed() < due) {
                    QEventLoop idle;
                    QTimer::singleShot(int((due - paced.nsecsElapsed()) / 1000000), Qt::PreciseTimer, &idle, &QEventLoop::quit);
                    idle.exec();
                }
            }
            const qreal y = list->property("contentY").toReal();
            const qreal top = list->property("originY").toReal();
            if (y <= top + 0.5 && w.find(oldest))
                break;
            QElapsedTimer t;
            t.start();
            list->setProperty("contentY", std::max(top, y - 300));
            w.waitFrames(1);
            steps.push_back(double(t.nsecsElapsed()) / 1e6);
            if (qEnvironmentVariableIsSet("BENCH_TRACE") && step % 100 == 0)
                std::fprintf(stderr, "step %d y=%.0f top=%.0f rss=%.0f MB last=%.1f ms\n", step, y, top, residentMb(),
                             steps.back());
        }
        state.SetIterationTime(double(total.nsecsElapsed()) / 1e9);
        state.counters["steps"] = double(steps.size());
        state.counters["frameP50Ms"] = percentile(steps, 0.50);
        state.counters["frameP99Ms"] = percentile(steps, 0.99);
        state.counters["frameMaxMs"] = steps.empty() ? 0 : *std::max_element(steps.begin(), steps.end());
        // What the app kept the UI thread busy with in each frame period, the work between frames
        // (the buffer's delegates, when paced) included: on a display paced by its refresh, a
        // frame is late through the app when this exceeds the period.
        countBusy(state, w.busySince(firstSwap));
        state.counters["reachedTop"] = w.find(oldest) ? 1 : 0;
        state.counters["rssAddedMB"] = residentMb() - before;
        // What stays once the engine has collected the delegates' garbage and the allocator has
        // given free pages back.
        w.engine.collectGarbage();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        malloc_trim(0);
        state.counters["rssAddedAfterGcMB"] = residentMb() - before;
        state.counters["itemModels"] = w.page->transcript()->itemsModelCount();
        state.counters["turnItemsAlive"] = countItems(w.window.contentItem(), QStringLiteral("turn-"));
        state.counters["markdownItemsAlive"] = countItems(w.window.contentItem(), QStringLiteral("markdownText"));
    }
}
void BM_ScrollLongSessionToTheTop(benchmark::State &state) { scrollToTheTop(state, 0); }
BENCHMARK(BM_ScrollLongSessionToTheTop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScrollLongSessionToTheTopAt60Hz(benchmark::State &state) { scrollToTheTop(state, 1000.0 / 60); }
BENCHMARK(BM_ScrollLongSessionToTheTopAt60Hz)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    ui_support::preferHeadlessDisplay();
    QGuiApplication app(argc, argv);
    return bench_support::runBenchmarks(argc, argv);
}
