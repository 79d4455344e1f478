#pragma once
// Service control for the command-line front: the platform's secret store, preference file,
// service manager and browser opener. There is no embedded bridge: the process exits when its
// command is done, so a bridge that should keep running is the persistent service or
// `veltrio-cli bridge run`.
#include "app/embedded_bridge.h"
#include "app/mac_control_service.h"
#include "cli.h"
#include "core/log.h"
#include "core/preference_store.h"
#include "core/secure_store.h"

namespace cli {

class ControlSetup
{
public:
    ControlSetup() : m_service(options(m_secure, m_preferences, m_bridge)) {}
    MacControlService &service() { return m_service; }

    // Diagnostics go to standard error with --verbose, nowhere otherwise.
    static void routeLog(bool verbose)
    {
        vlog::setSink([verbose](const QString &line) {
            if (verbose)
                err(line + u'\n');
        });
    }

private:
    static MacControlServiceOptions options(SecureStore &secure, PreferenceStore &preferences, EmbeddedBridge &bridge)
    {
        MacControlServiceOptions o;
        o.secureStore = &secure;
        o.preferences = &preferences;
        o.embeddedBridge = &bridge;
        return o;
    }

    KeychainSecureStore m_secure;
    SettingsPreferenceStore m_preferences;
    NoEmbeddedBridge m_bridge;
    MacControlService m_service;
};

} // namespace cli
