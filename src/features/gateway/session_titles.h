#pragma once
// Short titles of session keys, for places that show a key without its session row.
#include <QString>

// A trimmed key that is empty, "main" or "agent:main:main" is the default chat and gets
// `defaultTitle`; any other key gets `untitledTitle`.
QString shortSessionTitle(const QString &key, const QString &defaultTitle, const QString &untitledTitle);

// Whether a key names the default chat ("", "main" or "agent:main:main" once trimmed).
bool isDefaultSessionKey(const QString &key);
