#include "screens/shell/shell_model.h"

#include "app/mac_controller_screen.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "app/mac_session_presentation_policy.h"
#include "screens/screen_texts.h"
#include "workspace/workspace_service.h"

namespace {
const QList<ScreenText> kShellTexts = {
    {"taskCenter", "Task center", "任务中心"},
    {"messageCenter", "Message center", "消息中心"},
    {"project", "Project", "项目"},
    {"chats", "Chats", "对话"},
    {"chatsEmpty", "Click New Chat to start", "点击新对话开始"},
    {"toggleSidebar", "Toggle sidebar", "Toggle sidebar"},
    {"back", "Back", "Back"},
    {"forward", "Forward", "Forward"},
};
} // namespace

ShellModel::ShellModel(MacControllerScreen *controller, MacGatewayController *gateway, WorkspaceService *workspace,
                       MacI18n *i18n, Clock &clock, QObject *parent)
    : QObject(parent), m_controller(controller), m_gateway(gateway), m_workspace(workspace), m_i18n(i18n), m_clock(clock),
      m_chats(new SidebarChatsModel(clock, this)), m_texts(new ScreenTexts(kShellTexts, i18n, this))
{
    if (gateway)
        connect(gateway, &MacGatewayController::changed, this, &ShellModel::refreshChats);
    if (controller)
        connect(controller, &MacControllerScreen::navigationChanged, this, &ShellModel::refreshChats);
    if (i18n)
        connect(i18n, &MacI18n::changed, this, &ShellModel::refreshChats);
    if (workspace)
        connect(workspace, &WorkspaceService::changed, this, &ShellModel::projectChanged);
    refreshChats();
    scheduleTimeRefresh();
}

ShellModel::~ShellModel()
{
    m_timeTimer.cancel();
}

QObject *ShellModel::chats() const
{
    return m_chats;
}

QObject *ShellModel::texts() const
{
    return m_texts;
}

QString ShellModel::projectName() const
{
    if (!m_workspace || !m_workspace->current())
        return {};
    return m_workspace->current()->name;
}

void ShellModel::refreshChats()
{
    if (!m_gateway)
        return;
    const MacLanguage language = m_i18n ? m_i18n->language() : MacLanguage::en;
    const MacSessionPresentation presentation = m_gateway->sessionPresentation();
    QList<SidebarChatRow> rows;
    const QList<MacSessionOption> options = macSessionOptionsList(language, presentation);
    for (const MacSessionOption &option : options) {
        if (rows.size() == SidebarChatsModel::kMaxRows)
            break;
        rows.append({option.key, option.title, option.updatedAt});
    }
    std::optional<QString> current;
    if (!m_controller || m_controller->section() == MacSection::chat)
        current = m_gateway->selectedSessionKey();
    m_chats->setRows(std::move(rows), current, language);
}

void ShellModel::scheduleTimeRefresh()
{
    m_timeTimer = m_clock.singleShot(kTimeRefresh, [this] {
        m_chats->refreshTimes();
        scheduleTimeRefresh();
    });
}
