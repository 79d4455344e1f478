/*
 * Checks three static helpers of GatewaySession that shape what a user or a log gets to see.
 * gatewayErrorFromClose turns a socket's close code and reason into an error with a message,
 * details and a reconnect decision; redactSensitiveText masks token values; shortList caps long
 * lists.
 */
#include "protocol/gateway_session.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

TEST(GatewaySession, MapsCloseCodesToErrors)
{
    struct Case
    {
        std::optional<int> code;
        const char *reason;
        const char *errorCode;
        const char *message;
        bool reconnectable;
    };
    // The reason is trimmed and joined to the code, so 1012 with " bridge gone " reads "(1012:
    // bridge gone)". Codes 1000 and 1006 share SOCKET_CLOSED, but only 1006 allows a reconnect. A
    // missing code is shown as 1005.
    const Case cases[] = {
        {1009, "", "FRAME_TOO_LARGE", "gateway closed (1009)", false},
        {1012, " bridge gone ", "BRIDGE_DISCONNECTED", "gateway bridge disconnected (1012: bridge gone)", true},
        {1013, "", "BRIDGE_UNAVAILABLE", "gateway bridge unavailable (1013)", true},
        {4001, "expired", "AUTH_EXPIRED", "relay session expired (4001: expired)", false},
        {4002, "", "DEVICE_AUTH_REJECTED", "gateway device authorization rejected (4002)", false},
        {1006, "", "SOCKET_CLOSED", "gateway closed (1006)", true},
        {1000, "bye", "SOCKET_CLOSED", "gateway closed (1000: bye)", false},
        {std::nullopt, "", "SOCKET_CLOSED", "gateway closed (1005)", true},
    };
    for (const auto &c : cases) {
        const GatewayError e = GatewaySession::gatewayErrorFromClose(c.code, QString::fromLatin1(c.reason));
        SCOPED_TRACE(c.message);
        EXPECT_EQ(e.code(), QString::fromLatin1(c.errorCode));
        EXPECT_EQ(e.message(), QString::fromLatin1(c.message));
        EXPECT_EQ(e.reconnectable(), c.reconnectable);
        // The checks below dereference the details, so the test has to stop here when there are
        // none.
        ASSERT_TRUE(e.details());
        // The 1005 shown for a missing code appears in the message only; the details leave
        // closeCode out.
        EXPECT_EQ(e.details()->contains("closeCode"), c.code.has_value());
        if (c.code) {
            EXPECT_EQ((*e.details())["closeCode"], *c.code);
        }
        EXPECT_EQ(e.details()->contains("closeReason"), QString::fromLatin1(c.reason).trimmed().size() > 0);
    }
}

TEST(GatewaySession, RedactsTokenValuesAndShortensLists)
{
    // The key matches in either case and keeps its spelling. A value ends at a blank or "&", so
    // "TOKEN=Xy z" becomes "TOKEN=*** z", and an empty value is left as it is.
    const std::pair<const char *, const char *> redactions[] = {
        {"failed ws://h/?token=abc123&mode=ui", "failed ws://h/?token=***&mode=ui"},
        {"TOKEN=Xy z and token=1", "TOKEN=*** z and token=***"},
        {"no secrets here", "no secrets here"},
        {"token=&x", "token=&x"},
    };
    for (const auto &[in, out] : redactions)
        EXPECT_EQ(GatewaySession::redactSensitiveText(QString::fromLatin1(in)), QString::fromLatin1(out));

    EXPECT_EQ(GatewaySession::shortList({}), QStringLiteral("[]"));
    EXPECT_EQ(GatewaySession::shortList({"a", "b"}), QStringLiteral("[a,b]"));
    // Eight items are the most shown in full; a ninth is replaced by "...".
    EXPECT_EQ(GatewaySession::shortList({"1", "2", "3", "4", "5", "6", "7", "8"}), QStringLiteral("[1,2,3,4,5,6,7,8]"));
    EXPECT_EQ(GatewaySession::shortList({"1", "2", "3", "4", "5", "6", "7", "8", "9"}),
              QStringLiteral("[1,2,3,4,5,6,7,8,...]"));
}

} // namespace
