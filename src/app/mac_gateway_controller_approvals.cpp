// Approvals and notifications of the chat controller: the pending exec and plug-in requests, their
// answers, and the short feed of notifications the message center shows.
#include "app/mac_gateway_controller.h"

#include "core/errors.h"
#include "core/log.h"
#include "protocol/gateway_session.h"

#include <QSet>

using approval_requests::approvalListFromPayload;
using approval_requests::dedupeApprovals;

namespace {
// Every kind other than "exec" falls through to the plug-in method, here and in resolveMethodFor,
// so the two must agree on what counts as exec.
QString listMethodFor(const QString &kind)
{
    return kind == u"exec" ? QStringLiteral("exec.approval.list") : QStringLiteral("plugin.approval.list");
}
QString resolveMethodFor(const QString &kind)
{
    return kind == u"exec" ? QStringLiteral("exec.approval.resolve") : QStringLiteral("plugin.approval.resolve");
}
} // namespace

QCoro::Task<void> MacGatewayController::refreshApprovals()
{
    if (!m_canResolveApprovals)
        co_return;
    // Made before the co_await: GCC 12 destroys a lambda temporary of a co_await expression twice.
    auto run = m_approvalsRefresh.run([this] { return refreshApprovalsOnce(); }, [this] { return hasOpenSession(); });
    co_await run;
}

// Asks for the exec list, then the plug-in list, and replaces m_approvals only after both calls
// have finished, so the old list stays visible during the waits.
QCoro::Task<void> MacGatewayController::refreshApprovalsOnce()
{
    // The local copy keeps both calls on one session even if m_session is reassigned while this
    // coroutine is suspended.
    auto session = m_session;
    if (!session || session->closed())
        co_return;
    // Taken before the first suspension; after each co_await the token must be checked before any
    // member is touched, because the controller may be gone by then.
    const auto token = m_guard.token();
    QSet<QString> knownIds;
    for (const auto &r : m_approvals)
        knownIds.insert(r.id);

    QList<MobileApprovalRequest> listed;
    const QStringList kinds = {QStringLiteral("exec"), QStringLiteral("plugin")};
    for (const QString &kind : kinds) {
        const QString method = listMethodFor(kind);
        Json payload;
        std::exception_ptr failure;
        try {
            payload = co_await session->rpc(method);
        } catch (...) {
            // Only stored here, so that the lifetime check runs before appendLog uses the
            // controller.
            failure = std::current_exception();
        }
        if (!LifetimeGuard::alive(token))
            co_return;
        if (failure)
            appendLog(method + QStringLiteral(" failed: ") + errorText(failure));
        else
            listed += approvalListFromPayload(payload, kind);
    }

    m_approvals = dedupeApprovals(listed);
    // With "a" known before the calls and "a" and "b" listed now, only "b" raises a notification.
    for (const auto &r : m_approvals)
        if (!knownIds.contains(r.id))
            addNotification(r.notificationBody(), QStringLiteral("approval"), r.title);
    notify();
}

QCoro::Task<void> MacGatewayController::resolveApproval(QString id, QString decision)
{
    for (const auto &r : m_approvals) {
        if (r.id != id)
            continue;
        // The request is passed by value, so the coroutine owns its copy. Returning straight after
        // the wait matters: m_approvals may have changed meanwhile, which would leave the loop's
        // iterator and r dangling.
        auto resolve = resolveApprovalRequestOutcome(r, decision);
        co_await resolve;
        co_return;
    }
}

// Narrows the outcome to a bool: alreadyResolved gives false, just as failed does.
QCoro::Task<bool> MacGatewayController::resolveApprovalRequest(MobileApprovalRequest request, QString decision)
{
    auto resolve = resolveApprovalRequestOutcome(std::move(request), std::move(decision));
    const ApprovalResolveOutcome outcome = co_await resolve;
    co_return outcome == ApprovalResolveOutcome::answered;
}

QCoro::Task<MacGatewayController::ApprovalResolveOutcome> MacGatewayController::resolveApprovalRequestOutcome(
    MobileApprovalRequest request, QString decision)
{
    auto session = m_session;
    if (!m_canResolveApprovals || !session || session->closed())
        co_return ApprovalResolveOutcome::failed;
    const auto token = m_guard.token();
    const QString method = resolveMethodFor(request.kind);
    std::exception_ptr failure;
    try {
        Json params = Json::object();
        params["id"] = request.id;
        params["decision"] = decision;
        co_await session->rpc(method, params);
    } catch (...) {
        // The follow-up list call needs a co_await, which C++ forbids inside a catch handler, so
        // the exception is carried out of it.
        failure = std::current_exception();
    }
    if (!LifetimeGuard::alive(token))
        co_return ApprovalResolveOutcome::failed;

    bool answeredElsewhere = false;
    if (failure && !session->closed()) {
        // Another client may have answered first: when the gateway's own list no longer holds the
        // request, there is nothing left to answer and nothing to report.
        try {
            const Json pending = co_await session->rpc(listMethodFor(request.kind));
            // Set only once the list call has returned; if that call throws, the flag stays false
            // and the original failure is reported. With "a" and "b" pending, a request "b" turns
            // it false, while "c" leaves it true.
            answeredElsewhere = true;
            for (const auto &r : approvalListFromPayload(pending, request.kind))
                answeredElsewhere = answeredElsewhere && r.id != request.id;
        } catch (...) {
        }
        if (!LifetimeGuard::alive(token))
            co_return ApprovalResolveOutcome::failed;
    }
    if (failure && !answeredElsewhere) {
        appendLog(method + QStringLiteral(" failed: ") + errorText(failure));
        co_return ApprovalResolveOutcome::failed;
    }
    if (answeredElsewhere)
        appendLog(QStringLiteral("%1 skipped: request %2 is no longer pending").arg(method, request.id));
    // Matches by id because the list may have been replaced during the waits; if the request is
    // already absent, nothing is removed.
    m_approvals.removeIf([&](const MobileApprovalRequest &r) { return r.id == request.id; });
    notify();
    // Runs detached so the caller gets the outcome without waiting for the new lists.
    startDetached(refreshApprovals(), vlog::kMacGateway);
    co_return answeredElsewhere ? ApprovalResolveOutcome::alreadyResolved : ApprovalResolveOutcome::answered;
}

// Leaves m_approvals alone, so requests still held there count as known and the next refresh does
// not announce them again.
void MacGatewayController::clearNotifications()
{
    m_notifications.clear();
    notify();
}
