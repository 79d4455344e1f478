/*
 * Turns a stored mode and the operating system's locale into one of two interface languages and
 * feeds the matching texts to QML. MacI18n::load reads the mode from the store; language() answers
 * directly for zh and en, and in system mode asks the locale source and reduces its name to a
 * language code. A new mode travels by the changed() signal to MacStringsMap, which looks up the
 * language again and refills its keys when it differs from the one shown. The store is held by
 * reference and must outlive the controller.
 */
#include "app/mac_i18n.h"

#include "core/log.h"
#include "core/preference_store.h"

#include <QHash>
#include <QLocale>
#include <QRegularExpression>

namespace {
constexpr auto kTag = "[MacI18n] ";
} // namespace

QString thisMachineName(MacPlatform platform)
{
    return platform == MacPlatform::macos ? QStringLiteral("this Mac") : QStringLiteral("this computer");
}

MacI18n::LocaleSource MacI18n::systemLocaleSource()
{
    return [] { return QLocale::system().name(); };
}

std::unique_ptr<MacI18n> MacI18n::load(PreferenceStore &store, LocaleSource locale)
{
    const std::optional<QString> stored = store.getString(QString::fromLatin1(kModeKey));
    const MacLanguageMode mode = stored ? modeFromName(*stored).value_or(MacLanguageMode::system) : MacLanguageMode::system;
    return std::make_unique<MacI18n>(store, mode, std::move(locale));
}

// An empty LocaleSource is replaced by the system's, so language() can call m_locale without a
// check.
MacI18n::MacI18n(PreferenceStore &store, MacLanguageMode mode, LocaleSource locale, QObject *parent)
    : QObject(parent), m_store(store), m_mode(mode), m_locale(locale ? std::move(locale) : systemLocaleSource())
{}

MacLanguage MacI18n::language() const
{
    switch (m_mode) {
    case MacLanguageMode::zh:
        return MacLanguage::zh;
    case MacLanguageMode::en:
        return MacLanguage::en;
    case MacLanguageMode::system:
        break;
    }
    return languageForLocale(m_locale());
}

void MacI18n::setMode(MacLanguageMode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    try {
        m_store.setString(QString::fromLatin1(kModeKey), modeToName(mode));
    } catch (const std::exception &e) {
        vlog::line(kTag, QStringLiteral("Could not store the language mode: ") + QString::fromUtf8(e.what()));
        return;
    }
    emit changed();
}

void MacI18n::adoptStoredMode(MacLanguageMode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    emit changed();
}

void MacI18n::setModeName(const QString &name)
{
    if (const auto mode = modeFromName(name))
        setMode(*mode);
}

QString MacI18n::modeToName(MacLanguageMode mode)
{
    switch (mode) {
    case MacLanguageMode::en:
        return QStringLiteral("en");
    case MacLanguageMode::zh:
        return QStringLiteral("zh");
    case MacLanguageMode::system:
        break;
    }
    return QStringLiteral("system");
}

std::optional<MacLanguageMode> MacI18n::modeFromName(const QString &name)
{
    if (name == QLatin1String("system"))
        return MacLanguageMode::system;
    if (name == QLatin1String("en"))
        return MacLanguageMode::en;
    if (name == QLatin1String("zh"))
        return MacLanguageMode::zh;
    return std::nullopt;
}

QString MacI18n::canonicalLanguageCode(const QString &localeName)
{
    QString code = localeName.trimmed();
    // Cuts at the first separator of any kind: "zh-Hant_TW" ends at index 2 and gives "zh"; a bare
    // "en" has none and stays whole. Lower-casing comes before the lookup because the table's keys
    // are lower case.
    const qsizetype end = code.indexOf(QRegularExpression(QStringLiteral("[_\\-.@]")));
    if (end >= 0)
        code.truncate(end);
    code = code.toLower();
    // ISO 639 codes that were withdrawn and replaced; systems still report some of them.
    static const QHash<QString, QString> retired{
        {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("in"), QStringLiteral("id")},
        {QStringLiteral("ji"), QStringLiteral("yi")},
        {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
    };
    // A code not in the table is its own default, so "fr" comes back as "fr".
    return retired.value(code, code);
}

MacLanguage MacI18n::languageForLocale(const QString &localeName)
{
    return canonicalLanguageCode(localeName).startsWith(QLatin1String("zh")) ? MacLanguage::zh : MacLanguage::en;
}

// ---- MacStringsMap

MacStringsMap::MacStringsMap(QObject *parent) : QQmlPropertyMap(this, parent)
{
    refresh();
}

void MacStringsMap::setController(MacI18n *i18n)
{
    // Drops the link to the previous controller first, as otherwise its changes would still
    // trigger refresh().
    QObject::disconnect(m_connection);
    m_i18n = i18n;
    if (i18n)
        m_connection = connect(i18n, &MacI18n::changed, this, &MacStringsMap::refresh);
    refresh();
}

void MacStringsMap::refresh()
{
    const MacLanguage language = m_i18n ? m_i18n->language() : MacLanguage::en;
    // m_shown starts as English, so without m_filled the first English fill would be skipped and
    // the map would stay empty. Later, a mode change that keeps the language, such as system to en
    // on an English machine, ends here.
    if (m_filled && language == m_shown)
        return;
    const MacStrings strings(language);
    QVariantHash values;
    values.reserve(MacStrings::keyCount);
    for (MacStringKey key : MacStrings::allKeys())
        values.insert(MacStrings::keyName(key), strings.text(key));
    insert(values);
    m_shown = language;
    m_filled = true;
}

QVariant MacStringsMap::updateValue(const QString &key, const QVariant &)
{
    // QQmlPropertyMap stores what this returns for a write from QML, so handing back the current
    // value discards the input.
    return value(key);
}
