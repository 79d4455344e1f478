#pragma once
// A stand-in for the desktop portal's screenshot service. It takes the portal's name on a bus
// connection of its own (the test's session bus, or a private bus the test starts) and answers
// Screenshot the way the test sets: with an image file, cancelled, failed, never, or with no reply
// to the call at all. It keeps what it was asked, and Close calls on its request objects.
#include <QByteArray>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

namespace testing_support {

// A D-Bus daemon of the test's own (a session bus that nothing else uses); stopped with the object.
class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    // Empty when the daemon did not start.
    QString address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
};

// A 48 x 32 PNG image (a checkerboard).
QByteArray tinyPng();

class FakeScreenshotPortal : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Screenshot")
    Q_PROPERTY(uint version READ version)

public:
    enum class Mode {
        // Replies with the request object, then answers 0 with the image's file URI.
        image,
        // Answers 0 (with the image) before its reply to the call goes out.
        imageBeforeReply,
        // Replies with another request object than the foreseen one and answers on that one.
        imageOtherPath,
        // Answers 1: the person cancelled.
        cancel,
        // Answers 2: the portal failed.
        fail,
        // Replies and never answers.
        silent,
        // Never replies to the call.
        noReply,
        // Replies, then leaves the bus.
        leave,
    };

    // Connects to the bus at `busAddress` (empty: the session bus) and takes the portal's name.
    explicit FakeScreenshotPortal(const QString &busAddress = {});
    ~FakeScreenshotPortal() override;
    // Whether it holds the portal's name.
    bool registered() const { return m_registered; }
    // Leaves the bus (its connection closes).
    void leave();

    Mode mode = Mode::image;
    // What an answer of 0 names: the written image's file URI unless set.
    QString uri;
    // The bytes of the image it writes.
    QByteArray image = tinyPng();

    // The options of each Screenshot call, the unique bus name of each caller, the request objects
    // it made, those it answered on and those closed.
    QList<QVariantMap> calls;
    QStringList callers;
    QStringList requests;
    QStringList answeredOn;
    QStringList closed;
    // The image file it gave last.
    QString imagePath() const;

    uint version() const { return 2; }
    // Sends the Response signal of the request object at `path` (0 with the image, 1, 2).
    void answer(const QString &path, uint code);

public slots:
    QDBusObjectPath Screenshot(const QString &parentWindow, const QVariantMap &options);

private:
    QString m_name;
    QDBusConnection m_bus;
    bool m_registered = false;
    QTemporaryDir m_dir;
    int m_count = 0;
};

} // namespace testing_support
