/*
 * Feeds the message center page: turns the gateway controller's approvals and notifications into
 * rows of two keyed list models and sends the user's decisions back. A change in the controller
 * replaces the stored state through apply, and reload then rebuilds the rows, syncs them in place
 * and emits changed. A language change and the age timer call reload alone, on the state already
 * held. decide marks a request as resolving, and a detached coroutine later removes the mark and
 * records a failure, which decisionFailure puts into words.
 */
#include "screens/activity/message_center_model.h"

#include "app/mac_i18n.h"
#include "app/mac_session_presentation_policy.h"
#include "screens/activity/activity_texts.h"
#include "screens/approval_texts.h"
#include "screens/screen_texts.h"
#include "screens/user_error.h"

namespace {
// "decisionFailed" is a frame: its "%1" takes the sentence with the reason, which decisionFailure
// chooses.
const QList<ScreenText> &decisionTexts()
{
    static const QList<ScreenText> table = {
        {"decisionFailed", "Your answer was not sent. %1", "你的答复没有发出。%1"},
        {"decisionNotAllowed", "This device may not answer approvals. Reconnect or pair it again with approval permissions.",
         "这台设备无权处理审批。请重新连接，或用带审批权限的配对重新连接。"},
    };
    return table;
}
} // namespace

// Gathers all that the rows need from the controller, so reload works from the stored state and
// runs without a controller too.
MessageCenterState MessageCenterState::of(const MacGatewayController &controller)
{
    MessageCenterState s;
    s.connected = controller.status() == MacGatewayStatus::connected;
    s.approvals = controller.approvals();
    s.notifications = controller.notifications();
    return s;
}

// Views bind to these names, so renaming one breaks its delegates. A new role needs an entry here
// and a case in roleData.
QHash<int, QByteArray> ApprovalListModel::roleNames() const
{
    return {{IdRole, "requestId"},         {TitleRole, "title"},         {SeverityRole, "severity"},
            {DescriptionRole, "description"}, {DecisionsRole, "decisions"}, {ResolvingRole, "resolving"},
            {CommandRole, "command"}};
}

QVariant ApprovalListModel::roleData(const ApprovalRow &row, int role) const
{
    switch (role) {
    case IdRole:
        return row.id;
    case TitleRole:
        return row.title;
    case SeverityRole:
        return row.severity;
    case DescriptionRole:
        return row.description;
    case DecisionsRole:
        return row.decisions;
    case ResolvingRole:
        return row.resolving;
    case CommandRole:
        return row.command;
    }
    // An unlisted role gives an invalid QVariant, which views take as no data.
    return {};
}

QHash<int, QByteArray> NotificationListModel::roleNames() const
{
    return {{TitleRole, "title"}, {BodyRole, "body"}, {AgeRole, "age"}};
}

QVariant NotificationListModel::roleData(const NotificationRow &row, int role) const
{
    switch (role) {
    case TitleRole:
        return row.title;
    case BodyRole:
        return row.body;
    case AgeRole:
        return row.age;
    }
    return {};
}

MessageCenterModel::MessageCenterModel(MacGatewayController *controller, MacI18n *i18n, Clock &clock, QObject *parent)
    : QObject(parent),
      m_controller(controller),
      m_i18n(i18n),
      m_clock(clock),
      m_texts(new ScreenTexts(activity_texts::messageCenterTable() + user_error::screenTexts(), i18n, this)),
      m_approvals(new ApprovalListModel(this)),
      m_notifications(new NotificationListModel(this))
{
    // Without a controller the state stays empty and the page shows no rows, but the models and
    // texts still exist.
    if (controller) {
        connect(controller, &MacGatewayController::changed, this, [this] {
            if (m_controller)
                apply(MessageCenterState::of(*m_controller));
        });
        m_state = MessageCenterState::of(*controller);
    }
    // Labels, descriptions and ages are stored in the rows as finished text, so a new language
    // means building the rows again.
    if (i18n)
        connect(i18n, &MacI18n::changed, this, &MessageCenterModel::reload);
    reload();
    scheduleAgeRefresh();
}

