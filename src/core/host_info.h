#pragma once
#include <QString>

namespace HostInfo {
// The machine's host name.
QString hostName();
// This process's id.
qint64 processId();
// The system's temporary directory.
QString tempDir();
} // namespace HostInfo
