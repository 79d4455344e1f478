// The chat page rendered offscreen over the chat controller on the fake gateway: a transcript with
// every kind of row, a streaming reply, an open approval, the composer with chips, the empty and the
// disconnected page, in both languages and at both ends of the page width; and the composer's keys
// (Return, Shift+Return, an input method's composition, Esc, paste) on the real window.
#include "page_harness.h"
#include "screens/activity/workspace_screen_model.h"
#include "screens/screen_registry.h"
#include "support/quiet_workspace_front.h"
#include "unit/screens/chat_page_fixture.h"
#include "workspace/workspace_service.h"

#include <QAccessible>
#include <QRegularExpression>
#include <QDir>

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QQuickItem>
#include <QTest>

using namespace std::chrono_literals;
using testing_support::drainEvents;
using testing_support::waitUntil;
using ui_support::findItem;
using ui_support::PageHarness;

namespace {

// Every createdAtMs in these tests is this base plus a fixed offset in milliseconds, so kStart +
// 1000 is one second later. The order of the turns and the times they carry therefore do not
// depend on the machine's clock.
const qint64 kStart = 1'780'000'000'000;

// Builds the payload of a finished user message in session "main". The id matters beyond the
// payload: the page names the row after it, so a message "u1" is later looked up as "turn-u1".
Json userEvent(const char *id, const QString &text, qint64 at)
{
    return Json{{"sessionKey", "main"},
                {"status", "completed"},
                {"messageId", id},
                {"message", {{"role", "user"}, {"content", text}, {"createdAtMs", at}}}};
}

// Builds the payload of a "chat" event. The content is the whole reply so far, not just what was
// added, so a streaming test sends the same growing array again. Events with one runId belong to
// one turn: "run-1" is found as "turn-run-1" however many deltas came before.
Json replyEvent(const char *state, const char *runId, const Json &content, qint64 at, std::optional<int> seq = std::nullopt)
{
    Json p = {{"state", state},
              {"sessionKey", "main"},
              {"runId", runId},
              {"message", {{"role", "assistant"}, {"content", content}, {"createdAtMs", at}}}};
    // Without a value the key is left out of the payload altogether, not sent as null.
    if (seq)
        p["seq"] = *seq;
    return p;
}

// One answer with a heading, emphasis, a numbered list, a table, a quote, fenced code and a link,
// so that a single reply takes the page through each of these forms.
const QString kMarkdownAnswer = QStringLiteral(
    "## Build setup\n\n"
    "The project builds with **CMake** and *Ninja*. The main steps:\n\n"
    "1. Configure once with `cmake -S . -B build`.\n"
    "2. Build the app with `cmake --build build`.\n"
    "3. Run the tests with `ctest`.\n\n"
    "| Target | Kind | Notes |\n|---|---|---|\n| Veltrio | app | the window |\n| veltrio-cli | tool | headless front |\n\n"
    "> Builds are serialised: only one runs at a time.\n\n"
    "```cpp\nint main(int argc, char **argv)\n{\n    QGuiApplication app(argc, argv);\n    return app.exec();\n}\n```\n\n"
    "See [the build notes](https://example.invalid/build) for details.");

// Joins two halves: the base supplies the fake gateway, the controller, the clock and the page's
// model, and the harness the window and the QML on it. Tests push data in through event() or the
// model and read the result back from items found by name. Mind the two pages: `page` is the
// model, `h.page` the loaded QML item, and either can be dropped without the other.
class ChatPageUi : public chat_page_testing::ChatPageTest
{
protected:
    // Takes things down from the outside in. The QML goes first because its bindings read the
    // models, then the registry forgets the models, and then the models themselves go. In another
    // order a binding could still run against a destroyed object.
    void TearDown() override
    {
        h.page.reset();
        h.window.reset();
        // The registry is one shared instance and is given plain pointers, so both entries are
        // cleared before the objects behind them die. Otherwise the next test would find this
        // test's model there.
        ScreenRegistry::instance()->set(QStringLiteral("chat"), nullptr);
        ScreenRegistry::instance()->set(QStringLiteral("workspace"), nullptr);
        workspaceModel.reset();
        ChatPageTest::TearDown();
        // Last, because the base holds a plain pointer to this service (see withWorkspaces) and
        // the objects it tears down may still use it.
        workspaceService.reset();
    }

    // A workspace service that has had the folders ~/code/<name> chosen in turn (the last one is
    // current), and the picker's view model over it.
    void withWorkspaces(const QStringList &names)
    {
        // Preferences in memory, a quiet front and a runner without programs stand behind the
        // service. The clock is the one the rest of the fixture uses, so a test that moves time
        // moves it here too.
        workspaceService = std::make_unique<WorkspaceService>(workspacePrefs, std::make_unique<testing_support::QuietWorkspaceFront>(),
                                                              noPrograms, clock);
        testing_support::runTask(workspaceService->load(QStringLiteral("main")));
        for (const QString &name : names) {
            // The fixture's home folder takes the place of the user's, which is why the picker
            // shows such a path as ~/code/<name>. The folder is really created before it is
            // chosen.
            const QString path = home.path() + QStringLiteral("/code/") + name;
            QDir().mkpath(path);
            testing_support::runTask(workspaceService->selectWorkspace(path));
        }
        // A plain pointer for the base; workspaceService stays the owner. Call withWorkspaces()
        // before publish(), so that the pointer is set when the page's model is made.
        workspace = workspaceService.get();
        // Shares the harness's language object with the chat model, so one setLanguage() rewords
        // both.
        workspaceModel = std::make_unique<WorkspaceScreenModel>(workspaceService.get(), nullptr, nullptr, h.i18n.get());
        ScreenRegistry::instance()->set(QStringLiteral("workspace"), workspaceModel.get());
    }

    // Makes the page's model and puts it into the registry under "chat". It has to run before
    // load(), because the QML finds its model there. A test that wants the connection refused
    // installs its own "connect" answer first and then passes false.
    void publish(bool connect = true)
    {
        make(connect, h.i18n.get());
        ScreenRegistry::instance()->set(QStringLiteral("chat"), page.get());
    }
    // Loads the QML into a window of the given size, then lets pending work and events run, so
    // that a test starts from a page at rest. It returns void because a fatal assertion can stand
    // only in a void function. The harness's error text is printed if loading fails.
    void load(int width = 720, int height = 720)
    {
        ASSERT_TRUE(h.load(QStringLiteral("ChatPage.qml"), width, height)) << h.errors.toStdString();
        settle();
        drainEvents(10);
    }
    // Hands the payload straight to the controller as if the gateway had sent it, without going
    // through the fake connection. What the page then shows has come through the controller and
    // the model as usual.
    void event(const char *name, const Json &payload) { controller->handleEventForTest(QString::fromLatin1(name), payload); }

    // A finished conversation with every kind of row.
    void feedConversation()
    {
        // The line break gives the first bubble two lines.
        event("session.message", userEvent("u1", "Can you summarise the build setup and show me the main file?\nKeep it short.", kStart));
        Json blocks = Json::array();
        blocks.push_back(Json{{"type", "thinking"}, {"thinking", "The user wants the build steps. I should read CMakeLists.txt first, then answer briefly."}});
        // The call and its result arrive as two blocks with the same tool name. The transcript
        // test opens one row for them, "item-p1", whose details begin with this input.
        blocks.push_back(Json{{"type", "tool_use"}, {"name", "read_file"}, {"input", {{"path", "CMakeLists.txt"}}}});
        blocks.push_back(Json{{"type", "tool_result"}, {"name", "read_file"}, {"content", "{\"path\":\"CMakeLists.txt\",\"count\":42}"}});
        blocks.push_back(Json{{"type", "text"}, {"text", kMarkdownAnswer}});
        event("chat", replyEvent("final", "run-1", blocks, kStart + 1000));
        event("session.message", userEvent("u2", "And the search results?", kStart + 2000));
        Json second = Json::array();
        // This call gets no result although its reply is final, and the image block after it
        // reports "skipped": two kinds of row that the first reply does not have.
        second.push_back(Json{{"type", "tool_use"}, {"name", "web_search"}, {"input", {{"query", "cmake presets"}}}});
        second.push_back(Json{{"type", "image_generation"}, {"content", "{\"prompt\":\"a build diagram\",\"status\":\"skipped\"}"}});
        second.push_back(Json{{"type", "text"}, {"text", "The search tool returned nothing this time."}});
        // The last turn of the conversation. The scrolling test uses it as its landmark,
        // "turn-run-2", so keep it at the end.
        event("chat", replyEvent("final", "run-2", second, kStart + 3000));
        drainEvents(10);
    }

