#include "core/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <optional>

namespace AppPaths {

QString home()
{
    return qEnvironmentVariable("HOME");
}

QString applicationSupport()
{
    return home() + QStringLiteral("/Library/Application Support");
}

QString supportDir(const QString &name)
{
    return applicationSupport() + u'/' + name;
}

QString controllerDir()
{
    return supportDir(QStringLiteral("VeltrioController"));
}

QString preferencesFile()
{
    return supportDir(QStringLiteral("Veltrio")) + QStringLiteral("/preferences.ini");
}

bool ensurePrivateDir(const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

void makeOwnerOnly(const QString &file)
{
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool writeFileAtomic(const QString &path, const QByteArray &bytes, QString *error)
{
    ensurePrivateDir(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // The temporary file is made owner-only before anything is written to it.
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

std::optional<QByteArray> readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

} // namespace AppPaths
