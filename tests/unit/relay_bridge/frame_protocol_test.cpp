/*
 * Holds the relay bridge's wire format to exact text: which messages parse as client frames, how
 * frames and the announce message are written, how a hello is recognised and logged, and how
 * identity ids enter the relay URL. Most tests walk a table of literal inputs and compare whole
 * strings, so a change in key order, escaping or trimming shows up as a failed row. Parsed frames
 * pass through one helper that flattens them to a short string, which lets accepted and rejected
 * messages share a table. The tests share no state and can run in any order.
 */
#include "relay_bridge/frame_protocol.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

// "open:ID", "data:ID:DATA", "close:ID" or "none": what parse made of a message.
std::string describe(const std::optional<ParsedBridgeFrame> &frame)
{
    // An empty optional is how parse reports a rejected message; the word has no colon, so it
    // can't be mistaken for a frame.
    if (!frame)
        return "none";
    return std::visit(
        [](const auto &f) -> std::string {
            using T = std::decay_t<decltype(f)>;
            // T has had const and the reference stripped. Without that neither comparison would
            // match, and every frame would be described as a close. The branches not taken aren't
            // instantiated, so only BridgeDataFrame has to offer data().
            if constexpr (std::is_same_v<T, BridgeOpenFrame>)
                return "open:" + f.id().toStdString();
            else if constexpr (std::is_same_v<T, BridgeDataFrame>)
                return "data:" + f.id().toStdString() + ":" + f.data().toStdString();
            else
                return "close:" + f.id().toStdString();
        },
        *frame);
}

struct ParseCase
{
    const char *name;
    // nullptr asks the loop to build the deeply nested message; an empty string is a real input of
    // its own.
    const char *text;
    const char *expected;
};

TEST(BridgeFrameParse, TextMessages)
{
    // A data payload has to be a JSON string: the empty string passes, while an object, null or a
    // missing key rejects the whole message. Unknown keys are ignored, even when an open frame
    // carries a numeric "data". Text after the first object rejects the message too, so two frames
    // can't share one.
    const ParseCase cases[] = {
        {"open", R"({"type":"open","id":"c1"})", "open:c1"},
        {"open with extra keys", R"({"extra":[1,2],"type":"open","id":"c1","data":5})", "open:c1"},
        {"data", R"({"type":"data","id":"c1","data":"{\"type\":\"req\"}"})", R"(data:c1:{"type":"req"})"},
        {"data empty string", R"({"type":"data","id":"c1","data":""})", "data:c1:"},
        {"close", R"({"type":"close","id":"c1"})", "close:c1"},
        {"data as object", R"({"type":"data","id":"c1","data":{"type":"req"}})", "none"},
        {"data missing", R"({"type":"data","id":"c1"})", "none"},
        {"data null", R"({"type":"data","id":"c1","data":null})", "none"},
        {"empty id", R"({"type":"open","id":""})", "none"},
        {"no id", R"({"type":"open"})", "none"},
        {"numeric id", R"({"type":"open","id":7})", "none"},
        {"unknown type", R"({"type":"announce","id":"c1"})", "none"},
        {"no type", R"({"id":"c1"})", "none"},
        {"type not text", R"({"type":1,"id":"c1"})", "none"},
        {"hello is no client frame", R"({"type":"bridge.hello","bridgeEpoch":3})", "none"},
        {"array", R"([{"type":"open","id":"c1"}])", "none"},
        {"string", R"("open")", "none"},
        {"garbage", "{\"type\":\"open\",\"id\":", "none"},
        {"empty", "", "none"},
        {"two objects", R"({"type":"open","id":"a"}{"type":"open","id":"b"})", "none"},
        {"data after object", R"({"type":"open","id":"a"} trailing)", "none"},
        {"deep nesting", nullptr, "none"},
        {"unicode escapes", R"({"type":"\u006fpen","id":"\u00e9"})", "open:\xC3\xA9"},
    };
    for (const auto &c : cases) {
        // Apart from the 300 nested arrays under "x" this is a complete open frame with balanced
        // brackets, so only the depth can be the reason for "none".
        QString text = c.text ? QString::fromUtf8(c.text)
                              : QStringLiteral(R"({"type":"open","id":"c1","x":)") + QString(300, u'[')
                                    + QString(300, u']') + u'}';
        EXPECT_EQ(describe(BridgeFrame::parse(text)), c.expected) << c.name;
    }
}

// The bytes equal the first row of the text table. Only the argument type differs, QByteArray
// instead of QString, and that alone must decide the result.
TEST(BridgeFrameParse, BinaryMessageIsNeverAFrame)
{
    EXPECT_EQ(describe(BridgeFrame::parse(QByteArray(R"({"type":"open","id":"c1"})"))), "none");
}

TEST(BridgeFrameEncode, DataAndCloseKeepKeyOrderAndRoundTrip)
{
    const QString gatewayFrame = QStringLiteral(R"({"type":"res","id":"1","ok":true,"payload":{"text":"a\"b\n☃"}})");
    const BridgeDataFrame data(QStringLiteral("client-1"), gatewayFrame);
    EXPECT_EQ(data.toJsonString(),
              QStringLiteral(R"({"type":"data","id":"client-1","data":"{\"type\":\"res\",\"id\":\"1\",\"ok\":true,)"
                             R"(\"payload\":{\"text\":\"a\\\"b\\n☃\"}}"})"));
    EXPECT_EQ(describe(BridgeFrame::parse(data.toJsonString())), "data:client-1:" + gatewayFrame.toStdString());
    EXPECT_EQ(BridgeCloseFrame(QStringLiteral("client-1")).toJsonString(), QStringLiteral(R"({"type":"close","id":"client-1"})"));
    EXPECT_EQ(BridgeOpenFrame(QStringLiteral("c")).toJsonString(), QStringLiteral(R"({"type":"open","id":"c"})"));
}

