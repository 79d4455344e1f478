#pragma once
// The pure half of the requests the bridge answers itself (skills and scheduled tasks): which
// requests it takes, the gateway tool's argument lists, and how the tool's output becomes a
// gateway response frame.
//
// Nothing here goes through a shell: every value stays one argument. A value that begins with "-"
// could still be taken by the tool for an option, so such values are passed in a form the tool
// cannot misread: an option's value as "--option=VALUE", a positional id after "--" (every option
// of the command before it).
#include "core/json.h"

#include <QString>
#include <QStringList>
#include <optional>

// The arguments of `cron add --json` for the params of cron.add / scheduledTasks.create.
QStringList cronAddCliArgs(const Json &params);
// "agent:<id>:..." gives <id>; any other key gives none.
std::optional<QString> agentFromSessionKey(const Json &value);

// A request the bridge answers itself, read from a relay data frame's text.
struct CompatRequest
{
    // The request's id as text.
    QString id;
    QString method;
    // The tool arguments; empty when `error` is set.
    QStringList args;
    // An answer the bridge gives without running anything (INVALID_REQUEST).
    std::optional<std::pair<QString, QString>> error;
};
// The request when the frame is one of the bridge's own methods; none when it goes to the gateway.
std::optional<CompatRequest> compatRequestFrom(const Json &frame);
// Whether a text might be a connect request or a request the bridge answers itself (a cheap test
// before decoding it). False only when it certainly is neither.
bool mayBeRequest(const QString &text);

// Appends "--token TOKEN" to a `cron` command that has none, when `token` is non-empty. The pair
// goes before a "--" that ends the options.
QStringList argsWithGatewayTokenIfNeeded(QStringList args, const std::optional<QString> &token);
// The argument after the first "--token" that has one.
std::optional<QString> tokenFromArgs(const QStringList &args);
// `devices approve --json <requestId> --token <token>`.
QStringList approveArgs(const QString &requestId, const QString &token);
// The request id of "scope upgrade pending approval (requestId: ID)" in a tool output. A sign that
// the tool waits for an approval, never an id to approve: the output echoes the client's input.
std::optional<QString> pendingApprovalRequestId(const QString &output);

// The payload of a successful run: stdout (else stdout + stderr) as a JSON object; another JSON
// value under "result"; other text under "output" with ok true; nothing at all as {ok: true}.
Json compatPayload(const QString &stdoutText, const QString &output);

// The gateway response frames, keys in order.
Json compatSuccessFrame(const QString &requestId, const Json &payload);
Json compatErrorFrame(const QString &requestId, const QString &code, const QString &message);
