#pragma once
// SIGINT and SIGTERM (Ctrl-C, a session's logout, a service manager's stop) as an event of the
// event loop: the signal handler only writes a byte to a pipe, and `onStop` runs from the loop,
// once for each burst of signals. The handlers stay installed for the life of the process. There
// is one watcher at a time: each call replaces the previous one, and a watcher whose owner is gone
// is no longer called.
#include <QObject>
#include <functional>

namespace stop_signals {

// False (and nothing installed) when the pipe or the handlers cannot be set up.
bool watch(QObject *owner, std::function<void()> onStop);

} // namespace stop_signals
