#pragma once
// The gateway address: parsing a user- or config-supplied text into host, port, TLS and path.
#include <QString>
#include <optional>

struct GatewayEndpoint
{
    static constexpr int kLocalGatewayPort = 18789;

    // Without IPv6 brackets.
    QString host;
    int port = 0;
    bool tls = false;
    // The path, followed by "?" + query when the address had a query; may be empty.
    QString path;

    // "ws(s)://" + host (in brackets when it holds ":") + ":" + port + path.
    QString wsUrl() const;
    // wsUrl without the query, safe to log.
    QString safeLabel() const;
    // host + ":" + port + path + " (tls=" + true/false + ")".
    QString toString() const;
    // "ws(s)://" + lower-case host + ":" + port: which gateway this is, whatever the path. Device
    // tokens are bound to it.
    QString origin() const;
    // Whether this is the local gateway (a loopback host on its fixed port, without TLS).
    bool isLocalGateway() const;

    bool operator==(const GatewayEndpoint &) const = default;
};

// None for empty text, an unparsable address or an empty host. A text without "://" is read as
// "https://" + text.
std::optional<GatewayEndpoint> parseGatewayEndpoint(const QString &text);
