#pragma once
// What an approval card shows in the shown language: its decision buttons, its severity and the
// titles this app gives the gateway's requests. Words the gateway chose itself (a plug-in's title,
// an unknown severity) are shown as they came.
#include "app/mac_strings.h"
#include "features/gateway/approval_requests.h"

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
// What a card shows under its command: for an exec request the gateway's warning, "Path: FILE" and
// "Host: NAME" (their labels in the language), one a line; for any other request its description
// without the line that repeats the shown command.
QString detail(const MobileApprovalRequest &request, MacLanguage language);

} // namespace approval_texts
