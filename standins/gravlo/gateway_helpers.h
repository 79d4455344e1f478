#pragma once
// Small pieces the gateway's source files share (the server itself is split by concern:
// gateway_server.cpp, gateway_handshake.cpp, gateway_sessions.cpp, gateway_chat.cpp, ...).
#include "core/errors.h"
#include "core/json.h"

#include <QStringList>

namespace standin::gateway {

inline constexpr auto kTag = "[gravlo] ";

QString newUuid();
GatewayError invalid(const QString &message);
// `a` with the entries of `b` it lacks appended.
QStringList unite(QStringList a, const QStringList &b);
Json toJsonList(const QStringList &list);
// The object in `list` whose `key` holds `value`, or nullptr.
Json *findByField(Json &list, const char *key, const QString &value);
// What a client says about itself, as a short text (null when it said nothing).
Json clientText(const Json &value);
// A workspace named in a request, kept as texts only.
Json workspaceRecord(const QString &path, const Json &name);
// The text blocks of a message's content, joined.
QString contentText(const Json &content);

} // namespace standin::gateway