    // Gives nullptr when there is no such item. Popups and notes may not exist until they are
    // first needed, so tests check the pointer before asking whether such an item is visible.
    QQuickItem *find(const QString &name) const { return h.find(name); }
    // Scrolls the transcript so that `item` sits 60 px below the top of the list.
    void bringIntoView(QQuickItem *item)
    {
        QQuickItem *list = find(QStringLiteral("transcriptList"));
        // The position is taken relative to the list's viewport, not to its content, so it already
        // reflects the current scroll. With contentY 200 and the item at 500, the new contentY is
        // 200 + 500 - 60 = 640, which leaves the item at 60.
        const qreal y = item->mapToItem(list, QPointF(0, 0)).y();
        list->setProperty("contentY", list->property("contentY").toReal() + y - 60);
        drainEvents(10);
    }
    // chat-<state>-<en|zh><size>.png, for example size "-narrow".
    void shootBoth(const QString &state, const QString &size = {})
    {
        h.setLanguage(QStringLiteral("en"));
        h.shoot(QStringLiteral("chat-%1-en%2").arg(state, size));
        h.setLanguage(QStringLiteral("zh"));
        h.shoot(QStringLiteral("chat-%1-zh%2").arg(state, size));
        // Back to English whatever was set before, since the tests go on to compare English labels
        // after taking their pictures.
        h.setLanguage(QStringLiteral("en"));
    }
    // Looked up anew on each call rather than kept, so it still finds the right field after the
    // page has been unloaded and loaded again.
    QQuickItem *input() const { return find(QStringLiteral("composerInput")); }
    QString inputText() const { return input()->property("text").toString(); }
    void type(const char *text)
    {
        // One click for each char, so this is for ASCII text; other characters are brought in by
        // an input method event, as in ComposerKeys. The keys go to the window and reach whichever
        // item has the active focus, so give the field the focus first.
        for (const char *c = text; *c; ++c)
            QTest::keyClick(h.window.get(), *c);
        drainEvents();
    }
    void key(int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Sent to the window rather than to an item, so focus handling and the page's shortcuts
        // take part as they do with a real keyboard.
        QTest::keyClick(h.window.get(), Qt::Key(k), modifiers);
        drainEvents();
    }