MessageCenterModel::~MessageCenterModel()
{
    m_ageTimer.cancel();
}

QObject *MessageCenterModel::texts() const
{
    return m_texts;
}

MacLanguage MessageCenterModel::language() const
{
    return m_i18n ? m_i18n->language() : MacLanguage::en;
}

void MessageCenterModel::apply(MessageCenterState state)
{
    m_state = std::move(state);
    // A request that left the list takes no decision any more; one that is still listed keeps its mark.
    QSet<QString> listed;
    for (const auto &request : m_state.approvals)
        listed.insert(request.id);
    // Must come before reload, which reads the marks to fill each row's resolving value.
    m_resolving.intersect(listed);
    reload();
}

// Builds both lists from scratch each time; sync compares them with the rows in place, so only
// real differences reach the views.
void MessageCenterModel::reload()
{
    QList<ApprovalRow> approvals;
    for (const auto &request : m_state.approvals) {
        ApprovalRow row;
        row.key = request.id;
        row.id = request.id;
        row.title = request.title;
        row.severity = request.severity;
        row.command = request.shownCommand();
        row.description = approval_texts::detail(request, language());
        // "decision" is the value the page hands back to decide, which checks it against
        // allowedDecisions; "label" is only for display.
        for (const QString &decision : request.allowedDecisions)
            row.decisions << QVariantMap{
                {QStringLiteral("decision"), decision},
                {QStringLiteral("label"), approval_texts::decisionLabel(decision, language())},
                {QStringLiteral("secondary"), !approval_requests::decisionIsProminent(decision, request.dangerous())},
                {QStringLiteral("denies"), approval_requests::decisionDenies(decision)}};
        row.resolving = m_resolving.contains(request.id);
        approvals << row;
    }
    // sync relies on unique keys. Only the key gets a suffix; row.id keeps the request's own id,
    // which decide needs.
    KeyedListModel<ApprovalRow>::makeKeysUnique(approvals);
    m_approvals->sync(approvals);

    // Read once so that the ages in one pass are measured from the same moment.
    const QDateTime now = m_clock.now();
    QList<NotificationRow> notifications;
    for (const auto &item : m_state.notifications) {
        NotificationRow row;
        // Made from creation time, title and body. The age is left out, so a notification growing
        // older updates its row instead of replacing it. Title and body go in through one arg
        // call, because with chained calls a "%3" in the title would be replaced by the body.
        row.key = QStringLiteral("%1|%2|%3").arg(item.createdAt.toMSecsSinceEpoch()).arg(item.title, item.body);
        // The title takes one line: "Done\nmore" shows as "Done".
        row.title = activity_texts::notificationPlainText(item.title).section(u'\n', 0, 0);
        row.body = activity_texts::notificationPlainText(item.body);
        row.age = relativeSessionTime(language(), item.createdAt, now);
        notifications << row;
    }
    KeyedListModel<NotificationRow>::makeKeysUnique(notifications);
    m_notifications->sync(notifications);
    emit changed();
}

// Each run arms the next one, so the refresh repeats with one timer pending at a time. The handle
// is kept for the destructor to cancel.
void MessageCenterModel::scheduleAgeRefresh()
{
    // Lets the callback notice that the model is gone instead of using a dangling pointer.
    QPointer<MessageCenterModel> self(this);
    m_ageTimer = m_clock.singleShot(kAgeRefreshInterval, [self] {
        if (!self)
            return;
        self->reload();
        self->scheduleAgeRefresh();
    });
}

// Asks even when canRefresh would say no, unlike refresh. New approvals enter the rows through the
// controller's changed signal, not from this call.
void MessageCenterModel::opened()
{
    if (m_controller)
        startDetached(m_controller->refreshApprovals(), "[MessageCenter]");
}

void MessageCenterModel::refresh()
{
    if (m_controller && canRefresh())
        startDetached(m_controller->refreshApprovals(), "[MessageCenter]");
}

