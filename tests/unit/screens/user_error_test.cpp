// Errors in words: every form an error reaches a page in (a gateway error by its parts or as text
// behind log prefixes, relay and HTTP failures, the gateway tool, time-outs) becomes a sentence in
// the shown language, and the detail keeps the error's own message without protocol text, log
// prefixes or request ids.
#include "screens/user_error.h"

#include "core/errors.h"

#include <gtest/gtest.h>

namespace {

using user_error::Kind;

// Reading a text gives a kind, which selects the sentence, and a detail, which keeps the specific
// message. The same failure words lead to different kinds depending on what failed, so the cases
// come in groups that differ in their subject.
TEST(UserErrorText, EachKnownFormReadsAsItsKindWithACleanDetail)
{
    struct Case
    {
        const char *name;
        QString text;
        Kind kind;
        QString detail;
    };
    const Case cases[] = {
        {"bare gateway error", "GatewayError(INVALID_REQUEST): invalid cron expression", Kind::gatewayInvalid,
         "invalid cron expression"},
        {"controller prefix", "chat.send failed: GatewayError(UNAVAILABLE): chat.send failed", Kind::gatewayUnavailable,
         "chat.send failed"},
        {"connect failure with token text", "Connect failed: GatewayError(UNAUTHORIZED): unauthorized: gateway token missing",
         Kind::gatewayUnauthorized, "unauthorized: gateway token missing"},
        {"log tag and ERROR prefix", "[MacGateway] ERROR: GatewayError(not_paired): pairing required (requestId: "
                                     "0f8fad5b-d9cb-469f-a165-70867728950e)",
         Kind::gatewayNotPaired, "pairing required"},
        {"unknown code", "GatewayError(WEIRD_THING): it broke", Kind::gatewayOther, "it broke"},
        {"code without message keeps the code", "GatewayError(CLOSED): ", Kind::gatewayConnection, "CLOSED"},
        {"chat run error", "chat error 3c9b2d4e-1111-2222-3333-444455556666: model overloaded", Kind::generic,
         "model overloaded"},
        {"socket closed", "Gateway closed: gateway closed (1006)", Kind::gatewayConnection, "gateway closed (1006)"},
        {"relay bad password", "Bad state: Relay HTTP 401: Incorrect e-mail, user name or password", Kind::accountRejected,
         "Relay HTTP 401: Incorrect e-mail, user name or password"},
        {"relay account exists", "Bad state: Relay HTTP 409: An account with this e-mail already exists",
         Kind::accountExists, "Relay HTTP 409: An account with this e-mail already exists"},
        {"relay server error", "Bad state: Relay HTTP 502: bad gateway", Kind::serverFailed, "Relay HTTP 502: bad gateway"},
        {"relay other refusal", "Bad state: Relay HTTP 400: A password is required", Kind::serverRefused,
         "Relay HTTP 400: A password is required"},
        {"relay unreachable", "HTTP POST https://relay.example.test/api/auth/login failed: Host relay.example.test not found",
         Kind::serverUnreachable, "HTTP POST https://relay.example.test/api/auth/login failed: Host relay.example.test not found"},
        {"relay slow", "HTTP GET https://relay.example.test/health timed out after 10 s waiting for the response",
         Kind::serverTimeout, "HTTP GET https://relay.example.test/health timed out after 10 s waiting for the response"},
        {"local gateway down", "HTTP GET http://127.0.0.1:18789/health failed: Connection refused", Kind::gatewayNotRunning,
         "HTTP GET http://127.0.0.1:18789/health failed: Connection refused"},
        {"tool failed", "gravlo config get models --json failed: no such key", Kind::toolFailed,
         "gravlo config get models --json failed: no such key"},
        {"tool missing", "Failed to start gravlo: No such file or directory", Kind::toolMissing,
         "Failed to start gravlo: No such file or directory"},
        {"other program missing", "Failed to start pyright-langserver: No such file or directory", Kind::programMissing,
         "Failed to start pyright-langserver: No such file or directory"},
        {"shell without the tool", "zsh:1: command not found: gravlo", Kind::toolMissing, "zsh:1: command not found: gravlo"},
        {"bash without a program", "bash: line 1: pyright: command not found", Kind::programMissing,
         "bash: line 1: pyright: command not found"},
        {"tool slow", "/usr/local/bin/gravlo timed out after 30000 ms", Kind::toolTimeout,
         "/usr/local/bin/gravlo timed out after 30000 ms"},
        {"keyring", "Keychain read failed: Cannot autolaunch D-Bus without X11 $DISPLAY", Kind::keyring,
         "Keychain read failed: Cannot autolaunch D-Bus without X11 $DISPLAY"},
        {"no account", "Bad state: Relay account is required for Veltrio managed models", Kind::accountRequired,
         "Relay account is required for Veltrio managed models"},
        {"unreadable answer", "FormatException: Invalid UTF-8 in the response body", Kind::unreadable,
         "Invalid UTF-8 in the response body"},
        {"other time limit", "lsp initialize timed out", Kind::timeout, "lsp initialize timed out"},
        {"plain sentence", "Bad state: Only top-level user chats can be renamed.", Kind::generic,
         "Only top-level user chats can be renamed."},
        {"nothing", "   ", Kind::none, ""},
    };
    for (const Case &c : cases) {
        // Adds the case name to a failure. The checks below are EXPECTs, so one wrong case does
        // not hide the ones after it.
        SCOPED_TRACE(c.name);
        const user_error::Reading r = user_error::read(c.text);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.detail, c.detail);
    }
}

