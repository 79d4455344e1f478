#pragma once
// The gateway address: parsing a user- or config-supplied text into host, port, TLS and path.
#include <QString>
#include <optional>

struct GatewayEndpoint
{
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

    bool operator==(const GatewayEndpoint &) const = default;
};

// None for empty text, an unparsable address or an empty host. A text without "://" is read as
// "https://" + text.
std::optional<GatewayEndpoint> parseGatewayEndpoint(const QString &text);
