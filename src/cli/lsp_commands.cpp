// veltrio-cli lsp serve: the workspace service and its LSP front without the window, for agents,
// scripts and tests.
#include "cli.h"

#include "core/async.h"
#include "core/preference_store.h"
#include "core/process_runner.h"
#include "lsp/lsp_http_server.h"
#include "platform/stop_signals.h"
#include "workspace/workspace_service.h"

#include <QFileInfo>

namespace {

// Formats one language service as an indented line, with the detail in brackets only when there is
// one.
QString serviceLine(const WorkspaceLanguageService &s)
{
    QString line = QStringLiteral("  %1: %2").arg(s.serverId, workspaceLspStatusName(s.status));
    if (s.detail)
        line += QStringLiteral(" (%1)").arg(*s.detail);
    return line + u'\n';
}

} // namespace

VELTRIO_CLI_COMMAND({"lsp", "serve"}, "lsp serve --workspace PATH [--port N]  serve the LSP front for a workspace until interrupted",
                    [](QStringList args) -> QCoro::Task<int> {
                        cli::Options options(args, {{}, {QStringLiteral("workspace"), QStringLiteral("port")}});
                        if (options.reportError(QStringLiteral("lsp serve")))
                            co_return 2;
                        const auto workspace = options.value(QStringLiteral("workspace"));
                        // Trimming is only for this test, so a blank path is refused; a path with
                        // spaces at its ends is used below exactly as given.
                        if (!workspace || workspace->trimmed().isEmpty()) {
                            cli::err(QStringLiteral("usage: veltrio-cli lsp serve --workspace PATH [--port N]\n"));
                            co_return 2;
                        }
                        quint16 port = LspHttpServer::kDefaultPort;
                        if (auto text = options.value(QStringLiteral("port"))) {
                            // toUInt refuses words and negative numbers. The upper bound has to be
                            // tested before the cast to 16 bits, where 65536 would turn into 0.
                            // Port 0 itself is accepted.
                            bool ok = false;
                            const uint value = text->toUInt(&ok);
                            if (!ok || value > 65535) {
                                cli::err(QStringLiteral("Invalid port: %1\n").arg(*text));
                                co_return 2;
                            }
                            port = static_cast<quint16>(value);
                        }
                        // isDir() is false both for a missing path and for a plain file. The
                        // arguments were well formed, so this yields 1 and not 2.
                        if (!QFileInfo(*workspace).isDir()) {
                            cli::err(QStringLiteral("Workspace folder not found: %1\n").arg(*workspace));
                            co_return 1;
                        }

                        // The signal handler completes a copy of this completer while the end of
                        // the command waits on the original, so copies must share their state.
                        // Watching starts before the server does, so a stop signal during startup
                        // is caught as well.
                        Completer<Done> interrupted;
                        QObject signalContext;
                        stop_signals::watch(&signalContext, [interrupted]() mutable { interrupted.complete(Done{}); });

                        // The desktop app's stored workspaces are left alone.
                        MemoryPreferenceStore preferences;
                        ProcessRunner runner;
                        auto front = std::make_unique<LspHttpServer>(runner, Clock::system(), port);
                        // Ownership of the server moves into the service on the next line; this
                        // plain pointer is kept to start it and must not be used after the service
                        // is gone.
                        LspHttpServer *frontPtr = front.get();
                        WorkspaceService service(preferences, std::move(front), runner);
                        std::exception_ptr failure;
                        try {
                            // The port is overwritten with the one start() yields, so the address
                            // printed below comes from the server and not from the request.
                            port = co_await frontPtr->start();
                        } catch (...) {
                            failure = std::current_exception();
                        }
                        if (failure) {
                            cli::err(errorText(failure) + u'\n');
                            co_return 1;
                        }
                        // The workspace is selected only once the server is up; a failed start
                        // returns above without touching the folder.
                        co_await service.selectWorkspace(*workspace);
                        if (const auto &current = service.current()) {
                            cli::out(QStringLiteral("Workspace %1 (%2)\n").arg(current->name, current->path));
                            for (const auto &s : current->languageServices)
                                cli::out(serviceLine(s));
                        }
                        // Printed last, after the workspace has been selected, so a script that
                        // waits for this line can connect with the services already listed.
                        cli::out(QStringLiteral("LSP front listening on http://127.0.0.1:%1\n").arg(port));

                        // The coroutine is suspended here for the whole life of the server.
                        // Disposal is awaited before the final line, so that line means the
                        // shutdown has finished.
                        co_await interrupted.wait();
                        co_await service.dispose();
                        cli::out(QStringLiteral("LSP front stopped\n"));
                        co_return 0;
                    });
