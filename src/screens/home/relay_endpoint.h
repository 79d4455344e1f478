#pragma once
// The relay server used before this machine has signed in anywhere: the default relay endpoint.
// It is a setting: the VELTRIO_RELAY_BASE_URL environment variable, else the preference
// `veltrio.mac.relay.defaultBaseUrl` (set from the sign-in dialog or `veltrio-cli settings
// relay-url`), else the built-in endpoint.
#include <QString>
#include <optional>

class PreferenceStore;

namespace relay_endpoint {

inline constexpr auto kEnvironmentVariable = "VELTRIO_RELAY_BASE_URL";
inline constexpr auto kPreferenceKey = "veltrio.mac.relay.defaultBaseUrl";
inline constexpr auto kBuiltInBaseUrl = "https://relay.veltrio.app";

// The first non-blank of the environment variable, the preference (when a store is given) and the
// built-in endpoint, trimmed.
QString defaultRelayBaseUrl(const PreferenceStore *preferences);

// Where defaultRelayBaseUrl takes its value from: "environment", "setting" or "built-in".
QString defaultRelayBaseUrlSource(const PreferenceStore *preferences);

// A relay base URL as a person may type it, checked: an http or https address with a host and
// nothing after the path (no user, query or fragment); trimmed and without a trailing slash. None
// when it is not one.
std::optional<QString> parseRelayBaseUrl(const QString &text);

} // namespace relay_endpoint
