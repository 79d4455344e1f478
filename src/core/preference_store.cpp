#include "core/preference_store.h"

#include "core/app_paths.h"
#include "core/log.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
constexpr auto kTag = "[Preferences] ";
} // namespace

std::optional<QString> MemoryPreferenceStore::getString(const QString &key) const
{
    auto it = m_values.find(key);
    if (it == m_values.end() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

std::optional<QStringList> MemoryPreferenceStore::getStringList(const QString &key) const
{
    auto it = m_values.find(key);
    if (it == m_values.end() || it->typeId() != QMetaType::QStringList)
        return std::nullopt;
    return it->toStringList();
}

void MemoryPreferenceStore::wrote()
{
    m_writeError = m_failure;
    ++m_writes;
}

void MemoryPreferenceStore::setString(const QString &key, const QString &value)
{
    m_values[key] = value;
    wrote();
}

void MemoryPreferenceStore::setStringList(const QString &key, const QStringList &value)
{
    m_values[key] = value;
    wrote();
}

void MemoryPreferenceStore::remove(const QString &key)
{
    m_values.remove(key);
    wrote();
}

// QSettings stores keys with '/' as groups; our keys are dotted, so they stay flat. Each value is
// kept with a type tag so a one-element list does not read back as text.
namespace {
QString typedKey(const QString &key, bool list) { return (list ? QStringLiteral("list/") : QStringLiteral("text/")) + key; }

// About how many bytes a value adds to the file.
qint64 storedSize(const QString &key, const QStringList &values)
{
    qint64 size = key.size() + 8;
    for (const QString &value : values)
        size += value.toUtf8().size() + 3;
    return size;
}
} // namespace

SettingsPreferenceStore::SettingsPreferenceStore()
    : SettingsPreferenceStore(AppPaths::preferencesFile())
{}

SettingsPreferenceStore::SettingsPreferenceStore(const QString &iniPath) : m_path(iniPath)
{
    // The store keeps chat transcripts: its folder and file are the user's alone, also when an
    // earlier version created them readable by others.
    AppPaths::ensurePrivateDir(QFileInfo(iniPath).absolutePath());
    if (QFileInfo::exists(iniPath))
        AppPaths::makeOwnerOnly(iniPath);
    m_settings = std::make_unique<QSettings>(iniPath, QSettings::IniFormat);
    m_seenStamp = fileStamp();
}

QPair<qint64, qint64> SettingsPreferenceStore::fileStamp() const
{
    const QFileInfo file(m_path);
    if (!file.exists())
        return {-1, -1};
    return {file.size(), file.lastModified().toMSecsSinceEpoch()};
}

bool SettingsPreferenceStore::reload()
{
    const auto stamp = fileStamp();
    // Every QSettings of this file in the process shares what it read: syncing one re-reads the
    // file for all of them.
    m_settings->sync();
    const bool changed = stamp != m_seenStamp;
    m_seenStamp = stamp;
    return changed;
}

void SettingsPreferenceStore::flush(qint64 changedBytes)
{
    // A QSettings keeps the first error it met for good, and every QSettings open on one file in
    // this process shares the changes not yet written: a fresh one writes them out and tells how
    // this write went.
    QSettings writer(m_path, QSettings::IniFormat);
    writer.sync();
    if (writer.status() != QSettings::AccessError) {
        AppPaths::makeOwnerOnly(m_path);
        m_seenStamp = fileStamp();
        if (!m_writeError.isEmpty())
            vlog::line(kTag, QStringLiteral("saved ") + m_path + QStringLiteral(" again"));
        m_writeError.clear();
        return;
    }
    const QString error = QStringLiteral("Cannot write %1: %2").arg(m_path, failureReason(QFileInfo(m_path).size() + changedBytes));
    if (error != m_writeError)
        vlog::line(kTag, error);
    m_writeError = error;
}

QString SettingsPreferenceStore::failureReason(qint64 bytes) const
{
    const QFileInfo folder(QFileInfo(m_path).absolutePath());
    if (!folder.isDir())
        return folder.exists() || folder.isSymLink() ? folder.filePath() + QStringLiteral(" is not a folder")
                                                     : folder.filePath() + QStringLiteral(" cannot be created");
    // QSettings does not say why; the same write to a scratch file beside it does (read-only file
    // system, full disk, file-size limit). The scratch file is removed at once.
    QByteArray scratch = QFile::encodeName(folder.filePath()) + "/.preferences-XXXXXX";
    const int fd = ::mkstemp(scratch.data());
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    int error = 0;
    const QByteArray chunk(64 * 1024, '\n');
    for (qint64 left = std::max<qint64>(bytes, 1); left > 0 && error == 0;) {
        const ssize_t written = ::write(fd, chunk.constData(), size_t(std::min<qint64>(left, chunk.size())));
        if (written < 0 && errno != EINTR)
            error = errno;
        else if (written > 0)
            left -= written;
    }
    ::close(fd);
    ::unlink(scratch.constData());
    if (error != 0)
        return QString::fromLocal8Bit(std::strerror(error));
    if (QFileInfo::exists(m_path) && !QFileInfo(m_path).isWritable())
        return QStringLiteral("the file is not writable");
    return QStringLiteral("the write failed");
}

std::optional<QString> SettingsPreferenceStore::getString(const QString &key) const
{
    const QString k = typedKey(key, false);
    if (!m_settings->contains(k))
        return std::nullopt;
    return m_settings->value(k).toString();
}

std::optional<QStringList> SettingsPreferenceStore::getStringList(const QString &key) const
{
    const QString k = typedKey(key, true);
    if (!m_settings->contains(k))
        return std::nullopt;
    return m_settings->value(k).toStringList();
}

void SettingsPreferenceStore::setString(const QString &key, const QString &value)
{
    m_settings->remove(typedKey(key, true));
    m_settings->setValue(typedKey(key, false), value);
    flush(storedSize(key, {value}));
    ++m_writes;
}

void SettingsPreferenceStore::setStringList(const QString &key, const QStringList &value)
{
    m_settings->remove(typedKey(key, false));
    m_settings->setValue(typedKey(key, true), value);
    flush(storedSize(key, value));
    ++m_writes;
}

void SettingsPreferenceStore::remove(const QString &key)
{
    m_settings->remove(typedKey(key, false));
    m_settings->remove(typedKey(key, true));
    flush(0);
    ++m_writes;
}
