// Pure pieces of the stand-in gateway: configuration paths, address ranges, the signed payload and
// the scripted assistant.
#include "gravlo/device_auth_check.h"
#include "gravlo/gravlo_state.h"
#include "gravlo/scripted_assistant.h"

#include "core/errors.h"

#include <gtest/gtest.h>

using namespace standin;

namespace {

// Tells apart three outcomes: a well-formed path with nothing there gives nullptr, a malformed
// path (an empty part, or blank) throws ArgumentError, and a write through a value that is not an
// object throws VeltrioError.
TEST(GravloConfigPath, SetFindUnsetAndRefuseBadPaths)
{
    Json config = Json::object();
    // Objects missing along the path are created, here `gateway` and `auth`.
    ConfigPath::set(config, "gateway.auth.token", "t1");
    ConfigPath::set(config, "gateway.port", 18789);
    ASSERT_NE(ConfigPath::find(config, "gateway.auth.token"), nullptr);
    EXPECT_EQ(*ConfigPath::find(config, "gateway.auth.token"), "t1");
    EXPECT_EQ(ConfigPath::find(config, "gateway.auth.missing"), nullptr);
    // `port` is a number, so nothing can lie below it. Reading finds nothing, while the `set` that
    // follows throws and leaves the number as it was, as the last comparison shows.
    EXPECT_EQ(ConfigPath::find(config, "gateway.port.deeper"), nullptr);
    EXPECT_THROW(ConfigPath::set(config, "gateway.port.deeper", 1), VeltrioError);
    EXPECT_THROW(ConfigPath::find(config, "gateway..port"), ArgumentError);
    EXPECT_THROW(ConfigPath::find(config, " "), ArgumentError);
    // The result tells whether there was something to remove, so a second call gives false.
    EXPECT_TRUE(ConfigPath::unset(config, "gateway.auth.token"));
    EXPECT_FALSE(ConfigPath::unset(config, "gateway.auth.token"));
    // Removing the last key leaves its parent behind as an empty object.
    EXPECT_EQ(config, Json::parse(R"({"gateway":{"auth":{},"port":18789}})"));
}

TEST(GravloConfigPath, EnvironmentReferencesAreRedactedAndResolved)
{
    // Redaction goes by the form of the text, also inside arrays, and happens here before the test
    // has set the variable. "${not a ref}" has spaces between the braces, so it is plain text and
    // stays.
    const Json value = Json::parse(R"({"a":"${GRAVLO_UNIT_SECRET}","b":["${X}","plain"],"c":"${not a ref}"})");
    EXPECT_EQ(ConfigPath::redacted(value),
              Json::parse(R"({"a":"__GRAVLO_REDACTED__","b":["__GRAVLO_REDACTED__","plain"],"c":"${not a ref}"})"));
    // The spaces around the value show that a resolved secret is trimmed.
    qputenv("GRAVLO_UNIT_SECRET", " s3cret ");
    EXPECT_EQ(ConfigPath::resolveSecret(value["a"]), QString("s3cret"));
    qunsetenv("GRAVLO_UNIT_SECRET");
    EXPECT_EQ(ConfigPath::resolveSecret(value["a"]), std::nullopt);
    // A blank text counts as no secret at all, the same as a reference to an unset variable.
    EXPECT_EQ(ConfigPath::resolveSecret(Json(" ")), std::nullopt);
}

TEST(GravloSettings, TokenForms)
{
    // `token` is the value to compare with, and `configured` says whether the configuration asks
    // for one. They differ when a reference can't be resolved: no token, yet configured. Reading
    // nullopt alone as "no token needed" would open the gateway.
    struct Case
    {
        const char *config;
        std::optional<QString> token;
        bool configured;
    };
    qputenv("GRAVLO_UNIT_TOKEN", "from-env");
    // Removed explicitly, so the case doesn't depend on the environment the tests are started in.
    qunsetenv("GRAVLO_UNIT_UNSET");
    const std::vector<Case> cases = {
        {R"({})", std::nullopt, false},
        {R"({"gateway":{"auth":{"token":" ot_x "}}})", QString("ot_x"), true},
        {R"({"gateway":{"auth":{"token":123456}}})", QString("123456"), true},  // `config set` stores digits as a number
        {R"({"gateway":{"auth":{"token":"${GRAVLO_UNIT_TOKEN}"}}})", QString("from-env"), true},
        // Configured but unresolvable: nobody gets in, rather than everybody.
        {R"({"gateway":{"auth":{"token":"${GRAVLO_UNIT_UNSET}"}}})", std::nullopt, true},
        {R"({"gateway":{"auth":{"token":""}}})", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        const GatewaySettings s = GatewaySettings::from(Json::parse(c.config));
        EXPECT_EQ(s.token, c.token);
        EXPECT_EQ(s.tokenConfigured, c.configured);
    }
    qunsetenv("GRAVLO_UNIT_TOKEN");
}

TEST(GravloStateDir, RootFromFlagThenEnvironmentThenHome)
{
    // Both variables belong to the whole process, so they are saved here and put back at the end
    // for the tests that follow.
    const QByteArray home = qgetenv("HOME");
    const QByteArray gravloHome = qgetenv("GRAVLO_HOME");
    qputenv("HOME", "/home/someone");
    qputenv("GRAVLO_HOME", "/srv/gravlo");
    EXPECT_EQ(StateDir::resolveRoot(QString("/tmp/flag")), "/tmp/flag");
    EXPECT_EQ(StateDir::resolveRoot(std::nullopt), "/srv/gravlo");
    qunsetenv("GRAVLO_HOME");
    // A blank flag counts as not given. With GRAVLO_HOME gone as well, the root falls back to
    // `.gravlo` under HOME.
    EXPECT_EQ(StateDir::resolveRoot(QString("  ")), "/home/someone/.gravlo");
    qputenv("HOME", home);
    // qgetenv gives an empty array for an unset variable, so it is put back only when it held
    // something. Setting it to an empty value would leave a variable that wasn't there before.
    if (!gravloHome.isEmpty())
        qputenv("GRAVLO_HOME", gravloHome);
}

TEST(GravloAddressRanges, LoopbackRangesMatchLikeCidrs)
{
    struct Case
    {
        const char *address;
        QStringList ranges;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", {"127.0.0.1/32"}, true},
        {"::ffff:127.0.0.1", {"127.0.0.1/32"}, true},  // IPv4 seen through an IPv6 socket
        {"127.0.0.2", {"127.0.0.1/32"}, false},
        {"127.0.0.2", {"10.0.0.0/8", " 127.0.0.0/8 "}, true},
        {"::1", {"127.0.0.1/32"}, false},
        {"::1", {"::1/128"}, true},
        {"127.0.0.1", {"127.0.0.1"}, true},
        {"127.0.0.1", {"garbage/99", ""}, false},
        {"127.0.0.1", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " in " + c.ranges.join(',').toStdString());
        EXPECT_EQ(addressInRanges(QHostAddress(QString::fromLatin1(c.address)), c.ranges), c.inside);
    }
}

TEST(GravloSignedPayload, IsRebuiltFromTheRequestFields)
{
    Json params = Json::parse(R"({
      "client": {"id": "gravlo-android", "mode": "ui", "platform": " MacOS ", "deviceFamily": "Mac"},
      "role": "operator", "scopes": ["operator.read", "operator.write"],
      "device": {"id": "abc", "signedAt": 1700000000123, "nonce": "n-1"}})");
    // Without a token its place stays empty between two bars, so the later fields keep their
    // positions. The scopes are joined in the order of the request, and `signedAt` is too large
    // for 32 bits but has to appear in plain digits.
    EXPECT_EQ(signedPayloadV3(params), "v3|abc|gravlo-android|ui|operator|operator.read,operator.write|1700000000123||n-1|macos|mac");
    params["auth"] = Json{{"token", "tok"}};
    EXPECT_EQ(signedPayloadV3(params), "v3|abc|gravlo-android|ui|operator|operator.read,operator.write|1700000000123|tok|n-1|macos|mac");
    // Trims, and lowers ASCII letters alone: the "Ä" stays as it is. Signer and checker must build
    // the same text byte for byte, so a full Unicode lowering here would change the payload.
    EXPECT_EQ(normaliseMetadata(" ÄBC-Mac "), "Äbc-mac");
}

TEST(GravloScriptedAssistant, QuotesOnlyTheUsersOwnPrompt)
{
    // The "!long" in the workspace path is a trap: it stands before the "User message:" line and
    // must not act as a directive. The part from "Attached context:" on isn't the user's text
    // either.
    const QString withWorkspace = "System context for this chat session:\n- Current workspace/cwd: /p/!long\n\n"
                                  "Use this workspace as the project root when answering.\n\nUser message:\nplease !think help\n\n"
                                  "Attached context:\n- Image: cat.png (image/png)";
    // The directive is taken out together with its gap, so one space is left between the words.
    EXPECT_EQ(scriptedPrompt(withWorkspace), "please help");
    EXPECT_EQ(scriptedDirectives(withWorkspace), QStringList{"think"}) << "directives in the preamble do not count";
    // A directive has to begin a word, so the one inside "b!long" is not taken. The order is kept,
    // and "tool:grep" keeps its argument.
    EXPECT_EQ(scriptedDirectives("a !tool:grep b!long !slow"), (QStringList{"tool:grep", "slow"}));

    const ScriptedReply reply = planScriptedReply("hi !think !tool !error", {"cat.png"}, "vision-1");
    EXPECT_FALSE(reply.thinking.isEmpty());
    ASSERT_TRUE(reply.tool.has_value());
    // A `!tool` without a name falls back to `read_file`.
    EXPECT_EQ(reply.tool->name, "read_file");
    // A planned failure comes on top of the thinking, the tool use and the text; it doesn't
    // replace them.
    EXPECT_TRUE(reply.failure.has_value());
    EXPECT_TRUE(reply.text.startsWith("You said: \"hi\""));
    EXPECT_TRUE(reply.text.contains("cat.png"));
}

TEST(GravloScriptedAssistant, StepsGrowTheReplyPieceByPiece)
{
    ScriptedReply reply;
    reply.thinking = "abcde";
    reply.tool = ScriptedToolUse{"call-1", "grep", Json::object(), "done"};
    reply.text = "0123456";
    // The second argument is the piece size in characters. Five characters of thinking split into
    // 3 + 2 and seven of text into 3 + 3 + 1, and the tool adds one step for its call and one for
    // its result: 2 + 2 + 3 = 7.
    const ScriptedContentSteps steps(reply, 3);
    // thinking in 2 pieces, tool call, tool result, text in 3 pieces
    ASSERT_EQ(steps.size(), 7u);
    EXPECT_EQ(steps.at(0), Json::parse(R"([{"type":"thinking","thinking":"abc"}])"));
    // A step holds the whole content so far and not just what was added, so the second one has
    // "abcde" and not "de".
    EXPECT_EQ(steps.at(1)[0]["thinking"], "abcde");
    EXPECT_EQ(steps.at(2).size(), 2u);
    // Blocks keep their places once they appear: thinking 0, tool call 1, tool result 2, text 3.
    EXPECT_EQ(steps.at(3)[2]["type"], "toolResult");
    EXPECT_EQ(steps.at(4)[3]["text"], "012");
    EXPECT_EQ(steps.at(5)[3]["text"], "012345");
    EXPECT_EQ(steps.last()[3]["text"], "0123456");
    EXPECT_EQ(steps.last().size(), 4u);

    // Only text; and nothing at all (one empty step).
    ScriptedReply plain;
    plain.text = "abcdef";
    const ScriptedContentSteps textOnly(plain, 4);
    ASSERT_EQ(textOnly.size(), 2u);
    EXPECT_EQ(textOnly.at(0), Json::parse(R"([{"type":"text","text":"abcd"}])"));
    EXPECT_EQ(textOnly.last(), Json::parse(R"([{"type":"text","text":"abcdef"}])"));
    // Even an empty reply has one step, so `last()` always has something to return.
    EXPECT_EQ(ScriptedContentSteps(ScriptedReply(), 4).size(), 1u);
    EXPECT_EQ(ScriptedContentSteps(ScriptedReply(), 4).last(), Json::array());
}

} // namespace