    // Declared first and so destroyed after the members below it; workspaceModel holds a pointer
    // to the language object in here.
    PageHarness h;
    // This store and the runner below are handed to the service, so they stand before it and
    // outlive it.
    MemoryPreferenceStore workspacePrefs;
    testing_support::NoProgramsRunner noPrograms;
    std::unique_ptr<WorkspaceService> workspaceService;
    std::unique_ptr<WorkspaceScreenModel> workspaceModel;
};

// Walks one page through its connection states: refused, then reconnected by a click, then empty
// with the rename dialog over it. The buttons for a lost connection must be there in the first
// state and gone in the second.
TEST_F(ChatPageUi, EmptyAndDisconnectedPages)
{
    // The gateway refuses: the page offers to reconnect and to start the local AI.
    gw.on("connect", [this](const chat_page_testing::FakeGateway::Request &r) { gw.replyError(r.id, "UNAVAILABLE", "gateway is starting"); });
    publish(false);
    load();
    // The refusal arrives asynchronously. Checking the buttons before the status has become error
    // would look at a page that is still connecting.
    ASSERT_TRUE(waitUntil([&] { return controller->status() == MacGatewayStatus::error; }));
    drainEvents(10);
    EXPECT_TRUE(find("transcriptEmpty")->isVisible());
    EXPECT_TRUE(find("reconnectButton")->isVisible());
    EXPECT_TRUE(find("startLocalAiButton")->isVisible());
    shootBoth(QStringLiteral("disconnected"));
    // Narrower, the workspace picker gives up room so that the buttons on the right stay whole, at
    // last down to its folder alone.
    for (const int width : {600, 480}) {
        h.resize(width, 720);
        for (const char *language : {"en", "zh"}) {
            // A failure inside the loops names its round, for example "480zh".
            SCOPED_TRACE(std::to_string(width) + language);
            h.setLanguage(QString::fromLatin1(language));
            QQuickItem *bar = find("chatTopBar");
            QQuickItem *start = find("startLocalAiButton");
            // The button's right edge, measured in the bar, must leave the bar's margin of 12 px;
            // the half pixel allows for rounding. In a bar 480 wide the edge may lie at 468.5 at
            // most. Both languages are tried because the labels differ in length.
            EXPECT_LE(start->mapToItem(bar, QPointF(start->width(), 0)).x(), bar->width() - 12 + 0.5);
            // The 560 merely tells the two widths of the loop apart. At 600 the picker keeps at
            // least 80 px and its label; at 480 the label is hidden and 35 px are enough for the
            // folder.
            EXPECT_GE(find("workspacePicker")->width(), width < 560 ? 35 : 80);
            EXPECT_EQ(find("workspacePickerText")->isVisible(), width >= 560);
        }
    }
    shootBoth(QStringLiteral("disconnected"), QStringLiteral("-narrow"));
    h.resize(720, 720);

    // Replaces the refusing answer, so it must be in place before the click that makes the page
    // connect again.
    gw.on("connect", [this](const chat_page_testing::FakeGateway::Request &r) { gw.acceptConnect(r); });
    h.click(find("reconnectButton"));
    ASSERT_TRUE(waitUntil([&] { return page->connected(); }));
    settle();
    drainEvents(10);
    // After the reconnection these items are still in the tree but hidden, so they can be asked
    // directly without a check for nullptr.
    EXPECT_FALSE(find("reconnectButton")->isVisible());
    EXPECT_FALSE(find("startLocalAiButton")->isVisible());
    EXPECT_TRUE(find("transcriptEmpty")->isVisible()) << "an empty chat says what to do";
    shootBoth(QStringLiteral("empty"));
    h.resize(480, 720);
    shootBoth(QStringLiteral("empty"), QStringLiteral("-narrow"));
    h.resize(1360, 720);
    shootBoth(QStringLiteral("empty"), QStringLiteral("-wide"));
    h.resize(720, 720);

    // The rename dialog over the page, with the current title to edit.
    ASSERT_TRUE(find("renameButton")->isEnabled());
    h.click(find("renameButton"));
    drainEvents(10);
    ASSERT_TRUE(find("renameField") && find("renameField")->isVisible());
    // The field starts from the current title, so the user edits it rather than typing it anew.
    EXPECT_EQ(find("renameField")->property("text").toString(), page->title());
    shootBoth(QStringLiteral("rename"));
    h.click(find("renameCancel"));
    drainEvents(10);
    // The dialog counts as closed whether its items were destroyed or just hidden.
    EXPECT_FALSE(find("renameField") && find("renameField")->isVisible());
}

// Feeds the finished conversation and inspects the first reply in detail: its tool row, its
// Markdown and its code. The pictures then cover three scroll positions at three widths, and the
// warnings are checked last so that the resizing is covered as well.
TEST_F(ChatPageUi, TranscriptWithEveryKindOfRow)
{
    publish();
    load(760, 900);
    feedConversation();
    EXPECT_FALSE(find("transcriptEmpty")->isVisible());
    ASSERT_NE(find("turn-u1"), nullptr);
    ASSERT_NE(find("turn-run-1"), nullptr);
    // The tool row opens on a click and shows its input and output.
    QQuickItem *tool = findItem(find("turn-run-1"), QStringLiteral("item-p1"));
    ASSERT_NE(tool, nullptr);
    // A session opens at its newest message and this row belongs to the first reply, so it may lie
    // above the view. It is scrolled in so that the click can land on it.
    bringIntoView(tool);
    h.click(findItem(tool, QStringLiteral("processTitle")));
    QQuickItem *details = findItem(tool, QStringLiteral("processDetails"));
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(details->isVisible());
    // The input came as compact JSON and is shown indented by two spaces under its own heading.
    // Comparing just the beginning leaves the output below it open.
    EXPECT_TRUE(details->property("text").toString().startsWith(QStringLiteral("Input\n{\n  \"path\": \"CMakeLists.txt\"\n}")));
    // Markdown is selectable; code carries a copy button.
    QQuickItem *markdown = findItem(find("turn-run-1"), QStringLiteral("markdownText"));
    ASSERT_NE(markdown, nullptr);
    EXPECT_TRUE(markdown->property("selectByMouse").toBool());
    EXPECT_NE(findItem(find("turn-run-1"), QStringLiteral("copyCode")), nullptr);
    auto *list = find("transcriptList");
    // The content of a ListView need not begin at 0, since it moves its origin as it learns the
    // heights of its rows. Counting from originY puts the view 200 px below the real start.
    list->setProperty("contentY", list->property("originY").toReal() + 200);
    drainEvents(10);
    shootBoth(QStringLiteral("transcript"));
    h.resize(480, 900);
    // The last argument is ListView's position mode, where 1 means centre: row 2 of the model is
    // placed in the middle of the view.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 2), Q_ARG(int, 1));
    drainEvents(10);
    EXPECT_TRUE(find("workspacePickerText")->isVisible()) << "without the connection buttons the picker keeps its label";
    shootBoth(QStringLiteral("transcript"), QStringLiteral("-narrow"));
    h.resize(1360, 900);
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    drainEvents(10);
    shootBoth(QStringLiteral("transcript"), QStringLiteral("-wide"));
    EXPECT_TRUE(h.qmlWarnings.isEmpty()) << h.qmlWarnings.join(u'\n').toStdString();
}

// A command the operator denied: one failed row in the error colours, and below the transcript the
// run's failure in words, not as the log line with the run id.
TEST_F(ChatPageUi, ADeniedCommandShowsOneFailedRowAndAWordedError)
{
    publish();
    load(760, 700);
    event("session.message", userEvent("u1", "!exec rm -rf ./build", kStart));
    // The same refusal is sent twice below, once as a block of the reply and once as a tool
    // message of its own, so that the test can tell whether the second is recognised as a repeat.
    const QString denied = QStringLiteral("Not run: the operator denied it (approval a-1).");
    Json blocks = Json::array();
    blocks.push_back(Json{{"type", "toolCall"}, {"id", "call-1"}, {"name", "exec"}, {"arguments", {{"command", "rm -rf ./build"}}}});
    blocks.push_back(Json{{"type", "toolResult"}, {"name", "exec"}, {"content", denied}, {"isError", true}});
    // A delta, so the run is still open when the refusal arrives; it is the error event with seq 2
    // that ends it.
    event("chat", replyEvent("delta", "run-1", blocks, kStart + 1000, 1));
    // The repeat names no runId, just a message id that begins with the run's. It must not add a
    // row to the turn.
    event("session.message", Json{{"sessionKey", "main"},
                                  {"status", "completed"},
                                  {"message", {{"id", "run-1-tool"}, {"role", "tool"}, {"name", "exec"}, {"content", denied},
                                               {"isError", true}, {"createdAtMs", kStart + 1500}}}});
    // Carries no message, so the failure is shown outside the turn. Its errorMessage is the raw
    // wording that the page keeps behind the details toggle, while the line in view is the model's
    // own sentence.
    event("chat", Json{{"state", "error"}, {"sessionKey", "main"}, {"runId", "run-1"}, {"seq", 2}, {"errorKind", "tool_error"},
                       {"errorMessage", "exec `rm -rf ./build` was not run: the operator denied it"}});
    drainEvents(10);

    QQuickItem *turn = find("turn-run-1");
    ASSERT_NE(turn, nullptr);
    EXPECT_EQ(ui_support::countItems(turn, QStringLiteral("processRow")), 1) << "the repeated result is not a second row";
    QQuickItem *row = findItem(turn, QStringLiteral("processRow"));
    ASSERT_NE(row, nullptr);
    // The row takes its title from the tool's name and the outcome, and its tone from isError,
    // though the block holds nothing but the refusal text.
    EXPECT_EQ(row->property("title").toString(), QStringLiteral("exec failed"));
    EXPECT_EQ(row->property("tone").toString(), QStringLiteral("toolError"));
    QQuickItem *error = find("chatReplyError");
    ASSERT_TRUE(error && error->isVisible());
    EXPECT_EQ(error->property("text").toString(), page->replyError());
    EXPECT_FALSE(error->property("text").toString().contains(QStringLiteral("run-1")));
    // The gateway's words behind "Details".
    QQuickItem *details = find("chatReplyErrorDetails");
    ASSERT_TRUE(details && details->isVisible());
    QQuickItem *toggle = findItem(details, QStringLiteral("errorDetailsToggle"));
    QQuickItem *detail = findItem(details, QStringLiteral("errorDetailText"));
    ASSERT_TRUE(toggle && detail);
    // The detail text exists from the start and is hidden until the toggle is clicked, so finding
    // the item proves nothing about what the user sees.
    EXPECT_FALSE(detail->isVisible());
    h.click(toggle);
    drainEvents(10);
    EXPECT_TRUE(detail->isVisible());
    // Two steps: the item shows what the model holds, and the model holds the gateway's sentence
    // unchanged.
    EXPECT_EQ(detail->property("text").toString(), page->replyErrorDetail());
    EXPECT_EQ(detail->property("text").toString(), QStringLiteral("exec `rm -rf ./build` was not run: the operator denied it"));
    shootBoth(QStringLiteral("tool-denied"));
    EXPECT_TRUE(h.qmlWarnings.isEmpty()) << h.qmlWarnings.join(u'\n').toStdString();
}

// Covers both sides of the follow rule. 100 px above the bottom still counts as near and 400 px
// does not; the exact limit lies somewhere between and is not pinned here.
TEST_F(ChatPageUi, FollowsNewMessagesOnlyNearTheBottom)
{
    publish();
    // The window is kept low so that the conversation is taller than the view. Without that there
    // would be nothing to scroll.
    load(720, 600);
    feedConversation();
    QQuickItem *list = find("transcriptList");
    const auto offset = [&] { return list->property("offsetFromBottom").toReal(); };
    // Where a turn sits in the view.
    const auto yOf = [&](const char *turn) { return find(turn)->mapToItem(list, QPointF(0, 0)).y(); };
    drainEvents(10);
    EXPECT_LT(offset(), 1.0) << "a session opens at its newest message";

    // Near the bottom: a new message comes into view.
    list->setProperty("contentY", list->property("contentY").toReal() - 100);
    drainEvents(10);
    event("session.message", userEvent("u3", "One more question about presets.", kStart + 4000));
    drainEvents(20);
    // Polled for up to two seconds, since the list may need several rounds of events to lay out
    // the new row and move to it.
    ASSERT_TRUE(waitUntil([&] { return offset() < 1.0; }, 2000)) << "followed to the bottom (offset " << offset() << ")";

    // Scrolled 400 px up: the view stays where the user left it.
    list->setProperty("contentY", list->property("contentY").toReal() - 400);
    drainEvents(10);
    const qreal before = yOf("turn-run-2");
    event("session.message", userEvent("u4", "And another one.", kStart + 5000));
    drainEvents(20);
    EXPECT_NEAR(yOf("turn-run-2"), before, 1.0) << "what the user reads does not move";
    // The user was 400 px up and a row was added below, so the distance must still be large. This
    // excludes the case where the landmark stayed in place only because everything fitted.
    EXPECT_GT(offset(), 300);
}

// Sends three deltas of one run, each with the whole reply. The second continues the text and must
// be appended in place; the third contradicts it and must replace it. The selection made in
// between is the witness that appending leaves the text item alone.
TEST_F(ChatPageUi, StreamingReply)
{
    publish();
    load();
    event("session.message", userEvent("u1", "Write a long helper and explain it.", kStart));
    QString text = QStringLiteral("Here is a first paragraph that explains what the helper does in some detail.\n\n");
    for (int i = 0; i < 8; ++i)
        text += QStringLiteral("Paragraph %1 goes on about the design, the edge cases and why each choice was made.\n\n").arg(i);
    // The fence is left open on purpose: while a reply streams, a code block has to be shown as
    // code before its end has arrived.
    text += QStringLiteral("```python\ndef helper(values):\n    total = 0\n    for v in values:\n        total += v\n");
    Json blocks = Json::array();
    // A call without a result in a run that is still going, which is why its row reads "Running
    // exec".
    blocks.push_back(Json{{"type", "tool_use"}, {"name", "exec"}, {"input", {{"command", "pytest -q"}}}});
    blocks.push_back(Json{{"type", "text"}, {"text", text}});
    event("chat", replyEvent("delta", "run-1", blocks, kStart + 1000, 3));
    drainEvents(10);
    EXPECT_TRUE(page->busy());
    QQuickItem *cursor = findItem(find("turn-run-1"), QStringLiteral("streamingCursor"));
    ASSERT_NE(cursor, nullptr);
    EXPECT_TRUE(cursor->isVisible());
    EXPECT_NE(find("stopIcon"), nullptr) << "the action button turned into stop";
    EXPECT_EQ(findItem(find("turn-run-1"), QStringLiteral("processTitle"))->property("text").toString(), QStringLiteral("Running exec"));
    shootBoth(QStringLiteral("streaming"));

    // The reply grows: the turn keeps its delegate, and the code chunk keeps what the reader selected.
    QQuickItem *turnBefore = find("turn-run-1");
    QQuickItem *codeBefore = findItem(turnBefore, QStringLiteral("codeText"));
    ASSERT_NE(codeBefore, nullptr);
    // The selection runs from position 4 up to but not including 10. In "def helper(values):" that
    // is exactly "helper".
    QMetaObject::invokeMethod(codeBefore, "select", Q_ARG(int, 4), Q_ARG(int, 10));
    ASSERT_EQ(codeBefore->property("selectedText").toString(), QStringLiteral("helper"));
    // blocks[1] is the text block; the tool call in front of it stays as it was. The new text
    // begins with all of the old one, and that makes it a continuation.
    blocks[1]["text"] = text + "    return total\n```\n\nDone.";
    event("chat", replyEvent("delta", "run-1", blocks, kStart + 1000, 4));
    // The test clock stands still until it is moved. The first delta was shown without this, but
    // later ones are looked at after 300 ms so that an update held back for a moment has been
    // applied.
    clock.advance(300ms);
    drainEvents(10);
    EXPECT_EQ(find("turn-run-1"), turnBefore) << "a delta changes the row in place";
    const auto codeShown = [&] {
        // The item is looked up on each call because a replacement may create another one. A
        // missing item gives an empty string, which fails the comparisons with a readable message
        // instead of crashing.
        QQuickItem *code = findItem(find("turn-run-1"), QStringLiteral("codeText"));
        return code ? code->property("text").toString() : QString();
    };
    EXPECT_TRUE(codeShown().startsWith(QStringLiteral("def helper(values):"))) << codeShown().toStdString();
    EXPECT_TRUE(codeShown().contains(QStringLiteral("        total += v\n    return total"))) << "the new line follows the old ones";
    EXPECT_EQ(findItem(find("turn-run-1"), QStringLiteral("codeText")), codeBefore);
    EXPECT_EQ(codeBefore->property("selectedText").toString(), QStringLiteral("helper")) << "appending keeps the selection";

    // A change that does not continue the text replaces it.
    QString corrected = text;
    // "total = 0" stands in the middle of the code, so this text parts from the previous one long
    // before its end and cannot be reached by appending.
    corrected.replace(QStringLiteral("total = 0"), QStringLiteral("total = 1"));
    blocks[1]["text"] = corrected + "    return total\n```\n\nDone.";
    event("chat", replyEvent("delta", "run-1", blocks, kStart + 1000, 5));
    clock.advance(300ms);
    drainEvents(10);
    EXPECT_TRUE(codeShown().contains(QStringLiteral("total = 1"))) << codeShown().toStdString();
    EXPECT_FALSE(codeShown().contains(QStringLiteral("total = 0")));
    // Had the corrected text been appended to the old one, this line would occur twice.
    EXPECT_EQ(codeShown().count(QStringLiteral("return total")), 1);
    EXPECT_TRUE(h.qmlWarnings.isEmpty()) << h.qmlWarnings.join(u'\n').toStdString();
}

// A reply many screens tall keeps only the items near the view loaded; the others keep their
// height, so the turn neither jumps nor changes size while the reader scrolls through it.
TEST_F(ChatPageUi, ATallReplyLoadsOnlyTheItemsNearTheView)
{
    // The reply grows to a thousand lines and is watched from both ends: first while the view
    // follows it down, then while the reader sits at its top. Two things are checked along the
    // way: how many chunks are loaded, and whether the turn's height stays right without the
    // others.
    publish();
    load(720, 600);
    event("session.message", userEvent("u1", "Print a thousand lines.", kStart));
    QString code = QStringLiteral("Here they are:\n\n```cpp\n");
    // A frame is drawn, so that the columns have placed their items (they do that before a frame).
    const auto settleFrame = [&] {
        // Events run before the grab so that pending changes are in the frame, and again after it
        // because placing the items can itself load or park some of them.
        drainEvents(20);
        h.window->grabWindow();
        drainEvents(5);
    };
    // Sends the whole of `code` again under the same run, then moves the clock so that the update
    // is not held back, and draws a frame. Everything the test measures afterwards relies on that
    // frame.
    const auto reply = [&](const char *state, int seq) {
        event("chat", replyEvent(state, "run-1", Json::array({Json{{"type", "text"}, {"text", code}}}), kStart + 1000, seq));
        clock.advance(300ms);
        settleFrame();
    };
    const auto loadedChunks = [&] { return ui_support::countItems(find("turn-run-1"), QStringLiteral("codeChunk")); };
    // Streamed in: the newest lines stay in view while the chunks that scroll away are parked.
    for (int i = 0; i < 900; ++i) {
        code += QStringLiteral("int line%1 = %1;\n").arg(i);
        if (i % 100 == 99) {
            reply("delta", i);
            ASSERT_LE(loadedChunks(), 8) << "at line " << i;
        }
    }
    // The reader goes up to the start of the reply while the rest streams in: the chunks that
    // change far below, parked, take their new height all the same.
    QQuickItem *turn = find("turn-run-1");
    ASSERT_NE(turn, nullptr);
    QQuickItem *list = find(QStringLiteral("transcriptList"));
    // The turn's y is in the list's content coordinates, so using it as contentY puts the start of
    // the reply at the top edge of the view.
    list->setProperty("contentY", turn->y());
    settleFrame();
    for (int i = 900; i < 1000; ++i)
        code += QStringLiteral("int line%1 = %1;\n").arg(i);
    // These lines land in chunks far below the view, which are parked and have no text item to
    // measure. Their height must be corrected all the same.
    reply("delta", 999);
    code += QStringLiteral("```\n\nThat is all.");
    reply("final", 1000);
    // Taken while the end of the reply is parked. Once each chunk below has been loaded the height
    // is compared with this one, which shows whether the parked heights were right.
    const qreal heightAway = turn->height();
    // Down to the bottom a screen at a time, so that every chunk below is loaded on the way.
    const qreal bottom = turn->y() + turn->height() - list->height();
    // Steps of 500 px stay below the window's height of 600, and the min makes the last one stop
    // exactly at the end. With bottom at 4600 and y at 4500 the view goes to 4600, and the loop
    // then ends.
    for (qreal y = list->property("contentY").toReal(); y < bottom; y += 500) {
        list->setProperty("contentY", std::min(y + 500, bottom));
        settleFrame();
    }
    EXPECT_NEAR(turn->height(), heightAway, 1.0) << "the chunks that changed while parked kept no old height";
    const auto shows = [&](const QString &line) {
        // Searches the items that exist at the moment. A parked chunk has no text item, so a line
        // that is not found means its chunk is not loaded. It is a std::function because the
        // lambda calls itself.
        std::function<bool(QQuickItem *)> walk = [&](QQuickItem *item) {
            if (item->objectName() == QStringLiteral("codeText") && item->property("text").toString().contains(line))
                return true;
            for (QQuickItem *child : item->childItems())
                if (walk(child))
                    return true;
            return false;
        };
        return walk(turn);
    };
    // Row 0 is the reply although the user's message came first. Its thousand lines fall into 25
    // code chunks, 40 lines each on average, between the opening and the closing sentence.
    ASSERT_EQ(page->transcript()->itemsAt(0)->count(), 27) << "a text block, 25 code chunks, a text block";
    EXPECT_GE(loadedChunks(), 1);
    EXPECT_LE(loadedChunks(), 8) << "only the chunks within a screen of the view are loaded";
    EXPECT_TRUE(shows(QStringLiteral("int line999 = 999;")));
    EXPECT_FALSE(shows(QStringLiteral("int line0 = 0;")));
    EXPECT_EQ(findItem(turn, QStringLiteral("copyCode")), nullptr) << "the first chunk, with its header, is parked";
    // Taken at the bottom with the first chunks parked, and compared at the top and at the bottom
    // again, where other chunks are parked each time.
    const qreal height = turn->height();
    // Scrolled to the top of the reply: its first chunks load, the last ones park.
    list->setProperty("contentY", turn->y());
    settleFrame();
    EXPECT_TRUE(shows(QStringLiteral("int line0 = 0;")));
    EXPECT_FALSE(shows(QStringLiteral("int line999 = 999;")));
    EXPECT_NE(findItem(turn, QStringLiteral("copyCode")), nullptr);
    EXPECT_LE(loadedChunks(), 8);
    EXPECT_NEAR(turn->height(), height, 1.0) << "parked chunks keep their height";
    shootBoth(QStringLiteral("tall-reply-top"));

    // And back at the bottom.
    list->setProperty("contentY", turn->y() + turn->height() - list->height());
    settleFrame();
    EXPECT_TRUE(shows(QStringLiteral("int line999 = 999;")));
    EXPECT_NEAR(turn->height(), height, 1.0);
    // The chunks' lines follow on at one pitch: each chunk's text starts where the last one's ends.
    QList<QQuickItem *> texts;
    // Collects the text items that are loaded now. They belong to neighbouring chunks around the
    // view, which is why each can be compared with the one before it.
    std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
        if (item->objectName() == QStringLiteral("codeText"))
            texts << item;
        for (QQuickItem *child : item->childItems())
            collect(child);
    };
    collect(turn);
    // The order of child items need not be the order on screen, so they are sorted by their
    // position in the scene before neighbours are compared.
    std::sort(texts.begin(), texts.end(), [](QQuickItem *a, QQuickItem *b) { return a->mapToScene({}).y() < b->mapToScene({}).y(); });
    // With fewer than two chunks the loop below would compare nothing and pass.
    ASSERT_GE(texts.size(), 2);
    for (qsizetype i = 1; i < texts.size(); ++i)
        EXPECT_NEAR(texts[i]->mapToScene({}).y(), texts[i - 1]->mapToScene({}).y() + texts[i - 1]->height(), 0.5) << "chunk " << i;
    EXPECT_TRUE(h.qmlWarnings.isEmpty()) << h.qmlWarnings.join(u'\n').toStdString();

