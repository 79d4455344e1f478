/*
 * Copies a table of bilingual texts into a QML property map in the language MacI18n reports, and
 * copies it again whenever that object signals a change. The static text() serves callers that
 * hold only a table and a language.
 */
#include "screens/screen_texts.h"

#include "app/mac_i18n.h"

ScreenTexts::ScreenTexts(QList<ScreenText> table, MacI18n *i18n, QObject *parent)
    : QQmlPropertyMap(this, parent), m_table(std::move(table)), m_i18n(i18n)
{
    refill();
    if (i18n)
        connect(i18n, &MacI18n::changed, this, &ScreenTexts::refill);
}

MacLanguage ScreenTexts::language() const
{
    // The guarded pointer turns null once the language object is destroyed; lookups then fall back
    // to English.
    return m_i18n ? m_i18n->language() : MacLanguage::en;
}

QString ScreenTexts::text(const QString &key) const
{
    return text(m_table, key, language());
}

QString ScreenTexts::text(const QList<ScreenText> &table, const QString &key, MacLanguage language)
{
    for (const ScreenText &entry : table) {
        if (key == QLatin1String(entry.key))
            return QString::fromUtf8(language == MacLanguage::zh ? entry.zh : entry.en);
    }
    return key;
}

void ScreenTexts::refill()
{
    const MacLanguage lang = language();
    for (const ScreenText &entry : m_table)
        insert(QString::fromLatin1(entry.key), QString::fromUtf8(lang == MacLanguage::zh ? entry.zh : entry.en));
}
