/*
 * Starts a private D-Bus daemon and plays the service side of a Screenshot call with real bus
 * messages. Each call records its options and caller, registers a request object and writes an
 * image file; the mode then decides when, and whether, a Response signal follows. Deferred answers
 * run from timers, so the test's event loop has to turn before they go out.
 */
#include "support/fake_screenshot_portal.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QTimer>
#include <QUrl>

namespace testing_support {

namespace {
constexpr auto kService = "org.freedesktop.portal.Desktop";
constexpr auto kPath = "/org/freedesktop/portal/desktop";
constexpr auto kRequestInterface = "org.freedesktop.portal.Request";

// A request object: records a Close.
class FakeRequest : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public:
    // `closed` is the portal's own list, held by reference, so a Close over the bus shows up
    // there.
    FakeRequest(QStringList &closed, QString path, QObject *parent) : QObject(parent), m_closed(closed), m_path(std::move(path)) {}
public slots:
    void Close() { m_closed << m_path; }

private:
    QStringList &m_closed;
    QString m_path;
};
} // namespace

PrivateBus::PrivateBus()
{
    // --nofork keeps the daemon as this QProcess's own child, which lets the destructor stop it.
    m_daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(5000))
        return;
    // Output may arrive in pieces, so this waits for a whole line, giving up when the daemon ends
    // or stays quiet for 5 seconds.
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(5000)) {
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus()
{
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(3000))
            m_daemon.kill();
        m_daemon.waitForFinished(1000);
    }
}

QByteArray tinyPng()
{
    return QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAADAAAAAgCAIAAADbtmxLAAAARklEQVR42u3WoQ0AIAwEwA7GYAyLRmHxLFAkQfSSl5/0VNuYa6dpfaR53Q8gIKByoF+Db30gIKB6IJsaCAjIP+R0AAEVBx0/PgXEzGWznwAAAABJRU5ErkJggg==");
}

// The object's address in the connection name keeps live portals apart: connectToBus returns the
// existing connection for a name already in use.
FakeScreenshotPortal::FakeScreenshotPortal(const QString &busAddress)
    : m_name(QStringLiteral("fake-screenshot-portal-%1").arg(quintptr(this), 0, 16)),
      m_bus(busAddress.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name)
                                 : QDBusConnection::connectToBus(busAddress, m_name))
{
    if (!m_bus.isConnected())
        return;
    // Registered before the name is taken, so a caller that finds the service finds its object
    // too.
    m_bus.registerObject(QString::fromLatin1(kPath), this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties);
    m_registered = m_bus.registerService(QString::fromLatin1(kService));
}

FakeScreenshotPortal::~FakeScreenshotPortal()
{
    leave();
}

void FakeScreenshotPortal::leave()
{
    if (!m_bus.isConnected())
        return;
    m_bus.unregisterService(QString::fromLatin1(kService));
    // Request paths lie below kPath, so the tree option removes them too.
    m_bus.unregisterObject(QString::fromLatin1(kPath), QDBusConnection::UnregisterTree);
    m_registered = false;
    QDBusConnection::disconnectFromBus(m_name);
    // The connection closes only when its last copy goes, so this one is replaced; a second
    // leave(), as from the destructor, then returns early.
    m_bus = QDBusConnection(QString());
}

QString FakeScreenshotPortal::imagePath() const
{
    return m_dir.filePath(QStringLiteral("Screenshot-%1.png").arg(m_count));
}

QDBusObjectPath FakeScreenshotPortal::Screenshot(const QString &parentWindow, const QVariantMap &options)
{
    Q_UNUSED(parentWindow)
    calls << options;
    QString sender = message().service();
    callers << sender;
    // Makes the path a client can foresee: caller ":1.42" with token "t1" gives
    // ".../request/1_42/t1".
    sender.remove(0, 1).replace(u'.', u'_');
    QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + u'/' + options.value(QStringLiteral("handle_token")).toString();
    if (mode == Mode::imageOtherPath)
        path = QStringLiteral("/org/freedesktop/portal/desktop/request/other/%1").arg(calls.size());
    requests << path;
    m_bus.registerObject(path, new FakeRequest(closed, path, this), QDBusConnection::ExportAllSlots);

    // Counted first because imagePath() reads m_count: the first call writes Screenshot-1.png.
    ++m_count;
    QFile file(imagePath());
    if (file.open(QIODevice::WriteOnly))
        file.write(image);
    file.close();

    switch (mode) {
    case Mode::imageBeforeReply:
        answer(path, 0);
        break;
    case Mode::noReply:
        // Stops Qt from replying with the return value below.
        setDelayedReply(true);
        break;
    case Mode::silent:
        break;
    case Mode::leave:
        QTimer::singleShot(0, this, [this] { leave(); });
        break;
    case Mode::imageOtherPath:
        // The client learns of this request object only from the reply: the answer comes a while
        // later, as when a person picks what to capture.
        QTimer::singleShot(300, this, [this, path] { answer(path, 0); });
        break;
    default: {
        const uint code = mode == Mode::cancel ? 1 : mode == Mode::fail ? 2 : 0;
        // Runs from the event loop after this slot has returned, so the reply precedes the signal.
        QTimer::singleShot(0, this, [this, path, code] { answer(path, code); });
    }
    }
    return QDBusObjectPath(path);
}

void FakeScreenshotPortal::answer(const QString &path, uint code)
{
    answeredOn << path;
    QVariantMap results;
    if (code == 0)
        results.insert(QStringLiteral("uri"), uri.isEmpty() ? QUrl::fromLocalFile(imagePath()).toString() : uri);
    QDBusMessage signal = QDBusMessage::createSignal(path, QString::fromLatin1(kRequestInterface), QStringLiteral("Response"));
    signal << code << results;
    m_bus.send(signal);
}

} // namespace testing_support

#include "fake_screenshot_portal.moc"