// Guards the table of sentences as a whole: each kind in the range needs one in both languages,
// free of internal wording.
TEST(UserErrorText, EveryKindHasASentenceInBothLanguagesWithoutProtocolText)
{
    // Walks the enum by number, so it relies on the kinds being consecutive, with
    // gatewayUnauthorized first and generic last. A kind placed outside that range would not be
    // checked here.
    for (int k = int(Kind::gatewayUnauthorized); k <= int(Kind::generic); ++k) {
        SCOPED_TRACE(k);
        for (MacLanguage language : {MacLanguage::en, MacLanguage::zh}) {
            const QString s = user_error::sentence(Kind(k), language);
            EXPECT_FALSE(s.isEmpty());
            EXPECT_FALSE(s.contains(QLatin1String("GatewayError")));
            // Gateway codes such as NOT_PAIRED contain underscores, so one in a sentence would
            // mean that a raw code slipped through.
            EXPECT_FALSE(s.contains(QLatin1String("_")));
        }
        // Equal texts would mean that one language had been filled with the other's sentence.
        EXPECT_NE(user_error::sentence(Kind(k), MacLanguage::en), user_error::sentence(Kind(k), MacLanguage::zh));
    }
    // No error means no sentence; this kind is checked apart from the loop, which expects text.
    EXPECT_TRUE(user_error::sentence(Kind::none, MacLanguage::en).isEmpty());
}

