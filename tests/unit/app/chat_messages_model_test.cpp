// The controller's face to QML: the messages model updated in place, and the properties that
// announce their own changes. Events are fed straight into the controller on a manual clock.
#include "app/chat_messages_model.h"
#include "app/mac_gateway_controller.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "support/fake_local_gateway_access.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/scoped_home.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// An empty id leaves the optional id unset instead of storing an empty string. The creation time
// is the same in each message, so two messages built from equal arguments differ in nothing and a
// logged change comes from the argument a test altered.
MobileChatMessage msg(const QString &id, const QString &role, const QString &text, bool streaming = false)
{
    MobileChatMessage m;
    if (!id.isEmpty())
        m.id = id;
    m.role = role;
    m.parts = {MobileChatPart{MobileChatPartKind::text, text}};
    m.createdAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    m.isStreaming = streaming;
    return m;
}

// Every structural signal of a model, as one line each: "insert 2-2", "remove 0-1", "change 3-3",
// "reset".
class ModelLog : public QObject
{
public:
    explicit ModelLog(QAbstractItemModel *model)
    {
        // Passing the log as context object makes Qt drop the connection when the log is
        // destroyed. The tests declare the log after the model, so it goes first and the lambda
        // can't write to a dead list.
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex &, int a, int b) { lines << QStringLiteral("insert %1-%2").arg(a).arg(b); });
        connect(model, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex &, int a, int b) { lines << QStringLiteral("remove %1-%2").arg(a).arg(b); });
        connect(model, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex &a, const QModelIndex &b) {
            lines << QStringLiteral("change %1-%2").arg(a.row()).arg(b.row());
        });
        connect(model, &QAbstractItemModel::modelReset, this, [this] { lines << QStringLiteral("reset"); });
    }
    // Hands over the lines and leaves the list empty, so each expectation covers only the signals
    // since the previous take().
    QStringList take() { return std::exchange(lines, {}); }
    QStringList lines;
};

// A splice says: at row `from`, take out `removed` rows and put in `inserted` rows. Equal keys at
// the front are matched before those at the end, which decides the repeated key case: a,b,b to a,b
// matches two keys in front, so the removal is at 2 and not at 1.
TEST(KeyedSplice, FindsTheSmallestReplacement)
{
    struct Case
    {
        QStringList before, after;
        qsizetype from, removed, inserted;
        bool reset;
    };
    const Case cases[] = {
        {{}, {}, 0, 0, 0, false},
        {{}, {"a", "b"}, 0, 0, 2, false},
        {{"a", "b"}, {"a", "b", "c"}, 2, 0, 1, false},     // appended
        {{"a", "b", "c"}, {"a", "c"}, 1, 1, 0, false},     // one removed in the middle
        {{"a", "b", "c"}, {"a", "x", "c"}, 1, 1, 1, false}, // one replaced (new key)
        {{"a", "b"}, {"a", "b"}, 2, 0, 0, false},          // same keys: no structural change
        {{"a", "b"}, {"x", "y"}, 0, 2, 2, true},           // nothing shared: another session
        {{"a", "b", "b"}, {"a", "b"}, 2, 1, 0, false},     // repeated keys: the last one goes
        {{"a"}, {}, 0, 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.before.join(',') + " -> " + c.after.join(',')).toStdString());
        const auto s = keyed_splice::compute(c.before, c.after);
        EXPECT_EQ(s.reset, c.reset);
        // With a reset the model is rebuilt as a whole, so the three numbers are not compared.
        // Going from or to an empty list is not a reset, although nothing is shared there either:
        // {} to a,b is a plain insert of two rows.
        if (!c.reset) {
            EXPECT_EQ(s.from, c.from);
            EXPECT_EQ(s.removed, c.removed);
            EXPECT_EQ(s.inserted, c.inserted);
        }
    }
}

TEST(ChatMessagesModel, KeysFallBackToIdempotencyKeyThenPosition)
{
    MobileChatMessage m = msg("", "assistant", "x");
    // With neither id nor idempotency key the key is position, role and creation time in
    // microseconds: 1'700'000'000'000 ms times 1000 gives the last part. Such a key changes when
    // the message moves to another row.
    EXPECT_EQ(chatMessageKey(m, 4), QStringLiteral("4-assistant-1700000000000000"));
    m.idempotencyKey = QStringLiteral("idem");
    EXPECT_EQ(chatMessageKey(m, 4), QStringLiteral("idem"));
    // This is an id that is present but empty, unlike the unset one that msg("") leaves. Both have
    // to fall through to the idempotency key.
    m.id = QString();
    EXPECT_EQ(chatMessageKey(m, 4), QStringLiteral("idem")) << "an empty id counts as none";
    m.id = QStringLiteral("m1");
    EXPECT_EQ(chatMessageKey(m, 4), QStringLiteral("m1"));
}

