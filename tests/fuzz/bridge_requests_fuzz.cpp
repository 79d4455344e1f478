// What a remote client sends through the bridge, as far as the bridge reads it itself: the cheap
// test that decides whether a data frame is decoded, the requests the bridge answers with the
// gateway tool (their tool argument lists), the tool's output turned into the answer, and the
// gateway's refusal that starts a scope-upgrade approval.
//
// Input: the gateway frame a client sends (the `data` of a relay data frame); after a NUL byte, the
// tool's output for it.
//
// Invariants: the cheap test never turns away a request the bridge must see; no value of the
// client's reaches the tool where the tool could read it as an option (values that begin with "-"
// only as "--option=VALUE" or after "--"), and none becomes a --token argument; the gateway token
// the bridge adds is the one found again, before any "--"; the answer is a response frame with the
// request's id; the saved token never shows in a failure text.
#include "fuzz_support.h"

#include "relay_bridge/bridge_runtime.h"
#include "relay_bridge/cron_compat_args.h"
#include "relay_bridge/gravlo_tool.h"

namespace {

const QString kToken = QStringLiteral("gt_9f8e7d6c5b4a39281706");

// The options the bridge itself writes; a value of the client's may follow those that take one.
const QSet<QString> kFlags = {QStringLiteral("--json"), QStringLiteral("--no-deliver"), QStringLiteral("--best-effort-deliver"),
                              QStringLiteral("--disabled"), QStringLiteral("--token")};
const QSet<QString> kValueOptions = {QStringLiteral("--name"),  QStringLiteral("--message"), QStringLiteral("--description"),
                                     QStringLiteral("--every"), QStringLiteral("--cron"),    QStringLiteral("--at"),
                                     QStringLiteral("--tz"),    QStringLiteral("--agent"),   QStringLiteral("--session-key"),
                                     QStringLiteral("--token")};

void checkArgs(const QStringList &args, bool tokenAdded)
{
    const QString all = args.join(u' ');
    bool afterEnd = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (afterEnd)
            continue;
        if (arg == u"--") {
            afterEnd = true;
            continue;
        }
        if (!arg.startsWith(u'-'))
            continue;
        if (arg == u"--token")
            FUZZ_CHECK(tokenAdded, QStringLiteral("a --token the bridge did not add: ") + all);
        if (kValueOptions.contains(arg)) {
            // Followed by its value, which cannot be read as an option.
            FUZZ_CHECK(i + 1 < args.size() && !args[i + 1].startsWith(u'-'), QStringLiteral("option without a safe value: ") + all);
            ++i;
            continue;
        }
        if (kFlags.contains(arg))
            continue;
        const QString option = arg.section(u'=', 0, 0);
        FUZZ_CHECK(arg.contains(u'=') && kValueOptions.contains(option) && option != u"--token",
                   QStringLiteral("an argument the tool may read as an option: ") + arg);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const QString text = QString::fromUtf8(input.part());
    const QString output = QString::fromUtf8(input.rest());

    const auto frame = json::tryParse(text.toUtf8());
    const auto request = frame ? compatRequestFrom(*frame) : std::nullopt;
    const bool connect = frame && json::at(*frame, "type") == "req" && json::at(*frame, "method") == "connect";
    if (request || connect)
        FUZZ_CHECK(mayBeRequest(text), QStringLiteral("the cheap test turned away a request: ") + text.left(300));
    if (frame)
        (void)RelayBridgeRuntime::isPairingRefusalOf(*frame, json::textOr(json::at(*frame, "id")));
    {
        // The tool's output read as the gateway's list of devices.
        const GravloDeviceList devices = GravloDeviceList::parse(output);
        if (devices.selfDeviceId)
            (void)devices.scopeUpgradeRequestFor(*devices.selfDeviceId);
    }

    if (!request)
        return 0;
    FUZZ_CHECK(!request->id.isEmpty(), QStringLiteral("a request without an id"));
    if (request->error) {
        FUZZ_CHECK(request->args.isEmpty(), QStringLiteral("an invalid request with arguments"));
        return 0;
    }
    FUZZ_CHECK(!request->args.isEmpty(), QStringLiteral("a request without arguments"));
    checkArgs(request->args, false);
    FUZZ_CHECK(!tokenFromArgs(request->args), QStringLiteral("the client's request names a token"));

    const QStringList withToken = argsWithGatewayTokenIfNeeded(request->args, kToken);
    checkArgs(withToken, true);
    if (request->args.first() == u"cron") {
        FUZZ_CHECK(tokenFromArgs(withToken) == kToken, QStringLiteral("the token is not found again: ") + withToken.join(u' '));
        const qsizetype end = withToken.indexOf(QStringLiteral("--"));
        FUZZ_CHECK(end < 0 || withToken.indexOf(QStringLiteral("--token")) < end, QStringLiteral("the token after \"--\""));
    } else {
        FUZZ_CHECK(withToken == request->args, QStringLiteral("a token added to a command that takes none"));
    }

    // The tool's answer.
    const Json payload = compatPayload(output, output + QStringLiteral("\nwarning: slow"));
    FUZZ_CHECK(payload.is_object(), QStringLiteral("a payload that is not an object"));
    const auto answer = json::tryParse(json::dumpBytes(compatSuccessFrame(request->id, payload)));
    FUZZ_CHECK(answer && json::at(*answer, "type") == "res" && json::at(*answer, "id").get<QString>() == request->id,
               QStringLiteral("the answer does not carry the request's id"));
    if (tokenFromArgs(withToken)) {
        // A tool may echo its arguments: the failure text masks the token it was given.
        const QString failure = gravlo::failureText(withToken, output + u' ' + kToken);
        FUZZ_CHECK(!failure.contains(kToken), QStringLiteral("the token shows in a failure text"));
    }
    if (const auto pending = pendingApprovalRequestId(output)) {
        FUZZ_CHECK(!pending->isEmpty() && *pending == pending->trimmed(), QStringLiteral("request id '%1'").arg(*pending));
        const QStringList approve = approveArgs(*pending, kToken);
        FUZZ_CHECK(tokenFromArgs(approve) == kToken, QStringLiteral("approval without the token"));
        if (pending->startsWith(u'-'))
            FUZZ_CHECK(approve.indexOf(QStringLiteral("--")) == approve.size() - 2, QStringLiteral("an id read as an option"));
    }
    return 0;
}
