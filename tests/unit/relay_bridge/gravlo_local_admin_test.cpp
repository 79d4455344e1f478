/*
 * Drives the local gateway administration against a scripted command-line tool and checks both the
 * results and the exact commands issued. Parsing rules for tokens, address ranges and device lists
 * are tested directly through static functions; the rest starts real child processes, and the
 * fake's call log shows which commands ran and in what order. The fake is found through an
 * environment variable, which is shared by the whole process, so the fake created or configured
 * last is the one that answers. Retry delays run on a manual clock, so those tests first wait in
 * real time for a process to end and then advance the clock.
 */
#include "core/errors.h"
#include "relay_bridge/gravlo_local_admin.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "unit/relay_bridge/fake_gravlo_tool.h"
#include "support/qt_printers.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::FakeGravloTool;
using testing_support::FakeReply;
using testing_support::runTask;

namespace {

const QString kGetToken = "config get gateway.auth.token";
const QString kGetCidrs = "config get gateway.nodes.pairing.autoApproveCidrs";
// Only used as an expected call line; the fake answers it through the wider "config set *" rule.
const QString kSetCidrs = R"(config set gateway.nodes.pairing.autoApproveCidrs ["127.0.0.1/32"])";
const QString kRestart = "daemon restart";

class GravloLocalAdminTest : public ::testing::Test
{
protected:
    // Writes, restarts and loopback reads succeed unless a test says otherwise.
    void answerToken(FakeReply reply, const QString &cidrs = R"(["127.0.0.1/32"])")
    {
        // Each rule has a single reply, which the fake repeats for every further call.
        fake.on(kGetToken, {reply});
        fake.on(kGetCidrs, {{.out = cidrs}});
        fake.on("config set *", {{.out = "ok\n"}});
        fake.on(kRestart, {{.out = "restarted\n"}});
    }

