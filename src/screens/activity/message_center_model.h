#pragma once
// The message center's view model (`Screens.messages`): the pending approval requests with their
// decision buttons and the notification feed, read from the chat controller after each of its
// changes. Notification ages follow the injected clock.
#include "app/mac_gateway_controller.h"
#include "app/mac_strings.h"
#include "core/async.h"
#include "core/clock.h"
#include "features/gateway/approval_requests.h"
#include "screens/activity/keyed_list_model.h"
#include "screens/user_error.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariantList>

class MacI18n;
class ScreenTexts;

struct MessageCenterState
{
    bool connected = false;
    QList<MobileApprovalRequest> approvals;
    QList<MobileNotificationItem> notifications;

    static MessageCenterState of(const MacGatewayController &controller);
};

struct ApprovalRow
{
    QString key; // the request id
    QString id;
    QString title;
    QString severity;
    // The command asked about (empty for plug-in requests); the description then leaves it out.
    QString command;
    QString description;
    // [{decision, label, secondary, denies}], in the request's order; on a dangerous request the
    // denying decisions are the filled ones.
    QVariantList decisions;
    // A decision for this request is on its way.
    bool resolving = false;
    bool operator==(const ApprovalRow &) const = default;
};

struct NotificationRow
{
    QString key;
    QString title;
    QString body;
    QString age;
    bool operator==(const NotificationRow &) const = default;
};

class ApprovalListModel : public KeyedListModel<ApprovalRow>
{
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, SeverityRole, DescriptionRole, DecisionsRole, ResolvingRole, CommandRole };
    using KeyedListModel::KeyedListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant roleData(const ApprovalRow &row, int role) const override;
};

class NotificationListModel : public KeyedListModel<NotificationRow>
{
    Q_OBJECT
public:
    enum Role { TitleRole = Qt::UserRole + 1, BodyRole, AgeRole };
    using KeyedListModel::KeyedListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant roleData(const NotificationRow &row, int role) const override;
};

class MessageCenterModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *texts READ texts CONSTANT)
    Q_PROPERTY(QAbstractItemModel *approvals READ approvals CONSTANT)
    Q_PROPERTY(QAbstractItemModel *notifications READ notifications CONSTANT)
    Q_PROPERTY(bool canRefresh READ canRefresh NOTIFY changed)
    Q_PROPERTY(int approvalCount READ approvalCount NOTIFY changed)
    Q_PROPERTY(bool canClear READ canClear NOTIFY changed)
    // Why the last decision was not sent, in words, and the error's own text for "Details".
    Q_PROPERTY(QString decisionError READ decisionError NOTIFY changed)
    Q_PROPERTY(QString decisionErrorDetail READ decisionErrorDetail NOTIFY changed)

public:
    // Notification ages are redrawn this often while the model lives.
    static constexpr Millis kAgeRefreshInterval{30000};

    MessageCenterModel(MacGatewayController *controller, MacI18n *i18n, Clock &clock, QObject *parent = nullptr);
    ~MessageCenterModel() override;

    QObject *texts() const;
    ApprovalListModel *approvals() const { return m_approvals; }
    NotificationListModel *notifications() const { return m_notifications; }
    bool canRefresh() const { return m_state.connected; }
    int approvalCount() const { return int(m_state.approvals.size()); }
    bool canClear() const { return !m_state.notifications.isEmpty(); }
    // Set when a decision fails, cleared by the next decision.
    UserError decisionFailure() const;
    QString decisionError() const { return decisionFailure().sentence; }
    QString decisionErrorDetail() const { return decisionFailure().detail; }

    void apply(MessageCenterState state);
    const MessageCenterState &state() const { return m_state; }

    // The page was opened: the approvals are refreshed.
    Q_INVOKABLE void opened();
    Q_INVOKABLE void refresh();
    // Sends `decision` for the request; a request with a decision on its way takes no other.
    Q_INVOKABLE void decide(const QString &id, const QString &decision);
    Q_INVOKABLE void clearNotifications();

signals:
    void changed();

private:
    void reload();
    void scheduleAgeRefresh();
    MacLanguage language() const;

    QPointer<MacGatewayController> m_controller;
    QPointer<MacI18n> m_i18n;
    Clock &m_clock;
    ScreenTexts *m_texts;
    ApprovalListModel *m_approvals;
    NotificationListModel *m_notifications;
    MessageCenterState m_state;
    QSet<QString> m_resolving;
    struct DecisionFailure
    {
        // The controller's line about the failure; empty when it sent nothing.
        QString error;
        // The connection does not allow answering approvals.
        bool notAllowed = false;
    };
    std::optional<DecisionFailure> m_decisionFailure;
    TimerHandle m_ageTimer;
};