    h.resize(480, 900);
    shootBoth(QStringLiteral("tall-reply-bottom"), QStringLiteral("-narrow"));
    h.resize(1360, 900);
    shootBoth(QStringLiteral("tall-reply-bottom"), QStringLiteral("-wide"));
}

// First finds the true height at each width by loading every item on the way through, then returns
// to each width with most items parked and expects the same number. A parked item that kept its
// height from the old width would make the turn too tall or too short.
TEST_F(ChatPageUi, AfterAResizeParkedItemsTakeTheirHeightAtTheNewWidth)
{
    publish();
    load(480, 600);
    event("session.message", userEvent("u1", "Write a lot.", kStart));
    QString prose;
    for (int i = 0; i < 150; ++i)
        prose += QStringLiteral("Paragraph %1 goes on about the design and the edge cases, long enough that it takes more lines "
                                "in a narrow window than in a wide one, whatever the face.\n\n").arg(i);
    event("chat", replyEvent("final", "run-1", Json::array({Json{{"type", "text"}, {"text", prose}}}), kStart + 1000));
    const auto settleFrame = [&] {
        drainEvents(20);
        h.window->grabWindow();
        drainEvents(5);
    };
    settleFrame();
    QQuickItem *turn = find("turn-run-1");
    QQuickItem *list = find(QStringLiteral("transcriptList"));
    ASSERT_NE(turn, nullptr);
    // From the top of the reply to its end a screen at a time: every item is loaded on the way, so
    // the turn then has its true height at this width.
    const auto readThrough = [&] {
        list->setProperty("contentY", turn->y());
        settleFrame();
        for (;;) {
            // Worked out again in each round because the turn's height can change as items load.
            // The loop ends once the view is at or past the end, so a turn shorter than the list
            // leaves it at once. It leaves the view at the bottom, where the resize checks below
            // start.
            const qreal bottom = turn->y() + turn->height() - list->height();
            const qreal y = list->property("contentY").toReal();
            if (y >= bottom)
                break;
            list->setProperty("contentY", std::min(y + 500, bottom));
            settleFrame();
        }
        return turn->height();
    };
    const qreal narrow = readThrough();
    h.resize(1200, 600);
    const qreal wide = readThrough();
    // Makes sure the widths really differ in height. If they were nearly equal, heights left over
    // from the other width would pass the checks that follow.
    ASSERT_GT(narrow, wide + 1000) << "the text wraps into more lines when narrow";

    // At the bottom, most of the reply parked: a resize reaches the parked items too.
    const struct
    {
        int width;
        qreal height;
    } steps[] = {{480, narrow}, {1200, wide}};
    // The window is 1200 wide at this point, so starting with 480 makes both rounds a real change
    // of width.
    for (const auto &step : steps) {
        SCOPED_TRACE(step.width);
        h.resize(step.width, 600);
        // The condition draws a frame itself each time, since the items take their new heights
        // through frames and merely waiting would not bring them about.
        EXPECT_TRUE(waitUntil([&] {
            settleFrame();
            return std::abs(turn->height() - step.height) < 1.0;
        }, 3000)) << "height " << turn->height() << ", " << step.height << " when every item is laid out";
        EXPECT_LE(ui_support::countItems(turn, QStringLiteral("markdownText")), 8) << "parked again after";
        // Loads everything once more to confirm that the height reached with parked items is the
        // real one, and leaves the view at the bottom for the next round.
        EXPECT_NEAR(readThrough(), step.height, 1.0);
    }
    EXPECT_TRUE(h.qmlWarnings.isEmpty()) << h.qmlWarnings.join(u'\n').toStdString();
}

