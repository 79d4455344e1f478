#pragma once
// The activity pages' own texts (task center, message center, workspace, skills) and the small
// presentation rules they share: short dates, run-progress labels,
// language-service status lines and shortened paths.
#include "app/mac_gateway_controller.h"
#include "app/mac_strings.h"
#include "screens/screen_texts.h"
#include "workspace/workspace_model.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimeZone>

namespace activity_texts {

const QList<ScreenText> &taskCenterTable();
const QList<ScreenText> &messageCenterTable();
const QList<ScreenText> &workspaceTable();
const QList<ScreenText> &skillsTable();

QString text(const QList<ScreenText> &table, const char *key, MacLanguage language);

// A task error of the chat controller in the shown language: its own messages (not connected, no
// task permission, a run whose result cannot be told) are translated; the gateway's are shown as
// they are.
QString taskErrorText(const QString &error, MacLanguage language);
// Whether the task error is one of the chat controller's own messages (a sentence already).
bool isOwnTaskError(const QString &error);
// What the create form says when the gateway did not create the task: what to change for a refused
// interval, cron expression, time or time zone; otherwise that it failed (the reason goes to the
// details, taskErrorDetail).
QString createFailureText(const MacGatewayController::ScheduledTaskCreateOutcome &outcome, MacLanguage language);
// The detail behind a task error, for a "Details" disclosure: the gateway's own words without the
// wrappers that name the error class, a log tag or the call ("GatewayError(NOT_FOUND): ",
// "[MacGateway] ", "cron.add: ", "cron.list failed: ") and without request ids.
QString taskErrorDetail(const QString &error);
// A task error of the gateway as a sentence: `what` failed (in the shown language), and why when
// the error says it in a way a person can act on (the service not answering, the connection lost,
// no permission); a refusal or an error of the job itself leaves its words to the details.
QString taskErrorSentence(const QString &what, const QString &error, MacLanguage language);

// "MM-dd HH:mm" of the instant in `zone` (two digits each, 24-hour clock).
QString shortDateTime(qint64 ms, const QTimeZone &zone = QTimeZone::systemTimeZone());

// The three run-progress labels of the chat controller in the shown language; any other label as it is.
QString runProgressLabel(const QString &label, MacLanguage language);

// The line shown for a language-service status when the service has no detail of its own.
QString lspStatusLabel(WorkspaceLspStatus status, MacLanguage language);

// What to do about a skill's missing dependencies ("bins: jq", "env: API_KEY", as the gateway
// words them), one sentence per kind in the shown language: which program to put on PATH, which
// environment variable to set and where, which setting or system it needs; others are named as given.
QStringList skillSetupSteps(const QStringList &missing, MacLanguage language);

// A notification's text as a person reads it: Markdown reduced to plain lines (table rows as
// "cell · cell" without their rule, headings, emphasis, code fences and link targets dropped), a
// JSON payload replaced by its readable text field (or nothing), and request ids (UUIDs) removed.
QString notificationPlainText(const QString &text);

// `path` with the value of HOME replaced by "~" when it starts with it (HOME set and non-empty).
QString displayPath(const QString &path);

} // namespace activity_texts
