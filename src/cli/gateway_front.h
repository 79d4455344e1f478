#pragma once
// The chat controller over this user's stores, as the window builds it, for the commands that show
// and change the gateway's activity (tasks, approvals). Connecting runs the dashboard refresh, so
// every list the device may see is loaded when connect() yields true.
#include "app/local_gateway_access.h"
#include "app/mac_gateway_controller.h"
#include "cli.h"
#include "core/log.h"
#include "core/preference_store.h"
#include "core/process_runner.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "relay_bridge/credential_store.h"
#include "relay_bridge/gravlo_local_admin.h"

namespace cli {

class GatewayFront
{
public:
    explicit GatewayFront(const std::optional<QString> &url) : controller(identities, auths, access, prefs, clock, optionsFor(url)) {}
    ~GatewayFront() { controller.dispose(); }

    // Diagnostics go to standard error with --verbose, nowhere otherwise.
    static void routeLog(bool verbose)
    {
        vlog::setSink([verbose](const QString &line) {
            if (verbose)
                err(line + u'\n');
        });
    }

    // Connects; prints why not and yields false when it could not.
    QCoro::Task<bool> connect()
    {
        co_await controller.connect();
        if (controller.status() == MacGatewayStatus::connected)
            co_return true;
        QString failure = QStringLiteral("could not connect to the gateway");
        for (const auto &line : controller.logs())
            if (line.text.startsWith(QStringLiteral("Connect failed: ")))
                failure = line.text.mid(16);
        err(failure + u'\n');
        co_return false;
    }

    Clock &clock = Clock::system();
    KeychainSecureStore secureStore;
    SettingsPreferenceStore prefs;
    DeviceIdentityStore identities{secureStore};
    DeviceAuthStore auths{secureStore};
    ProcessRunner runner{clock};
    GravloLocalAdmin admin{runner, clock};
    RelayBridgeCredentialStore credentials{secureStore};
    ToolLocalGatewayAccess access{admin, credentials};
    MacGatewayController controller;

private:
    static MacGatewayController::Options optionsFor(const std::optional<QString> &url)
    {
        MacGatewayController::Options options;
        if (url)
            options.gatewayUrl = *url;
        return options;
    }
};

} // namespace cli