    // Declared first and so destroyed last: the environment variable is put back only after admin
    // and runner are gone.
    FakeGravloTool fake;
    ManualClock clock;
    ProcessRunner runner;
    // Has to follow runner and clock, since members are initialised in the order they are
    // declared.
    GravloLocalAdmin admin{runner, clock};
};

TEST(GravloLocalAdminTokens, FormsOfAToolAnswer)
{
    // The tool may print warnings before its answer, so the last line that isn't blank counts,
    // trimmed: here "tok-1". Blank output gives an empty string.
    EXPECT_EQ(GravloLocalAdmin::lastLine("Warning: old config\n\n   tok-1  \n \n"), "tok-1");
    EXPECT_EQ(GravloLocalAdmin::lastLine("  \n "), "");
    struct Case
    {
        QString line;
        bool usable;
        bool secret;
    };
    // An answer is usable, a configured secret, or neither. Empty and "undefined" are neither:
    // there is no token. The redaction marker and the two reference forms say that a token exists
    // but can't be read. "undefined" spoils a line even in the middle of it.
    const Case cases[] = {
        {"tok-1", true, false},
        {"", false, false},
        {"undefined", false, false},
        {"xundefinedx", false, false},
        {"__GRAVLO_REDACTED__", false, true},
        {"__env__:GRAVLO_TOKEN", false, true},
        {"secretref-env:GRAVLO_TOKEN", false, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GravloLocalAdmin::isUsablePlainToken(c.line), c.usable) << c.line.toStdString();
        EXPECT_EQ(GravloLocalAdmin::isConfiguredSecret(c.line), c.secret) << c.line.toStdString();
    }
}

TEST(GravloLocalAdminTokens, GeneratedTokenIsBase64UrlAndRandom)
{
    // The prefix and 48 characters make 51 in all, the size the branch test below expects of a
    // fresh token.
    static const QRegularExpression form("^ot_[A-Za-z0-9_-]{48}$");
    QSet<QString> seen;
    QSet<QChar> chars;
    for (int i = 0; i < 200; ++i) {
        const QString t = GravloLocalAdmin::randomToken();
        EXPECT_TRUE(form.match(t).hasMatch()) << t.toStdString();
        seen.insert(t);
        // Skips the "ot_" prefix, whose underscore would otherwise count as drawn.
        for (QChar c : t.mid(3))
            chars.insert(c);
    }
    EXPECT_EQ(seen.size(), 200);
    // 9600 draws reach every one of the 64 characters, '-' and '_' included.
    EXPECT_EQ(chars.size(), 64);
}

// The rows follow the order of the decisions. A forced, usable preferred token wins; otherwise a
// usable gateway token is returned unchanged. If the gateway holds an unreadable secret, a usable
// preferred token is returned without being written. In the remaining cases the preferred token,
// or a fresh one if that isn't usable, is written and the daemon restarted.
TEST_F(GravloLocalAdminTest, EnsureGatewayTokenBranches)
{
    struct Case
    {
        const char *name;
        FakeReply current;
        std::optional<QString> preferred;
        bool force;
        QString expected; // "<new>" = a freshly generated token
        QStringList calls; // "<token>" = the returned token
    };
    // Preferred tokens are trimmed before use: " saved-tok " comes back as "saved-tok", and three
    // spaces count as no token. The range is read in each row, also when no token is written.
    const Case cases[] = {
        {"redacted gateway with a usable saved token", {.out = "__GRAVLO_REDACTED__\n"}, "saved-tok", false, "saved-tok",
         {kGetToken, kGetCidrs}},
        {"env secret with a usable saved token", {.out = "__env__:GRAVLO_TOKEN\n"}, " saved-tok ", false, "saved-tok",
         {kGetToken, kGetCidrs}},
        {"warning lines before the gateway token", {.out = "Warning: legacy key\n\n  gw-tok  \n\n"}, "other", false,
         "gw-tok", {kGetToken, kGetCidrs}},
        {"forced usable preferred token", {.out = "gw-tok\n"}, "pref-tok", true, "pref-tok",
         {kGetToken, "config set gateway.auth.token <token>", kGetCidrs, kRestart}},
        {"forced placeholder is not forced", {.out = "gw-tok\n"}, "__GRAVLO_REDACTED__", true, "gw-tok",
         {kGetToken, kGetCidrs}},
        {"unusable gateway answer, usable preferred", {.out = "undefined\n"}, "pref-tok", false, "pref-tok",
         {kGetToken, "config set gateway.auth.token <token>", kGetCidrs, kRestart}},
        {"no token at all", {.err = "Config path not found: gateway.auth.token\n", .code = 1}, std::nullopt, false,
         "<new>", {kGetToken, "config set gateway.auth.token <token>", kGetCidrs, kRestart}},
        {"secret but blank preferred", {.out = "secretref-env:X\n"}, "   ", false, "<new>",
         {kGetToken, "config set gateway.auth.token <token>", kGetCidrs, kRestart}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes over from the fixture's fake for this row and starts with an empty call log; its
        // destructor points the variable back at the previous fake.
        FakeGravloTool tool;
        tool.on(kGetToken, {c.current});
        tool.on(kGetCidrs, {{.out = R"(["127.0.0.1/32"])"}});
        tool.on("config set *", {{.out = "ok\n"}});
        tool.on(kRestart, {{.out = "restarted\n"}});
        const QString token =
            runTask(admin.ensureGatewayToken({.preferredToken = c.preferred, .forcePreferredToken = c.force}));
        if (c.expected == "<new>") {
            EXPECT_TRUE(token.startsWith("ot_"));
            EXPECT_EQ(token.size(), 51);
        } else {
            EXPECT_EQ(token, c.expected);
        }
        // A fresh token is known only after the run, so the placeholder is filled in now, on a
        // copy because the table is const.
        QStringList expectedCalls = c.calls;
        expectedCalls.replaceInStrings("<token>", token);
        EXPECT_EQ(tool.callLines(), expectedCalls);
    }
}

TEST_F(GravloLocalAdminTest, FreshTokenAlsoInstallsTheLoopbackRange)
{
    // An empty answer is neither a usable token nor a secret, so a token is generated. The range
    // list lacks the loopback entry, which adds a second write; one restart after both writes is
    // enough.
    answerToken({.out = ""}, R"(["10.0.0.0/8"])");
    const QString token = runTask(admin.ensureGatewayToken());
    EXPECT_EQ(fake.callLines(),
              QStringList({kGetToken, "config set gateway.auth.token " + token, kGetCidrs, kSetCidrs, kRestart}));
}

TEST_F(GravloLocalAdminTest, FailedWriteOrRestartFailsWithoutShowingTheToken)
{
    for (const QString &failing : {QString("config set gateway.auth.token *"), kRestart}) {
        FakeGravloTool tool;
        // Has to be registered before the general rules: the script takes the first pattern that
        // matches, so after "config set *" the failing token write would never be reached.
        tool.on(failing, {{.err = "cannot write config\n", .code = 2}});
        tool.on(kGetToken, {{.out = ""}});
        tool.on(kGetCidrs, {{.out = R"(["127.0.0.1/32"])"}});
        tool.on("config set *", {{.out = "ok\n"}});
        tool.on(kRestart, {{.out = "ok\n"}});
        try {
            // With no token on the gateway the preferred one is written, which puts it on the
            // command line that the error text quotes.
            runTask(admin.ensureGatewayToken({.preferredToken = "pref-secret"}));
            FAIL() << "expected a failure";
        } catch (const VeltrioError &e) {
            // Only the ending is compared, since the quoted command differs between the two
            // passes.
            EXPECT_TRUE(e.text().endsWith("failed: cannot write config\n")) << e.text().toStdString();
            EXPECT_FALSE(e.text().contains("pref-secret")) << e.text().toStdString();
        }
    }
}

TEST(GravloLocalAdminLoopback, PresenceFromJsonListOrRawText)
{
    struct Case
    {
        QString answer;
        bool present;
    };
    const Case cases[] = {
        {R"(["127.0.0.1/32"])", true},
        {R"(["10.0.0.0/8", " 127.0.0.1/32 "])", true},
        {R"(["10.0.0.0/8"])", false},
        {"[]", false},
        {R"(["127.0.0.1/320"])", false},
        {"127.0.0.1/32", true},
        {R"({"cidrs":["127.0.0.1/32"]})", true},
        {"Config path not found", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GravloLocalAdmin::loopbackPresent(c.answer), c.present) << c.answer.toStdString();
}

TEST_F(GravloLocalAdminTest, LoopbackRangeIsWrittenOnlyWhenMissingAndWriteIsSoft)
{
    // A failed read counts as missing even when its error text names the range.
    fake.on(kGetCidrs, {{.out = R"(["127.0.0.1/32"])"}, {.err = "not found: 127.0.0.1/32", .code = 1}});
    // The write is refused, yet the second runTask below must not throw: a missing range doesn't
    // stop the caller.
    fake.on("config set *", {{.err = "read-only config", .code = 1}});
    runTask(admin.ensureLoopbackAutoApprove());
    EXPECT_EQ(fake.callLines(), QStringList({kGetCidrs}));
    runTask(admin.ensureLoopbackAutoApprove());
    // The log keeps growing, so the first entry is still the read from the first call. No restart
    // follows the failed write.
    EXPECT_EQ(fake.callLines(), QStringList({kGetCidrs, kGetCidrs, kSetCidrs}));
}

TEST(GravloLocalAdminPending, MatchesOwnDeviceWithAllOperatorScopes)
{
    // The dev-1 entries each test one rule: a blank request id is skipped, a missing
    // operator.admin disqualifies, and extra or padded scopes do no harm. Both r-ok and r-later
    // qualify, and the first in the list wins.
    const QString listing = R"({"pending": [
        "junk",
        {"requestId": "", "deviceId": "dev-1", "scopes": ["operator.read", "operator.write", "operator.admin"]},
        {"requestId": "r-named", "deviceId": "dev-2", "displayName": "Veltrio Desktop",
         "scopes": ["operator.read", "operator.write", "operator.admin"]},
        {"requestId": "r-no-admin", "deviceId": "dev-1", "scopes": ["operator.read", "operator.write"]},
        {"requestId": " r-ok ", "deviceId": " dev-1 ",
         "scopes": [" operator.read ", "operator.write", "", "operator.admin", "node.exec"]},
        {"requestId": "r-later", "deviceId": "dev-1", "scopes": ["operator.read", "operator.write", "operator.admin"]},
        {"requestId": "r-noscopes", "deviceId": "dev-3"}
    ]})";
    struct Case
    {
        QString answer;
        QString deviceId;
        std::optional<QString> expected;
    };
    // The device id asked for is trimmed as well, and a blank one matches nothing. Answers of
    // another shape, or that aren't JSON, give no request instead of an error.
    const Case cases[] = {
        {listing, "dev-1", "r-ok"},
        {listing, " dev-2 ", "r-named"},
        // A request from another device that calls itself "Veltrio Desktop" is not ours to approve.
        {listing, "dev-9", std::nullopt},
        {listing, "dev-3", std::nullopt},
        {listing, "", std::nullopt},
        {R"({"pending": {"requestId": "r"}})", "dev-1", std::nullopt},
        {R"([{"requestId": "r"}])", "dev-1", std::nullopt},
        {"Error: gateway not running", "dev-1", std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GravloLocalAdmin::pendingRequestIdIn(c.answer, c.deviceId), c.expected)
            << c.deviceId.toStdString() << " in " << c.answer.left(40).toStdString();
    }
}

