#pragma once
// Small shell scripts that stand in for system programs (systemctl, launchctl, xdg-open, ...): a
// folder put first on PATH for the life of the object. Each script records its arguments, one per
// line, in "<name>.args" in that folder, then runs the body it was given.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

namespace testing_support {

class FakePrograms
{
public:
    FakePrograms() : m_previousPath(qgetenv("PATH"))
    {
        qputenv("PATH", m_dir.path().toUtf8() + ':' + m_previousPath);
    }
    ~FakePrograms() { qputenv("PATH", m_previousPath); }
    FakePrograms(const FakePrograms &) = delete;
    FakePrograms &operator=(const FakePrograms &) = delete;

    // Writes the program `name` with a shell body (run after the arguments are recorded).
    void add(const QString &name, const QString &body)
    {
        QFile f(path(name));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '%1'\n%2\n")
                    .arg(path(name + QStringLiteral(".args")), body)
                    .toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // The recorded arguments of every call, in order (empty when never called).
    QStringList calls(const QString &name) const
    {
        QFile f(path(name + QStringLiteral(".args")));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
    bool wasCalled(const QString &name) const { return QFile::exists(path(name + QStringLiteral(".args"))); }

    QString dir() const { return m_dir.path(); }
    QString path(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    QByteArray m_previousPath;
};

} // namespace testing_support
