/*
 * Takes an interactive screenshot into a file, either by running a capture program or by asking
 * the desktop portal on the session bus. platformScreenshotTool() picks one of the two, and both
 * report through the same exit code, where 0 stands for an image taken. Failures leave capture()
 * as exceptions, which screenshotFailureText() turns into the line the person reads.
 */
#include "screens/chat/screenshot_tool.h"

#include "core/errors.h"
#include "core/log.h"
#include "platform/screenshot_portal.h"

#include <QFileInfo>

// The runner is kept by reference, so it has to outlive the tool and a capture still in progress.
ScreencaptureTool::ScreencaptureTool(ProcessRunner &runner, QString program) : m_runner(runner), m_program(std::move(program)) {}

bool ScreencaptureTool::available() const
{
    const QFileInfo info(m_program);
    return info.isFile() && info.isExecutable();
}

QCoro::Task<int> ScreencaptureTool::capture(QString path)
{
    ProcessRequest request;
    request.program = m_program;
    request.arguments = {QStringLiteral("-i"), QStringLiteral("-x"), path};
    request.timeout = kTimeout;
    const ProcessResult result = co_await m_runner.run(request);
    co_return result.exitCode;
}

PortalScreenshotTool::PortalScreenshotTool(Clock &clock, QDBusConnection bus)
    : m_portal(std::make_unique<ScreenshotPortal>(clock, std::move(bus)))
{
    // Connected before the probe starts, so that no change of availability the probe brings about
    // is missed.
    connect(m_portal.get(), &ScreenshotPortal::availableChanged, this, &ScreenshotTool::availableChanged);
    m_portal->probe();
}

// Defined here because the header only forward-declares ScreenshotPortal, and unique_ptr needs the
// complete type to delete it.
PortalScreenshotTool::~PortalScreenshotTool() = default;

bool PortalScreenshotTool::available() const
{
    return m_portal->available();
}

QCoro::Task<int> PortalScreenshotTool::capture(QString path)
{
    const bool taken = co_await m_portal->capture(path);
    co_return taken ? 0 : kCancelled;
}

std::shared_ptr<ScreenshotTool> platformScreenshotTool(ProcessRunner &runner, Clock &clock)
{
    auto program = std::make_shared<ScreencaptureTool>(runner);
    // The choice is made once per call: the portal is not even probed when the program exists.
    if (program->available())
        return program;
    return std::make_shared<PortalScreenshotTool>(clock, QDBusConnection::sessionBus());
}

namespace {
// What the person is told of each way the portal fails, {English, Chinese}.
struct PortalFailureText
{
    ScreenshotPortalError::Reason reason;
    const char16_t *en;
    const char16_t *zh;
};
constexpr PortalFailureText kPortalFailureTexts[] = {
    {ScreenshotPortalError::Reason::failed, u"the screenshot service could not take it.", u"截图服务未能完成截图。"},
    {ScreenshotPortalError::Reason::noAnswer, u"the screenshot service did not answer.", u"截图服务没有响应。"},
    {ScreenshotPortalError::Reason::gone, u"the screenshot service stopped.", u"截图服务已停止运行。"},
    {ScreenshotPortalError::Reason::unreadable, u"the captured image could not be read.", u"无法读取截取的图片。"},
    {ScreenshotPortalError::Reason::unavailable, u"this computer has no screenshot service.", u"这台电脑没有可用的截图服务。"},
};
} // namespace

QString screenshotFailureText(std::exception_ptr error, MacLanguage language)
{
    // `error` must hold an exception, since rethrowing a null exception_ptr is undefined.
    const MacStrings strings(language);
    const bool zh = language == MacLanguage::zh;
    try {
        std::rethrow_exception(error);
    } catch (const ScreenshotPortalError &e) {
        // The bus's detail goes to the log; the page says what happened.
        vlog::line("[Screenshot] ", QStringLiteral("the screenshot failed: ") + e.text());
        // In English, noAnswer gives the general sentence, then ": " and "the screenshot service
        // did not answer."; a reason the table lacks falls through to the general sentence alone.
        for (const PortalFailureText &t : kPortalFailureTexts)
            if (t.reason == e.reason())
                return strings.screenshotFailed() + (zh ? QStringLiteral("：") : QStringLiteral(": ")) + QString::fromUtf16(zh ? t.zh : t.en);
        return strings.screenshotFailed();
    } catch (...) {
        return strings.screenshotFailed() + QStringLiteral(": ") + errorText(std::current_exception());
    }
}
