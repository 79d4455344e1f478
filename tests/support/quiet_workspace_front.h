#pragma once
// A loopback LSP front that does nothing but count, and a process runner that finds no program:
// enough for a WorkspaceService in tests that are about something else.
#include "core/process_runner.h"
#include "workspace/workspace_lsp_front.h"

namespace testing_support {

class QuietWorkspaceFront : public WorkspaceLspFront
{
public:
    explicit QuietWorkspaceFront(int *configured = nullptr) : m_configured(configured) {}
    QCoro::Task<quint16> start() override { co_return quint16(4242); }
    QCoro::Task<void> configureWorkspace(QString) override
    {
        if (m_configured)
            ++*m_configured;
        co_return;
    }
    QCoro::Task<void> startServer(QString, QString) override { co_return; }
    QCoro::Task<void> stopServer(QString) override { co_return; }
    QCoro::Task<void> stopServers() override { co_return; }
    void setContextSource(std::function<Json()>) override {}
    QCoro::Task<void> stop() override { co_return; }

private:
    int *m_configured;
};

class NoProgramsRunner : public ProcessRunner
{
public:
    QCoro::Task<ProcessResult> run(ProcessRequest) override
    {
        ProcessResult r;
        r.exitCode = 1;
        co_return r;
    }
};

} // namespace testing_support
