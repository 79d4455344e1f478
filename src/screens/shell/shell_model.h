#pragma once
// What the sidebar shows beside the navigation: the chat list, the project row (the workspace of
// the open chat's session) and the shell's own texts. It follows the chat controller, the
// workspace service, the navigation and the language. It also counts the pending approval requests
// for the Message center entry's badge.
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
    Q_PROPERTY(int pendingApprovals READ pendingApprovals NOTIFY pendingChanged)
    Q_PROPERTY(QString pendingBadge READ pendingBadge NOTIFY pendingChanged)
    Q_PROPERTY(QString messageCenterAccessibleName READ messageCenterAccessibleName NOTIFY pendingChanged)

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
    // The approval requests waiting for an answer.
    int pendingApprovals() const { return m_pending; }
    // The badge's text: empty with none pending, "99+" above 99.
    QString pendingBadge() const;
    // "Message center", and with requests pending "Message center, 2 pending", in the current language.
    QString messageCenterAccessibleName() const;

signals:
    void projectChanged();
    void pendingChanged();

private:
    void scheduleTimeRefresh();
    void refreshPending();
    MacLanguage language() const;

    QPointer<MacControllerScreen> m_controller;
    QPointer<MacGatewayController> m_gateway;
    QPointer<WorkspaceService> m_workspace;
    QPointer<MacI18n> m_i18n;
    Clock &m_clock;
    SidebarChatsModel *m_chats;
    ScreenTexts *m_texts;
    TimerHandle m_timeTimer;
    int m_pending = 0;
    MacLanguage m_pendingLanguage = MacLanguage::en;
};
