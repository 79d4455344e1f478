/*
 * Builds the chat page's model from the parts the screen context carries and registers it under
 * "chat"; a context without a gateway gets no model.
 */
#include "app/mac_controller_screen.h"
#include "app/mac_gateway_controller.h"
#include "screens/chat/chat_page_model.h"
#include "screens/screen_registry.h"

#include <QObject>

void createChatScreenModels(const ScreenContext &context)
{
    if (!context.gateway)
        return;
    ChatPageModel::Parts parts;
    parts.gateway = context.gateway;
    parts.controller = context.controller;
    parts.workspace = context.workspace;
    parts.i18n = context.i18n;
    parts.clock = context.clock;
    // The parent decides the model's lifetime: the controller screen where there is one, else the
    // gateway.
    QObject *owner = context.controller ? static_cast<QObject *>(context.controller) : static_cast<QObject *>(context.gateway);
    auto *model = new ChatPageModel(std::move(parts), owner);
    ScreenRegistry::instance()->set(QStringLiteral("chat"), model);
}
