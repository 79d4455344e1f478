/*
 * Turns a decoded request frame into the argument list of a command-line tool and turns the tool's
 * text back into a response frame. compatRequestFrom picks the command by method name and fills
 * either the arguments or an error; the gateway token is then added to cron commands as a separate
 * step. After a run, compatPayload shapes the output and compatSuccessFrame or compatErrorFrame
 * wraps the answer under the request's id. The functions keep no state between calls. Their shared
 * rule is that options stand before a "--", so code that adds an option later must look for that
 * marker.
 */
#include "relay_bridge/cron_compat_args.h"

#include <QRegularExpression>

namespace {

const QString kEndOfOptions = QStringLiteral("--");

// The option and its value as two arguments, or as one "--option=VALUE" when the value could be
// read as an option.
void appendOption(QStringList &args, const QString &option, const QString &value)
{
    // A name of "-x" becomes the single argument "--name=-x". A value of "--" likewise becomes
    // "--name=--", so it can't be mistaken for the end-of-options marker that
    // argsWithGatewayTokenIfNeeded searches for.
    if (value.startsWith(u'-'))
        args << option + u'=' + value;
    else
        args << option << value;
}

// A job command: `cron <verb> [options] <id> [trailing]`, or `cron <verb> [trailing] -- <id>` when
// the id begins with "-".
QStringList jobArgs(const QString &verb, const QString &jobId, const QStringList &trailing)
{
    QStringList args{QStringLiteral("cron"), verb};
    // With verb "rm", trailing "--json" and id "-5" this gives cron rm --json -- -5; id "5" gives
    // cron rm 5 --json. The trailing options have to move ahead of the marker, since after it they
    // would be read as positional arguments.
    if (jobId.startsWith(u'-'))
        return args + trailing + QStringList{kEndOfOptions, jobId};
    return args + QStringList{jobId} + trailing;
}

// Keeps absent and blank apart: a missing or null field gives none, while a field of spaces gives
// an empty text. textOrElse and the agent choice in cronAddCliArgs depend on that difference.
std::optional<QString> trimmedText(const Json &obj, const char *key)
{
    const Json &value = json::at(obj, key);
    if (value.is_null())
        return std::nullopt;
    return json::textOr(value).trimmed();
}

// `first`, else `second` when `first` is absent (null); empty texts count as present.
QString textOrElse(const Json &obj, const char *first, const char *second)
{
    // With name " " and title "Backup" the result is empty, not "Backup", and cronAddCliArgs then
    // leaves --name out.
    if (auto v = trimmedText(obj, first))
        return *v;
    return trimmedText(obj, second).value_or(QString());
}

} // namespace

std::optional<QString> agentFromSessionKey(const Json &value)
{
    const QString key = json::textOr(value).trimmed();
    if (!key.startsWith(QStringLiteral("agent:")))
        return std::nullopt;
    const QStringList parts = key.split(u':');
    // "agent:" splits into "agent" and an empty part and so gives none; "agent:main" is enough to
    // give "main", with no further part needed.
    if (parts.size() < 2 || parts[1].trimmed().isEmpty())
        return std::nullopt;
    return parts[1].trimmed();
}

