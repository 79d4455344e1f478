/*
 * Answers questions about the machine and this process by passing each to Qt.
 */
#include "core/host_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostInfo>

namespace HostInfo {
QString hostName() { return QHostInfo::localHostName(); }
qint64 processId() { return QCoreApplication::applicationPid(); }
QString tempDir() { return QDir::tempPath(); }
} // namespace HostInfo
