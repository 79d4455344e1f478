#pragma once
// The relay server used before this machine has signed in anywhere: the default relay endpoint.
// It is a setting: the VELTRIO_RELAY_BASE_URL environment variable, else the preference
// `veltrio.mac.relay.defaultBaseUrl`, else the built-in endpoint.
#include <QString>

class PreferenceStore;

namespace relay_endpoint {

inline constexpr auto kEnvironmentVariable = "VELTRIO_RELAY_BASE_URL";
inline constexpr auto kPreferenceKey = "veltrio.mac.relay.defaultBaseUrl";
inline constexpr auto kBuiltInBaseUrl = "https://relay.veltrio.app";

// The first non-blank of the environment variable, the preference (when a store is given) and the
// built-in endpoint, trimmed.
QString defaultRelayBaseUrl(const PreferenceStore *preferences);

} // namespace relay_endpoint