QStringList cronAddCliArgs(const Json &params)
{
    QStringList args{QStringLiteral("cron"), QStringLiteral("add"), QStringLiteral("--json")};
    // Empty values are dropped here, so callers can pass a field without testing it first, and the
    // tool never receives an option with an empty value.
    const auto add = [&](const char *option, const QString &value) {
        if (!value.isEmpty())
            appendOption(args, QString::fromLatin1(option), value);
    };
    add("--name", textOrElse(params, "name", "title"));
    add("--message", textOrElse(params, "message", "prompt"));
    add("--description", trimmedText(params, "description").value_or(QString()));
    // The schedule fields are independent of each other: those given are passed on together, and
    // nothing here requires one or rejects a combination.
    add("--every", trimmedText(params, "every").value_or(QString()));
    add("--cron", trimmedText(params, "cron").value_or(QString()));
    add("--at", trimmedText(params, "at").value_or(QString()));
    add("--tz", textOrElse(params, "timezone", "tz"));
    // An agent field that is present decides, even when blank. With sessionKey "agent:ops:1" and
    // no agent, the result has --agent ops; with agent "" it has no --agent at all. The session
    // key itself is passed in both cases.
    QString agent;
    if (auto explicitAgent = trimmedText(params, "agent"))
        agent = *explicitAgent;
    else
        agent = agentFromSessionKey(json::at(params, "sessionKey")).value_or(QString());
    add("--agent", agent);
    add("--session-key", trimmedText(params, "sessionKey").value_or(QString()));

    // Delivery is off by default: only a JSON false leaves the option out. A missing field, null,
    // 0 or the text "false" still adds --no-deliver.
    const Json &noDeliver = json::at(params, "noDeliver");
    if (!(noDeliver.is_boolean() && !noDeliver.get<bool>()))
        args << QStringLiteral("--no-deliver");
    // The opposite default to noDeliver: only a JSON true sets these flags, so the text "true" or
    // the number 1 does not.
    const auto isTrue = [&](const char *key) {
        const Json &v = json::at(params, key);
        return v.is_boolean() && v.get<bool>();
    };
    if (isTrue("bestEffortDeliver"))
        args << QStringLiteral("--best-effort-deliver");
    if (isTrue("disabled"))
        args << QStringLiteral("--disabled");
    return args;
}

bool mayBeRequest(const QString &text)
{
    // Unless the text escapes characters, a request writes "req" and its method name as they are;
    // the bridge looks only at connect requests and at the methods it answers itself.
    if (text.contains(u"\\u"))
        return true;
    // Must let through every method that compatRequestFrom accepts, so a new method name outside
    // these prefixes has to be added here too. Passing proves little: "cron.unknown" gets through
    // and is turned down after decoding.
    return text.contains(u"req")
           && (text.contains(u"connect") || text.contains(u"skills.list") || text.contains(u"cron.")
               || text.contains(u"scheduledTasks."));
}

std::optional<CompatRequest> compatRequestFrom(const Json &frame)
{
    if (!frame.is_object())
        return std::nullopt;
    const Json &type = json::at(frame, "type");
    if (!type.is_string() || type.get_ref<const std::string &>() != "req")
        return std::nullopt;
    // Without an id no response could be matched to the request, so such a frame is not taken.
    const auto id = json::textOf(json::at(frame, "id"));
    if (!id || id->isEmpty())
        return std::nullopt;
    const auto method = json::textOf(json::at(frame, "method"));
    if (!method)
        return std::nullopt;
    // Params of another kind count as an empty object. A job command then answers that the id is
    // missing, and cron.add is built from defaults alone.
    const Json &rawParams = json::at(frame, "params");
    const Json params = rawParams.is_object() ? rawParams : Json::object();

    CompatRequest request{*id, *method, {}, std::nullopt};
    const auto jobId = [&] { return json::firstText(params, {"id", "jobId"}).value_or(QString()).trimmed(); };
    // Sets the error or the arguments, not both. The error text uses the method name as received,
    // for example "scheduledTasks.run requires id", so an alias is reported under the name the
    // client used.
    const auto job = [&](const QString &verb, const QStringList &trailing) {
        const QString jid = jobId();
        if (jid.isEmpty())
            request.error = std::pair{QStringLiteral("INVALID_REQUEST"), *method + QStringLiteral(" requires id")};
        else
            request.args = jobArgs(verb, jid, trailing);
    };

    const QString &m = *method;
    // Names are compared whole and with case. The two naming schemes lead to the same commands,
    // and a name not listed returns none even when the rest of the frame is valid.
    if (m == u"skills.list")
        request.args = {QStringLiteral("skills"), QStringLiteral("list"), QStringLiteral("--json")};
    else if (m == u"cron.list" || m == u"scheduledTasks.list")
        request.args = {QStringLiteral("cron"), QStringLiteral("list"), QStringLiteral("--json")};
    else if (m == u"cron.add" || m == u"scheduledTasks.create")
        request.args = cronAddCliArgs(params);
    else if (m == u"cron.enable" || m == u"scheduledTasks.enable")
        job(QStringLiteral("enable"), {});
    else if (m == u"cron.disable" || m == u"scheduledTasks.disable")
        job(QStringLiteral("disable"), {});
    else if (m == u"cron.remove" || m == u"cron.rm" || m == u"scheduledTasks.delete")
        job(QStringLiteral("rm"), {QStringLiteral("--json")});
    else if (m == u"cron.run" || m == u"scheduledTasks.run")
        job(QStringLiteral("run"), {});
    else
        return std::nullopt;
    // A job request with no id also arrives here, with its error set, so the caller can tell it
    // from a frame that isn't the bridge's.
    return request;
}

