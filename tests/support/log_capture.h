/*
 * Swaps the log sink for one that appends each line to a list, and puts the earlier sink back on
 * destruction.
 */
#pragma once
// Collects the log lines written while it lives.
#include "core/log.h"

#include <QStringList>

namespace testing_support {

class LogCapture
{
public:
    LogCapture() : m_previous(vlog::currentSink())
    {
        // The sink holds `this`, so nested captures must end in reverse order.
        vlog::setSink([this](const QString &line) { m_lines << line; });
    }
    ~LogCapture() { vlog::setSink(m_previous); }
    const QStringList &lines() const { return m_lines; }
    QString all() const { return m_lines.join(u'\n'); }
    bool contains(const QString &text) const { return all().contains(text); }
    void clear() { m_lines.clear(); }

private:
    vlog::Sink m_previous;
    QStringList m_lines;
};

} // namespace testing_support
