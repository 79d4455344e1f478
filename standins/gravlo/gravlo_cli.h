#pragma once
// The `gravlo` command line: the gateway daemon and the administration commands over one state
// directory. Every JSON command prints one JSON document; a failure exits non-zero with a message
// on standard error.
#include <QStringList>

namespace standin {

// Runs the command `args` (without the program name) and yields the exit code. `gateway run`
// serves until the process is told to stop.
int runTool(const QStringList &args);

} // namespace standin
