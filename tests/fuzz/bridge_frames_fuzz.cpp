// Frames the relay sends the bridge (open, data, close, bridge.hello), and the relay URL the bridge
// adds its identity to.
//
// Input: the text of one WebSocket message. Its first line also serves as a relay URL and its second
// as an owner id.
//
// Invariants: a parsed frame written back out parses to the same frame (kind, id, data), and a
// hello is never also a client frame; the URL keeps everything but the two identity parameters and
// names each of them once.
#include "fuzz_support.h"

#include "relay_bridge/frame_protocol.h"

#include <QUrlQuery>

namespace {

struct Flat
{
    int kind = -1;
    QString id;
    QString data;
    bool operator==(const Flat &) const = default;
};

Flat flatten(const ParsedBridgeFrame &frame)
{
    Flat out;
    out.kind = int(frame.index());
    std::visit([&](const auto &f) { out.id = f.id(); }, frame);
    if (const auto *data = std::get_if<BridgeDataFrame>(&frame))
        out.data = data->data();
    return out;
}

QString toJsonString(const ParsedBridgeFrame &frame)
{
    return std::visit([](const auto &f) { return f.toJsonString(); }, frame);
}

void checkFrame(const QString &text)
{
    const auto frame = BridgeFrame::parse(text);
    const auto hello = BridgeHello::parse(text);
    if (hello) {
        (void)hello->logLine();
        FUZZ_CHECK(!frame, QStringLiteral("a bridge.hello also parsed as a client frame"));
    }
    FUZZ_CHECK(!BridgeFrame::parse(text.toUtf8()), QStringLiteral("a binary message parsed as a frame"));
    if (!frame)
        return;
    const Flat first = flatten(*frame);
    FUZZ_CHECK(!first.id.isEmpty(), QStringLiteral("a frame without an id"));
    const QString written = toJsonString(*frame);
    const auto again = BridgeFrame::parse(written);
    FUZZ_CHECK(again.has_value(), QStringLiteral("a written frame does not parse: ") + written.left(200));
    FUZZ_CHECK(flatten(*again) == first, QStringLiteral("a frame changed on the way back: ") + written.left(200));
}

void checkUrl(const QString &url, const QString &owner, const QString &instance)
{
    const QString out = relayUrlWithIdentity(url, owner, instance);
    if (owner.isEmpty() && instance.isEmpty()) {
        FUZZ_CHECK(out == url, QStringLiteral("an URL changed without identity"));
        return;
    }
    // The fragment and the text before the query stay as they were.
    const qsizetype hash = url.indexOf(u'#');
    if (hash >= 0)
        FUZZ_CHECK(out.endsWith(url.mid(hash)), QStringLiteral("the fragment was lost: ") + out.left(200));
    const QString head = (hash >= 0 ? url.left(hash) : url).section(u'?', 0, 0);
    FUZZ_CHECK(out.startsWith(head + u'?'), QStringLiteral("the address changed: ") + out.left(200));

    // Each identity parameter given is there once, with its value; one not given is left as it was.
    QString query = out.mid(head.size() + 1);
    if (hash >= 0)
        query.chop(url.size() - hash);
    const QString oldQuery = (hash >= 0 ? url.left(hash) : url).section(u'?', 1);
    auto count = [](const QString &q, QStringView name) {
        int n = 0;
        for (const QString &item : q.split(u'&', Qt::SkipEmptyParts))
            n += item.section(u'=', 0, 0) == name ? 1 : 0;
        return n;
    };
    for (const auto &[name, given] : {std::pair{QStringLiteral("bridgeOwnerId"), owner},
                                      std::pair{QStringLiteral("bridgeInstanceId"), instance}}) {
        if (given.isEmpty()) {
            FUZZ_CHECK(count(query, name) == count(oldQuery, name), QStringLiteral("%1 changed: ").arg(name) + out.left(200));
            continue;
        }
        FUZZ_CHECK(count(query, name) == 1, QStringLiteral("%1 not once: ").arg(name) + out.left(200));
        for (const QString &item : query.split(u'&', Qt::SkipEmptyParts)) {
            if (item.section(u'=', 0, 0) != name)
                continue;
            // Compared as bytes: a UTF-8 decoder drops a leading byte order mark, which is a value too.
            const QByteArray value = QByteArray::fromPercentEncoding(item.section(u'=', 1).toUtf8());
            FUZZ_CHECK(value == given.toUtf8(), QStringLiteral("%1 '%2' came back as '%3'")
                                                    .arg(name, given, QString::fromUtf8(value)));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    checkFrame(text);
    const QStringList parts = text.split(u'\n');
    const QString url = parts.value(0);
    const QString owner = parts.value(1);
    // Percent-encoded values come back exactly only when they hold no unpaired surrogates, which
    // UTF-8 decoding never yields.
    checkUrl(url, owner, QStringLiteral("bi-1700000000000000-42-AbCdEfGhIjKlMnOp"));
    checkUrl(url, QString(), owner);
    return 0;
}
