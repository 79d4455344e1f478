/*
 * Feeds the sidebar from the gateway controller, the workspace service, the current section and
 * the language. Signals from the gateway and the language run both refreshChats(), which pushes a
 * full row list into the chats model, and refreshPending(), which caches the approval count
 * together with the language it is worded in. A one-shot timer that re-arms itself keeps the
 * relative times current between signals. The constructor runs both refreshes once, so the first
 * state does not wait for a signal.
 */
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
    {"messageCenterPending", "Message center, %1 pending", "消息中心，%1 条待处理"},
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
    if (gateway) {
        connect(gateway, &MacGatewayController::changed, this, &ShellModel::refreshChats);
        connect(gateway, &MacGatewayController::changed, this, &ShellModel::refreshPending);
    }
    if (controller)
        connect(controller, &MacControllerScreen::navigationChanged, this, &ShellModel::refreshChats);
    if (i18n) {
        connect(i18n, &MacI18n::changed, this, &ShellModel::refreshChats);
        connect(i18n, &MacI18n::changed, this, &ShellModel::refreshPending);
    }
    if (workspace)
        connect(workspace, &WorkspaceService::changed, this, &ShellModel::projectChanged);
    refreshChats();
    refreshPending();
    scheduleTimeRefresh();
}

ShellModel::~ShellModel()
{
    // The waiting callback captures this, so it must not fire once destruction has begun.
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

MacLanguage ShellModel::language() const
{
    return m_i18n ? m_i18n->language() : MacLanguage::en;
}

QString ShellModel::pendingBadge() const
{
    if (m_pending <= 0)
        return {};
    return m_pending > 99 ? QStringLiteral("99+") : QString::number(m_pending);
}

QString ShellModel::messageCenterAccessibleName() const
{
    if (m_pending <= 0)
        return ScreenTexts::text(kShellTexts, QStringLiteral("messageCenter"), m_pendingLanguage);
    // Takes the exact count: with 120 pending this says 120 while the badge says "99+".
    return ScreenTexts::text(kShellTexts, QStringLiteral("messageCenterPending"), m_pendingLanguage).arg(m_pending);
}

void ShellModel::refreshPending()
{
    const int pending = m_gateway ? int(m_gateway->approvals().size()) : 0;
    const MacLanguage lang = language();
    // A new language counts as a change even when the number stays the same, because the
    // accessible name is worded in it.
    if (pending == m_pending && lang == m_pendingLanguage)
        return;
    m_pending = pending;
    m_pendingLanguage = lang;
    emit pendingChanged();
}

void ShellModel::refreshChats()
{
    // With the gateway gone, the rows stay as they were last set.
    if (!m_gateway)
        return;
    const MacLanguage language = this->language();
    const MacSessionPresentation presentation = m_gateway->sessionPresentation();
    QList<SidebarChatRow> rows;
    const QList<MacSessionOption> options = macSessionOptionsList(language, presentation);
    for (const MacSessionOption &option : options) {
        if (rows.size() == SidebarChatsModel::kMaxRows)
            break;
        rows.append({option.key, option.title, option.updatedAt});
    }
    std::optional<QString> current;
    // Outside the chat section no chat is marked as the open one, so current stays empty. Without
    // a controller the section is unknown and the gateway's selection is used.
    if (!m_controller || m_controller->section() == MacSection::chat)
        current = m_gateway->selectedSessionKey();
    m_chats->setRows(std::move(rows), current, language);
}

void ShellModel::scheduleTimeRefresh()
{
    // Each shot arms the next, which gives one refresh every 60000 ms; the handle is kept so that
    // the destructor can cancel it.
    m_timeTimer = m_clock.singleShot(kTimeRefresh, [this] {
        m_chats->refreshTimes();
        scheduleTimeRefresh();
    });
}
