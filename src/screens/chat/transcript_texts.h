#pragma once
// The transcript's own words in the shown language: a turn's status and role, the titles of
// thinking rows, tool rows and raw cards, and the headings of a tool row's details. Names the
// gateway gives (a tool's name, an unknown role) are shown as they came.
#include "app/mac_strings.h"

#include <QString>

namespace transcript_texts {

// The text of `key` in the language ("thinking", "processed", "thinkingTitle", "rawBlock", "tool",
// "working", "input", "output", "noResult", "noDetails"); %1 in "running", "used" and "failed"
// is the tool's name.
QString text(const char *key, MacLanguage language);
// "Assistant", "User", "System", "Tool" (and the Chinese forms) for the roles this app knows; any
// other role with its first letter raised; "Gravlo" for an empty or blank role.
QString role(const QString &role, MacLanguage language);

} // namespace transcript_texts
