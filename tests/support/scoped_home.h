#pragma once
// Points HOME at a fresh temporary folder for the life of a test.
#include <QByteArray>
#include <QTemporaryDir>
#include <QtGlobal>

namespace testing_support {

class ScopedHome
{
public:
    ScopedHome() : m_previous(qgetenv("HOME")) { qputenv("HOME", m_dir.path().toUtf8()); }
    ~ScopedHome() { qputenv("HOME", m_previous); }
    QString path() const { return m_dir.path(); }

private:
    QByteArray m_previous;
    QTemporaryDir m_dir;
};

} // namespace testing_support