TEST(BridgeAnnounce, FieldsInOrderIdsOnlyWhenKnown)
{
    // The instance id is the first argument but the last key written, after the owner id, so
    // mixing up the two would show here.
    EXPECT_EQ(bridgeAnnounceFrame(QStringLiteral("instance-1"), QStringLiteral("owner-1"), QStringLiteral("Desk"),
                                  QStringLiteral("macos")),
              QStringLiteral(R"({"type":"announce","label":"Desk","platform":"macos","version":"0.1.0",)"
                             R"("bridgeOwnerId":"owner-1","bridgeInstanceId":"instance-1"})"));
    // Both ways of having no id, nullopt for the instance and an empty string for the owner, leave
    // the key out instead of writing null or "".
    EXPECT_EQ(bridgeAnnounceFrame(std::nullopt, QString(), QStringLiteral("Desk"), QStringLiteral("linux")),
              QStringLiteral(R"({"type":"announce","label":"Desk","platform":"linux","version":"0.1.0"})"));
}

TEST(BridgeAnnounce, PlatformIsTheRunningSystem)
{
#if defined(Q_OS_MACOS)
    EXPECT_EQ(bridgePlatform(), QStringLiteral("macos"));
#elif defined(Q_OS_LINUX)
    EXPECT_EQ(bridgePlatform(), QStringLiteral("linux"));
#endif
    // The platform argument is left out here, so the default must be the running system. This
    // check also runs on systems that neither branch above covers.
    const Json frame = json::parse(bridgeAnnounceFrame(QStringLiteral("i"), QStringLiteral("o"), QStringLiteral("L")).toUtf8());
    EXPECT_EQ(frame["platform"].get<QString>(), bridgePlatform());
}

TEST(BridgeHelloFrame, RecognisedAndLogged)
{
    struct Case
    {
        const char *text;
        // The expected log line.
        const char *line; // nullptr: not a hello
    };
    const Case cases[] = {
        {R"({"type":"bridge.hello","bridgeEpoch":3})", "relay bridge hello epoch=3 recoveryTimeoutMs=null"},
        {R"({"type":"bridge.hello","bridgeEpoch":"e7","recoveryTimeoutMs":15000})",
         "relay bridge hello epoch=e7 recoveryTimeoutMs=15000"},
        {R"({"type":"bridge.hello"})", "relay bridge hello epoch=null recoveryTimeoutMs=null"},
        {R"({"type":"bridge.hell\u006f","bridgeEpoch":1})", "relay bridge hello epoch=1 recoveryTimeoutMs=null"},
        {R"({"type":"bridge.hello2"})", nullptr},
        {R"({"type":"open","id":"bridge.hello"})", nullptr},
        {R"(["bridge.hello"])", nullptr},
        {"bridge.hello", nullptr},
    };
    for (const auto &c : cases) {
        const auto hello = BridgeHello::parse(QString::fromUtf8(c.text));
        if (!c.line) {
            EXPECT_FALSE(hello) << c.text;
            continue;
        }
        // ASSERT leaves the test here, because the next line dereferences the optional.
        ASSERT_TRUE(hello) << c.text;
        EXPECT_EQ(hello->logLine(), QString::fromUtf8(c.line));
    }
}

TEST(RelayUrlWithIdentity, AddsAndReplacesKeepingTheRest)
{
    struct Case
    {
        const char *url;
        // nullopt leaves whatever the URL already has for this id.
        std::optional<QString> owner;
        std::optional<QString> instance;
        const char *expected;
    };
    // A given id removes each old parameter of exactly that name and is appended at the end, owner
    // before instance: "?bridgeInstanceId=a&bridgeInstanceId=b" with "c" becomes
    // "?bridgeInstanceId=c". Other parameters keep their order and their escapes (%2B stays %2B),
    // new values are percent-encoded, and the fragment stays behind the query.
    const Case cases[] = {
        {"wss://relay.example/bridge?bridgeToken=abc%2Bdef", QStringLiteral("owner-1"), QStringLiteral("instance-1"),
         "wss://relay.example/bridge?bridgeToken=abc%2Bdef&bridgeOwnerId=owner-1&bridgeInstanceId=instance-1"},
        {"ws://h/b?bridgeInstanceId=old&bridgeToken=t&x=1", QStringLiteral("o"), QStringLiteral("new"),
         "ws://h/b?bridgeToken=t&x=1&bridgeOwnerId=o&bridgeInstanceId=new"},
        {"ws://h/b?bridgeInstanceId=a&bridgeInstanceId=b", std::nullopt, QStringLiteral("c"), "ws://h/b?bridgeInstanceId=c"},
        {"ws://h/b", QStringLiteral("o"), std::nullopt, "ws://h/b?bridgeOwnerId=o"},
        {"ws://h/b?bridgeOwnerIdX=1", QStringLiteral("o"), QString(), "ws://h/b?bridgeOwnerIdX=1&bridgeOwnerId=o"},
        {"ws://h/b?t=1#frag", QStringLiteral("o w&n"), std::nullopt, "ws://h/b?t=1&bridgeOwnerId=o%20w%26n#frag"},
        {"ws://h/b?bridgeOwnerId=keep", std::nullopt, std::nullopt, "ws://h/b?bridgeOwnerId=keep"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(relayUrlWithIdentity(QString::fromUtf8(c.url), c.owner, c.instance), QString::fromUtf8(c.expected)) << c.url;
}

} // namespace