// The scope upgrade of one device, by the gateway's own fields: device id and reason.
TEST(GravloDeviceListTest, FindsADevicesScopeUpgradeOnly)
{
    const GravloDeviceList list = GravloDeviceList::parse(QStringLiteral(R"({
        "self": {"deviceId": " tool-dev "},
        "pending": [
            {"requestId": "r-fresh", "deviceId": "dev-1", "reason": "not-paired", "scopes": ["operator.admin"]},
            "junk",
            {"deviceId": "dev-1", "reason": "scope-upgrade"},
            {"requestId": "r-role", "deviceId": "dev-2", "reason": "role-upgrade"},
            {"requestId": " r-up ", "deviceId": " dev-1 ", "reason": "scope-upgrade", "scopes": [" operator.admin ", ""]},
            {"requestId": "r-tool", "deviceId": "tool-dev", "reason": "scope-upgrade"}
        ]})"));
    EXPECT_EQ(list.selfDeviceId, QStringLiteral("tool-dev"));
    // Six entries go in; the bare string and the one without a request id are dropped. ASSERT
    // protects the index below, where r-up is now third.
    ASSERT_EQ(list.pending.size(), 4);
    EXPECT_EQ(list.pending[2].scopes, QStringList{QStringLiteral("operator.admin")});
    // r-fresh comes first for the same device, but its reason is "not-paired", so it is passed
    // over.
    EXPECT_EQ(list.scopeUpgradeRequestFor(QStringLiteral("dev-1")), QStringLiteral("r-up"));
    EXPECT_EQ(list.scopeUpgradeRequestFor(QStringLiteral("tool-dev")), QStringLiteral("r-tool"));
    for (const char *device : {"dev-2", "dev-9", "", " "})
        EXPECT_EQ(list.scopeUpgradeRequestFor(QString::fromLatin1(device)), std::nullopt) << device;

    // Wrong shapes and plain error text give an empty list, and a blank own id counts as none.
    for (const char *answer : {R"({"pending":[]})", R"({"self":{"deviceId":"  "},"pending":{}})", "[]", "Error: offline"}) {
        const GravloDeviceList empty = GravloDeviceList::parse(QString::fromLatin1(answer));
        EXPECT_EQ(empty.selfDeviceId, std::nullopt) << answer;
        EXPECT_TRUE(empty.pending.isEmpty()) << answer;
    }
}

