#include "core/preference_store.h"

#include "core/app_paths.h"
#include "core/log.h"

#include <QFileInfo>
#include <QSaveFile>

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
    // QSettings does not say why; the same write to a scratch file next to it does. The scratch
    // file is dropped, never put in the file's place.
    QSaveFile scratch(m_path);
    scratch.setDirectWriteFallback(false);
    if (!scratch.open(QIODevice::WriteOnly))
        return scratch.errorString();
    QString reason;
    const QByteArray chunk(64 * 1024, '\n');
    for (qint64 left = std::max<qint64>(bytes, 1); left > 0 && reason.isEmpty(); left -= chunk.size()) {
        if (scratch.write(chunk.constData(), std::min<qint64>(left, chunk.size())) < 0 || !scratch.flush())
            reason = scratch.errorString();
    }
    scratch.cancelWriting();
    return reason.isEmpty() ? QStringLiteral("the write failed") : reason;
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
