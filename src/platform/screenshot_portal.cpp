/*
 * Takes a screenshot through the desktop portal on the session bus and tracks whether such a
 * portal is there. A capture subscribes to the Response signal, sends the call, learns from the
 * reply which peer took it, and then waits for that peer's answer before copying the image.
 * PortalRequest ties the signal to the waiting coroutine through a Completer, and callWithin puts
 * a limit from the injected clock on a bus call. The availability flag changes through probe(),
 * which capture() also starts when a call fails because the portal is missing.
 */
#include "platform/screenshot_portal.h"

#include "core/async.h"
#include "core/log.h"
#include "core/native_path.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QUrl>

#include <limits>

namespace {

constexpr auto kTag = "[Screenshot] ";
// The limits on the injected clock govern every wait; the bus's own time-out is set past them.
constexpr int kBusTimeoutMs = std::numeric_limits<int>::max();
// capture() turns this code into a plain false; 0 means an image was made, and other codes raise
// an error.
constexpr uint kResponseCancelled = 1;

using Reason = ScreenshotPortalError::Reason;

// One call's reply (an error reply included); TimeoutError when `limit` passes first on `clock`.
QCoro::Task<QDBusMessage> callWithin(QDBusConnection bus, QDBusMessage call, Clock &clock, Millis limit)
{
    // Shared with the handler below, so the completer stays alive for whichever of the two
    // finishes last.
    auto reply = std::make_shared<Completer<QDBusMessage>>();
    // The watcher deletes itself once it has finished, so the pointer must be one that turns null
    // by itself.
    QPointer<QDBusPendingCallWatcher> watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kBusTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [reply](QDBusPendingCallWatcher *w) {
        reply->complete(w->reply());
        w->deleteLater();
    });
    bool timedOut = false;
    QDBusMessage message;
    try {
        message = co_await reply->wait(clock, limit, call.member() + QStringLiteral(" got no answer in time"));
    } catch (const TimeoutError &) {
        timedOut = true;
    }
    if (timedOut) {
        // Deleting the watcher drops its handler, so a late reply is ignored. The call itself is
        // not withdrawn, and the peer may still act on it.
        if (watcher)
            watcher->deleteLater();
        throw TimeoutError(call.member() + QStringLiteral(" got no answer in time"));
    }
    co_return message;
}

// What an error reply of the bus means for the person: no portal, or a portal that failed.
Reason callFailureReason(const QString &errorName)
{
    // These names say that the peer, object, interface or method is not there, or that the bus is
    // gone. Another error, such as AccessDenied, comes from a portal that exists and so counts as
    // failed.
    static const QStringList missing = {
        QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),  QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),   QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),   QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
    };
    return missing.contains(errorName) ? Reason::unavailable : Reason::failed;
}

// Copies the image the portal's answer names (a file: URI) to `target`.
void copyImage(const QString &uri, const QString &target)
{
    const QUrl url(uri);
    // A URI with another scheme, or an empty one, leaves `source` empty and ends in the error
    // below.
    const QString source = url.isLocalFile() ? native_path::fromLocalFileUrl(url) : QString();
    if (source.isEmpty())
        throw ScreenshotPortalError(Reason::unreadable, QStringLiteral("the portal's answer names no local file (scheme \"%1\")").arg(url.scheme().left(32)));
    if (!QFileInfo(source).isFile())
        throw ScreenshotPortalError(Reason::unreadable, QStringLiteral("the portal's image is not a file: ") + native_path::display(source));
    // QFile::copy does not overwrite, so an older file at `target` has to go first. The result of
    // remove needs no check: a file left in place makes the copy fail.
    QFile::remove(target);
    if (!QFile::copy(source, target))
        throw ScreenshotPortalError(Reason::unreadable, QStringLiteral("could not copy the portal's image to ") + native_path::display(target));
}

struct PortalAnswer
{
    // Neither success (0) nor cancelled (1), so an answer whose code was not filled in reads as a
    // failure.
    uint code = 2;
    QVariantMap results;
};

} // namespace

