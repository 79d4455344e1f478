#pragma once
// The key-value preference store: text and text-list values.
#include <QMap>
#include <QPair>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>

class PreferenceStore
{
public:
    virtual ~PreferenceStore() = default;
    virtual std::optional<QString> getString(const QString &key) const = 0;
    virtual std::optional<QStringList> getStringList(const QString &key) const = 0;
    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void setStringList(const QString &key, const QStringList &value) = 0;
    virtual void remove(const QString &key) = 0;
    // How many writes the store has taken (set or remove); lets tests see write bursts.
    virtual int writeCount() const = 0;
    // Empty while the stored data holds every write; otherwise why the latest write did not reach
    // it. A value whose write failed still reads back for this run and is written again with the
    // next write, which clears the error when it succeeds.
    virtual QString writeError() const = 0;
    // Reads the stored data again, for what another process wrote meanwhile; true when it changed
    // since this store last read or wrote it. A store only this process writes has nothing to read.
    virtual bool reload() { return false; }
};

// In memory, for tests.
class MemoryPreferenceStore : public PreferenceStore
{
public:
    std::optional<QString> getString(const QString &key) const override;
    std::optional<QStringList> getStringList(const QString &key) const override;
    void setString(const QString &key, const QString &value) override;
    void setStringList(const QString &key, const QStringList &value) override;
    void remove(const QString &key) override;
    int writeCount() const override { return m_writes; }
    QString writeError() const override { return m_writeError; }
    // From now on every write fails with `reason` (as a full disk would); an empty reason ends that.
    void failWrites(const QString &reason) { m_failure = reason; }

private:
    void wrote();
    QMap<QString, QVariant> m_values;
    int m_writes = 0;
    QString m_failure;
    QString m_writeError;
};

// QSettings in an INI file (by default the application's user settings file).
class SettingsPreferenceStore : public PreferenceStore
{
public:
    SettingsPreferenceStore();
    explicit SettingsPreferenceStore(const QString &iniPath);
    std::optional<QString> getString(const QString &key) const override;
    std::optional<QStringList> getStringList(const QString &key) const override;
    void setString(const QString &key, const QString &value) override;
    void setStringList(const QString &key, const QStringList &value) override;
    void remove(const QString &key) override;
    int writeCount() const override { return m_writes; }
    QString writeError() const override { return m_writeError; }
    bool reload() override;

private:
    // Writes the file out and keeps it owner-only (QSettings replaces it on every write); a failed
    // write is logged and kept as the write error.
    void flush(qint64 changedBytes);
    // Why writing about `bytes` bytes next to the file fails, found by trying it on a scratch file
    // that is removed at once.
    QString failureReason(qint64 bytes) const;
    // The file's size and modification time when this store last read or wrote it.
    QPair<qint64, qint64> fileStamp() const;
    QString m_path;
    std::unique_ptr<QSettings> m_settings;
    QPair<qint64, qint64> m_seenStamp;
    int m_writes = 0;
    QString m_writeError;
};