// Three requests wait but two cards are shown. The first card is then checked for its emphasis,
// its keyboard path and its protection against a double click.
TEST_F(ChatPageUi, ApprovalRail)
{
    // Filled in before publish(), so the requests are already waiting when the page connects. e1
    // stands first in the list and is also the newest, and it is expected on the first card.
    approvals[QStringLiteral("exec")] = Json::array({
        Json{{"id", "e1"}, {"createdAtMs", 3000}, {"request", {{"command", "rm -rf build/cache"}, {"warningText", "Deletes files in the workspace"}, {"host", "this-mac"}}}},
        Json{{"id", "e2"}, {"createdAtMs", 2000}, {"request", {{"command", "ls -la ~/Projects"}}}},
        Json{{"id", "e3"}, {"createdAtMs", 1000}, {"request", {{"command", "pwd"}}}},
    });
    publish();
    load();
    event("session.message", userEvent("u1", "Clean the build cache, please.", kStart));
    drainEvents(10);
    QQuickItem *rail = find("approvalRail");
    ASSERT_NE(rail, nullptr);
    EXPECT_TRUE(rail->isVisible());
    int cards = 0;
    for (QQuickItem *child : rail->childItems())
        cards += child->objectName() == u"approvalCard" ? 1 : 0;
    EXPECT_EQ(cards, 2) << "the first two pending requests";
    shootBoth(QStringLiteral("approval"));
    h.resize(480, 720);
    shootBoth(QStringLiteral("approval"), QStringLiteral("-narrow"));

    // The first request is marked dangerous (it carries a warning): its command stands on its own
    // line and Deny is the filled button.
    QQuickItem *first = nullptr;
    for (QQuickItem *child : rail->childItems())
        if (!first && child->objectName() == u"approvalCard")
            first = child;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(findItem(first, QStringLiteral("approvalCommand"))->property("text").toString(), QStringLiteral("rm -rf build/cache"));
    // White is the colour of a button that is not filled. Comparing Deny with white alone leaves
    // its exact colour to the style.
    EXPECT_EQ(findItem(first, QStringLiteral("decision-allow-once"))->property("color").value<QColor>(), QColor("#FFFFFF"));
    EXPECT_NE(findItem(first, QStringLiteral("decision-deny"))->property("color").value<QColor>(), QColor("#FFFFFF"));

    // The decisions are buttons the keyboard reaches: Tab moves from one to the next and back.
    QQuickItem *allow = findItem(first, QStringLiteral("decision-allow-once"));
    QQuickItem *deny = findItem(first, QStringLiteral("decision-deny"));
    allow->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(allow->hasActiveFocus());
    QTest::keyClick(h.window.get(), Qt::Key_Tab);
    QTest::keyClick(h.window.get(), Qt::Key_Backtab);
    EXPECT_TRUE(allow->hasActiveFocus());
    // The number of buttons in between is not fixed here, so it presses Tab up to four times and
    // stops as soon as Deny has the focus.
    for (int i = 0; i < 4 && !deny->hasActiveFocus(); ++i)
        QTest::keyClick(h.window.get(), Qt::Key_Tab);
    EXPECT_TRUE(deny->hasActiveFocus()) << "Tab does not reach Deny";
    // Moving the focus across the buttons must not have answered anything; the count after the
    // clicks relies on starting from zero.
    EXPECT_EQ(requestCount(QStringLiteral("exec.approval.resolve")), 0);

    // A double click sends one answer (the second lands on the same spot of the redrawn card).
    const QPoint spot = allow->mapToScene(QPointF(allow->width() / 2, allow->height() / 2)).toPoint();
    // Moves the time of the synthetic mouse events a second on, so that the first click is not
    // taken as the second half of an earlier one.
    QTest::lastMouseTimestamp += 1000;
    QTest::mouseClick(h.window.get(), Qt::LeftButton, {}, spot);
    // Gives the card time to redraw, but the fixture is not settled yet, so the second click comes
    // while the first answer may still be on its way.
    testing_support::drainEvents(5);
    QTest::mouseClick(h.window.get(), Qt::LeftButton, {}, spot);
    settle();
    EXPECT_EQ(requestCount(QStringLiteral("exec.approval.resolve")), 1);
    ASSERT_TRUE(gw.lastRequest(QStringLiteral("exec.approval.resolve")));
    // The one request that went out must be for the card that was clicked, not for one that moved
    // up into its place.
    EXPECT_EQ(json::textOr(gw.lastRequest(QStringLiteral("exec.approval.resolve"))->params["id"]), QStringLiteral("e1"));
}

