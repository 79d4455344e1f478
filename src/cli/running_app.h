#pragma once
// After a command changed a stored setting: the running app, when there is one, is told to read
// its settings again (it re-reads the store itself; the notice carries nothing else).
#include <QString>

namespace cli {

// Tells the running app; yields whether one took the notice.
bool tellRunningApp();

// Tells the running app and prints the outcome on standard output: "The running app was updated."
// when one took the notice, a line when one did not answer, nothing when none runs (or the one
// that runs keeps its settings elsewhere).
void updateRunningApp();

} // namespace cli
