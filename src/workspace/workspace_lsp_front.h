#pragma once
// What the workspace service needs from the local LSP front: binding it, re-initialising it for a
// workspace, starting and stopping language servers, and serving the agent context. The LSP area
// implements it (LspHttpServer); tests can substitute their own.
#include "core/json.h"

#include <functional>
#include <qcoro/qcorotask.h>

class WorkspaceLspFront
{
public:
    virtual ~WorkspaceLspFront() = default;
    // Binds on first use; yields the port it listens on.
    virtual QCoro::Task<quint16> start() = 0;
    // Stops all language servers and initialises the front for `path`.
    virtual QCoro::Task<void> configureWorkspace(QString path) = 0;
    // Starts one server; throws with the failure text.
    virtual QCoro::Task<void> startServer(QString serverId, QString workspacePath) = 0;
    virtual QCoro::Task<void> stopServer(QString serverId) = 0;
    virtual QCoro::Task<void> stopServers() = 0;
    // Where `workspace.context` comes from.
    virtual void setContextSource(std::function<Json()> source) = 0;
    // Stops every server and closes the front.
    virtual QCoro::Task<void> stop() = 0;
};
