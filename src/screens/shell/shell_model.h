#pragma once
// What the sidebar shows beside the navigation: the chat list, the project row (the workspace of
// the open chat's session) and the shell's own texts. It follows the chat controller, the
// workspace service, the navigation and the language.
#include "screens/shell/sidebar_chats_model.h"

#include <QObject>
#include <QPointer>

class MacControllerScreen;
class MacGatewayController;
class MacI18n;
class ScreenTexts;
class WorkspaceService;

class ShellModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *chats READ chats CONSTANT)
    Q_PROPERTY(QObject *texts READ texts CONSTANT)
    Q_PROPERTY(QString projectName READ projectName NOTIFY projectChanged)

public:
    static constexpr Millis kTimeRefresh{60000};

    ShellModel(MacControllerScreen *controller, MacGatewayController *gateway, WorkspaceService *workspace, MacI18n *i18n,
               Clock &clock, QObject *parent = nullptr);
    ~ShellModel() override;

    SidebarChatsModel *chatList() const { return m_chats; }
    QObject *chats() const;
    QObject *texts() const;
    // The workspace profile's name of the open chat's session; empty when none is chosen.
    QString projectName() const;
    // Re-reads the chat list now.
    void refreshChats();

signals:
    void projectChanged();

private:
    void scheduleTimeRefresh();

    QPointer<MacControllerScreen> m_controller;
    QPointer<MacGatewayController> m_gateway;
    QPointer<WorkspaceService> m_workspace;
    QPointer<MacI18n> m_i18n;
    Clock &m_clock;
    SidebarChatsModel *m_chats;
    ScreenTexts *m_texts;
    TimerHandle m_timeTimer;
};