TEST(ChatMessagesModel, UpdatesRowsInPlace)
{
    ChatMessagesModel model;
    // Checks the model against Qt's item model rules on every signal, such as a row count that
    // matches the announced inserts and removals, and aborts the test on a violation.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ModelLog log(&model);
    QSignalSpy counts(&model, &ChatMessagesModel::countChanged);

    QList<MobileChatMessage> list{msg("u1", "user", "hi"), msg("r1", "assistant", "He", true)};
    model.sync(list);
    // Both messages arrive as one range, so the count is also announced once and not once per row.
    EXPECT_EQ(log.take(), QStringList{"insert 0-1"});
    EXPECT_EQ(counts.count(), 1);

    model.sync(list);
    EXPECT_TRUE(log.take().isEmpty()) << "the same list object changes nothing";

    // A streamed delta replaces the last message: only its row changes.
    list[1] = msg("r1", "assistant", "Hello", true);
    model.sync(list);
    EXPECT_EQ(log.take(), QStringList{"change 1-1"});
    EXPECT_EQ(model.data(model.index(1), ChatMessagesModel::TextRole).toString(), QStringLiteral("Hello"));
    // The model copied the one message and shares nothing with the sender's list, so the sender's
    // next delta changes its list in place instead of copying every message.
    EXPECT_TRUE(list.isDetached());
    list[1] = msg("r1", "assistant", "Hello there", true);
    model.sync(list);
    EXPECT_EQ(log.take(), QStringList{"change 1-1"});
    EXPECT_TRUE(list.isDetached());
    EXPECT_EQ(model.data(model.index(1), ChatMessagesModel::TextRole).toString(), QStringLiteral("Hello there"));

    // A copy of the list with nothing changed emits nothing.
    QList<MobileChatMessage> copy = list;
    // Without the detach the copy would still share storage with `list`. Separate storage means
    // that equal contents, and not just the same list object, must produce no signal.
    copy.detach();
    model.sync(copy);
    EXPECT_TRUE(log.take().isEmpty());

    list << msg("u2", "user", "more");
    list[1].isStreaming = false;
    model.sync(list);
    // The order matters to a view: rows are inserted first and changed rows announced afterwards,
    // so the row in "change 1-1" is a position in the new list.
    EXPECT_EQ(log.take(), (QStringList{"insert 2-2", "change 1-1"}));
    EXPECT_FALSE(model.data(model.index(1), ChatMessagesModel::IsStreamingRole).toBool());

    // The optimistic message replaced by the gateway's copy under another id: one row swapped.
    list[2] = msg("srv-2", "user", "more");
    model.sync(list);
    // The key decides whether a row is the same message. The text is equal here, but the id went
    // from u2 to srv-2, so the row is removed and inserted instead of changed.
    EXPECT_EQ(log.take(), (QStringList{"remove 2-2", "insert 2-2"}));

    list.removeAt(0);
    model.sync(list);
    EXPECT_EQ(log.take(), QStringList{"remove 0-0"});

    // Another session: nothing in common.
    model.sync({msg("o1", "user", "elsewhere")});
    EXPECT_EQ(log.take(), QStringList{"reset"});
    EXPECT_EQ(model.count(), 1);
    EXPECT_EQ(model.data(model.index(0), ChatMessagesModel::KeyRole).toString(), QStringLiteral("o1"));
    EXPECT_EQ(model.rowOfKey(QStringLiteral("o1")), 0);
}

// Builds the payload of one chat event. An absent seq or text leaves its field out altogether,
// which is how the error event below comes to carry no message.
Json chat(const char *state, const char *runId, std::optional<int> seq, std::optional<QString> text)
{
    Json p = {{"state", state}, {"sessionKey", "main"}, {"runId", runId}};
    if (seq)
        p["seq"] = *seq;
    if (text)
        p["message"] = Json{{"role", "assistant"}, {"content", *text}};
    return p;
}

