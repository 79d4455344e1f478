// Local administration, settings and skills against the stand-in gateway and its `gravlo` tool.
#include "app/gravlo_config_service.h"
#include "core/errors.h"
#include "core/json.h"
#include "integration/relay_bridge/standin_gateway.h"
#include "relay_bridge/gravlo_local_admin.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace standin_testing;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

using GravloStandInAdmin = StandInGatewayTest;

// The steps build on each other: the token from the first call signs the device's connects, and
// those connects leave the pending request that is later approved. An ASSERT marks a result that
// later lines dereference or need, while an EXPECT lets the rest of the run go on.
TEST_F(GravloStandInAdmin, TokenLoopbackApprovalSettingsAndSkills)
{
    // Capture starts before the first admin call, so the check at the end of the test covers the
    // log of the whole run.
    testing_support::LogCapture logs;
    GravloLocalAdmin admin(runner, Clock::system());

    // The gateway's own token is returned; the loopback range ends up configured.
    const QString token = runTask(admin.ensureGatewayToken(), 60000);
    EXPECT_FALSE(token.isEmpty());
    const ProcessResult configured =
        runTask(runner.run(standIn({"config", "get", "gateway.auth.token"})));
    EXPECT_EQ(GravloLocalAdmin::lastLine(configured.stdoutText), token);
    // A token already in the configuration wins over a preferred one: the second call must hand
    // back the first token, not "some-other-token".
    EXPECT_EQ(runTask(admin.ensureGatewayToken({.preferredToken = "some-other-token"}), 60000), token);
    const ProcessResult cidrs = runTask(
        runner.run(standIn({"config", "get", "gateway.nodes.pairing.autoApproveCidrs"})));
    EXPECT_TRUE(GravloLocalAdmin::loopbackPresent(cidrs.stdoutText)) << cidrs.stdoutText.toStdString();

    // A loopback device pairs with one scope, then asks for all three: a pending scope upgrade.
    const TestDevice device;
    const auto first = connectOnce(device, token, {"operator.read"});
    ASSERT_TRUE(first);
    ASSERT_TRUE(json::at(*first, "ok") == true) << json::dump(*first).toStdString();
    // The same device object is reused on purpose. Its id comes from its key pair, so a new
    // TestDevice here would be a stranger to the gateway rather than a paired device asking for
    // more.
    const auto refused = connectOnce(device, token, kOperatorScopes);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(json::at(*refused, "ok") == true);

    const auto requestId = runTask(admin.pendingDeviceRequestIdFor(device.id), 30000);
    ASSERT_TRUE(requestId) << "no pending request for " << device.id.toStdString();
    // A freshly generated device has never connected, so its id must find nothing even while the
    // other request is pending. This shows that the lookup matches on the device id and does not
    // just take whatever is waiting.
    EXPECT_EQ(runTask(admin.pendingDeviceRequestIdFor(TestDevice().id), 30000), std::nullopt);
    runTask(admin.approveDeviceRequest(*requestId, std::nullopt), 60000);
    const auto upgraded = connectOnce(device, token, kOperatorScopes);
    ASSERT_TRUE(upgraded);
    EXPECT_TRUE(json::at(*upgraded, "ok") == true) << json::dump(*upgraded).toStdString();

    MemoryPreferenceStore prefs;
    GravloConfigService config(runner, prefs);
    const GravloSettingsSnapshot settings = runTask(config.loadSettings(), 60000);
    EXPECT_TRUE(settings.gatewayReachable);
    EXPECT_FALSE(settings.gatewayUrl.isEmpty());
    EXPECT_FALSE(settings.defaultAgentId.isEmpty());
    EXPECT_FALSE(settings.workspaceDir.isEmpty());
    EXPECT_FALSE(settings.defaultModel.isEmpty());
    EXPECT_FALSE(settings.providers.isEmpty());
    EXPECT_FALSE(settings.models.isEmpty());

    const MacSkillsSnapshot skills = runTask(config.loadSkills(), 60000);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(skills.skills.isEmpty());
    bool seenIneligible = false;
    for (const MacSkillInfo &s : skills.skills) {
        EXPECT_FALSE(s.name.isEmpty());
        EXPECT_FALSE(seenIneligible && s.eligible) << "eligible skills come first";
        // Once an ineligible skill is seen the flag stays set. Eligible, eligible, ineligible
        // passes, but eligible, ineligible, eligible fails at the third entry.
        seenIneligible = seenIneligible || !s.eligible;
    }

    EXPECT_FALSE(logs.contains(token)) << logs.all().toStdString();
}

} // namespace