// The tray's header speaks of attachments that are ready, so it must depend on the chips and not
// on the tray being open for an error.
TEST_F(ChatPageUi, AFailedAttachmentAloneShowsNoReadyHeader)
{
    publish();
    load();
    page->addAttachmentPaths({temp.filePath(QStringLiteral("missing.bin"))});
    // Both conditions are needed: before loading has begun nothing is loading either, and the
    // error text is what shows that the attempt was made.
    ASSERT_TRUE(waitUntil([&] { return !page->loadingAttachments() && !page->attachmentError().isEmpty(); }));
    drainEvents(10);
    EXPECT_TRUE(find("attachmentError")->isVisible());
    EXPECT_FALSE(find("trayHeaderRow")->isVisible()) << "nothing is ready, yet the tray says so";

    const QString notes = writeFile(QStringLiteral("notes.txt"), "remember the milk");
    page->addAttachmentPaths({notes});
    ASSERT_TRUE(waitUntil([&] { return !page->loadingAttachments() && page->attachments()->count() == 1; }));
    drainEvents(10);
    EXPECT_TRUE(find("trayHeaderRow")->isVisible());
}

TEST_F(ChatPageUi, ComposerWithChips)
{
    publish();
    load();
    QImage picture(120, 80, QImage::Format_RGB32);
    picture.fill(QColor("#2E7D9A"));
    const QString image = temp.filePath(QStringLiteral("diagram.png"));
    picture.save(image);
    const QString notes = writeFile(QStringLiteral("meeting-notes-for-the-quarterly-planning-session.md"), "# Notes\n- one\n- two\n");
    QDir(temp.path()).mkpath(QStringLiteral("project/src"));
    writeFile(QStringLiteral("project/src/main.ts"), "console.log('hi')\n");
    // Four paths but three chips: the picture, the notes and the folder are accepted, while
    // missing.bin was never written and becomes the error line. The tray is thus seen with both at
    // once.
    page->addAttachmentPaths({image, notes, temp.filePath(QStringLiteral("project")), temp.filePath(QStringLiteral("missing.bin"))});
    ASSERT_TRUE(waitUntil([&] { return !page->loadingAttachments() && page->attachments()->count() == 3; }));
    input()->setProperty("text", QStringLiteral("Compare these with last week's plan"));
    drainEvents(10);
    EXPECT_TRUE(find("attachmentTray")->isVisible());
    EXPECT_TRUE(find("attachmentError")->isVisible());
    shootBoth(QStringLiteral("composer"));

    // Set on the model directly instead of through a real drag, which is enough to show the
    // overlay for the picture.
    page->setDragging(true);
    drainEvents(10);
    h.shoot(QStringLiteral("chat-dragging-en"));
    page->setDragging(false);

    // Removing chips: the last one also clears the error line.
    for (int i = 0; i < 3; ++i) {
        // Found again in each round, since the button clicked before belongs to a chip that is
        // gone. The name fits every chip's button and any match will do, because three rounds
        // remove all three.
        QQuickItem *remove = find("removeAttachment");
        ASSERT_NE(remove, nullptr);
        h.click(remove);
        drainEvents(10);
    }
    EXPECT_EQ(page->attachments()->count(), 0);
    EXPECT_FALSE(find("attachmentTray")->isVisible());
}

// Goes through the composer by keyboard alone and also reads the accessible names, since these
// buttons show icons rather than words.
TEST_F(ChatPageUi, TabReachesTheComposersButtonsWhichSayWhatTheyDo)
{
    publish();
    load();
    input()->forceActiveFocus();
    drainEvents();
    type("hello");
    // From the text: Tab goes on to the attachment button, then (the labels are not stops) to send.
    key(Qt::Key_Tab);
    QQuickItem *attach = find("attachButton");
    ASSERT_NE(attach, nullptr);
    EXPECT_TRUE(attach->hasActiveFocus());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(attach)->text(QAccessible::Name), QStringLiteral("Add attachment"));
    key(Qt::Key_Space);
    drainEvents(10);
    // The menu's items may not exist before it is first opened, so a missing item and a hidden one
    // both count as closed.
    ASSERT_TRUE(waitUntil([&] { return find("menuAddFiles") && find("menuAddFiles")->isVisible(); }))
        << "Space did not open the attachment menu";
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !find("menuAddFiles") || !find("menuAddFiles")->isVisible(); })) << "Esc left the menu open";
    // Set explicitly so that the next Tab starts from the attachment button, wherever the closed
    // menu left the focus.
    attach->forceActiveFocus();
    key(Qt::Key_Tab);
    QQuickItem *action = find("composerAction");
    ASSERT_NE(action, nullptr);
    EXPECT_TRUE(action->hasActiveFocus());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(action)->text(QAccessible::Name), QStringLiteral("Send"));
    key(Qt::Key_Return);
    // A message is held for kSendDelay before it goes out. The clock is moved past that, and
    // settle() then lets the request reach the gateway before it is counted.
    clock.advance(ChatPageModel::kSendDelay);
    settle();
    EXPECT_EQ(requestCount("chat.send"), 1) << "Return on the send button did not send";
}

// One long session with the keyboard. Each step builds on the text the last one left:
// "first\nsecond" is completed by the input method and sent, then "next" survives the running
// reply and takes the pasted text.
TEST_F(ChatPageUi, ComposerKeys)
{
    publish();
    load();
    input()->forceActiveFocus();
    drainEvents();
    ASSERT_TRUE(input()->hasActiveFocus());

    // Return with nothing written: nothing, and no line break.
    key(Qt::Key_Return);
    EXPECT_EQ(inputText(), QString());
    // Shift+Return breaks the line.
    type("first");
    key(Qt::Key_Return, Qt::ShiftModifier);
    type("second");
    EXPECT_EQ(inputText(), QStringLiteral("first\nsecond"));

    // An input method composing: Return commits (its business), nothing is sent.
    QInputMethodEvent composing(QStringLiteral("ni"), {});
    QCoreApplication::sendEvent(input(), &composing);
    EXPECT_TRUE(input()->property("inputMethodComposing").toBool());
    key(Qt::Key_Return);
    // Moves past the send delay before counting. Otherwise a message wrongly queued by Return
    // would not have gone out yet and the check would pass.
    clock.advance(ChatPageModel::kSendDelay);
    settle();
    EXPECT_EQ(requestCount("chat.send"), 0);
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("你"));
    // Ends the composition and inserts the character at the cursor, so it follows "second"
    // directly.
    QCoreApplication::sendEvent(input(), &commit);
    EXPECT_EQ(inputText(), QStringLiteral("first\nsecond你"));

    // Return sends and clears; the field keeps its focus.
    key(Qt::Key_Return);
    // The field is empty before the message has gone out; the request itself is checked after
    // sendNow().
    EXPECT_EQ(inputText(), QString());
    sendNow();
    EXPECT_EQ(json::textOr(gw.lastRequest(QStringLiteral("chat.send"))->params["message"]), QStringLiteral("first\nsecond你"));
    EXPECT_TRUE(input()->hasActiveFocus());

    // While the reply streams: typing goes on, Return does not send, Esc stops.
    event("chat", replyEvent("delta", "run-1", Json::array({Json{{"type", "text"}, {"text", "Thinking about it"}}}), kStart + 5000, 1));
    drainEvents(10);
    ASSERT_TRUE(page->busy());
    type("next");
    key(Qt::Key_Return);
    EXPECT_EQ(inputText(), QStringLiteral("next")) << "kept for when the reply has ended";
    ASSERT_TRUE(find("composerNote"));
    // Compared with the function that supplies the wording, so a change of phrase does not break
    // the test while a wrong kind of note does.
    EXPECT_EQ(find("composerNote")->property("text").toString(),
              chat_page::composerNoteText(chat_page::ComposerNote::replyInProgress, MacLanguage::en))
        << "the composer says why it did not send";
    h.resize(480, 720);
    shootBoth(QStringLiteral("composer-reply-running"), QStringLiteral("-narrow"));
    h.resize(720, 720);
    // Esc has to do two things: end the reply on the page and tell the gateway to abort it.
    key(Qt::Key_Escape);
    settle();
    EXPECT_FALSE(page->busy());
    EXPECT_FALSE(find("composerNote")->isVisible()) << "the note goes with the reply";
    ASSERT_TRUE(gw.lastRequest(QStringLiteral("chat.abort")));
    EXPECT_NE(find("sendIcon"), nullptr);

    // Ctrl+V with an image on the clipboard attaches it; with text, the field pastes the text.
    QImage shot(40, 30, QImage::Format_RGB32);
    shot.fill(Qt::darkCyan);
    QGuiApplication::clipboard()->setImage(shot);
    key(Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return page->attachments()->count() == 1 && !page->loadingAttachments(); }));
    // An image from the clipboard has no file of its own, so the page writes one and keeps track
    // of it. One paste makes one file.
    EXPECT_EQ(page->temporaryFiles().size(), 1);
    EXPECT_EQ(inputText(), QStringLiteral("next"));
    // The leading space shows that the text is inserted behind "next" and does not replace it.
    QGuiApplication::clipboard()->setText(QStringLiteral(" pasted"));
    key(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(inputText(), QStringLiteral("next pasted"));

    // Ctrl+N asks for a new chat.
    gw.on("sessions.create", [this](const chat_page_testing::FakeGateway::Request &r) { gw.reply(r.id, Json{{"key", "s-new"}}); });
    key(Qt::Key_N, Qt::ControlModifier);
    settle();
    EXPECT_EQ(requestCount("sessions.create"), 1);
}

