// Whether a gateway's hello offers tasks.list.
#include "app/mac_gateway_controller.h"
#include "protocol/gateway_session.h"

#include <gtest/gtest.h>

namespace {

// The hello offers the method when its capabilities hold the name bare or after "rpc:" or
// "method:", or when a top-level "methods" or "rpc" array in the raw JSON holds it.
TEST(GatewaySupportsTasksList, CapabilitiesOrTopLevelMethodLists)
{
    struct Case
    {
        QStringList capabilities;
        const char *raw;
        bool supported;
    };
    // The false rows set the limits: a plain string under "methods" is not a list, the name must
    // match whole and in the same case, and a "methods" list nested under "features" is not read.
    const Case cases[] = {
        {{"rpc:tasks.list"}, "{}", true},
        {{"method:tasks.list"}, "{}", true},
        {{"tasks.list"}, "{}", true},
        {{"event:chat"}, R"({"methods":["chat.send","tasks.list"]})", true},
        {{}, R"({"rpc":["tasks.list"]})", true},
        {{}, R"({"methods":"tasks.list"})", false},
        {{}, R"({"methods":["Tasks.List","tasks.list.all"]})", false},
        {{}, R"({"features":{"methods":["tasks.list"]}})", false},
        {{"rpc:cron.list"}, R"({"methods":["cron.list"]})", false},
    };
    for (const auto &c : cases) {
        GatewayHelloOk hello;
        hello.raw = Json::parse(c.raw);
        for (const auto &cap : c.capabilities)
            hello.capabilities.insert(cap);
        EXPECT_EQ(MacGatewayController::gatewaySupportsTasksList(hello), c.supported)
            << c.capabilities.join(',').toStdString() << " " << c.raw;
    }
}

} // namespace
