#include "core/preference_store.h"

#include "core/app_paths.h"

#include <QFileInfo>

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

void MemoryPreferenceStore::setString(const QString &key, const QString &value)
{
    m_values[key] = value;
    ++m_writes;
}

void MemoryPreferenceStore::setStringList(const QString &key, const QStringList &value)
{
    m_values[key] = value;
    ++m_writes;
}

void MemoryPreferenceStore::remove(const QString &key)
{
    m_values.remove(key);
    ++m_writes;
}

// QSettings stores keys with '/' as groups; our keys are dotted, so they stay flat. Each value is
// kept with a type tag so a one-element list does not read back as text.
namespace {
QString typedKey(const QString &key, bool list) { return (list ? QStringLiteral("list/") : QStringLiteral("text/")) + key; }
} // namespace

SettingsPreferenceStore::SettingsPreferenceStore()
    : SettingsPreferenceStore(AppPaths::preferencesFile())
{}

SettingsPreferenceStore::SettingsPreferenceStore(const QString &iniPath)
{
    // The store keeps chat transcripts: its folder and file are the user's alone, also when an
    // earlier version created them readable by others.
    AppPaths::ensurePrivateDir(QFileInfo(iniPath).absolutePath());
    if (QFileInfo::exists(iniPath))
        AppPaths::makeOwnerOnly(iniPath);
    m_settings = std::make_unique<QSettings>(iniPath, QSettings::IniFormat);
}

void SettingsPreferenceStore::flush()
{
    m_settings->sync();
    AppPaths::makeOwnerOnly(m_settings->fileName());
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
    flush();
    ++m_writes;
}

void SettingsPreferenceStore::setStringList(const QString &key, const QStringList &value)
{
    m_settings->remove(typedKey(key, false));
    m_settings->setValue(typedKey(key, true), value);
    flush();
    ++m_writes;
}

void SettingsPreferenceStore::remove(const QString &key)
{
    m_settings->remove(typedKey(key, false));
    m_settings->remove(typedKey(key, true));
    flush();
    ++m_writes;
}
