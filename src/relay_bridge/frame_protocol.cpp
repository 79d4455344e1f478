/*
 * Converts between the relay's text messages and typed frames, and prepares the relay address with
 * the bridge's identity. Incoming text is decoded once per parse call and checked field by field;
 * a message that doesn't fit gives none instead of an error. Client frames and the hello message
 * have separate parsers, so a receiver has to try both. In the other direction, frames are built
 * as JSON objects and dumped to text, with empty optional fields left out.
 */
#include "relay_bridge/frame_protocol.h"

#include <QSysInfo>
#include <QUrl>

namespace {

bool present(const std::optional<QString> &value)
{
    return value && !value->isEmpty();
}

// The text form of a received value for a log line: strings as they are, other values as JSON.
QString valueText(const Json &value)
{
    if (value.is_null())
        return QStringLiteral("null");
    return json::textOr(value, QStringLiteral("null"));
}

// The query item's name (before "=") as written.
QStringView itemName(QStringView item)
{
    // Cuts at the first "=", so "a=b=c" gives "a", and an item without one is all name. The result
    // is a view into the item and must not outlive it.
    const qsizetype eq = item.indexOf(u'=');
    return eq < 0 ? item : item.left(eq);
}

} // namespace

// The first two names are fixed at compile time because the kernel name would read "darwin" on
// macOS and "winnt" on Windows.
QString bridgePlatform()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_WIN)
    return QStringLiteral("windows");
#else
    return QSysInfo::kernelType().toLower();
#endif
}

// The instance id comes before the owner id here, while relayUrlWithIdentity takes them the other
// way round. Both have the same type, so the compiler won't notice a swap.
QString bridgeAnnounceFrame(const std::optional<QString> &bridgeInstanceId, const std::optional<QString> &bridgeOwnerId,
                            const QString &label, const QString &platform)
{
    Json frame = Json::object();
    frame["type"] = "announce";
    frame["label"] = label;
    frame["platform"] = platform;
    frame["version"] = kBridgeProtocolVersion;
    if (present(bridgeOwnerId))
        frame["bridgeOwnerId"] = *bridgeOwnerId;
    if (present(bridgeInstanceId))
        frame["bridgeInstanceId"] = *bridgeInstanceId;
    return json::dump(frame);
}

QString bridgeAnnounceFrame(const std::optional<QString> &bridgeInstanceId, const std::optional<QString> &bridgeOwnerId,
                            const QString &label)
{
    return bridgeAnnounceFrame(bridgeInstanceId, bridgeOwnerId, label, bridgePlatform());
}

// Gives binary messages their own overload, so a QByteArray can't reach the text parser through an
// implicit conversion to QString in builds that allow one.
std::optional<ParsedBridgeFrame> BridgeFrame::parse(const QByteArray &)
{
    return std::nullopt;
}

std::optional<ParsedBridgeFrame> BridgeFrame::parse(const QString &text)
{
    const auto decoded = json::tryParse(text.toUtf8());
    if (!decoded || !decoded->is_object())
        return std::nullopt;
    // The id is checked before the type, so messages without a client id, such as bridge.hello,
    // end here. A numeric id is refused, not converted.
    const Json &idValue = json::at(*decoded, "id");
    if (!idValue.is_string() || idValue.get_ref<const std::string &>().empty())
        return std::nullopt;
    const Json &type = json::at(*decoded, "type");
    if (!type.is_string())
        return std::nullopt;
    const std::string &t = type.get_ref<const std::string &>();
    QString id = idValue.get<QString>();
    if (t == "open")
        return ParsedBridgeFrame(BridgeOpenFrame(std::move(id)));
    // A reason in a received close frame is not read; the parsed frame's reason stays empty.
    if (t == "close")
        return ParsedBridgeFrame(BridgeCloseFrame(std::move(id)));
    if (t == "data") {
        // The payload must be a JSON string, not a nested object. Its content isn't decoded or
        // checked here, and an empty string is accepted.
        const Json &data = json::at(*decoded, "data");
        if (!data.is_string())
            return std::nullopt;
        return ParsedBridgeFrame(BridgeDataFrame(std::move(id), data.get<QString>()));
    }
    return std::nullopt;
}