TEST(UserErrorText, SentencesByLanguage)
{
    struct Case
    {
        QString text;
        QString en;
        QString zh;
    };
    // A gateway code that is not known still gets the sentence about the local service, while a
    // text without any known form falls back to "Something went wrong." The expired sign-in has
    // its own sentence because the user can act on it, although it also arrives as a gateway
    // error.
    const Case cases[] = {
        {"GatewayError(INVALID_REQUEST): bad", "The local AI service did not accept this request.", "本地 AI 服务没有接受这个请求。"},
        {"GatewayError(UNAUTHORIZED): unauthorized: gateway token mismatch",
         "The local AI service refused the connection: its access token is missing or does not match.",
         "本地 AI 服务拒绝了连接：访问令牌缺失或不匹配。"},
        {"GatewayError(TIMEOUT): cron.list timed out", "The local AI service did not answer in time.", "本地 AI 服务没有及时响应。"},
        {"GatewayError(AUTH_EXPIRED): relay session expired (4001)", "Your sign-in has expired. Sign in again.",
         "登录已过期，请重新登录。"},
        {"GatewayError(SOMETHING_NEW): ?", "The local AI service reported an error.", "本地 AI 服务报告了一个错误。"},
        {"HTTP GET http://127.0.0.1:18789/health failed: Connection refused",
         "The local AI service is not running or does not answer.", "本地 AI 服务没有运行或没有响应。"},
        {"who knows", "Something went wrong.", "出现了问题。"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The same text is read once per language, so the recognised kind must not depend on the
        // language shown.
        EXPECT_EQ(user_error::fromText(c.text, MacLanguage::en).sentence, c.en);
        EXPECT_EQ(user_error::fromText(c.text, MacLanguage::zh).sentence, c.zh);
    }
}

TEST(UserErrorText, ExceptionsKeepTheirKindAndDetail)
{
    // The code alone selects the kind. The request id is present in the message and in the
    // attached JSON, and the detail must end up without it and without its brackets.
    const UserError gateway = user_error::fromException(
        GatewayError("NOT_PAIRED", "scope upgrade pending approval (requestId: 0f8fad5b-d9cb-469f-a165-70867728950e)",
                     Json{{"requestId", "0f8fad5b-d9cb-469f-a165-70867728950e"}}),
        MacLanguage::en);
    EXPECT_EQ(gateway.sentence, user_error::sentence(Kind::gatewayNotPaired, MacLanguage::en));
    EXPECT_EQ(gateway.detail, "scope upgrade pending approval");

    // A time limit that names nothing else is still a time limit.
    const UserError timeout = user_error::fromException(TimeoutError("waiting took 20 s"), MacLanguage::zh);
    // The message contains no wording such as "timed out", so the kind has to come from the type
    // of the exception and not from its text.
    EXPECT_EQ(timeout.sentence, user_error::sentence(Kind::timeout, MacLanguage::zh));
    EXPECT_EQ(timeout.detail, "waiting took 20 s");

    // Here the type says little and the text decides: the status 429 in it selects the kind. An
    // exception pointer is accepted as well as an exception object.
    const UserError state = user_error::fromException(std::make_exception_ptr(StateError("Relay HTTP 429: slow down")),
                                                      MacLanguage::en);
    EXPECT_EQ(state.sentence, user_error::sentence(Kind::tooManyRequests, MacLanguage::en));
    EXPECT_EQ(state.detail, "Relay HTTP 429: slow down");

    // An int can be thrown but has no message to read, so it must end in the generic sentence and
    // not escape from the conversion.
    const UserError unknown = user_error::fromException(std::make_exception_ptr(42), MacLanguage::en);
    EXPECT_EQ(unknown.sentence, user_error::sentence(Kind::generic, MacLanguage::en));
}

// cleanDetail only strips text and does not name a kind. What goes is the log tag, stacked
// prefixes and ids together with their labels; what remains must still read as a sentence.
TEST(UserErrorText, DetailDropsRequestIdsAndPrefixes)
{
    struct Case
    {
        QString text;
        QString detail;
    };
    // The first case loses its tag but keeps its code, as that is not written in the
    // GatewayError(...) form. "ERROR: Bad state:" shows two prefixes taken off in turn. An id
    // within a sentence also takes one of the spaces around it, giving "approval expired", and a
    // labelled id takes its semicolon or brackets along.
    const Case cases[] = {
        {"[GatewaySession] response error INVALID_REQUEST: nope", "response error INVALID_REQUEST: nope"},
        {"ERROR: Bad state: Connect this computer first, then open the web app.",
         "Connect this computer first, then open the web app."},
        {"approval 0f8fad5b-d9cb-469f-a165-70867728950e expired", "approval expired"},
        {"pairing required; request id 8c1e0a3e2d5f4b6a9c7d", "pairing required"},
        {"run failed (runId=run_12345678)", "run failed"},
        {"cron.add failed: GatewayError(INVALID_REQUEST): invalid schedule.every", "invalid schedule.every"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(user_error::cleanDetail(c.text), c.detail);
    }
    // A detail that only repeats the sentence is not offered.
    EXPECT_TRUE(user_error::fromText("ERROR: Something went wrong.", MacLanguage::en).detail.isEmpty());
}

} // namespace
