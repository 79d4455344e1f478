#pragma once
// Points HOME at a fresh temporary folder for the life of a test. XDG_CONFIG_HOME and XDG_DATA_HOME
// are unset meanwhile, so the app's files follow HOME and never land in the caller's own folders.
#include <QByteArray>
#include <QTemporaryDir>
#include <QtGlobal>

#include <optional>

namespace testing_support {

class ScopedHome
{
public:
    ScopedHome() : m_previous(qgetenv("HOME")), m_config(take("XDG_CONFIG_HOME")), m_data(take("XDG_DATA_HOME"))
    {
        qputenv("HOME", m_dir.path().toUtf8());
    }
    ~ScopedHome()
    {
        qputenv("HOME", m_previous);
        if (m_config)
            qputenv("XDG_CONFIG_HOME", *m_config);
        if (m_data)
            qputenv("XDG_DATA_HOME", *m_data);
    }
    QString path() const { return m_dir.path(); }

private:
    static std::optional<QByteArray> take(const char *name)
    {
        if (!qEnvironmentVariableIsSet(name))
            return std::nullopt;
        const QByteArray value = qgetenv(name);
        qunsetenv(name);
        return value;
    }

    QByteArray m_previous;
    std::optional<QByteArray> m_config;
    std::optional<QByteArray> m_data;
    QTemporaryDir m_dir;
};

} // namespace testing_support
