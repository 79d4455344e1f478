/*
 * Builds and reshapes the small values that the gateway's files exchange: ids, errors, string
 * lists and the JSON records kept about clients. The functions hold no state of their own, and
 * text that clients supply is cut to a fixed length before it goes into a record.
 */
#include "gravlo/gateway_helpers.h"

#include "gravlo/gateway_server.h"

#include <QUuid>

namespace standin::gateway {

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

GatewayError invalid(const QString &message) { return GatewayError(QStringLiteral("INVALID_REQUEST"), message); }

QStringList unite(QStringList a, const QStringList &b)
{
    for (const QString &s : b) {
        if (!a.contains(s))
            a << s;
    }
    return a;
}

Json toJsonList(const QStringList &list)
{
    Json out = Json::array();
    for (const QString &s : list)
        out.push_back(s);
    return out;
}

// The result points into list and is valid only until the list grows, shrinks or is replaced.
Json *findByField(Json &list, const char *key, const QString &value)
{
    for (auto &item : list) {
        if (item.is_object() && json::textOr(json::at(item, key)) == value)
            return &item;
    }
    return nullptr;
}

Json clientText(const Json &value)
{
    const auto text = json::textOf(value);
    if (!text)
        return nullptr;
    return text->left(GatewayServer::kMaxClientTextChars);
}

Json workspaceRecord(const QString &path, const Json &name)
{
    return Json{{"path", path}, {"name", clientText(name)}};
}

QString contentText(const Json &content)
{
    QStringList parts;
    if (content.is_string())
        return content.get<QString>();
    // Anything that is neither text nor an array, null included, gives an empty string.
    if (content.is_array()) {
        for (const auto &block : content) {
            if (json::textOr(json::at(block, "type")) == u"text")
                parts << json::textOr(json::at(block, "text"));
        }
    }
    return parts.join(u'\n');
}

} // namespace standin::gateway
