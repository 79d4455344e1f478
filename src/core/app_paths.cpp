/*
 * Works out where the app's files live and provides the file operations that keep them private to
 * the user. The folder functions build their paths from HOME and, outside macOS, the XDG
 * variables, read anew on each call. Outside macOS they first run migrateLegacyLocations(), so a
 * caller gets a path only after older files were moved there. That step must therefore use the
 * internal xdg functions, not the public ones that call it.
 */
#include "core/app_paths.h"

#include "core/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <optional>

namespace AppPaths {

namespace {

// These names are the folder names on macOS and in the old layout, and also the keys that
// xdgDirFor() compares, so changing one affects all three uses.
const QString kControllerName = QStringLiteral("VeltrioController");
const QString kBridgeName = QStringLiteral("VeltrioBridge");
const QString kAppName = QStringLiteral("Veltrio");
const QString kPreferencesName = QStringLiteral("preferences.ini");

#if !defined(Q_OS_MACOS)
// An XDG base directory: the variable when it holds an absolute path, else HOME + fallback.
QString xdgBase(const char *variable, const char *fallback)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    return home() + QLatin1String(fallback);
}

QString xdgConfigDir()
{
    return xdgBase("XDG_CONFIG_HOME", "/.config") + QStringLiteral("/veltrio");
}

QString xdgDataDir()
{
    return xdgBase("XDG_DATA_HOME", "/.local/share") + QStringLiteral("/veltrio");
}

QString xdgDirFor(const QString &name)
{
    // Both names share one folder, so controller.env and bridge.env lie side by side and file
    // names must not clash.
    if (name == kControllerName || name == kBridgeName)
        return xdgConfigDir();
    if (name == kAppName)
        return xdgDataDir();
    return xdgDataDir() + u'/' + name;
}

void logMove(const QString &from, const QString &to)
{
    vlog::raw(QStringLiteral("[AppPaths] moved ") + from + QStringLiteral(" to ") + to);
}

// Moves a file, or a folder's content entry by entry, to `to`. An entry whose target exists is
// left where it is; a folder emptied by the move is removed.
void moveEntry(const QString &from, const QString &to)
{
    const QFileInfo source(from);
    // A link to a folder is moved as a link; walking into it would move files out of the place it
    // points to.
    if (source.isDir() && !source.isSymLink()) {
        ensurePrivateDir(to);
        const QStringList entries =
            QDir(from).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &entry : entries)
            moveEntry(from + u'/' + entry, to + u'/' + entry);
        // rmdir removes only an empty folder, so one that still holds a kept entry stays.
        QDir().rmdir(from);
        return;
    }
    // exists() follows links and is false for a dangling one, hence the second test here and for
    // the target below.
    if (!source.exists() && !source.isSymLink())
        return;
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) {
        vlog::raw(QStringLiteral("[AppPaths] kept ") + to + QStringLiteral("; older copy left at ") + from);
        return;
    }
    ensurePrivateDir(QFileInfo(to).absolutePath());
    if (QFile::rename(from, to)) {
        // Changing permissions follows a link, so it would alter the file or folder the link
        // points to.
        if (!QFileInfo(to).isSymLink())
            makeOwnerOnly(to);
        logMove(from, to);
    } else {
        vlog::raw(QStringLiteral("[AppPaths] could not move ") + from + QStringLiteral(" to ") + to);
    }
}
#endif

QString macSupportDir(const QString &name)
{
    return applicationSupport() + u'/' + name;
}

} // namespace

QString home()
{
    return qEnvironmentVariable("HOME");
}

QString applicationSupport()
{
    return home() + QStringLiteral("/Library/Application Support");
}

void migrateLegacyLocations()
{
#if !defined(Q_OS_MACOS)
    const QString h = home();
    if (h.isEmpty())
        return;
    static QSet<QString> done;
    // The folders are part of the key, so a changed HOME or XDG variable leads to another run in
    // the same process.
    const QString key = h + u'\n' + xdgConfigDir() + u'\n' + xdgDataDir();
    if (done.contains(key))
        return;
    // Marked before moving, so a move that fails is not tried again in this process.
    done.insert(key);
    const QString old = applicationSupport();
    if (!QFileInfo(old).isDir())
        return;
    moveEntry(old + u'/' + kControllerName, xdgConfigDir());
    moveEntry(old + u'/' + kBridgeName, xdgConfigDir());
    // Must come before the next move, which takes the rest of this folder to the data folder.
    // Preferences moved along with it would not be found by preferencesFile().
    moveEntry(old + u'/' + kAppName + u'/' + kPreferencesName, xdgConfigDir() + u'/' + kPreferencesName);
    moveEntry(old + u'/' + kAppName, xdgDataDir());
#endif
}

QString configDir()
{
#if defined(Q_OS_MACOS)
    return applicationSupport();
#else
    migrateLegacyLocations();
    return xdgConfigDir();
#endif
}

QString dataDir()
{
#if defined(Q_OS_MACOS)
    return applicationSupport();
#else
    migrateLegacyLocations();
    return xdgDataDir();
#endif
}

QString supportDir(const QString &name)
{
#if defined(Q_OS_MACOS)
    return macSupportDir(name);
#else
    migrateLegacyLocations();
    return xdgDirFor(name);
#endif
}

QString controllerDir()
{
    return supportDir(kControllerName);
}

QString controllerConfigFile()
{
    return controllerDir() + QStringLiteral("/controller.env");
}

QString legacyControllerConfigFile()
{
    // Only ever read; on every system where an earlier controller could have left it.
    return macSupportDir(QStringLiteral("GravloController")) + QStringLiteral("/controller.env");
}

QString bridgeEnvFile()
{
    return supportDir(kBridgeName) + QStringLiteral("/bridge.env");
}

QString preferencesFile()
{
#if defined(Q_OS_MACOS)
    return macSupportDir(kAppName) + u'/' + kPreferencesName;
#else
    return configDir() + u'/' + kPreferencesName;
#endif
}

bool ensurePrivateDir(const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
    // mkpath also succeeds for an existing folder, so its permissions are set on each call.
    // Parents are left as they are.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

void makeOwnerOnly(const QString &file)
{
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool writeFileAtomic(const QString &path, const QByteArray &bytes, QString *error)
{
    // The result is not needed: if the folder is missing, opening the file fails and reports it.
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
    // An empty file gives an empty array, which differs from no value.
    return file.readAll();
}

bool isSameOrInside(const QString &root, const QString &path)
{
    if (root.isEmpty() || path.isEmpty())
        return false;
    // The added slash keeps /a/application from counting as inside /a/app. A root of "/" already
    // ends in one and is used as is.
    return path == root || path.startsWith(root.endsWith(u'/') ? root : root + u'/');
}

} // namespace AppPaths
