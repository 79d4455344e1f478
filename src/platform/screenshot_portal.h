#pragma once
// The desktop portal's screenshot service on the session bus (Linux desktops): the person picks a
// region or a window in the desktop's own screenshot view, and the portal hands back the image file.
//
// A request goes the way the portal asks its clients to go: the app subscribes to the Response
// signal of the request object it will get (its path follows from the app's unique bus name and a
// token of its choosing) before it calls Screenshot, so an answer that comes at once is not lost; it
// takes the answer only from the peer that took the call. Every wait has a time limit on the
// injected clock, so a portal that never answers ends the request instead of holding it.
#include "core/clock.h"
#include "core/errors.h"

#include <QDBusConnection>
#include <QObject>
#include <qcoro/qcorotask.h>

// A screenshot the portal could not take; the reason decides what the person is told, the text
// (for the log) carries the bus's detail.
class ScreenshotPortalError : public VeltrioError
{
public:
    enum class Reason {
        // The portal answered that it failed.
        failed,
        // It did not answer in time.
        noAnswer,
        // It left the bus during the request.
        gone,
        // Its answer named no file that can be read.
        unreadable,
        // There is no portal (no session bus, or none offers screenshots).
        unavailable,
    };
    ScreenshotPortalError(Reason reason, const QString &detail) : VeltrioError(detail), m_reason(reason) {}
    Reason reason() const { return m_reason; }

private:
    Reason m_reason;
};

class ScreenshotPortal : public QObject
{
    Q_OBJECT
public:
    static constexpr auto kService = "org.freedesktop.portal.Desktop";
    static constexpr auto kPath = "/org/freedesktop/portal/desktop";
    static constexpr auto kInterface = "org.freedesktop.portal.Screenshot";
    static constexpr auto kRequestInterface = "org.freedesktop.portal.Request";
    // Asking whether a portal is there (it may be started on demand).
    static constexpr Millis kProbeTimeout{10000};
    // The Screenshot call itself: the portal answers with its request object at once.
    static constexpr Millis kCallTimeout{30000};
    // The person choosing what to capture.
    static constexpr Millis kAnswerTimeout{300000};

    ScreenshotPortal(Clock &clock, QDBusConnection bus, QObject *parent = nullptr);
    ~ScreenshotPortal() override;

    // Asks the bus, without waiting, whether a portal offers screenshots; availableChanged() follows
    // when the answer changes what available() says. Without a bus the answer is "no" at once.
    void probe();
    bool available() const { return m_available; }
    bool probing() const { return m_probing; }

    // Asks for an interactive screenshot and copies the image into `target` (the portal's file may
    // be temporary). Yields true when an image was taken, false when the person cancelled. Fails
    // with ScreenshotPortalError.
    QCoro::Task<bool> capture(QString target);

    // The request object the portal makes for a call of the connection `uniqueName` with
    // `handleToken`: /org/freedesktop/portal/desktop/request/SENDER/TOKEN, where SENDER is the
    // unique name without its ':' and with '_' for each '.'.
    static QString requestPath(const QString &uniqueName, const QString &handleToken);

signals:
    void availableChanged();

private:
    QCoro::Task<void> probeTask();
    void setAvailable(bool available);
    QString nextToken();

    Clock &m_clock;
    QDBusConnection m_bus;
    bool m_available = false;
    bool m_probing = false;
    quint64 m_sequence = 0;
};
