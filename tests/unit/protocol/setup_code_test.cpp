/*
 * Checks how gateway addresses are read and written back. parseGatewayEndpoint turns text into an
 * endpoint or into nothing, and the tests then look at the endpoint's fields, its text forms and
 * its local-gateway check. The path field carries the query with it, so it matters which text
 * forms show the path and which leave the query out.
 */
#include "protocol/setup_code.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseGatewayEndpoint, ReadsAddressesByTheirRules)
{
    struct Case
    {
        const char *text;
        const char *host;
        int port;
        bool tls;
        const char *path;
        const char *wsUrl;
    };
    // The scheme decides TLS: ws and http go without it and default to port 18789, while wss, ftp
    // or no scheme at all turn it on. With wss or no scheme the default port is 443. Host names
    // come out in lower case, user and password are dropped, and an IPv6 host is stored without
    // the brackets that wsUrl puts back.
    const Case cases[] = {
        {"ws://127.0.0.1:18789", "127.0.0.1", 18789, false, "", "ws://127.0.0.1:18789"},
        {"  gateway.example.test  ", "gateway.example.test", 443, true, "", "wss://gateway.example.test:443"},
        {"ws://[::1]:18789", "::1", 18789, false, "", "ws://[::1]:18789"},
        {"http://localhost", "localhost", 18789, false, "", "ws://localhost:18789"},
        {"WSS://Host.Test/relay/ws?token=abc&x=1", "host.test", 443, true, "/relay/ws?token=abc&x=1",
         "wss://host.test:443/relay/ws?token=abc&x=1"},
        {"ftp://files.test:2121/a", "files.test", 2121, true, "/a", "wss://files.test:2121/a"},
        {"localhost:9000", "localhost", 9000, true, "", "wss://localhost:9000"},
        // An explicit port outside 1-65535 gives way to the scheme's default.
        {"ws://host:99999", "host", 18789, false, "", "ws://host:18789"},
        {"ws://host:0/gw?a=1", "host", 18789, false, "/gw?a=1", "ws://host:18789/gw?a=1"},
        {"wss://u:p@h.test:123456789012345678901", "h.test", 443, true, "", "wss://h.test:443"},
        {"ws://[::1]:70000", "::1", 18789, false, "", "ws://[::1]:18789"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto ep = parseGatewayEndpoint(QString::fromLatin1(c.text));
        ASSERT_TRUE(ep);
        EXPECT_EQ(ep->host, QString::fromLatin1(c.host));
        EXPECT_EQ(ep->port, c.port);
        EXPECT_EQ(ep->tls, c.tls);
        EXPECT_EQ(ep->path, QString::fromLatin1(c.path));
        EXPECT_EQ(ep->wsUrl(), QString::fromLatin1(c.wsUrl));
    }
    // Text without a host is refused even when a port follows, and so is an IPv6 bracket left
    // open.
    for (const char *bad : {"", "   ", "ws://", "ws://:18789", "ws://:99999", "http://[::1"})
        EXPECT_FALSE(parseGatewayEndpoint(QString::fromLatin1(bad))) << bad;
}

TEST(GatewayEndpoint, TextFormsKeepTheQueryOutOfTheSafeLabel)
{
    const auto ep = parseGatewayEndpoint(QStringLiteral("ws://[::1]:7000/gw?token=s3cret"));
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->toString(), QStringLiteral("::1:7000/gw?token=s3cret (tls=false)"));
    // The label writes the IPv6 host without brackets, so it is text to read and not an address to
    // connect to.
    EXPECT_EQ(ep->safeLabel(), QStringLiteral("ws://::1:7000/gw"));
}

TEST(GatewayEndpoint, OriginNamesTheGatewayWhateverThePath)
{
    struct Case
    {
        const char *text;
        const char *origin;
        bool local;
    };
    // The origin writes the port even when it is the default: the last case gains ":443". Among
    // these cases only a loopback host with plain ws on port 18789 counts as local; wss on that
    // port, or ws on 18790, does not.
    const Case cases[] = {
        {"ws://127.0.0.1:18789", "ws://127.0.0.1:18789", true},
        {"ws://LocalHost:18789/x?token=t", "ws://localhost:18789", true},
        {"ws://[::1]:18789", "ws://[::1]:18789", true},
        {"wss://127.0.0.1:18789", "wss://127.0.0.1:18789", false},
        {"ws://127.0.0.1:18790", "ws://127.0.0.1:18790", false},
        {"wss://relay.example.test/client?tunnelId=1", "wss://relay.example.test:443", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto ep = parseGatewayEndpoint(QString::fromLatin1(c.text));
        ASSERT_TRUE(ep);
        EXPECT_EQ(ep->origin(), QString::fromLatin1(c.origin));
        EXPECT_EQ(ep->isLocalGateway(), c.local);
    }
}

} // namespace
