// veltrio-cli screenshot: takes an interactive screenshot the way the chat composer does (the
// platform's screenshot program where there is one, else the desktop portal) into a file.
#include "cli.h"
#include "control_setup.h"

#include "screens/chat/screenshot_tool.h"

#include <QDBusConnection>
#include <QFile>
#include <QFileInfo>

namespace {

QCoro::Task<int> screenshot(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("verbose")}, {QStringLiteral("out")}});
    if (options.reportError(QStringLiteral("screenshot")))
        co_return 2;
    const QString out = options.value(QStringLiteral("out")).value_or(QString());
    if (out.isEmpty() || !options.positional().isEmpty()) {
        cli::err(QStringLiteral("screenshot: usage: screenshot --out FILE\n"));
        co_return 2;
    }
    const QString target = QFileInfo(out).absoluteFilePath();
    // An existing file is the user's: it is not overwritten.
    if (QFileInfo::exists(target)) {
        cli::err(QStringLiteral("screenshot: ") + out + QStringLiteral(" already exists\n"));
        co_return 1;
    }
    cli::ControlSetup::routeLog(options.flag(QStringLiteral("verbose")));
    // The command leaves the session bus once it is done (after the tool below is gone): a bus
    // message the D-Bus thread is still handling while the process takes its types down makes Qt
    // print "invalid type" warnings on the way out.
    struct LeaveSessionBusAtEnd
    {
        ~LeaveSessionBusAtEnd() { QDBusConnection::disconnectFromBus(QDBusConnection::sessionBus().name()); }
    } leaveBus;
    ProcessRunner runner(Clock::system());
    std::shared_ptr<ScreenshotTool> tool = platformScreenshotTool(runner, Clock::system());
    std::optional<int> code;
    std::exception_ptr failure;
    try {
        code = co_await tool->capture(target);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        cli::err(screenshotFailureText(failure, MacLanguage::en) + u'\n');
        co_return 1;
    }
    if (*code != 0 || QFileInfo(target).size() <= 0) {
        QFile::remove(target);
        cli::err(QStringLiteral("screenshot: cancelled\n"));
        co_return 1;
    }
    cli::out(target + u'\n');
    co_return 0;
}

} // namespace

VELTRIO_CLI_COMMAND({"screenshot"}, "screenshot --out FILE [--verbose]   take an interactive screenshot into FILE (exit 1 when cancelled)",
                    screenshot);