TEST_F(GravloLocalAdminTest, PendingRequestLookupAsksTheDeviceList)
{
    fake.on("devices list --json",
            {{.out = R"({"pending":[{"requestId":"r1","deviceId":"d1","scopes":["operator.read","operator.write","operator.admin"]}]})"},
             {.err = "gateway offline", .code = 1}});
    EXPECT_EQ(runTask(admin.pendingDeviceRequestIdFor("d1")), std::optional<QString>("r1"));
    // The second reply exits with 1; a listing that fails is reported as no request, not as an
    // exception.
    EXPECT_EQ(runTask(admin.pendingDeviceRequestIdFor("d1")), std::nullopt);
}

TEST_F(GravloLocalAdminTest, ApproveWithEmptyIdFailsAtOnce)
{
    try {
        runTask(admin.approveDeviceRequest("  ", QString("tok")));
        FAIL() << "expected a failure";
    } catch (const ArgumentError &e) {
        EXPECT_TRUE(e.text().contains("requestId")) << e.text().toStdString();
        EXPECT_TRUE(e.text().contains("must not be empty")) << e.text().toStdString();
    }
    // The fake logs unknown commands too, so an empty log proves that the id was rejected before
    // the tool was started.
    EXPECT_TRUE(fake.calls().isEmpty());
}