// Ignores a decision on a request that is no longer listed, does not allow it, or is already being
// resolved, so a double click sends one answer.
void MessageCenterModel::decide(const QString &id, const QString &decision)
{
    if (!m_controller || m_resolving.contains(id))
        return;
    // Holds a copy, since the stored list may be replaced while the answer is on its way.
    std::optional<MobileApprovalRequest> listed;
    for (const auto &request : m_state.approvals)
        if (request.id == id && request.allowedDecisions.contains(decision))
            listed = request;
    if (!listed)
        return;
    // Marked and shown before anything is sent; the failure of an earlier decision is cleared at
    // the same time.
    m_resolving.insert(id);
    m_decisionFailure.reset();
    reload();
    // The controller logs why a decision failed ("<method> failed: <error>"); that line is the
    // failure's detail.
    auto failureLine = std::make_shared<QString>();
    // Connected before the request starts below, so a line logged right away is caught. The string
    // is shared because both this slot and the coroutine use it after decide has returned.
    const QMetaObject::Connection logging =
        connect(m_controller, &MacGatewayController::logged, this, [failureLine](const QString &line) {
            if (line.contains(QLatin1String(".resolve failed: ")))
                *failureLine = line;
        });
    // Takes everything as parameters and captures nothing: parameters are moved into the
    // coroutine's frame, while captures would die with this lambda when decide returns.
    auto finish = [](QCoro::Task<MacGatewayController::ApprovalResolveOutcome> task, QPointer<MessageCenterModel> self, QString id,
                     QMetaObject::Connection logging, std::shared_ptr<QString> failureLine) -> QCoro::Task<void> {
        // Starts as true so that an exception counts as a failure.
        bool failed = true;
        try {
            failed = co_await task == MacGatewayController::ApprovalResolveOutcome::failed;
        } catch (...) {
        }
        QObject::disconnect(logging);
        // The model may have been destroyed during the wait; the members below are touched only
        // after this check.
        if (!self)
            co_return;
        // A failed decision leaves the request as it was, ready for another try, and says why.
        self->m_resolving.remove(id);
        if (failed) {
            // Connected but without the right to answer: nothing was sent for that reason.
            const MacGatewayController *controller = self->m_controller;
            const bool notAllowed = controller && controller->isConnected() && !controller->canResolveApprovals();
            // A logged reason wins over the missing permission, which is recorded only when no
            // line was caught.
            self->m_decisionFailure = DecisionFailure{*failureLine, notAllowed && failureLine->isEmpty()};
        }
        self->reload();
    };
    startDetached(finish(m_controller->resolveApprovalRequestOutcome(*listed, decision), QPointer<MessageCenterModel>(this), id,
                         logging, failureLine),
                  "[MessageCenter]");
}

UserError MessageCenterModel::decisionFailure() const
{
    // No recorded failure gives a default UserError. A failure stays recorded until the next
    // accepted decision.
    if (!m_decisionFailure)
        return {};
    const MacLanguage lang = language();
    UserError out;
    if (m_decisionFailure->notAllowed)
        out.sentence = ScreenTexts::text(decisionTexts(), QStringLiteral("decisionNotAllowed"), lang);
    else if (m_decisionFailure->error.isEmpty())
        // Nothing was sent: there was no open connection to send it on.
        out.sentence = user_error::sentence(user_error::Kind::gatewayConnection, lang);
    else
        out = user_error::fromText(m_decisionFailure->error, lang);
    // Only the sentence is wrapped; whatever else fromText filled in is kept. A missing permission
    // reads "Your answer was not sent. This device may not answer approvals. ..."
    out.sentence = ScreenTexts::text(decisionTexts(), QStringLiteral("decisionFailed"), lang).arg(out.sentence);
    return out;
}

void MessageCenterModel::clearNotifications()
{
    // The rows are not touched here; they go when the controller reports its change.
    if (m_controller && canClear())
        m_controller->clearNotifications();
}
