#include "platform/process_clock.h"

#include <QFile>
#include <QList>
#include <QByteArray>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif

qint64 millisSinceProcessStart()
{
#ifdef Q_OS_LINUX
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly))
        return -1;
    // The command name (field 2) may hold spaces; the fields after its closing parenthesis are
    // fixed: start time is field 22, the 20th after the parenthesis.
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 20)
        return -1;
    bool ok = false;
    const double startTicks = fields[19].toDouble(&ok);
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (!ok || ticksPerSecond <= 0)
        return -1;
    const double upSeconds = uptime.readAll().split(' ').value(0).toDouble(&ok);
    if (!ok)
        return -1;
    return qint64((upSeconds - startTicks / double(ticksPerSecond)) * 1000.0);
#else
    return -1;
#endif
}