// Sends the same message twice without a connection. The first wait runs out and gives the text
// back for editing; during the second the gateway returns and the message goes out.
TEST_F(ChatPageUi, ReturnWhileDisconnectedWaitsForTheConnection)
{
    // Captured by reference and read at each attempt, so flipping it later changes the answer
    // without installing a new one.
    bool down = true;
    gw.on("connect", [&](const chat_page_testing::FakeGateway::Request &r) {
        if (down)
            return gw.replyError(r.id, "UNAVAILABLE", "gateway is starting");
        gw.acceptConnect(r);
    });
    publish(false);
    load();
    input()->forceActiveFocus();
    type("hello");
    key(Qt::Key_Return);
    settle();
    // The message stays, read-only, with a note and a spinner; the round button cancels the wait.
    EXPECT_EQ(inputText(), QStringLiteral("hello"));
    EXPECT_TRUE(input()->property("readOnly").toBool());
    ASSERT_TRUE(find("composerNote"));
    EXPECT_EQ(find("composerNote")->property("text").toString(),
              chat_page::composerNoteText(chat_page::ComposerNote::waitingForConnection, MacLanguage::en));
    EXPECT_TRUE(find("composerWaitSpinner")->isVisible());
    EXPECT_TRUE(find("stopIcon")) << "the wait can be cancelled";
    for (const auto &[width, size] : {std::pair{480, "-narrow"}, std::pair{1360, "-wide"}}) {
        h.resize(width, 720);
        shootBoth(QStringLiteral("composer-waiting"), QString::fromLatin1(size));
    }
    h.resize(720, 720);

    // No connection within the limit: the message is still there, editable, and the note says why.
    clock.advance(MacGatewayController::kSendConnectionWait);
    settle();
    drainEvents(10);
    EXPECT_EQ(inputText(), QStringLiteral("hello"));
    EXPECT_FALSE(input()->property("readOnly").toBool());
    EXPECT_EQ(find("composerNote")->property("text").toString(),
              chat_page::composerNoteText(chat_page::ComposerNote::connectionTimedOut, MacLanguage::en));
    EXPECT_FALSE(find("composerWaitSpinner")->isVisible());
    h.resize(480, 720);
    shootBoth(QStringLiteral("composer-not-sent"), QStringLiteral("-narrow"));
    h.resize(720, 720);

    // Return again; the gateway comes back while the message waits: it goes once, the field clears.
    key(Qt::Key_Return);
    EXPECT_TRUE(input()->property("readOnly").toBool());
    // Flipped before the clock moves, because passing kReconnectDelay is what sets off the next
    // attempt. The other way round that attempt would be refused again.
    down = false;
    clock.advance(MacGatewayController::kReconnectDelay);
    ASSERT_TRUE(waitUntil([&] { return inputText().isEmpty(); }));
    sendNow();
    // Counts over the whole test, so it also shows that the attempt that timed out did not send
    // anything later.
    EXPECT_EQ(requestCount("chat.send"), 1);
    EXPECT_FALSE(find("composerNote")->isVisible());
    EXPECT_FALSE(input()->property("readOnly").toBool());
    EXPECT_TRUE(h.qmlWarnings.isEmpty()) << h.qmlWarnings.join(u'\n').toStdString();
}

// The chip looks much like the buttons beside it, so this pins down that it is plain text for a
// screen reader, for the Tab key and for the mouse alike.
TEST_F(ChatPageUi, TheAskChipIsALabel)
{
    publish();
    load();
    QQuickItem *ask = find("askChip");
    ASSERT_TRUE(ask);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(ask);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::StaticText) << "read as text, not as a button";
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Ask"));
    EXPECT_FALSE(ask->activeFocusOnTab());
    // Asked by class name because these Qt Quick classes are private to the library and have no
    // public header to cast with.
    EXPECT_FALSE(ask->inherits("QQuickAbstractButton"));
    // Goes through the QObject children at every depth rather than the child items, since pointer
    // handlers are not items and would be missed there.
    for (QObject *part : ask->findChildren<QObject *>())
        EXPECT_FALSE(part->inherits("QQuickMouseArea") || part->inherits("QQuickTapHandler") || part->inherits("QQuickAbstractButton")
                     || part->inherits("QQuickHoverHandler"))
            << part->metaObject()->className();
    // A click on it changes nothing: the field keeps its focus and its text.
    input()->forceActiveFocus();
    type("draft");
    h.click(ask);
    drainEvents(10);
    EXPECT_TRUE(input()->hasActiveFocus());
    EXPECT_EQ(inputText(), QStringLiteral("draft"));
    h.setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(ask)->text(QAccessible::Name), QStringLiteral("询问"));
    h.setLanguage(QStringLiteral("en"));
}

// A prompt can be set before the page exists or while it is open. The first call comes before
// load(), so the controller has to keep the prompt until the field is there to take it.
TEST_F(ChatPageUi, ThePendingPromptFillsTheComposer)
{
    publish();
    controller->useSkill(QStringLiteral("summarise-pdf"));
    load();
    EXPECT_EQ(inputText(), QStringLiteral("Use the summarise-pdf skill to "));
    // The cursor stands behind the prompt so that the user can go on typing the rest of the
    // sentence.
    EXPECT_EQ(input()->property("cursorPosition").toInt(), inputText().size());
    controller->useSkill(QStringLiteral("translate"));
    drainEvents();
    EXPECT_EQ(inputText(), QStringLiteral("Use the translate skill to ")) << "a later prompt replaces the text";
}

TEST_F(ChatPageUi, LeavingThePageDropsItsTextAndUnsentAttachments)
{
    publish();
    load();
    page->addAttachmentPaths({writeFile(QStringLiteral("notes.txt"), "milk")});
    ASSERT_TRUE(waitUntil([&] { return page->attachments()->count() == 1 && !page->loadingAttachments(); }));
    input()->forceActiveFocus();
    type("draft");
    ASSERT_EQ(inputText(), QStringLiteral("draft"));

    // The section is left (the shell unloads the page) and opened again.
    h.page.reset();
    load();
    EXPECT_EQ(inputText(), QString());
    EXPECT_EQ(page->attachments()->count(), 0);
    EXPECT_FALSE(find("attachmentTray") && find("attachmentTray")->isVisible());
}

