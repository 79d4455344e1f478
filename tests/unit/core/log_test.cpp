/*
 * Checks that tokens and other identifying text are masked, first in the redact functions alone
 * and then in the lines that vlog writes. The log tests put a LogCapture in place before they
 * write and then compare the captured lines, so they cover tag, masking and escaping together.
 */
#include "core/log.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace {

TEST(Redaction, TokenValues)
{
    struct Case { QString in; QString out; };
    // The name matches in any case and also as the end of a longer one, as in bridgeToken, and
    // keeps its spelling. The value runs up to the next & or space; when a space follows the
    // equals sign at once, nothing is masked.
    const Case cases[] = {
        {"ws://h:1/?token=abc123", "ws://h:1/?token=***"},
        {"a TOKEN=Secret&b=2", "a TOKEN=***&b=2"},
        {"x token=one y token=two", "x token=*** y token=***"},
        {"bridgeToken=xyz", "bridgeToken=***"},
        {"token= spaced", "token= spaced"},
        {"nothing here", "nothing here"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(redact::tokens(c.in), c.out) << c.in.toStdString();
}

TEST(Redaction, ArgumentsEndpointsAndIds)
{
    EXPECT_EQ(redact::arguments({"devices", "approve", "--token", "s3cret", "--json"}),
              (QStringList{"devices", "approve", "--token", "***", "--json"}));
    // With no argument after --token there is nothing to mask.
    EXPECT_EQ(redact::arguments({"x", "--token"}), (QStringList{"x", "--token"}));
    EXPECT_EQ(redact::arguments({"--token", "a", "--token", "b"}), (QStringList{"--token", "***", "--token", "***"}));
    // The whole query goes, not just the token in it.
    EXPECT_EQ(redact::endpointLabel("wss://relay/ws?bridgeToken=abc&x=1"), QStringLiteral("wss://relay/ws"));
    EXPECT_EQ(redact::endpointLabel("ws://127.0.0.1:18789"), QStringLiteral("ws://127.0.0.1:18789"));
    // Keeps the first 12 of the 16 characters; a short id stays whole.
    EXPECT_EQ(redact::deviceId("0123456789abcdef"), QStringLiteral("0123456789ab..."));
    EXPECT_EQ(redact::deviceId("short"), QStringLiteral("short"));
}

TEST(Log, LinesCarryTagAndNeverLeakTokens)
{
    testing_support::LogCapture capture;
    vlog::line(vlog::kGatewaySession, "connecting ws://x?token=leaky");
    vlog::raw("plain line");
    ASSERT_EQ(capture.lines().size(), 2);
    EXPECT_EQ(capture.lines()[0], QStringLiteral("[GatewaySession] connecting ws://x?token=***"));
    EXPECT_FALSE(capture.contains("leaky"));
    EXPECT_EQ(capture.lines()[1], QStringLiteral("plain line"));
}

TEST(Log, TextFromAPeerCannotForgeALine)
{
    testing_support::LogCapture capture;
    // Line breaks, tab, escape and delete must come out as visible text, so the fake second tag
    // stays within the one line. The %1 must survive as well: peer text is not a format to fill
    // in.
    vlog::line(vlog::kGatewaySession, QStringLiteral("role=x\n[GatewaySession] connect ok\r\t\x1b[2J\x7f%1"));
    ASSERT_EQ(capture.lines().size(), 1);
    EXPECT_EQ(capture.lines()[0],
              QStringLiteral(R"([GatewaySession] role=x\n[GatewaySession] connect ok\r\t\x1b[2J\x7f%1)"));
    EXPECT_EQ(redact::controlCharacters(QStringLiteral("中文 ok")), QStringLiteral("中文 ok"));
}

} // namespace