TEST_F(GravloLocalAdminTest, ApproveRetriesAfterHalfASecondThenASecond)
{
    fake.on("devices approve *", {{.err = "busy\n", .code = 1}, {.err = "busy\n", .code = 1}, {.out = "{}"}});
    auto state = testing_support::startTask(admin.approveDeviceRequest(" req-7 ", QString(" tok-7 ")));
    // Checks one retry to the millisecond: with a step of 500 ms there is still one call at 499 ms
    // and a second at 500 ms. A failed ASSERT leaves only this lambda, not the test.
    auto callsAfter = [&](Millis step, int expected) {
        // The tool ends in real time, so the retry timer may not exist yet; advancing the clock
        // before it is set would not count towards the delay.
        ASSERT_TRUE(testing_support::waitUntil([&] { return clock.pendingTimers() == 1; }));
        clock.advance(step - 1ms);
        testing_support::drainEvents();
        EXPECT_EQ(fake.calls().size(), expected - 1);
        clock.advance(1ms);
        ASSERT_TRUE(testing_support::waitUntil([&] { return fake.calls().size() == expected; }));
    };
    callsAfter(500ms, 2);
    callsAfter(1000ms, 3);
    ASSERT_TRUE(testing_support::waitUntil([&] { return state->done; }));
    EXPECT_FALSE(state->error);
    // Id and token are trimmed once and sent alike in all three attempts.
    EXPECT_EQ(fake.count("devices approve --json req-7 --token tok-7"), 3);
}

TEST_F(GravloLocalAdminTest, ApproveGivesUpAfterThreeAttemptsWithoutShowingTheToken)
{
    testing_support::LogCapture logs;
    // The tool's own error text repeats the token, so masking the command line alone would not be
    // enough.
    fake.on("devices approve *", {{.err = "denied for tok-secret-9\n", .code = 1}});
    auto state = testing_support::startTask(admin.approveDeviceRequest("req-9", QString("tok-secret-9")));
    // Three attempts have two pauses between them, and 1000 ms covers the longer as well as the
    // shorter one.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(testing_support::waitUntil([&] { return clock.pendingTimers() == 1; }));
        clock.advance(1000ms);
    }
    ASSERT_TRUE(testing_support::waitUntil([&] { return state->done; }));
    ASSERT_TRUE(state->error);
    const QString text = errorText(state->error);
    // The token is masked in both places, the quoted command and the tool's output.
    EXPECT_EQ(text, "gravlo devices approve failed: gravlo devices approve --json req-9 --token *** failed: denied for ***\n");
    EXPECT_EQ(fake.calls().size(), 3);
    EXPECT_FALSE(logs.contains("tok-secret-9"));
}

TEST_F(GravloLocalAdminTest, ApproveWithoutTokenUsesTheGatewayToken)
{
    answerToken({.out = "gw-tok\n"});
    fake.on("devices approve *", {{.out = "{}"}});
    runTask(admin.approveDeviceRequest("req-1", std::nullopt));
    // The token lookup runs its own commands first, so only the last line is the approval.
    EXPECT_EQ(fake.callLines().last(), "devices approve --json req-1 --token gw-tok");
}

} // namespace
