#pragma once
// The platform's interactive screenshot: the user picks a region or a window and the image is
// written to a file. Where the platform has no such tool the chat page hides its screenshot entry.
#include "core/process_runner.h"

#include <memory>
#include <qcoro/qcorotask.h>

class ScreenshotTool
{
public:
    virtual ~ScreenshotTool() = default;
    virtual bool available() const = 0;
    // Lets the user capture into `path`; yields the tool's exit code (0: an image was taken; the
    // user cancelling gives another code). Fails when the tool cannot be run.
    virtual QCoro::Task<int> capture(QString path) = 0;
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
