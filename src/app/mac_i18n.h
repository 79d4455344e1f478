#pragma once
// The language controller: the stored language mode (system, English or Chinese), the language it
// gives, and the text table for that language. Listeners hear `changed()` when the mode changes;
// MacStringsMap is the face QML binds to (the `Strings` singleton).
#include "app/mac_strings.h"

#include <QObject>
#include <QQmlPropertyMap>
#include <QString>
#include <functional>
#include <memory>

class PreferenceStore;

enum class MacLanguageMode { system, en, zh };

// "this Mac" or "this computer": the machine as the English-only lines (activity log, errors) name it.
QString thisMachineName(MacPlatform platform = kBuildPlatform);

class MacI18n : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString mode READ modeName NOTIFY changed)
    Q_PROPERTY(QString language READ languageName NOTIFY changed)

public:
    static constexpr auto kModeKey = "veltrio.mac.languageMode";

    // Gives the operating system's current locale name ("zh_TW", "en_US.UTF-8", "iw", ...).
    using LocaleSource = std::function<QString()>;
    static LocaleSource systemLocaleSource();

    // Reads the stored mode; a missing or unknown value gives `system`. Writes nothing.
    // A store that fails to read throws; the app stays on its start-up screen with the error.
    static std::unique_ptr<MacI18n> load(PreferenceStore &store, LocaleSource locale = systemLocaleSource());

    MacI18n(PreferenceStore &store, MacLanguageMode mode, LocaleSource locale, QObject *parent = nullptr);

    MacLanguageMode mode() const { return m_mode; }
    // Worked out on every call, so a change of the system language shows at the next rebuild.
    MacLanguage language() const;
    MacStrings strings() const { return MacStrings(language()); }

    // Same mode: nothing happens. Otherwise the mode is set, stored and announced; when the store
    // fails to write, the new mode stays in effect for this run but is not announced.
    void setMode(MacLanguageMode mode);
    // From QML (the settings page): "system", "en" or "zh"; any other name does nothing.
    Q_INVOKABLE void setModeName(const QString &name);
    // A mode another front stored (the command line): in effect and announced like setMode, but
    // not stored again, so it cannot overwrite a newer stored value.
    void adoptStoredMode(MacLanguageMode mode);

    QString modeName() const { return modeToName(m_mode); }
    QString languageName() const { return language() == MacLanguage::zh ? QStringLiteral("zh") : QStringLiteral("en"); }

    static QString modeToName(MacLanguageMode mode);
    static std::optional<MacLanguageMode> modeFromName(const QString &name);
    // The language of the system mode: the locale's language code with retired ISO codes mapped to
    // their current ones, lower-cased; "zh..." gives Chinese, anything else English.
    static MacLanguage languageForLocale(const QString &localeName);
    // The language part of a locale name with retired codes replaced ("iw_IL" -> "he").
    static QString canonicalLanguageCode(const QString &localeName);

signals:
    void changed();

private:
    PreferenceStore &m_store;
    MacLanguageMode m_mode;
    LocaleSource m_locale;
};

// Every key of the table as a read-only QML property (`Strings.appTitle`), refilled at once from the
// controller whenever it announces a change. Without a controller it shows English.
class MacStringsMap : public QQmlPropertyMap
{
    Q_OBJECT

public:
    explicit MacStringsMap(QObject *parent = nullptr);
    // Follows `i18n` from now on (none: English).
    void setController(MacI18n *i18n);
    MacI18n *controller() const { return m_i18n; }
    // Refills every key from the controller's current language.
    void refresh();

protected:
    // The texts are read-only: a write from QML keeps the current text.
    QVariant updateValue(const QString &key, const QVariant &input) override;

private:
    QPointer<MacI18n> m_i18n;
    QMetaObject::Connection m_connection;
    MacLanguage m_shown = MacLanguage::en;
    bool m_filled = false;
};
