/*
 * Creates the four activity screen models from one context and registers each under a fixed screen
 * name. They share a QObject parent, which deletes them when it is destroyed.
 */
#include "screens/activity/message_center_model.h"
#include "screens/activity/skills_screen_model.h"
#include "screens/activity/task_center_model.h"
#include "screens/activity/workspace_screen_model.h"
#include "screens/screen_registry.h"

#include "app/mac_controller_screen.h"

#include <QCoreApplication>

void createActivityScreenModels(const ScreenContext &context)
{
    // Without a controller the application object is the parent. The cast gives both branches a
    // common pointer type, which the conditional needs.
    QObject *parent = context.controller ? static_cast<QObject *>(context.controller) : QCoreApplication::instance();
    Clock &clock = context.clock ? *context.clock : Clock::system();
    auto *registry = ScreenRegistry::instance();
    registry->set(QStringLiteral("tasks"), new TaskCenterModel(context.gateway, context.i18n, parent));
    registry->set(QStringLiteral("messages"), new MessageCenterModel(context.gateway, context.i18n, clock, parent));
    registry->set(QStringLiteral("workspace"),
                  new WorkspaceScreenModel(context.workspace, context.gateway, context.controller, context.i18n, parent));
    registry->set(QStringLiteral("skills"),
                  new SkillsScreenModel(context.config, context.controller, context.gateway, context.i18n, parent));
}