// One Screenshot request: listens for the Response of its request object from before the call on,
// and keeps an answer that comes before the call's reply until it knows which peer took the call.
class PortalRequest : public QObject
{
    Q_OBJECT
public:
    PortalRequest(QDBusConnection bus, const QString &path) : m_bus(std::move(bus)) { follow(path); }
    ~PortalRequest() override
    {
        // Only paths whose subscription succeeded are in the list, and each is undone with the
        // same arguments that follow() used.
        for (const QString &path : std::as_const(m_paths))
            m_bus.disconnect(QString(), path, QString::fromLatin1(ScreenshotPortal::kRequestInterface), QStringLiteral("Response"), this,
                             SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
    }

    // Also listens on `path` (a portal that makes another request object than the one foreseen).
    void follow(const QString &path)
    {
        // The handle in the portal's reply is usually the path foreseen, and then there is nothing
        // to add.
        if (m_paths.contains(path))
            return;
        // The empty service name lets signals from every sender through, because the portal's
        // unique name is not known yet; onResponse does the filtering.
        if (m_bus.connect(QString(), path, QString::fromLatin1(ScreenshotPortal::kRequestInterface), QStringLiteral("Response"), this,
                          SLOT(onResponse(uint, QVariantMap, QDBusMessage))))
            m_paths << path;
    }
    // The peer that took the call (its unique name): only its answer counts.
    void setOwner(const QString &owner)
    {
        // From here on onResponse completes the answer directly. Those kept so far are sorted by
        // sender: with answers from ":1.40" and ":1.52" and the owner ":1.52", only the second is
        // used.
        m_owner = owner;
        for (const auto &[sender, answer] : std::as_const(m_early))
            if (sender == owner)
                m_answer.complete(answer);
        m_early.clear();
    }
    Completer<PortalAnswer> &answer() { return m_answer; }

public slots:
    // QtDBus fills the trailing message parameter, which is the only source of the sender's name.
    // The signature must stay in step with the SLOT strings above.
    void onResponse(uint code, const QVariantMap &results, const QDBusMessage &message)
    {
        PortalAnswer answer;
        answer.code = code;
        answer.results = results;
        if (m_owner.isEmpty()) {
            m_early.append({message.service(), answer});
            return;
        }
        if (message.service() != m_owner) {
            vlog::line(kTag, QStringLiteral("ignored an answer from a peer that did not take the request"));
            return;
        }
        m_answer.complete(answer);
    }

private:
    QDBusConnection m_bus;
    QStringList m_paths;
    // Empty until setOwner() runs, which is how onResponse knows to keep an answer for later.
    QString m_owner;
    QList<QPair<QString, PortalAnswer>> m_early;
    Completer<PortalAnswer> m_answer;
};

ScreenshotPortal::ScreenshotPortal(Clock &clock, QDBusConnection bus, QObject *parent)
    : QObject(parent), m_clock(clock), m_bus(std::move(bus))
{
}

ScreenshotPortal::~ScreenshotPortal() = default;

// Builds the path a portal is expected to give the request object, so capture() can listen before
// the call: ":1.42" and "veltrio1_99" give
// "/org/freedesktop/portal/desktop/request/1_42/veltrio1_99".
QString ScreenshotPortal::requestPath(const QString &uniqueName, const QString &handleToken)
{
    QString sender = uniqueName.startsWith(u':') ? uniqueName.mid(1) : uniqueName;
    sender.replace(u'.', u'_');
    return QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + u'/' + handleToken;
}

// The counter keeps this object's tokens apart; the random number makes a clash with another
// requester on the same connection unlikely.
QString ScreenshotPortal::nextToken()
{
    // Letters, digits and '_' only: it is one element of an object path.
    return QStringLiteral("veltrio%1_%2").arg(++m_sequence).arg(QRandomGenerator::global()->generate());
}

void ScreenshotPortal::setAvailable(bool available)
{
    if (m_available == available)
        return;
    m_available = available;
    emit availableChanged();
}

void ScreenshotPortal::probe()
{
    // One probe runs at a time. A call made meanwhile is dropped, since the running one will
    // report anyway.
    if (m_probing)
        return;
    if (!m_bus.isConnected()) {
        vlog::line(kTag, QStringLiteral("no session bus, so no screenshot portal"));
        setAvailable(false);
        return;
    }
    m_probing = true;
    startDetached(probeTask(), kTag);
}

QCoro::Task<void> ScreenshotPortal::probeTask()
{
    // This object may be destroyed during the wait, so no member is touched afterwards until
    // `self` has been checked.
    QPointer<ScreenshotPortal> self(this);
    QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QString::fromLatin1(kInterface) << QStringLiteral("version");
    bool offered = false;
    QString note;
    try {
        const QDBusMessage reply = co_await callWithin(m_bus, get, m_clock, kProbeTimeout);
        // Any normal reply counts, whatever the version; an error reply or an exception leaves the
        // portal as not offered.
        offered = reply.type() == QDBusMessage::ReplyMessage;
        note = offered ? QStringLiteral("version ") + reply.arguments().value(0).value<QDBusVariant>().variant().toString()
                       : reply.errorName();
    } catch (...) {
        note = errorText(std::current_exception());
    }
    if (!self)
        co_return;
    // Cleared before the signal goes out, so a listener that calls probe() in response is not
    // turned away.
    m_probing = false;
    vlog::line(kTag, offered ? QStringLiteral("the desktop portal offers screenshots (") + note + u')'
                             : QStringLiteral("no screenshot portal (") + note + u')');
    setAvailable(offered);
}

// Gives true once the image is at `target` and false when the person cancelled; other outcomes
// throw ScreenshotPortalError. There are two waits, one for the portal to accept the call and one
// for its answer.
QCoro::Task<bool> ScreenshotPortal::capture(QString target)
{
    if (!m_bus.isConnected())
        throw ScreenshotPortalError(Reason::unavailable, QStringLiteral("no session bus"));
    QPointer<ScreenshotPortal> self(this);
    // The clock reference and the connection are taken into locals, so the coroutine can go on if
    // this object is destroyed while it waits. The clock itself must outlive the capture.
    Clock &clock = m_clock;
    QDBusConnection bus = m_bus;
    const QString token = nextToken();
    // Listening before the call: the portal may answer before its reply reaches us.
    auto request = std::make_shared<PortalRequest>(bus, requestPath(bus.baseService(), token));

    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Screenshot"));
    QVariantMap options;
    options.insert(QStringLiteral("handle_token"), token);
    // Lets the portal show its own dialog, so the later wait for the answer includes the time the
    // person takes.
    options.insert(QStringLiteral("interactive"), true);
    call << QString() << options;

    std::optional<QDBusMessage> reply;
    try {
        reply = co_await callWithin(bus, call, clock, kCallTimeout);
    } catch (const TimeoutError &) {
    }
    if (!reply)
        throw ScreenshotPortalError(Reason::noAnswer, QStringLiteral("the portal did not take the Screenshot call in time"));
    if (reply->type() != QDBusMessage::ReplyMessage) {
        const Reason reason = callFailureReason(reply->errorName());
        // The portal may have gone: the screenshot entry follows what the bus says now.
        if (reason == Reason::unavailable && self)
            probe();
        throw ScreenshotPortalError(reason, reply->errorName() + QStringLiteral(": ") + reply->errorMessage());
    }
    // A reply without a usable handle gives an empty path, and the request then keeps listening on
    // the foreseen one alone.
    const QString handle = reply->arguments().value(0).value<QDBusObjectPath>().path();
    if (!handle.isEmpty())
        request->follow(handle);
    const QString owner = reply->service();
    request->setOwner(owner);
    vlog::line(kTag, QStringLiteral("the portal took the request"));

    // A portal that leaves the bus will not answer any more.
    QDBusServiceWatcher watcher(owner, bus, QDBusServiceWatcher::WatchForUnregistration);
    // The request is the context object, so the connection ends with it and the raw pointer in the
    // handler cannot dangle.
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, request.get(), [r = request.get()] {
        r->answer().failWith(ScreenshotPortalError(Reason::gone, QStringLiteral("the portal left the bus during the request")));
    });
    // ... and one that left before the watch began is found by asking the bus once the watch is on.
    QDBusMessage hasOwner = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                          QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    hasOwner << owner;
    auto *ownerCheck = new QDBusPendingCallWatcher(bus.asyncCall(hasOwner), request.get());
    QObject::connect(ownerCheck, &QDBusPendingCallWatcher::finished, request.get(), [r = request.get()](QDBusPendingCallWatcher *w) {
        const QDBusMessage reply = w->reply();
        // Only a clear "no owner" ends the request. If this check itself fails, the wait goes on
        // until an answer or its limit.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().value(0).toBool())
            r->answer().failWith(ScreenshotPortalError(Reason::gone, QStringLiteral("the portal left the bus during the request")));
        w->deleteLater();
    });

    std::optional<PortalAnswer> answer;
    try {
        answer = co_await request->answer().wait(clock, kAnswerTimeout);
    } catch (const TimeoutError &) {
    }
    if (!answer) {
        // Closes the portal's view so it does not stay behind on the screen.
        const QString path = handle.isEmpty() ? requestPath(bus.baseService(), token) : handle;
        // Sent without waiting for a reply, since the capture fails either way.
        bus.asyncCall(QDBusMessage::createMethodCall(owner, path, QString::fromLatin1(kRequestInterface), QStringLiteral("Close")));
        throw ScreenshotPortalError(Reason::noAnswer, QStringLiteral("the portal gave no answer in time"));
    }
    if (answer->code == kResponseCancelled)
        co_return false;
    if (answer->code != 0)
        throw ScreenshotPortalError(Reason::failed, QStringLiteral("the portal answered that it failed (%1)").arg(answer->code));
    // Without a "uri" entry the string is empty, and copyImage reports the answer as unreadable.
    copyImage(answer->results.value(QStringLiteral("uri")).toString(), target);
    co_return true;
}

#include "screenshot_portal.moc"
