#pragma once
// How long this process has been running, from the kernel's record of its start (Linux: the
// process's start time in /proc against the system's uptime). Used to report the time to the
// first frame. -1 when the platform cannot tell.
#include <QtGlobal>

qint64 millisSinceProcessStart();