// Follows the picker from the closed button through its menu: what it lists, how it fits the
// window, and what Esc, a recent folder and the settings entry each do.
TEST_F(ChatPageUi, TheWorkspacePickerOpensItsMenu)
{
    // Seven folders for a list of six. Entries count from the newest: 0 is weather-station, 1
    // foxtrot, 2 echo, and so on to 5, bravo; alpha, the oldest, falls off.
    withWorkspaces({"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "weather-station"});
    publish();
    load();
    // Searched from the window's content item and not from the page, because a popup is placed in
    // the window's overlay, outside the page's own tree.
    QQuickItem *root = h.window->contentItem();
    auto entry = [&](const char *name) { return findItem(root, QString::fromLatin1(name)); };
    auto menuOpen = [&] { return entry("pickerSettingsEntry") && entry("pickerSettingsEntry")->isVisible(); };
    auto openMenu = [&] {
        h.click(find("workspacePickerButton"));
        drainEvents(10);
        return menuOpen();
    };
    EXPECT_EQ(find("workspacePickerText")->property("text").toString(), QStringLiteral("~/code/weather-station"));

    ASSERT_TRUE(openMenu()) << "a click opens the menu, not the workspace page";
    EXPECT_EQ(entry("pickerHeaderName")->property("text").toString(), QStringLiteral("weather-station"));
    EXPECT_EQ(entry("pickerHeaderPath")->property("text").toString(), QStringLiteral("~/code/weather-station"));
    ASSERT_TRUE(entry("recentEntry_5"));
    EXPECT_FALSE(entry("recentEntry_6")) << "only the newest six";
    // The entries are buttons a screen reader names.
    for (const char *name : {"recentEntry_1", "pickerChooseEntry", "pickerSettingsEntry"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(entry(name)->inherits("QQuickAbstractButton"));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(entry(name));
        ASSERT_TRUE(accessible);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty());
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(entry("recentEntry_1"))->text(QAccessible::Name),
              QStringLiteral("foxtrot, ~/code/foxtrot"));
    for (const auto &[width, size] : {std::pair{480, "-narrow"}, std::pair{1360, "-wide"}}) {
        h.resize(width, 720);
        drainEvents(10);
        // A resize may close the menu. The short circuit opens it again in that case and does not
        // click the button while the menu is still open.
        EXPECT_TRUE(menuOpen() || openMenu());
        QQuickItem *menu = entry("pickerSettingsEntry");
        // The right edge of one entry stands for that of the menu, taken in window coordinates so
        // that it can be compared with the window's width.
        const QPointF right = menu->mapToItem(root, QPointF(menu->width(), 0));
        EXPECT_LE(right.x(), width) << "the menu stays inside the window";
        shootBoth(QStringLiteral("workspace-menu"), QString::fromLatin1(size));
    }
    h.resize(720, 720);
    drainEvents(10);

    // Esc closes it and chooses nothing.
    ASSERT_TRUE(menuOpen() || openMenu());
    key(Qt::Key_Escape);
    drainEvents(10);
    EXPECT_FALSE(menuOpen());
    // The service is asked rather than the label, so this proves that no choice was made and not
    // merely that none is shown.
    EXPECT_EQ(workspaceService->current()->path, home.path() + QStringLiteral("/code/weather-station"));

    // A recent folder becomes the chat's workspace.
    ASSERT_TRUE(openMenu());
    h.click(entry("recentEntry_2"));
    // Choosing a folder takes effect asynchronously, so the new label is waited for before the
    // menu and the button are checked.
    ASSERT_TRUE(waitUntil([&] { return page->workspaceLabel() == QStringLiteral("~/code/echo"); }));
    drainEvents(10);
    EXPECT_FALSE(menuOpen());
    EXPECT_EQ(find("workspacePickerText")->property("text").toString(), QStringLiteral("~/code/echo"));

    // "Open workspace settings" asks for the workspace page.
    bool settings = false;
    // The entry is expected to do no more than emit this signal; opening the workspace page is
    // left to whoever listens.
    QObject::connect(workspaceModel.get(), &WorkspaceScreenModel::workspaceSettingsRequested, [&] { settings = true; });
    ASSERT_TRUE(openMenu());
    h.click(entry("pickerSettingsEntry"));
    drainEvents(10);
    EXPECT_TRUE(settings);
    EXPECT_FALSE(menuOpen());
    EXPECT_TRUE(h.qmlWarnings.isEmpty()) << h.qmlWarnings.join(u'\n').toStdString();
}

// Every visible text of the page: Text, Label and field items (their `text`), in scene order.
void visibleTexts(QQuickItem *item, QStringList &out)
{
    // Cuts off the whole branch and not just the item. An item's visibility already includes its
    // parents', but its opacity does not, so the children of a faded-out parent would otherwise be
    // listed although nobody can see them.
    if (!item || !item->isVisible() || item->opacity() <= 0)
        return;
    // An item without such a property gives an invalid value, whose type is not QString, so it is
    // passed over and just its children are searched.
    const QVariant text = item->property("text");
    if (text.metaType() == QMetaType::fromType<QString>() && !text.toString().trimmed().isEmpty())
        out << text.toString();
    for (QQuickItem *child : item->childItems())
        visibleTexts(child, out);
}

// In Chinese the page's own words are Chinese: with an approval card that names a path and a host,
// a failed tool row, an attachment chip and an attachment's error line, every Latin word left on
// the page is the user's or the gateway's (the command, the path, the tool's name and output).
TEST_F(ChatPageUi, InChineseNoFixedEnglishWordIsLeft)
{
    // The path and the host are given so that the card has labels of its own to translate; the
    // page joins them into one text of two lines.
    approvals[QStringLiteral("exec")] = Json::array({
        Json{{"id", "e1"}, {"createdAtMs", 3000},
             {"request", {{"command", "cat /etc/hosts"}, {"resolvedPath", "/etc/hosts"}, {"host", "build-box"}}}},
    });
    publish();
    load(760, 900);
    // Switched before the events arrive, so the rows, the card and the error line are first worded
    // in Chinese. The switch back at the end tests the other direction.
    h.setLanguage(QStringLiteral("zh"));
    event("session.message", userEvent("u1", "你好", kStart));
    Json blocks = Json::array();
    blocks.push_back(Json{{"type", "toolCall"}, {"id", "call-1"}, {"name", "exec"}, {"arguments", {{"command", "cat /etc/hosts"}}}});
    blocks.push_back(Json{{"type", "toolResult"}, {"name", "exec"}, {"content", "denied"}, {"isError", true}});
    blocks.push_back(Json{{"type", "text"}, {"text", "好的。"}});
    event("chat", replyEvent("final", "run-1", blocks, kStart + 1000));
    const QString notes = writeFile(QStringLiteral("notes.txt"), "remember the milk");
    page->addAttachmentPaths({notes, temp.filePath(QStringLiteral("missing.bin"))});
    ASSERT_TRUE(waitUntil([&] { return !page->loadingAttachments() && page->attachments()->count() == 1; }));
    settle();
    drainEvents(10);
    ASSERT_NE(find("approvalCard"), nullptr);
    ASSERT_NE(find("attachmentError"), nullptr);
    QQuickItem *row = findItem(find("turn-run-1"), QStringLiteral("processRow"));
    ASSERT_NE(row, nullptr);
    // Opens the failed row so that the headings in its details are among the texts checked.
    h.click(findItem(row, QStringLiteral("processTitle")));
    drainEvents(10);

    QStringList texts;
    visibleTexts(h.page.get(), texts);
    // The user's and the gateway's words, which stay as they came.
    const QStringList data = {"cat /etc/hosts", "/etc/hosts", "build-box", "exec", "denied", "notes.txt", "missing.bin",
                              "\"command\"", "Gravlo"};
    // Two or more letters in a row count as a word; a single Latin letter is let through.
    const QRegularExpression latinWord(QStringLiteral("[A-Za-z]{2,}"));
    QStringList english;
    // Takes a copy of each text because the known words are cut out of it. They go in the order of
    // the list, where the longer must come first: removing "/etc/hosts" before "cat /etc/hosts"
    // would leave "cat" behind as an English word.
    for (QString text : std::as_const(texts)) {
        for (const QString &d : data)
            text.replace(d, QString());
        if (latinWord.match(text).hasMatch())
            english << text;
    }
    EXPECT_TRUE(english.isEmpty()) << english.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("路径：/etc/hosts\n主机：build-box"))) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("exec 失败"))) << texts.join(" | ").toStdString();
    // The Chinese line names just the file and gives the reason in words, while the English one
    // checked further down carries the full path.
    EXPECT_TRUE(texts.contains(QStringLiteral("无法附加“missing.bin”：不支持这种附件。"))) << texts.join(" | ").toStdString();
    h.shoot(QStringLiteral("chat-words-zh"));
    h.resize(480, 900);
    drainEvents(10);
    h.shoot(QStringLiteral("chat-words-zh-narrow"));

    // The switch back rewords them live.
    h.setLanguage(QStringLiteral("en"));
    // visibleTexts() appends to the list, so without this the Chinese texts would still be in it.
    texts.clear();
    visibleTexts(h.page.get(), texts);
    EXPECT_TRUE(texts.contains(QStringLiteral("Path: /etc/hosts\nHost: build-box"))) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("exec failed")));
    EXPECT_TRUE(texts.contains(QStringLiteral("missing.bin: Unsupported attachment: ") + temp.filePath(QStringLiteral("missing.bin"))));
    h.shoot(QStringLiteral("chat-words-en-narrow"));
    EXPECT_TRUE(h.qmlWarnings.isEmpty()) << h.qmlWarnings.join(u'\n').toStdString();
}

} // namespace