QStringList argsWithGatewayTokenIfNeeded(QStringList args, const std::optional<QString> &token)
{
    // Commands such as skills list pass through unchanged, as does a cron command that already
    // carries its own token.
    if (args.size() < 2 || args[0] != u"cron" || args.contains(QStringLiteral("--token")) || !token
        || token->isEmpty())
        return args;
    const qsizetype end = args.indexOf(kEndOfOptions);
    const QStringList pair{QStringLiteral("--token"), *token};
    if (end < 0)
        return args + pair;
    // cron run -- -5 becomes cron run --token T -- -5. The first "--" is the one that counts, so a
    // job whose id is itself "--" is still handled correctly.
    return args.mid(0, end) + pair + args.mid(end);
}

std::optional<QString> tokenFromArgs(const QStringList &args)
{
    // The bound leaves out the last argument, so a closing "--token" with nothing after it gives
    // none, and an empty list never enters the loop.
    for (qsizetype i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == u"--token")
            return args[i + 1];
    }
    return std::nullopt;
}

QStringList approveArgs(const QString &requestId, const QString &token)
{
    const QStringList head{QStringLiteral("devices"), QStringLiteral("approve"), QStringLiteral("--json")};
    const QStringList tokenPair{QStringLiteral("--token"), token};
    if (requestId.startsWith(u'-'))
        return head + tokenPair + QStringList{kEndOfOptions, requestId};
    return head + QStringList{requestId} + tokenPair;
}

std::optional<QString> pendingApprovalRequestId(const QString &output)
{
    // Compiled once, on first use. The capture stops at the first ")", so "(requestId: ab-1)
    // retry" yields "ab-1".
    static const QRegularExpression re(QStringLiteral("scope upgrade pending approval \\(requestId: ([^)]+)\\)"));
    const auto match = re.match(output);
    if (!match.hasMatch())
        return std::nullopt;
    const QString id = match.captured(1).trimmed();
    if (id.isEmpty())
        return std::nullopt;
    return id;
}

Json compatPayload(const QString &stdoutText, const QString &output)
{
    // Stdout is tried alone first, because stderr text mixed into it would keep a JSON answer from
    // parsing.
    QString text = stdoutText.trimmed();
    if (text.isEmpty())
        text = output.trimmed();
    Json payload = Json::object();
    if (text.isEmpty()) {
        payload["ok"] = true;
        return payload;
    }
    auto decoded = json::tryParse(text.toUtf8());
    // An object is passed on as it came, with no "ok" added. The other shapes are wrapped: [1,2]
    // becomes {"result": [1,2]}, and the plain text done becomes {"ok": true, "output": "done"}.
    if (decoded && decoded->is_object())
        return std::move(*decoded);
    if (decoded) {
        payload["result"] = std::move(*decoded);
        return payload;
    }
    payload["ok"] = true;
    payload["output"] = text;
    return payload;
}

Json compatSuccessFrame(const QString &requestId, const Json &payload)
{
    Json frame = Json::object();
    frame["type"] = "res";
    frame["id"] = requestId;
    frame["ok"] = true;
    frame["payload"] = payload;
    return frame;
}

Json compatErrorFrame(const QString &requestId, const QString &code, const QString &message)
{
    Json error = Json::object();
    error["code"] = code;
    error["message"] = message;
    Json frame = Json::object();
    frame["type"] = "res";
    frame["id"] = requestId;
    frame["ok"] = false;
    frame["error"] = std::move(error);
    return frame;
}
