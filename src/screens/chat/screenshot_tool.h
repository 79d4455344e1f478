#pragma once
// The platform's interactive screenshot: the user picks a region or a window and the image is
// written to a file. Where the platform has no such tool the chat page hides its screenshot entry.
#include "app/mac_strings.h"
#include "core/process_runner.h"

#include <QDBusConnection>
#include <QObject>
#include <exception>
#include <memory>
#include <qcoro/qcorotask.h>

class ScreenshotPortal;

class ScreenshotTool : public QObject
{
    Q_OBJECT
public:
    ~ScreenshotTool() override = default;
    virtual bool available() const = 0;
    // Lets the user capture into `path`; yields the tool's exit code (0: an image was taken; the
    // user cancelling gives another code). Fails when the tool cannot be run.
    virtual QCoro::Task<int> capture(QString path) = 0;

signals:
    // available() changed: a tool that finds out later whether it can work says so.
    void availableChanged();
};

// macOS's /usr/sbin/screencapture, run with -i (interactive) and -x (no sound); available when the
// program exists.
class ScreencaptureTool : public ScreenshotTool
{
public:
    static constexpr auto kProgram = "/usr/sbin/screencapture";
    static constexpr Millis kTimeout{600000};

    explicit ScreencaptureTool(ProcessRunner &runner, QString program = QString::fromLatin1(kProgram));
    bool available() const override;
    QCoro::Task<int> capture(QString path) override;

private:
    ProcessRunner &m_runner;
    QString m_program;
};

// The desktop portal's screenshot service on the bus (Linux): available once the bus says a
// portal offers it; cancelling gives exit code 1.
class PortalScreenshotTool : public ScreenshotTool
{
public:
    static constexpr int kCancelled = 1;

    // Starts asking the bus whether a portal is there.
    PortalScreenshotTool(Clock &clock, QDBusConnection bus);
    ~PortalScreenshotTool() override;
    bool available() const override;
    QCoro::Task<int> capture(QString path) override;
    ScreenshotPortal &portal() { return *m_portal; }

private:
    std::unique_ptr<ScreenshotPortal> m_portal;
};

// The screenshot tool of this platform: the program where it exists (macOS), else the desktop
// portal of the session bus.
std::shared_ptr<ScreenshotTool> platformScreenshotTool(ProcessRunner &runner, Clock &clock);

// The error line of a screenshot that failed with `error`, in `language`: for the portal's failures
// a sentence saying what happened, otherwise "Screenshot failed: " and the error's text.
QString screenshotFailureText(std::exception_ptr error, MacLanguage language);
