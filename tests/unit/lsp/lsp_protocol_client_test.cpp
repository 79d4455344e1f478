/*
 * Tests the language server client in-process, without a server program. The fixture joins the
 * client's output to a peer that cuts the bytes back into JSON messages, and a test answers by
 * framing a message and passing it to receive(). A test starts a request as a task, takes the id
 * from the last message sent, replies with that id and waits for the task to finish. Time comes
 * from a manual clock shared with the client, so limits are reached by advancing it. The framing
 * tests and the tests of static parsing functions need no fixture.
 */
#include "lsp_test_peer.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace testing_support;
using lsp_test::frame;

namespace {

// Feeds `input` to a reader in the given chunk sizes (the last size repeats) and collects bodies.
std::vector<QByteArray> feedInChunks(const QByteArray &input, std::vector<int> sizes, LspFrameReader *reader = nullptr)
{
    // A caller that passes no reader gets a fresh one; passing one lets a frame continue across
    // several calls.
    LspFrameReader local;
    LspFrameReader &r = reader ? *reader : local;
    std::vector<QByteArray> bodies;
    qsizetype at = 0;
    size_t i = 0;
    while (at < input.size()) {
        // Past the end of the list the last size is used again, so {7, 14, 1 << 20} means 7 bytes,
        // 14 bytes, then the rest. The list must not be empty and its sizes must be positive, or
        // the loop would not advance.
        const int n = sizes[std::min(i++, sizes.size() - 1)];
        // mid() stops at the end of the input, so a huge last size is fine. toByteArray() makes a
        // copy, so the collected bodies do not depend on the memory behind the view.
        r.feed(input.mid(at, n), [&](QByteArrayView b) { bodies.push_back(b.toByteArray()); });
        at += n;
    }
    return bodies;
}

TEST(LspFraming, CutsBodiesHoweverTheBytesArrive)
{
    const QByteArray chinese = R"({"result":"悬停文本 – ✓"})";
    const QByteArray a = R"({"id":1})";
    const QByteArray b = R"({"id":2})";
    struct Case
    {
        const char *label;
        QByteArray input;
        std::vector<int> chunks;
        std::vector<QByteArray> expected;
    };
    // The Chinese body has 21 characters but 33 bytes in UTF-8, so a length counted in characters
    // would cut it short. Its header takes 22 bytes, so chunks of 7 and 14 stop one byte before
    // the separator ends. The header line of the short body is 17 bytes long, so 17, 1, 1 delivers
    // the first CR and LF of its separator singly.
    const Case cases[] = {
        {"non-ASCII body, length in bytes", frame(chinese) + frame(a), {1 << 20}, {chinese, a}},
        {"non-ASCII body byte by byte", frame(chinese), {1}, {chinese}},
        {"two frames in one chunk", frame(a) + frame(b), {1 << 20}, {a, b}},
        {"one frame in three chunks", frame(chinese), {7, 14, 1 << 20}, {chinese}},
        {"separator split across chunks", frame(a), {17, 1, 1, 1 << 20}, {a}},
        {"header without Content-Length is skipped",
         "X-Other: 1\r\n\r\n" + frame(a), {1 << 20}, {a}},
        {"extra headers and no space after the colon",
         "Content-Type: x\r\nContent-Length:" + QByteArray::number(b.size()) + "\r\n\r\n" + b, {3}, {b}},
        {"lower-case field name is not a length", "content-length: 8\r\n\r\n" + frame(a), {1 << 20}, {a}},
        {"oversized length breaks the stream: nothing after it is read",
         frame(a) + "Content-Length: 67108865\r\n\r\n" + frame(b), {5}, {a}},
        {"garbage before a header", "garbage\r\n" + frame(a) + frame(b), {1 << 20}, {a, b}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(feedInChunks(c.input, c.chunks), c.expected) << c.label;
}

TEST(LspFraming, WaitsForTheRestAndKeepsNoConsumedBytes)
{
    LspFrameReader reader;
    const QByteArray body(200000, 'x');
    const QByteArray input = frame(body);
    // All but the last byte arrives first, in 4096-byte pieces, and must yield nothing; the single
    // missing byte then completes the body.
    EXPECT_TRUE(feedInChunks(input.left(input.size() - 1), {4096}, &reader).empty());
    EXPECT_EQ(feedInChunks(input.right(1), {1}, &reader), std::vector<QByteArray>{body});
    EXPECT_EQ(reader.buffered(), 0);
    EXPECT_FALSE(reader.isBroken());
    // The limit itself, 64 MiB, is accepted and one byte more gives -1. That differs from nullopt,
    // which means no length was found; a length that is not a number is passed over in favour of a
    // later one.
    EXPECT_EQ(LspFrameReader::contentLength("Content-Length: 67108865"), -1);
    EXPECT_EQ(LspFrameReader::contentLength("Content-Length: 67108864"), 67108864);
    EXPECT_EQ(LspFrameReader::contentLength("Content-Length: x\r\nContent-Length: 3"), 3);
    EXPECT_EQ(LspFrameReader::contentLength("Content-Type: y"), std::nullopt);
}

class LspClientTest : public ::testing::Test
{
protected:
    // The constructor body runs after all members are built, so the peer already exists when the
    // transport captures it. The clock is declared before the client because the client is
    // constructed with it.
    LspClientTest() { peer.attach(client); }
    ManualClock clock;
    LspProtocolClient client{"fake", clock};
    lsp_test::Peer peer;

    void reply(const Json &message) { client.receive(frame(message)); }
    // Holds while the newest message sent is a request with a numeric id, so read it before the
    // client writes anything else.
    qint64 lastId() const { return peer.sent.back()["id"].get<qint64>(); }
};

TEST_F(LspClientTest, AnswersServerRequestsWhileInitializePending)
{
    auto init = startTask(client.initialize("file:///work/my%20app"));
    drainEvents();
    ASSERT_EQ(peer.sent.size(), 1u);
    const Json request = peer.sent[0];
    EXPECT_EQ(request["method"], "initialize");
    const qint64 initId = request["id"].get<qint64>();

    // id 0 is a request, not the answer to anything.
    reply(json::parse(R"({"jsonrpc":"2.0","id":0,"method":"workspace/configuration","params":{"items":[{},{}]}})"));
    // Ids chosen by the server may be strings or numbers, and each answer must carry the id back
    // in the same form.
    reply(json::parse(R"({"jsonrpc":"2.0","id":"reg-1","method":"client/registerCapability","params":{}})"));
    reply(json::parse(R"({"jsonrpc":"2.0","id":7,"method":"window/workDoneProgress/create","params":{}})"));
    reply(json::parse(R"({"jsonrpc":"2.0","id":8,"method":"workspace/applyEdit","params":{}})"));
    // None of the four messages may complete the pending initialize, since each has a method and
    // is therefore a request.
    EXPECT_FALSE(init->done);

    ASSERT_TRUE(peer.answerTo(0));
    // One null is returned for each item asked about, so two items give [null,null].
    EXPECT_EQ(json::dump(*peer.answerTo(0)), R"({"jsonrpc":"2.0","id":0,"result":[null,null]})");
    EXPECT_EQ(json::dump(*peer.answerTo("reg-1")), R"({"jsonrpc":"2.0","id":"reg-1","result":null})");
    EXPECT_EQ(json::dump(*peer.answerTo(7)), R"({"jsonrpc":"2.0","id":7,"result":null})");
    // A request the client does not support still gets an answer, the JSON-RPC code for an unknown
    // method, so the server is not left waiting.
    EXPECT_EQ((*peer.answerTo(8))["error"]["code"], -32601);

    // Two capabilities are the boolean true and two are empty objects. The object is enough for
    // completion but not for definition, so the two must not be read by the same rule.
    reply(Json{{"jsonrpc", "2.0"}, {"id", initId},
               {"result", {{"capabilities", {{"hoverProvider", true}, {"definitionProvider", Json::object()},
                                             {"referencesProvider", true}, {"completionProvider", Json::object()}}},
                           {"serverInfo", {{"name", "fake"}, {"version", "1.2.3"}}}}}});
    ASSERT_TRUE(waitUntil([&] { return init->done; }));
    ASSERT_FALSE(init->error);
    EXPECT_TRUE(init->value->hover);
    EXPECT_FALSE(init->value->definition); // only the boolean true counts
    EXPECT_TRUE(init->value->references);
    EXPECT_TRUE(init->value->completion);
    EXPECT_EQ(client.serverVersion(), QString("1.2.3"));
    ASSERT_TRUE(peer.last("initialized"));
    EXPECT_EQ((*peer.last("initialized"))["params"], Json::object());
}

TEST_F(LspClientTest, InitializeParamsDeclareDiagnostics)
{
    EXPECT_EQ(json::dump(LspProtocolClient::initializeParams(42, "file:///w/app")),
              R"({"processId":42,"clientInfo":{"name":"Veltrio","version":"1.0"},"capabilities":{"textDocument":{)"
              R"("synchronization":{"didSave":true,"dynamicRegistration":false},"hover":{"contentFormat":["plaintext","markdown"]},)"
              R"("completion":{"completionItem":{"snippetSupport":false}},"publishDiagnostics":{"relatedInformation":false}}},)"
              R"("rootUri":"file:///w/app","workspaceFolders":[{"uri":"file:///w/app","name":"app"}]})");
}

TEST_F(LspClientTest, ErrorAnswersBecomeRpcErrors)
{
    struct Case
    {
        const char *error;
        qint64 code;
        const char *text;
    };
    // A missing message becomes "unknown error" and a missing code becomes -1, so an incomplete
    // error object still fails the request with a readable text.
    const Case cases[] = {
        {R"({"code":-32603,"message":"boom"})", -32603, "LSP RPC error [-32603] boom"},
        {R"({"code":-32000})", -32000, "LSP RPC error [-32000] unknown error"},
        {R"({"message":"no code"})", -1, "LSP RPC error [-1] no code"},
    };
    for (const auto &c : cases) {
        auto hover = startTask(client.hover(1, 2, "file:///a.py"));
        // The id can be read straight after startTask because the request is written before the
        // task first waits.
        reply(Json{{"jsonrpc", "2.0"}, {"id", lastId()}, {"error", json::parse(c.error)}});
        ASSERT_TRUE(waitUntil([&] { return hover->done; }));
        try {
            std::rethrow_exception(hover->error);
        } catch (const LspRpcError &e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.text(), c.text);
        } catch (...) {
            ADD_FAILURE() << "not an LspRpcError: " << c.error;
        }
    }
}

TEST_F(LspClientTest, QueryAnswersAreRead)
{
    auto hover = startTask(client.hover(4, 3, "file:///a.py"));
    EXPECT_EQ(json::dump(peer.sent.back()["params"]),
              R"({"textDocument":{"uri":"file:///a.py"},"position":{"line":3,"character":4}})");
    reply(json::parse(QByteArray(R"({"jsonrpc":"2.0","id":)") + QByteArray::number(lastId()) + R"(,"result":null})"));
    ASSERT_TRUE(waitUntil([&] { return hover->done; }));
    EXPECT_FALSE(hover->error);
    // A null result is a success without a hover: the task has a value, and that value is an empty
    // optional.
    EXPECT_EQ(*hover->value, std::nullopt);

    auto definition = startTask(client.definition(0, 0, "file:///a.py"));
    reply(Json{{"jsonrpc", "2.0"}, {"id", lastId()}, {"result", nullptr}});
    ASSERT_TRUE(waitUntil([&] { return definition->done; }));
    EXPECT_TRUE(definition->value->empty());

    auto references = startTask(client.references(0, 0, "file:///a.py"));
    EXPECT_EQ(peer.sent.back()["params"]["context"], json::parse(R"({"includeDeclaration":true})"));
    // The list holds one proper location and a bare 7. The 7 is dropped without failing the rest,
    // and the fractional character 2.7 is cut to 2.
    reply(json::parse(QByteArray(R"({"jsonrpc":"2.0","id":)") + QByteArray::number(lastId()) +
                      R"(,"result":[{"uri":"file:///b.py","range":{"start":{"line":1,"character":2.7},"end":{"line":1,"character":5}}},7]})"));
    ASSERT_TRUE(waitUntil([&] { return references->done; }));
    ASSERT_EQ(references->value->size(), 1u);
    EXPECT_EQ((*references->value)[0].uri, "file:///b.py");
    EXPECT_EQ((*references->value)[0].range.start.character, 2);

    // The raw string needs its own delimiter because print()" contains the sequence that would end
    // a plain one.
    const QByteArray items = R"j([{"label":"print","detail":"fn","insertText":"print()"},{"label":"len"}])j";
    // Servers may answer with a bare array or with an object holding the array under items; both
    // must read the same.
    for (const QByteArray &result : {items, QByteArray(R"({"isIncomplete":false,"items":)") + items + "}"}) {
        auto completion = startTask(client.completion(0, 0, "file:///a.py"));
        reply(json::parse(QByteArray(R"({"jsonrpc":"2.0","id":)") + QByteArray::number(lastId()) + R"(,"result":)" + result + "}"));
        ASSERT_TRUE(waitUntil([&] { return completion->done; }));
        ASSERT_EQ(completion->value->size(), 2u) << result.constData();
        EXPECT_EQ((*completion->value)[0].insertText, QString("print()"));
        EXPECT_EQ((*completion->value)[1].detail, std::nullopt);
    }
}

TEST(LspAnswers, HoverContentsForms)
{
    // An object without a value is shown as its own JSON text. In an array, strings and value
    // objects are joined by a rule line and the 3 is left out. A bare 5 still gives a hover, but
    // one without contents.
    const std::pair<const char *, std::optional<QString>> cases[] = {
        {R"({"contents":"plain"})", QString("plain")},
        {R"({"contents":{"kind":"markdown","value":"**x**"}})", QString("**x**")},
        {R"({"contents":{"language":"py"}})", QString(R"({"language":"py"})")},
        {R"({"contents":["a",{"value":"b"},3]})", QString("a\n---\nb")},
        {R"({"contents":5})", std::nullopt},
    };
    for (const auto &[result, expected] : cases) {
        const auto hover = LspProtocolClient::hoverFromResult(json::parse(result));
        ASSERT_TRUE(hover) << result;
        EXPECT_EQ(hover->contents, expected) << result;
    }
    // Without a contents key there is no hover at all, unlike the bare 5 above.
    EXPECT_FALSE(LspProtocolClient::hoverFromResult(Json::object()));
    // An object that lacks its range is an error, whereas a list entry that is not an object is
    // skipped. A single location outside an array counts as a list of one.
    EXPECT_THROW(LspProtocolClient::locationsFromResult(json::parse(R"([{"uri":"file:///x"}])")), VeltrioError);
    EXPECT_EQ(LspProtocolClient::locationsFromResult(
                  json::parse(R"({"uri":"file:///x","range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}}})"))
                  .size(),
              1u);
}

TEST_F(LspClientTest, StopFailsPendingRequestsAndLaterOnesAtOnce)
{
    auto first = startTask(client.hover(0, 0, "file:///a.py"));
    auto second = startTask(client.definition(0, 0, "file:///a.py"));
    auto stop = startTask(client.stop());
    drainEvents();
    ASSERT_TRUE(peer.last("shutdown"));
    EXPECT_FALSE(json::field(*peer.last("shutdown"), "params"));
    // The answer to shutdown is what the stop is waiting for; the two queries get no answer and
    // must end all the same.
    reply(Json{{"jsonrpc", "2.0"}, {"id", (*peer.last("shutdown"))["id"]}, {"result", nullptr}});
    ASSERT_TRUE(waitUntil([&] { return stop->done && first->done && second->done; }));
    EXPECT_TRUE(peer.last("exit"));
    for (const auto &error : {first->error, second->error})
        EXPECT_EQ(errorText(error), "LSP server fake shut down");
    EXPECT_EQ(client.pendingCount(), 0u);

    // After the stop the text changes from "shut down" to "is not running", which tells a request
    // cut off by the stop from one made too late.
    auto later = startTask(client.hover(0, 0, "file:///a.py"));
    ASSERT_TRUE(waitUntil([&] { return later->done; }));
    EXPECT_EQ(errorText(later->error), "LSP server fake is not running");
}

TEST_F(LspClientTest, RequestsTimeOutOnTheInjectedClock)
{
    auto hover = startTask(client.hover(0, 0, "file:///a.py"));
    drainEvents();
    // The limit is 300000 ms, five minutes: at 299999 the request must still wait, and one more
    // millisecond ends it. Draining events before the check gives an early timeout the chance to
    // show itself.
    clock.advance(Millis(299999));
    drainEvents();
    EXPECT_FALSE(hover->done);
    clock.advance(Millis(1));
    ASSERT_TRUE(waitUntil([&] { return hover->done; }));
    EXPECT_THROW(std::rethrow_exception(hover->error), TimeoutError);
    // A timed-out request must also leave the pending table, or it would stay there with no one
    // waiting for it.
    EXPECT_EQ(client.pendingCount(), 0u);
}

TEST_F(LspClientTest, NotificationsAndClosedInput)
{
    std::vector<LspNotification> seen;
    client.addNotificationListener([&](const LspNotification &n) { seen.push_back(n); });
    // Nested far beyond what any reader here should recurse over: skipped like malformed JSON.
    const QByteArray deep = R"({"jsonrpc":"2.0","method":"deep","params":{"x":)" + QByteArray(100000, '[') +
                            QByteArray(100000, ']') + "}}";
    // Five frames arrive in one call and two reach the listener. The broken and the deep one are
    // skipped, and the answer with id 99 matches no request. The last has a null id, which makes
    // it a notification and not a request to answer.
    client.receive(frame(QByteArray(R"({"jsonrpc":"2.0","method":"window/logMessage"})")) +
                   frame(QByteArray("{not json")) + frame(deep) +
                   frame(QByteArray(R"({"jsonrpc":"2.0","id":99,"result":{}})")) +
                   frame(QByteArray(R"({"jsonrpc":"2.0","method":"$/progress","id":null,"params":{"token":1}})")));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "window/logMessage");
    // Missing params reach the listener as an empty object, so it can look up keys without a
    // check.
    EXPECT_EQ(seen[0].params, Json::object());
    EXPECT_EQ(seen[1].params["token"], 1);

    // The server exits with requests pending: they fail now, not at their time limit.
    auto pending = startTask(client.hover(0, 0, "file:///a.py"));
    auto shutdown = startTask(client.stop());
    drainEvents();
    ASSERT_TRUE(peer.last("shutdown"));
    // The input closes while shutdown is unanswered. The stop then counts as done without an error
    // and sends no exit, while the query fails.
    client.inputClosed();
    ASSERT_TRUE(waitUntil([&] { return pending->done && shutdown->done; }));
    EXPECT_EQ(errorText(pending->error), "LSP server fake is not running");
    EXPECT_FALSE(shutdown->error);
    EXPECT_FALSE(peer.last("exit"));
    EXPECT_EQ(client.pendingCount(), 0u);
    // The time limits of both requests must be cancelled too, not left to fire later.
    EXPECT_EQ(clock.pendingTimers(), 0);

    auto hover = startTask(client.hover(0, 0, "file:///a.py"));
    ASSERT_TRUE(waitUntil([&] { return hover->done; }));
    EXPECT_EQ(errorText(hover->error), "LSP server fake is not running");
}

TEST_F(LspClientTest, OversizedFrameBreaksTheStream)
{
    LogCapture logs;
    auto hover = startTask(client.hover(0, 0, "file:///a.py"));
    // The answer carries the id of the waiting hover, so reading it as a frame would complete the
    // request with "late" instead of failing it.
    const Json answer{{"jsonrpc", "2.0"}, {"id", lastId()}, {"result", {{"contents", "late"}}}};
    // What follows the oversized header is its body, not a frame of its own, even when it looks like one.
    client.receive("Content-Length: 67108865\r\n\r\n" + frame(answer));
    ASSERT_TRUE(waitUntil([&] { return hover->done; }));
    EXPECT_EQ(errorText(hover->error), "LSP server fake is not running");
    EXPECT_FALSE(client.isRunning());
    EXPECT_TRUE(logs.contains("[LSP error] LSP server fake sent a frame header declaring more than 67108864 bytes; "
                              "its stream is broken, stopping it"))
        << logs.all().toStdString();

    // Bytes that come after the break are dropped, not stored, so the buffer checked below stays
    // empty.
    client.receive(frame(answer));
    auto later = startTask(client.hover(0, 0, "file:///a.py"));
    ASSERT_TRUE(waitUntil([&] { return later->done; }));
    EXPECT_EQ(errorText(later->error), "LSP server fake is not running");
    EXPECT_EQ(client.frameReader().buffered(), 0);
}

TEST_F(LspClientTest, StopWhileInitializingSendsNothingMore)
{
    auto init = startTask(client.initialize("file:///w/app"));
    auto stop = startTask(client.stop());
    // No reply is sent in this test: the stop has to finish and fail the initialize by itself,
    // without waiting for the server.
    ASSERT_TRUE(waitUntil([&] { return init->done && stop->done; }));
    EXPECT_EQ(errorText(init->error), "LSP server fake shut down");
    EXPECT_FALSE(stop->error);
    // The server has not answered `initialize`: it may be sent nothing else.
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0]["method"], "initialize");
}

} // namespace
