#include "running_app.h"

#include "cli.h"
#include "core/app_paths.h"
#include "platform/single_instance.h"

namespace cli {

namespace {
// The running app of these settings (a running app of another HOME is not told).
SingleInstance::Notice notify()
{
    return SingleInstance::requestSettingsReload(SingleInstance::settingsScope(AppPaths::preferencesFile()));
}
} // namespace

bool tellRunningApp()
{
    return notify() == SingleInstance::Notice::Taken;
}

void updateRunningApp()
{
    switch (notify()) {
    case SingleInstance::Notice::Taken:
        out(QStringLiteral("The running app was updated.\n"));
        break;
    case SingleInstance::Notice::NoAnswer:
        out(QStringLiteral("The running app did not answer; it shows the change within a few seconds.\n"));
        break;
    case SingleInstance::Notice::NoApp:
    case SingleInstance::Notice::OtherSettings:
        break;
    }
}

} // namespace cli
