#pragma once
// What an approval card shows in the shown language: its decision buttons, its severity and the
// titles this app gives the gateway's requests. Words the gateway chose itself (a plug-in's title,
// an unknown severity) are shown as they came.
#include "app/mac_strings.h"

#include <QString>

namespace approval_texts {

// A decision's button: "Allow once", "Always allow", "Allow", "Deny" and their Chinese forms for the
// decisions the gateway offers; any other decision in plain words ("deny-always" → "Deny always").
QString decisionLabel(const QString &decision, MacLanguage language);
// "Critical", "Warning", "Info" (and the Chinese forms); any other severity as it came.
QString severityLabel(const QString &severity, MacLanguage language);
// The title of a request: the titles the request reader gives exec requests ("Approve command",
// "Approve file access", "Approval requested") in the language; any other as it came.
QString title(const QString &title, MacLanguage language);

} // namespace approval_texts
