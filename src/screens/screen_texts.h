#pragma once
// A page's own bilingual texts (those the shared MacStrings table does not hold), as a QML property
// map that refills itself when the language changes: `vm.texts.runNow`. Each page keeps its table
// {key, English, Chinese} beside its view model.
#include "app/mac_strings.h"

#include <QPointer>
#include <QQmlPropertyMap>

class MacI18n;

struct ScreenText
{
    const char *key;
    const char *en;
    const char *zh; // UTF-8
};

class ScreenTexts : public QQmlPropertyMap
{
    Q_OBJECT
public:
    // Follows `i18n` (none: English).
    ScreenTexts(QList<ScreenText> table, MacI18n *i18n, QObject *parent = nullptr);
    MacLanguage language() const;
    // The text of `key` in the current language; the key itself when the table lacks it.
    QString text(const QString &key) const;
    static QString text(const QList<ScreenText> &table, const QString &key, MacLanguage language);

private:
    void refill();
    QList<ScreenText> m_table;
    QPointer<MacI18n> m_i18n;
};