// Members are built in the order written and destroyed in reverse. The clock, the stores and the
// gateway access therefore exist before the controller that is given them, and outlive it; keep
// `c` last.
class ControllerFace : public ::testing::Test
{
protected:
    ScopedHome home;
    ManualClock clock;
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    DeviceIdentityStore identity{secure, clock};
    DeviceAuthStore auth{secure, clock};
    FakeLocalGatewayAccess access;
    MacGatewayController c{identity, auth, access, prefs, clock, MacGatewayController::Options{}};

    void event(const char *name, const Json &payload) { c.handleEventForTest(name, payload); }
};

TEST_F(ControllerFace, AStreamedReplyChangesOneRowAndEachPropertySignalsOnce)
{
    ChatMessagesModel *model = c.messagesModel();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ModelLog log(model);
    QSignalSpy responding(&c, &MacGatewayController::respondingChanged);
    QSignalSpy busy(&c, &MacGatewayController::replyInProgressChanged);
    QSignalSpy status(&c, &MacGatewayController::statusChanged);
    QSignalSpy errors(&c, &MacGatewayController::lastErrorChanged);

    // The first delta of a run is shown at once, without the clock moving. Only the ones that
    // follow wait for the throttle.
    event("chat", chat("delta", "r1", 1, "Hel"));
    EXPECT_EQ(log.take(), QStringList{"insert 0-0"});
    EXPECT_TRUE(c.isResponding());
    EXPECT_TRUE(c.property("replyInProgress").toBool());
    // Deltas inside the 300 ms throttle reach the model together when the timer fires.
    event("chat", chat("delta", "r1", 2, "Hello"));
    event("chat", chat("delta", "r1", 3, "Hello there"));
    EXPECT_TRUE(log.take().isEmpty());
    clock.advance(300ms);
    EXPECT_EQ(log.take(), QStringList{"change 0-0"});
    EXPECT_EQ(model->data(model->index(0), ChatMessagesModel::TextRole).toString(), QStringLiteral("Hello there"));

    // The final event doesn't wait for the timer: the row changes although the clock stands still.
    event("chat", chat("final", "r1", 4, "Hello there!"));
    EXPECT_EQ(log.take(), QStringList{"change 0-0"});
    EXPECT_FALSE(model->data(model->index(0), ChatMessagesModel::IsStreamingRole).toBool());
    EXPECT_EQ(responding.count(), 2) << "on at the first delta, off at the final";
    EXPECT_EQ(busy.count(), 2);
    EXPECT_EQ(status.count(), 0) << "the connection did not change";
    EXPECT_EQ(errors.count(), 0);

    // A run that fails: the last error says so, once.
    event("chat", chat("delta", "r2", 1, "Hm"));
    // The failure comes without a message of its own, so the error text is built from the run id
    // and errorMessage.
    Json failure = chat("error", "r2", 2, std::nullopt);
    failure["errorMessage"] = "model overloaded";
    event("chat", failure);
    EXPECT_EQ(c.lastError(), QStringLiteral("chat error r2: model overloaded"));
    EXPECT_EQ(c.property("lastError").toString(), c.lastError());
    EXPECT_EQ(errors.count(), 1);
    // The partial reply "Hm" keeps its row when the run fails. The row is changed, not removed,
    // and the first reply at row 0 is untouched.
    EXPECT_EQ(log.take(), (QStringList{"insert 1-1", "change 1-1"}));
}

TEST_F(ControllerFace, AFailedConnectIsTheLastErrorAndTheStatusSignals)
{
    // An address that does not parse: at this address: the connect fails and a reconnect is scheduled.
    MacGatewayController failing{identity, auth, access, prefs, clock, MacGatewayController::Options{QStringLiteral("ws://")}};
    QSignalSpy failingErrors(&failing, &MacGatewayController::lastErrorChanged);
    QSignalSpy status(&failing, &MacGatewayController::statusChanged);
    // A failed connect doesn't throw, or runTask would rethrow it here and end the test. The
    // failure shows only in the properties and their signals.
    testing_support::runTask(failing.connect());
    EXPECT_EQ(failing.property("status").toString(), QStringLiteral("error"));
    EXPECT_TRUE(failing.lastError().startsWith(QStringLiteral("Connect failed: "))) << failing.lastError().toStdString();
    EXPECT_EQ(failingErrors.count(), 1);
    EXPECT_TRUE(failing.reconnectScheduled());
    EXPECT_GE(status.count(), 2) << "connecting, then error with a reconnect pending";
    // A reconnect is still scheduled on a clock that outlives this local controller, so it is
    // disposed of before it goes out of scope.
    failing.dispose();
}

} // namespace
