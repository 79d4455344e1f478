/*
 * Builds the sidebar's view model as a child of the controller screen and publishes it as "shell",
 * using the system clock when the context has none.
 */
#include "app/mac_controller_screen.h"
#include "screens/screen_registry.h"
#include "screens/shell/shell_model.h"

void createShellScreenModels(const ScreenContext &context)
{
    auto *shell = new ShellModel(context.controller, context.gateway, context.workspace, context.i18n,
                                 context.clock ? *context.clock : Clock::system(), context.controller);
    ScreenRegistry::instance()->set(QStringLiteral("shell"), shell);
}
