#include "screens/chat/screenshot_tool.h"

#include <QFileInfo>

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
