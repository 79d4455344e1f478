#pragma once
// The values service control hands to the screens: the hub status snapshot, the result of a user
// command and the result of a sign-in.
#include <QString>
#include <optional>

// An immutable snapshot of the local hub; the screens only read it.
struct MacControlStatus
{
    // Start-up not yet finished (the status loop sets it).
    bool initializing = true;
    // The local gateway answered its health check (or the gateway session is connected).
    bool gravloOnline = false;
    // The gateway state is being held or settled.
    bool gravloChecking = false;
    // The line shown for the local gateway.
    QString gravloDetail = QStringLiteral("Not checked yet.");
    // The account-linked bridge is up.
    bool bridgeOnline = false;
    // Relay credentials are saved (the machine is signed in and registered).
    bool bridgeConfigured = false;
    // Account user name of the saved credentials.
    std::optional<QString> username;
    // The relay health endpoint was reachable.
    bool relayOnline = false;
    // RELAY_BASE_URL of the controller config file, as read.
    std::optional<QString> relayBaseUrl;

    // The fields copyWith may replace; the rest is always kept.
    struct Changes
    {
        std::optional<bool> initializing = std::nullopt;
        std::optional<bool> gravloOnline = std::nullopt;
        std::optional<bool> gravloChecking = std::nullopt;
        std::optional<QString> gravloDetail = std::nullopt;
    };
    MacControlStatus copyWith(const Changes &changes) const;

    // One text that differs whenever any field differs: two snapshots with the same signature
    // draw the same, so the status loop can skip a redraw.
    QString signature() const;

    bool operator==(const MacControlStatus &) const = default;
};

// Exit code (0 = success) and output of a user command.
struct CommandResult
{
    int exitCode = 0;
    QString output;

    // "OK", or "FAILED (" + code + ")".
    QString summary() const;

    bool operator==(const CommandResult &) const = default;
};

// The result of the sign-in operations: the label the relay gave this machine.
struct RedeemedPair
{
    QString label;
};