QString BridgeOpenFrame::toJsonString() const
{
    Json frame = Json::object();
    frame["type"] = "open";
    frame["id"] = id();
    return json::dump(frame);
}

QString BridgeDataFrame::toJsonString() const
{
    Json frame = Json::object();
    frame["type"] = "data";
    frame["id"] = id();
    // The gateway frame goes in as text, so the dump escapes its quotes and the receiver has to
    // decode twice: first this frame, then its data.
    frame["data"] = m_data;
    return json::dump(frame);
}

QString BridgeCloseFrame::toJsonString() const
{
    Json frame = Json::object();
    frame["type"] = "close";
    frame["id"] = id();
    if (!m_reason.isEmpty())
        frame["reason"] = m_reason;
    return json::dump(frame);
}

std::optional<BridgeHello> BridgeHello::parse(const QString &text)
{
    // Cheap refusal of the common case (data frames) before decoding anything.
    if (!text.contains(u"bridge.hello") && !text.contains(u"\\u"))
        return std::nullopt;
    const auto decoded = json::tryParse(text.toUtf8());
    if (!decoded || !decoded->is_object())
        return std::nullopt;
    const Json &type = json::at(*decoded, "type");
    if (!type.is_string() || type.get_ref<const std::string &>() != "bridge.hello")
        return std::nullopt;
    // The two values are taken over unchecked, whatever their JSON type, because they are only
    // informational. A missing one doesn't invalidate the hello.
    return BridgeHello{json::at(*decoded, "bridgeEpoch"), json::at(*decoded, "recoveryTimeoutMs")};
}

QString BridgeHello::logLine() const
{
    return QStringLiteral("relay bridge hello epoch=") + valueText(bridgeEpoch) + QStringLiteral(" recoveryTimeoutMs=")
           + valueText(recoveryTimeoutMs);
}

QString relayUrlWithIdentity(const QString &relayUrl, const std::optional<QString> &bridgeOwnerId,
                             const std::optional<QString> &bridgeInstanceId)
{
    // Worked on the text, so that the other parameters keep their exact encoding.
    QString rest = relayUrl;
    // The fragment is cut off before the query is looked for, since a "?" after the "#" belongs to
    // the fragment. It is put back unchanged at the end.
    QString fragment;
    if (const qsizetype hash = rest.indexOf(u'#'); hash >= 0) {
        fragment = rest.mid(hash);
        rest.truncate(hash);
    }
    QString base = rest;
    QString query;
    if (const qsizetype q = rest.indexOf(u'?'); q >= 0) {
        base = rest.left(q);
        query = rest.mid(q + 1);
    }

    // Only ids that are set get into this list, and only names in it are replaced below. An owner
    // parameter already in the URL therefore stays when no owner id is given.
    QList<std::pair<QString, QString>> added;
    if (present(bridgeOwnerId))
        added.append({QStringLiteral("bridgeOwnerId"), *bridgeOwnerId});
    if (present(bridgeInstanceId))
        added.append({QStringLiteral("bridgeInstanceId"), *bridgeInstanceId});
    if (added.isEmpty())
        return relayUrl;

    QStringList items;
    // Skipping empty parts turns "a=1&&b=2" into "a=1&b=2" and makes an empty query yield no
    // items, so the join can't start with a stray "&".
    for (const QString &item : query.split(u'&', Qt::SkipEmptyParts)) {
        const QStringView name = itemName(item);
        const bool replaced = std::any_of(added.begin(), added.end(), [&](const auto &p) { return name == p.first; });
        if (!replaced)
            items << item;
    }
    // For example, R?a=1&bridgeOwnerId=old#f with owner "new id" becomes
    // R?a=1&bridgeOwnerId=new%20id#f. Encoding the value keeps an "&" or "#" in an id from
    // splitting the URL.
    for (const auto &[name, value] : added)
        items << name + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(value));
    return base + u'?' + items.join(u'&') + fragment;
}
