/*
 * Carries SIGINT and SIGTERM from the signal handler through a pipe to a socket notifier, which
 * calls the current watcher from the event loop of the thread that first called watch().
 */
#include "platform/stop_signals.h"

#include <QPointer>
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace stop_signals {

namespace {

int g_pipe[2] = {-1, -1};

// The one reader of the pipe, made by the first watch() and kept for the life of the process, and
// the current watcher.
QSocketNotifier *g_notifier = nullptr;
QPointer<QObject> g_owner;
std::function<void()> g_onStop;

void onSignal(int)
{
    // A handler may call little beyond write(), so no Qt here. If the pipe is full the byte is
    // dropped, but those already in it wake the loop.
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
}

} // namespace

bool watch(QObject *owner, std::function<void()> onStop)
{
    // Later calls reuse the pipe. Non-blocking mode lets the reader's loop end once the pipe is
    // empty.
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0)
        return false;
    g_owner = owner;
    g_onStop = std::move(onStop);
    if (!g_notifier) {
        g_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read);
        QObject::connect(g_notifier, &QSocketNotifier::activated, [] {
            char buffer[16];
            bool signalled = false;
            // Draining everything merges a burst: 20 waiting bytes take two reads but give one
            // call.
            while (::read(g_pipe[0], buffer, sizeof buffer) > 0)
                signalled = true;
            if (signalled && g_owner && g_onStop)
                g_onStop();
        });
    }
    return true;
}

} // namespace stop_signals
