// Test support objects live in headers; this unit anchors the library.
#include "run_task.h"
#include "log_capture.h"
