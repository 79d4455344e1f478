/*
 * Compares keys exactly once trimmed, case included, so " main " is the default chat but "Main" is
 * not.
 */
#include "features/gateway/session_titles.h"

bool isDefaultSessionKey(const QString &key)
{
    const QString k = key.trimmed();
    return k.isEmpty() || k == u"main" || k == u"agent:main:main";
}

QString shortSessionTitle(const QString &key, const QString &defaultTitle, const QString &untitledTitle)
{
    return isDefaultSessionKey(key) ? defaultTitle : untitledTitle;
}
