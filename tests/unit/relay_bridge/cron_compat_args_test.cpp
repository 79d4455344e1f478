/*
 * Checks the pure parts of the relay bridge that turn gateway request frames into command-line
 * arguments and command output back into response frames. A frame first passes the text filter
 * mayBeRequest, then compatRequestFrom yields an id with arguments, an error, or nothing; the
 * gateway token is added to the arguments in a separate step. compatPayload and the two frame
 * builders cover the way back. The last tests cover the bridge runtime's own helpers: recognising
 * a pairing refusal, judging tokens, shortening ids and spacing reconnects.
 */
#include "relay_bridge/bridge_runtime.h"
#include "relay_bridge/cron_compat_args.h"
#include "support/qt_printers.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

Json j(const char *text)
{
    return json::parse(QByteArray(text));
}

// The bars make argument borders visible: "0 9 * * 1-5" between two bars is one argument, not
// five.
QString joined(const QStringList &args)
{
    return args.join(QStringLiteral(" | "));
}

TEST(CronAddCliArgs, OptionsAndFlags)
{
    struct Case
    {
        const char *name;
        const char *params;
        const char *expected; // arguments joined by " | "
    };
    // Options come out in a fixed order whatever the order of the params. A null name falls back
    // to title, but an empty one does not, and a blank agent likewise blocks the agent taken from
    // the session key. Delivery is off unless noDeliver is the boolean false, so the text "false"
    // still adds --no-deliver. A value starting with "-" is joined as --name=--token so it cannot
    // be read as an option; agent:-x:y starts with a letter and stays a separate argument.
    const Case cases[] = {
        {"no params", "{}", "cron | add | --json | --no-deliver"},
        {"agent session, cron with spaces, deliver",
         R"({"noDeliver":false,"name":"Daily","cron":"0 9 * * 1-5","tz":"Europe/Paris","sessionKey":"agent:ops:main"})",
         "cron | add | --json | --name | Daily | --cron | 0 9 * * 1-5 | --tz | Europe/Paris | --agent | ops | "
         "--session-key | agent:ops:main"},
        {"name null takes title", R"({"name":null,"title":"T"})", "cron | add | --json | --name | T | --no-deliver"},
        {"empty name is no name and no fallback", R"({"name":"","title":"T"})", "cron | add | --json | --no-deliver"},
        {"all options in order, trimmed",
         R"({"at":" 2030-01-01T09:00 ","every":"1h","description":"d","message":" m ","prompt":"p","cron":"c","timezone":"UTC","tz":"X","agent":"a","sessionKey":"s","title":"t"})",
         "cron | add | --json | --name | t | --message | m | --description | d | --every | 1h | --cron | c | --at | "
         "2030-01-01T09:00 | --tz | UTC | --agent | a | --session-key | s | --no-deliver"},
        {"prompt when no message", R"({"prompt":"p"})", "cron | add | --json | --message | p | --no-deliver"},
        {"explicit agent wins over the session key", R"({"agent":"x","sessionKey":"agent:y:z"})",
         "cron | add | --json | --agent | x | --session-key | agent:y:z | --no-deliver"},
        {"empty agent: no agent at all", R"({"agent":" ","sessionKey":"agent:y:z"})",
         "cron | add | --json | --session-key | agent:y:z | --no-deliver"},
        {"plain session key gives no agent", R"({"sessionKey":"main"})",
         "cron | add | --json | --session-key | main | --no-deliver"},
        {"numbers as text", R"({"every":30,"name":7})", "cron | add | --json | --name | 7 | --every | 30 | --no-deliver"},
        {"flags", R"({"noDeliver":"false","bestEffortDeliver":true,"disabled":true})",
         "cron | add | --json | --no-deliver | --best-effort-deliver | --disabled"},
        {"flags only for boolean true", R"({"noDeliver":false,"bestEffortDeliver":"true","disabled":1})",
         "cron | add | --json"},
        {"values that look like options stay values",
         R"({"name":"--token","message":"-rf /","sessionKey":"agent:-x:y","noDeliver":false})",
         "cron | add | --json | --name=--token | --message=-rf / | --agent=-x | --session-key | agent:-x:y"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(joined(cronAddCliArgs(j(c.params))), QString::fromUtf8(c.expected)) << c.name;
}

TEST(AgentFromSessionKey, Forms)
{
    // The inputs are JSON texts, so null and 42 are values that are not strings. The agent is the
    // trimmed second part, and a third part is not needed. The "agent" prefix has to be in lower
    // case, and an empty second part gives no agent.
    const std::pair<const char *, std::optional<QString>> cases[] = {
        {R"("agent:ops:main")", QStringLiteral("ops")},
        {R"("  agent: ops :x ")", QStringLiteral("ops")},
        {R"("agent:ops")", QStringLiteral("ops")},
        {R"("agent::x")", std::nullopt},
        {R"("agent:")", std::nullopt},
        {R"("Agent:ops:x")", std::nullopt},
        {R"("main")", std::nullopt},
        {"null", std::nullopt},
        {"42", std::nullopt},
    };
    for (const auto &[value, expected] : cases)
        EXPECT_EQ(agentFromSessionKey(j(value)), expected) << value;
}

TEST(CompatRequest, TakenMethodsAndTheirArguments)
{
    struct Case
    {
        const char *frame;
        const char *expected; // "none", "error:CODE:MESSAGE" or "id=ID args"
    };
    // A request needs a non-empty id and a known method, otherwise it is not taken; a numeric id
    // is accepted as text. Params that are not an object count as empty. For the job, a present id
    // hides jobId even when it is blank, so " " with jobId "j" is an error. A job id starting with
    // "-" goes behind "--", and --json has to come before that mark, as everything after it is
    // read as a plain argument.
    const Case cases[] = {
        {R"({"type":"req","id":"1","method":"skills.list"})", "id=1 skills | list | --json"},
        {R"({"type":"req","id":"1","method":"cron.list","params":[1]})", "id=1 cron | list | --json"},
        {R"({"type":"req","id":2,"method":"scheduledTasks.list"})", "id=2 cron | list | --json"},
        {R"({"type":"req","id":"1","method":"scheduledTasks.create"})", "id=1 cron | add | --json | --no-deliver"},
        {R"({"type":"req","id":"1","method":"cron.add","params":"x"})", "id=1 cron | add | --json | --no-deliver"},
        {R"({"type":"req","id":"1","method":"cron.enable","params":{"id":" j1 "}})", "id=1 cron | enable | j1"},
        {R"({"type":"req","id":"1","method":"scheduledTasks.enable","params":{"jobId":"j1"}})", "id=1 cron | enable | j1"},
        {R"({"type":"req","id":"1","method":"cron.disable","params":{"id":"a","jobId":"b"}})", "id=1 cron | disable | a"},
        {R"({"type":"req","id":"1","method":"scheduledTasks.disable","params":{"id":"j"}})", "id=1 cron | disable | j"},
        {R"({"type":"req","id":"1","method":"cron.rm","params":{"jobId":42}})", "id=1 cron | rm | 42 | --json"},
        {R"({"type":"req","id":"1","method":"cron.remove","params":{"id":"j"}})", "id=1 cron | rm | j | --json"},
        {R"({"type":"req","id":"1","method":"scheduledTasks.delete","params":{"id":"j"}})", "id=1 cron | rm | j | --json"},
        {R"({"type":"req","id":"1","method":"cron.run","params":{"id":"j"}})", "id=1 cron | run | j"},
        {R"({"type":"req","id":"1","method":"scheduledTasks.run","params":{"id":"j"}})", "id=1 cron | run | j"},
        {R"({"type":"req","id":"1","method":"cron.rm","params":{"id":"-rf"}})", "id=1 cron | rm | --json | -- | -rf"},
        {R"({"type":"req","id":"1","method":"cron.run","params":{"id":"--token"}})", "id=1 cron | run | -- | --token"},
        {R"({"type":"req","id":"1","method":"cron.enable","params":{"id":"   "}})", "error:INVALID_REQUEST:cron.enable requires id"},
        {R"({"type":"req","id":"1","method":"cron.enable","params":{"id":" ","jobId":"j"}})",
         "error:INVALID_REQUEST:cron.enable requires id"},
        {R"({"type":"req","id":"1","method":"scheduledTasks.run"})", "error:INVALID_REQUEST:scheduledTasks.run requires id"},
        {R"({"type":"req","method":"cron.list"})", "none"},
        {R"({"type":"req","id":"","method":"cron.list"})", "none"},
        {R"({"type":"req","id":"1","method":"chat.send"})", "none"},
        {R"({"type":"req","id":"1"})", "none"},
        {R"({"type":"res","id":"1","method":"cron.list"})", "none"},
        {R"(["req"])", "none"},
    };
    for (const auto &c : cases) {
        const auto request = compatRequestFrom(j(c.frame));
        QString got = QStringLiteral("none");
        // An error counts as a taken request too, so it is looked at before the arguments.
        if (request && request->error)
            got = QStringLiteral("error:") + request->error->first + u':' + request->error->second;
        else if (request)
            got = QStringLiteral("id=") + request->id + u' ' + joined(request->args);
        EXPECT_EQ(got, QString::fromUtf8(c.expected)) << c.frame;
    }
}

// The filter judges the raw text before any parsing. It may let through a frame that is not
// wanted, but a false answer would lose a request, so that is the side tested hardest.
TEST(CompatRequest, PrefilterNeverRefusesARequest)
{
    for (const char *method : {"connect", "skills.list", "cron.list", "cron.rm", "scheduledTasks.create"}) {
        const QString text = QStringLiteral(R"({"type":"req","id":"1","method":"%1"})").arg(QLatin1String(method));
        EXPECT_TRUE(mayBeRequest(text)) << method;
        // A connect passes the filter but is no command, so compatRequestFrom returns nothing for
        // it.
        EXPECT_TRUE(compatRequestFrom(json::parse(text.toUtf8())) || QLatin1String(method) == "connect") << method;
    }
    EXPECT_TRUE(mayBeRequest(QStringLiteral(R"({"type":"r\u0065q","method":"cron.list"})")));
    EXPECT_TRUE(mayBeRequest(QStringLiteral(R"({"type":"req","method":"\u0063ron.list"})")));
    // A true request, yet with no method the filter is interested in.
    EXPECT_FALSE(mayBeRequest(QStringLiteral(R"({"type":"req","id":"1","method":"chat.send","params":{"message":"hi"}})")));
    // The word connect in a payload does not make a response a request.
    EXPECT_FALSE(mayBeRequest(QStringLiteral(R"({"type":"res","ok":true,"payload":{"connect":1}})")));
}

TEST(GatewayTokenArgs, AddedToCronCommandsOnly)
{
    const QString token = QStringLiteral("tok");
    const auto with = [&](QStringList args, std::optional<QString> t) { return joined(argsWithGatewayTokenIfNeeded(args, t)); };
    EXPECT_EQ(with({"cron", "list", "--json"}, token), QStringLiteral("cron | list | --json | --token | tok"));
    // The token goes in before "--"; placed after it, the command would take --token as a plain
    // argument.
    EXPECT_EQ(with({"cron", "rm", "--json", "--", "-x"}, token), QStringLiteral("cron | rm | --json | --token | tok | -- | -x"));
    EXPECT_EQ(with({"skills", "list", "--json"}, token), QStringLiteral("skills | list | --json"));
    // Without a subcommand there is nothing to authorise, and the arguments stay as they are.
    EXPECT_EQ(with({"cron"}, token), QStringLiteral("cron"));
    // A token already among the arguments is kept, and no second one is added.
    EXPECT_EQ(with({"cron", "list", "--token", "other"}, token), QStringLiteral("cron | list | --token | other"));
    // An empty token counts as none, just like nullopt on the next line.
    EXPECT_EQ(with({"cron", "list"}, QString()), QStringLiteral("cron | list"));
    EXPECT_EQ(with({"cron", "list"}, std::nullopt), QStringLiteral("cron | list"));

    // The first of two tokens wins, and an option at the end without a value gives nothing.
    EXPECT_EQ(tokenFromArgs({"cron", "--token", "a", "--token", "b"}), QStringLiteral("a"));
    EXPECT_EQ(tokenFromArgs({"cron", "list", "--token"}), std::nullopt);
    EXPECT_EQ(joined(approveArgs(QStringLiteral("r-1"), token)), QStringLiteral("devices | approve | --json | r-1 | --token | tok"));
    // A request id that looks like an option moves behind "--", with the token still in front of
    // the mark.
    EXPECT_EQ(joined(approveArgs(QStringLiteral("--all"), token)),
              QStringLiteral("devices | approve | --json | --token | tok | -- | --all"));
}

TEST(CompatOutput, PendingApprovalAndPayload)
{
    // The blanks around the id are dropped. The next two lines show that an empty id gives nothing
    // and that the words "scope upgrade" are needed.
    EXPECT_EQ(pendingApprovalRequestId(QStringLiteral("error: scope upgrade pending approval (requestId:  abc-1 )\n")),
              QStringLiteral("abc-1"));
    EXPECT_EQ(pendingApprovalRequestId(QStringLiteral("scope upgrade pending approval (requestId: )")), std::nullopt);
    EXPECT_EQ(pendingApprovalRequestId(QStringLiteral("pending approval (requestId: x)")), std::nullopt);

    struct Case
    {
        const char *out;
        const char *err;
        const char *payload;
    };
    // An object is passed on as it is, any other JSON value is wrapped in "result", and plain text
    // becomes "output" beside ok. The error stream counts only when standard output is blank: "
    // \n" lets the JSON from stderr through, while "plain" leaves it unread.
    const Case cases[] = {
        {R"( {"jobs":[]} )", "", R"({"jobs":[]})"},
        {"[1,2]", "", R"({"result":[1,2]})"},
        {"42", "", R"({"result":42})"},
        {"done\n", "", R"({"ok":true,"output":"done"})"},
        {"", "  ", R"({"ok":true})"},
        {" \n", R"({"from":"stderr"})", R"({"from":"stderr"})"},
        {"plain", R"({"ignored":true})", R"({"ok":true,"output":"plain"})"},
    };
    for (const auto &c : cases) {
        const QString out = QString::fromUtf8(c.out);
        const QString err = QString::fromUtf8(c.err);
        // The second argument is both streams joined, so for blank output it holds the error text
        // after some white space.
        EXPECT_EQ(json::dump(compatPayload(out, out + err)), QString::fromUtf8(c.payload)) << c.out;
    }
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(json::dump(compatErrorFrame(QStringLiteral("7"), QStringLiteral("C"), QStringLiteral("m"))),
              QStringLiteral(R"({"type":"res","id":"7","ok":false,"error":{"code":"C","message":"m"}})"));
    EXPECT_EQ(json::dump(compatSuccessFrame(QStringLiteral("7"), j(R"({"a":1})"))),
              QStringLiteral(R"({"type":"res","id":"7","ok":true,"payload":{"a":1}})"));
}

// Only the gateway's answer to the client's own connect, refusing it for pairing by its own fields,
// starts an approval; what an error message says (it may echo a client's method name) never does.
TEST(ScopeUpgradeRefusal, OnlyTheConnectsOwnPairingRefusal)
{
    struct Case
    {
        std::string response;
        bool expected;
    };
    // The id has to be that of the connect, the type "res", and ok must not be true, though it may
    // be absent as in the second case. The error has to be an object whose code is NOT_PAIRED or
    // whose details give the reason "scope-upgrade". Words in the message count for nothing.
    const Case cases[] = {
        {R"({"type":"res","id":"c1","ok":false,"error":{"code":"NOT_PAIRED","message":"pairing required"}})", true},
        {R"({"type":"res","id":"c1","error":{"code":"X","message":"m","details":{"reason":"scope-upgrade"}}})", true},
        // Another request's answer, even one that says "scope" and names a request id.
        {R"({"type":"res","id":"m1","ok":false,"error":{"code":"NOT_PAIRED","message":"pairing required"}})", false},
        {R"({"type":"res","id":"c1","ok":false,"error":{"code":"INVALID_REQUEST",
             "message":"unknown method: scope upgrade requestId: 0f6e2c1a-5b7d-4c3e-9a8b-1d2e3f4a5b6c"}})", false},
        {R"({"type":"res","id":"c1","ok":false,"error":{"code":"X","message":"scope","details":{"requestId":"r1"}}})", false},
        {R"({"type":"res","id":"c1","ok":true,"error":{"code":"NOT_PAIRED"}})", false},
        {R"({"type":"res","id":"c1","ok":false,"error":"NOT_PAIRED"})", false},
        {R"({"type":"event","id":"c1","ok":false,"error":{"code":"NOT_PAIRED"}})", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RelayBridgeRuntime::isPairingRefusalOf(json::parse(QByteArray::fromStdString(c.response)), QStringLiteral("c1")),
                  c.expected)
            << c.response;
    // An empty connect id matches no frame. Otherwise a response without an id would compare equal
    // to it and pass as the answer.
    EXPECT_FALSE(RelayBridgeRuntime::isPairingRefusalOf(
        json::parse(QByteArray(R"({"type":"res","ok":false,"error":{"code":"NOT_PAIRED"}})")), QString()));
}

TEST(RuntimeHelpers, TokensIdsAndDelays)
{
    EXPECT_TRUE(RelayBridgeRuntime::isUsableGravloToken(QStringLiteral("abc")));
    // Being non-empty is not enough: these placeholder texts are refused as well.
    for (const char *t : {"", "__GRAVLO_REDACTED__", "__env__:GRAVLO_TOKEN", "secretref-env:X"})
        EXPECT_FALSE(RelayBridgeRuntime::isUsableGravloToken(QString::fromLatin1(t))) << t;

    EXPECT_EQ(RelayBridgeRuntime::shortId(QStringLiteral("abcdefghij")), QStringLiteral("abcdefgh"));
    EXPECT_EQ(RelayBridgeRuntime::shortId(QStringLiteral("abc")), QStringLiteral("abc"));
    EXPECT_EQ(RelayBridgeRuntime::shortLogId(std::nullopt), QStringLiteral("none"));
    EXPECT_EQ(RelayBridgeRuntime::shortLogId(QString()), QStringLiteral("none"));
    // Up to 14 characters stay whole. From 15 on, the first eight and the last four remain, so
    // 123456789012345 becomes 12345678...2345.
    EXPECT_EQ(RelayBridgeRuntime::shortLogId(QStringLiteral("12345678901234")), QStringLiteral("12345678901234"));
    EXPECT_EQ(RelayBridgeRuntime::shortLogId(QStringLiteral("123456789012345")), QStringLiteral("12345678...2345"));

    using namespace std::chrono_literals;
    // Attempts count from zero: 0 and 1 both wait two seconds, and from attempt 5 on the delay
    // stays at 30 seconds.
    const Millis expected[] = {2s, 2s, 5s, 10s, 20s, 30s, 30s, 30s};
    for (int attempt = 0; attempt < 8; ++attempt)
        EXPECT_EQ(RelayBridgeRuntime::reconnectDelayFor(attempt), expected[attempt]) << attempt;

    // The time goes in as milliseconds and appears in the id multiplied by 1000, so ...000123
    // becomes ...000123000.
    const QString id = RelayBridgeRuntime::newRandomId(QStringLiteral("owner"), 1'800'000'000'123);
    static const QRegularExpression form(QStringLiteral("^owner-1800000000123000-\\d+-[A-Za-z0-9_-]{16}$"));
    EXPECT_TRUE(form.match(id).hasMatch()) << id.toStdString();
    // The same prefix and the same time still have to give another id, so uniqueness cannot rest
    // on the clock.
    EXPECT_NE(id, RelayBridgeRuntime::newRandomId(QStringLiteral("owner"), 1'800'000'000'123));
}

} // namespace
