#pragma once
// A chat run of the gateway: the scripted reply streaming into a session, step by step. Shared by
// the gateway's source files; not part of its interface.
#include "gravlo/gateway_server.h"
#include "gravlo/scripted_assistant.h"

namespace standin {

struct GatewayServer::ChatRun
{
    QString runId;
    QString sessionKey;
    QString idempotencyKey;
    quint64 origin = 0;
    ScriptedContentSteps steps;
    size_t next = 0;
    qint64 seq = 0;
    std::optional<QString> failure;
    size_t failAt = 0;
    std::optional<ScriptedToolUse> tool;
    Millis delay{0};
    bool streamChat = true;
    qint64 startedAtMs = 0;
    TimerHandle timer;
    std::function<void(const QString &, const QString &, const Json &)> onFinish;
    // The task of the reply's tool call (empty without one).
    QString taskId;
    // The reply as planned (to be re-planned when its approval is refused) and its piece size.
    ScriptedReply reply;
    int chunkChars = 1;
    // The approval the tool call needs, once asked for its id, and whether the run waits for it.
    std::optional<ScriptedApproval> approval;
    QString approvalId;
    bool asked = false;
    bool waiting = false;
    QString errorKind = QStringLiteral("provider_error");

    Json partial() const { return next == 0 ? Json::array() : steps.at(next - 1); }
};

} // namespace standin
