// A seeded random walk over the chat controller's sessions against a gateway model that keeps every
// session's messages as the gateway does: selecting, creating, sending (from this app and from
// another client), streamed replies, archiving, reconnects, restarts and history answers that come
// late, in random order. After every step each cached session holds only its own messages and the
// shown list only the selected session's; at the end every session shows exactly the gateway's
// history, after a restart too.
//
// The seed of each walk is printed; VELTRIO_SESSION_WALK_SEED=N (and VELTRIO_SESSION_WALK_STEPS=M)
// replays one walk.
#include "chat_gateway_fixture.h"

#include <QProcessEnvironment>
#include <iostream>
#include <random>

using namespace std::chrono_literals;

namespace session_walk {

using testing_support::FakeGateway;
using testing_support::runTask;
using testing_support::startTask;
using testing_support::waitUntil;

const QString kWalkMainKey = QStringLiteral("agent:main:main");
// The first seed has a second role: when a seed is given in the environment, it is the one
// parameter that runs and the others skip.
const std::vector<quint32> kWalkSeeds{5, 16, 2027};

// The gateway's own key for a session ("main" and an empty key name its main session).
QString gatewayKey(const QString &key)
{
    // Both sides of a comparison must go through this, since the app may say "main" where the
    // gateway's table says agent:main:main. Other keys pass unchanged apart from the trimming.
    const QString k = key.trimmed();
    return k.isEmpty() || k == u"main" ? kWalkMainKey : k;
}

// Plays both sides at once. The gateway is sessionTable, the unfinished runs and the held answers;
// owners remembers which session each message id belongs to, and the checks compare the app's
// lists with it. While rng is null, answers are immediate and replies have one chunk, which the
// connect at the start and the closing checks rely on.
class SessionWalk : public chat_testing::ChatGatewayTest, public ::testing::WithParamInterface<quint32>
{
protected:
    struct Session
    {
        QString key;
        QString label;
        bool archived = false;
        Json messages = Json::array();
        qint64 updatedAtMs = 0;
    };
    // A reply the gateway streams, one chunk per step, then ends.
    struct Run
    {
        // Also the id of the assistant's message, both in the streamed chunks and in the stored
        // history, so the partial and the final reply are the same message to the app.
        QString runId;
        QString key;
        QStringList chunks;
        // Chunks sent so far, from 0 to chunks.size(). At the upper end the next step finishes the
        // run.
        int sent = 0;
        // Rises by one with each chat event of this run, the final one included.
        int seq = 0;
        qint64 startedAtMs = 0;
        // Decides whether the app gets session.message events for this run without having
        // subscribed to its session.
        bool fromApp = false;
    };

    void SetUp() override
    {
        // Runs first, so that the handlers below are registered after the base's for the same
        // methods. The base's workspace.set and chat.abort handlers stay in use.
        ChatGatewayTest::SetUp();
        gw.setHello(Json{{"protocol", 3},
                         {"server", {{"host", "walk-gateway"}}},
                         {"auth", {{"role", "operator"}, {"scopes", {"operator.read", "operator.write", "operator.admin"}}}},
                         {"features", {{"events", {"chat"}}}},
                         {"snapshot", {{"sessionDefaults", {{"mainSessionKey", kWalkMainKey}}}}}});
        // The main session exists before the app connects, so the session list is not empty and a
        // command-line send has a session to go to.
        gatewaySession(kWalkMainKey);
        gw.on("sessions.messages.subscribe", [this](const FakeGateway::Request &r) {
            // Stored under the gateway's own key, because sessionMessage() looks it up with the
            // keys of the table.
            subscribed.insert(gatewayKey(json::textOr(r.params["key"])));
            gw.reply(r.id, Json::object());
        });
        gw.on("sessions.list", [this](const FakeGateway::Request &r) {
            Json list = Json::array();
            for (const Session &s : sessionTable)
                list.push_back(rowOf(s));
            gw.reply(r.id, Json{{"sessions", list}});
        });
        gw.on("sessions.create", [this](const FakeGateway::Request &r) {
            const QString label = json::textOr(r.params["label"]).trimmed();
            // Labels are unique among live sessions only, so an archived session's label can be
            // used again. An empty label matches the main session while that has none, and is
            // refused.
            for (const Session &s : sessionTable)
                if (!s.archived && s.label == label)
                    return gw.replyError(r.id, "INVALID_REQUEST", QStringLiteral("label already in use: ") + label);
            const QString key = QStringLiteral("agent:main:chat-%1").arg(++created);
            // The label is set on the returned reference at once, before another insertion could
            // move the table.
            gatewaySession(key).label = label;
            gw.reply(r.id, Json{{"ok", true}, {"key", key}});
            sessionsChanged(key);
        });
        gw.on("sessions.patch", [this](const FakeGateway::Request &r) {
            // Points into sessionTable and stays valid through this handler because nothing is
            // added to the table here.
            Session *s = findSession(gatewayKey(json::textOr(r.params["key"])));
            if (!s)
                return gw.replyError(r.id, "INVALID_REQUEST", "unknown session");
            if (r.params.contains("label"))
                s->label = json::textOr(r.params["label"]).trimmed();
            if (r.params.contains("archived"))
                s->archived = json::readFlag(r.params["archived"]);
            gw.reply(r.id, Json{{"ok", true}, {"key", s->key}});
            sessionsChanged(s->key);
        });
        gw.on("chat.history", [this](const FakeGateway::Request &r) {
            const Session *s = findSession(gatewayKey(json::textOr(r.params["sessionKey"])));
            // The answer is what the gateway holds now, even when it reaches the app later.
            const Json payload = Json{{"messages", s ? s->messages : Json::array()}};
            // Copied because the held closure runs long after this handler returned, when the
            // request is no longer there to refer to.
            const QString id = r.id;
            // One answer in four waits in held until a later step releases it, by which time the
            // app may have selected another session or received newer messages.
            if (rng && std::uniform_int_distribution<int>(0, 3)(*rng) == 0)
                held.push_back([this, id, payload] { gw.reply(id, payload); });
            else
                gw.reply(id, payload);
        });
        gw.on("chat.send", [this](const FakeGateway::Request &r) {
            const QString key = gatewayKey(json::textOr(r.params["sessionKey"]));
            const QString idem = json::textOr(r.params["idempotencyKey"]);
            // The run starts before the answer goes out, so the app sees the session.message and
            // sessions.changed events of its own message ahead of the reply to chat.send.
            const QString runId = startRun(key, json::textOr(r.params["message"]), idem, true);
            gw.reply(r.id, Json{{"runId", runId}, {"status", "started"}, {"sessionKey", key}});
        });
    }

    // --- the gateway's side ---

    Session *findSession(const QString &key)
    {
        // The result points into a vector: adding a session may move the elements and leave the
        // pointer dangling, so use it before the next insertion.
        for (Session &s : sessionTable)
            if (s.key == key)
                return &s;
        return nullptr;
    }

    // Finds the session or adds it, empty and live. The reference is valid only until the next
    // insertion.
    Session &gatewaySession(const QString &key)
    {
        if (Session *s = findSession(key))
            return *s;
        sessionTable.push_back(Session{key, QString(), false, Json::array(), nowMs()});
        return sessionTable.back();
    }

    qint64 nowMs() const { return clock.now().toMSecsSinceEpoch(); }

    // Archived sessions are listed too, with their flag set, so it is up to the app to hide them.
    Json rowOf(const Session &s) const
    {
        Json row = Json{{"key", s.key}};
        if (!s.label.isEmpty())
            row["label"] = s.label;
        else if (s.key == kWalkMainKey)
            row["displayName"] = "Main chat";
        row["kind"] = "direct";
        row["updatedAt"] = s.updatedAtMs;
        row["messageCount"] = s.messages.size();
        row["archived"] = s.archived;
        return row;
    }

    void sessionsChanged(const QString &key) { gw.sendEvent("sessions.changed", Json{{"sessionKey", key}, {"reason", "walk"}}); }

    void appendMessage(const QString &key, const Json &message)
    {
        Session &s = gatewaySession(key);
        s.messages.push_back(message);
        s.updatedAtMs = nowMs();
        // Both ids are recorded, since a message may be known in the app by its idempotency key
        // without the gateway's id.
        owners[json::textOr(message["id"])] = key;
        if (message.contains("idempotencyKey"))
            owners[json::textOr(message["idempotencyKey"])] = key;
    }

    // Sent to the client that asked for the message, and to clients that subscribed to the session.
    void sessionMessage(const QString &key, const Json &message, const QString &status, bool toApp)
    {
        if (!toApp && !subscribed.contains(key))
            return;
        Json payload = Json{{"sessionKey", key}, {"messageId", message["id"]}, {"status", status}};
        // A running message carries startedAt and any other status endedAt, both set to the time
        // of this event.
        payload[status == u"running" ? "startedAt" : "endedAt"] = nowMs();
        payload["message"] = message;
        gw.sendEvent("session.message", payload);
    }

    QString startRun(const QString &key, const QString &text, const QString &idem, bool fromApp)
    {
        // One counter names everything of a run: the third has the id run-3, the user message
        // msg-3 and the text "Reply 3 part 1.". No id repeats across sessions, which the ownership
        // checks depend on.
        const QString runId = QStringLiteral("run-%1").arg(++runCount);
        // Recorded now and not with the final message, because streamed chunks already reach the
        // app under the run's id.
        owners[runId] = key;
        Json user = Json{{"id", QStringLiteral("msg-%1").arg(runCount)},
                         {"role", "user"},
                         {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                         {"createdAtMs", nowMs()},
                         {"idempotencyKey", idem},
                         {"runId", runId}};
        appendMessage(key, user);
        sessionMessage(key, user, QStringLiteral("completed"), fromApp);
        Run run{runId, key, {}, 0, 0, nowMs(), fromApp};
        // This draw and the one in the history handler use the same generator as the steps, so
        // adding or removing a draw changes the rest of the walk for a given seed.
        const int chunks = rng ? std::uniform_int_distribution<int>(1, 4)(*rng) : 1;
        for (int i = 0; i < chunks; ++i)
            run.chunks << QStringLiteral("Reply %1 part %2.").arg(runCount).arg(i + 1);
        runs.push_back(run);
        sessionsChanged(key);
        return runId;
    }

    // The text is cumulative: with two chunks of run 3 it is "Reply 3 part 1. Reply 3 part 2.",
    // not the second part alone.
    Json replyContent(const Run &run, int chunks) const
    {
        return Json::array({Json{{"type", "text"}, {"text", run.chunks.mid(0, chunks).join(u' ')}}});
    }

    // The next chunk of the run, or its end; yields whether the run ended.
    bool stepRun(Run &run)
    {
        // A run with two chunks takes three calls: two send a delta and return false, the third
        // ends the run and returns true. The caller must then remove it from runs.
        if (run.sent < run.chunks.size()) {
            ++run.sent;
            const Json message = Json{{"id", run.runId}, {"role", "assistant"}, {"content", replyContent(run, run.sent)},
                                      {"createdAtMs", run.startedAtMs}};
            gw.sendEvent("chat", Json{{"runId", run.runId}, {"sessionKey", run.key}, {"seq", ++run.seq}, {"state", "delta"},
                                      {"message", message}});
            sessionMessage(run.key, message, QStringLiteral("running"), run.fromApp);
            return false;
        }
        const Json message = Json{{"id", run.runId}, {"role", "assistant"}, {"content", replyContent(run, run.sent)},
                                  {"createdAtMs", nowMs()}, {"runId", run.runId}, {"stopReason", "stop"}};
        // Stored before the final events go out, so a history request they trigger already finds
        // the reply. Until this point the gateway's history lacks it, although the app has seen
        // its chunks.
        appendMessage(run.key, message);
        gw.sendEvent("chat", Json{{"runId", run.runId}, {"sessionKey", run.key}, {"seq", ++run.seq}, {"state", "final"},
                                  {"stopReason", "stop"}, {"message", message}});
        sessionMessage(run.key, message, QStringLiteral("completed"), run.fromApp);
        sessionsChanged(run.key);
        return true;
    }

    void releaseHeld()
    {
        // Empties the list before sending, so an answer held back meanwhile lands in a fresh list
        // and cannot disturb this loop.
        auto replies = std::exchange(held, {});
        for (auto &reply : replies)
            reply();
    }

    // --- the app's side ---

    // Lets the app take every event and finish the work they started (no request for a while).
    void quiet()
    {
        int before = -1;
        int rounds = 0;
        while (rounds < 2) {
            const int now = int(gw.requests().size());
            // The count must stay the same twice in a row. If it stands at 5 throughout, rounds
            // goes 0, 1, 2, with a wait after each, so even an idle app costs three waits; any new
            // request sets it back to 0.
            rounds = now == before ? rounds + 1 : 0;
            before = now;
            waitUntil([] { return false; }, 25);
        }
    }

    // Time goes on once the app took what came: timers (throttled notifications, cache writes,
    // reconnects) fire.
    void advance(Millis by)
    {
        quiet();
        clock.advance(by);
        quiet();
    }

    void reconnect()
    {
        // Answers held for the old connection are dropped, not sent on the new one, and the app
        // has to subscribe again. Running replies go on.
        held.clear();
        subscribed.clear();
        gw.closeClient(1012, QStringLiteral("gateway restarting"));
        // The loss must be noticed before the clock moves: the clock is manual, so time passed too
        // early would not count towards the reconnect delay.
        ASSERT_TRUE(waitUntil([&] { return !controller->isConnected(); }, 3000));
        clock.advance(MacGatewayController::kReconnectDelay);
        ASSERT_TRUE(waitUntil([&] { return controller->isConnected(); }, 5000));
        quiet();
    }

    void restart()
    {
        held.clear();
        subscribed.clear();
        // The old controller shuts down and its last traffic drains before the new one is built on
        // the same stores, so the two never work side by side.
        controller->dispose();
        controller.reset();
        quiet();
        make();
        // Not awaited to its end: a history answer of the connect may be held back.
        startTask(controller->connect());
        ASSERT_TRUE(waitUntil([&] { return controller->isConnected(); }, 5000));
        quiet();
    }

    QString ownerOf(const MobileChatMessage &m) const
    {
        for (const auto &id : {m.id, m.idempotencyKey})
            if (id && owners.contains(*id))
                return owners.at(*id);
        // The placeholder equals no session key, so strangers() reports a message the gateway
        // never issued just like one from the wrong session.
        return QStringLiteral("<unknown %1>").arg(m.id.value_or(QStringLiteral("no id")));
    }

    // Messages of `list` that the gateway keeps under another session than `key`.
    QStringList strangers(const QString &key, const QList<MobileChatMessage> &list) const
    {
        QStringList out;
        // The cache key is normalised before comparing, so a list kept under "main" is not taken
        // for a foreign one.
        for (const auto &m : list)
            if (const QString owner = ownerOf(m); owner != gatewayKey(key))
                out << QStringLiteral("%1 \"%2\" of %3").arg(m.id.value_or(QString()), m.text().left(40), owner);
        return out;
    }

    static QStringList idsOf(const QList<MobileChatMessage> &list)
    {
        QStringList out;
        for (const auto &m : list)
            out << m.id.value_or(QStringLiteral("<none>"));
        return out;
    }

    // Reads the ids through the model's own role, as a view would, so a model that missed an
    // update differs from the controller's list.
    QStringList shownIds() const
    {
        QStringList out;
        const ChatMessagesModel *model = controller->messagesModel();
        for (int i = 0; i < model->count(); ++i)
            out << model->data(model->index(i), ChatMessagesModel::IdRole).toString();
        return out;
    }

    // Every cached session holds only its own messages; the shown list is the selected session's
    // and is what the cache keeps for it.
    void checkSessions(const QString &when)
    {
        const MacGatewayController &c = *controller;
        const QString selected = c.selectedSessionKey();
        // Covers the sessions that are not selected as well, where a late answer or chunk stored
        // under the wrong key would otherwise go unseen.
        for (const auto &[key, list] : c.sessionState().messagesBySession.entries()) {
            const QStringList wrong = strangers(key, list);
            EXPECT_TRUE(wrong.isEmpty()) << when.toStdString() << ": the cache of " << key.toStdString() << " holds "
                                         << wrong.join(QStringLiteral("; ")).toStdString();
        }
        const QStringList wrong = strangers(selected, c.messages());
        EXPECT_TRUE(wrong.isEmpty()) << when.toStdString() << ": the shown list of " << selected.toStdString() << " holds "
                                     << wrong.join(QStringLiteral("; ")).toStdString();
        EXPECT_EQ(shownIds(), idsOf(c.messages())) << when.toStdString() << ": the messages model is behind the controller";
        // A selected session without a cache entry is not a failure; only an entry that differs
        // from the shown list is.
        if (const auto cached = c.cachedMessages(selected)) {
            EXPECT_EQ(idsOf(*cached), idsOf(c.messages())) << when.toStdString() << ": the cache of the selected " << selected.toStdString();
        }
    }

    // Looks up through gatewaySession(), so asking for an unknown key would add an empty session
    // to the table.
    QStringList gatewayIds(const QString &key)
    {
        QStringList out;
        for (const Json &m : gatewaySession(key).messages)
            out << json::textOr(m["id"]);
        return out;
    }

    // Every live session, selected in turn, shows the gateway's history as it is.
    void checkEverySessionShowsItsHistory(const QString &when)
    {
        // Works on a copy, because the gateway's handlers run during the waits and may change the
        // table being walked.
        for (const Session &s : std::vector<Session>(sessionTable)) {
            if (s.archived)
                continue;
            // Awaited here, unlike in the walk: with rng null no history answer is held back, so
            // the selection can finish.
            auto selecting = startTask(controller->selectSession(s.key));
            ASSERT_TRUE(waitUntil([&] { return selecting->done; }, 5000)) << when.toStdString() << ": selecting " << s.key.toStdString();
            quiet();
            EXPECT_EQ(controller->selectedSessionKey(), s.key) << when.toStdString();
            // Compares the ids in order, so a missing, doubled or misplaced message fails as well
            // as a foreign one.
            EXPECT_EQ(idsOf(controller->messages()), gatewayIds(s.key)) << when.toStdString() << ": " << s.key.toStdString();
            checkSessions(when + QStringLiteral(" (") + s.key + u')');
        }
    }

    // --- the walk ---

    template<typename T>
    T pick(const QList<T> &items)
    {
        // The list must not be empty, since the range would then end at -1. Callers check first,
        // or use the live keys, where the main session remains because the archive step leaves it
        // out.
        return items[std::uniform_int_distribution<qsizetype>(0, items.size() - 1)(*rng)];
    }

    QStringList liveGatewayKeys() const
    {
        QStringList keys;
        for (const Session &s : sessionTable)
            if (!s.archived)
                keys << s.key;
        return keys;
    }

    QStringList visibleKeys() const
    {
        QStringList keys;
        for (const auto &chat : controller->visibleChatSessions())
            keys << chat.key;
        return keys;
    }

    // One random step; yields what it did.
    QString step()
    {
        std::uniform_int_distribution<int> percent(0, 99);
        const int roll = percent(*rng);
        MacGatewayController &c = *controller;
        if (roll < 18) {
            const QStringList keys = visibleKeys();
            if (keys.isEmpty())
                return QStringLiteral("nothing to select");
            const QString key = pick(keys);
            // Started without waiting, as are creating, sending and archiving, so the next step
            // can overtake work that still hangs on a held answer.
            startTask(c.selectSession(key));
            return QStringLiteral("select ") + key;
        }
        if (roll < 23) {
            startTask(c.createSession());
            return QStringLiteral("create");
        }
        if (roll < 40) {
            // The text names the session selected while typing, which makes a message that ends up
            // elsewhere easy to spot in a failure.
            const QString text = QStringLiteral("Message %1 typed in %2").arg(++typed).arg(c.selectedSessionKey());
            startTask(c.sendMessage(text));
            return QStringLiteral("send \"") + text + u'"';
        }
        if (roll < 48) {
            const QString key = pick(liveGatewayKeys());
            ++typed;
            // Not from the app, so its session.message events arrive only if the app subscribed to
            // that session; otherwise it learns of the message from sessions.changed and the chat
            // events.
            startRun(key, QStringLiteral("Message %1 sent from the command line to %2").arg(typed).arg(key),
                     QStringLiteral("cli-%1").arg(typed), false);
            return QStringLiteral("command-line send to ") + key;
        }
        if (roll < 70) {
            if (runs.empty())
                return QStringLiteral("no reply streams");
            const auto index = std::uniform_int_distribution<size_t>(0, runs.size() - 1)(*rng);
            Run &run = runs[index];
            // Built before the step, because erasing the run below invalidates the reference it is
            // read from.
            const QString what = QStringLiteral("reply %1 of %2 ").arg(run.runId, run.key);
            if (stepRun(run)) {
                runs.erase(runs.begin() + qsizetype(index));
                return what + QStringLiteral("ends");
            }
            return what + QStringLiteral("chunk %1").arg(run.sent);
        }
        if (roll < 80) {
            QStringList keys = visibleKeys();
            keys.removeAll(kWalkMainKey);
            const QString selected = c.selectedSessionKey();
            // Favours the selected session in 60 of 100 cases, since archiving it forces the app
            // to move to another. Otherwise any visible chat but the main one is picked, which can
            // still be the selected one.
            const QString key = selected != kWalkMainKey && percent(*rng) < 60 ? selected : keys.isEmpty() ? QString() : pick(keys);
            if (key.isEmpty())
                return QStringLiteral("nothing to archive");
            startTask(c.archiveSession(key));
            return QStringLiteral("archive ") + key + (key == selected ? QStringLiteral(" (selected)") : QString());
        }
        if (roll < 84) {
            // A failed ASSERT inside only leaves reconnect(); the step still returns its name, and
            // the walk stops at its next HasFailure() check. The same holds for restart().
            reconnect();
            return QStringLiteral("reconnect");
        }
        if (roll < 87) {
            restart();
            return QStringLiteral("restart");
        }
        if (roll < 95) {
            // Taken first, as releasing empties the list.
            const auto n = held.size();
            releaseHeld();
            return QStringLiteral("history answers come (%1)").arg(n);
        }
        advance(std::chrono::minutes(std::uniform_int_distribution<int>(1, 8)(*rng)));
        return QStringLiteral("minutes pass");
    }

    void walk(quint32 seed, int steps)
    {
        std::mt19937 generator(seed);
        std::cout << "session walk seed " << seed << " steps " << steps << std::endl;
        connected();
        // Set only after connected() returned: that call waits for the connect to finish, and a
        // history answer held back at random would leave it waiting.
        rng = &generator;
        QStringList trail;
        // Stops at the first failure, so the last line of the trail is the step that broke the
        // rule.
        for (int i = 0; i < steps && !HasFailure(); ++i) {
            trail << step();
            // At least one notification interval passes after each step, so throttled updates are
            // due before the check compares the model with the controller. The upper end is 20
            // seconds.
            advance(Millis(std::uniform_int_distribution<int>(int(MacGatewayController::kDeltaNotifyInterval.count()), 20000)(generator)));
            checkSessions(QStringLiteral("seed %1 step %2 (%3)").arg(seed).arg(i).arg(trail.last()));
        }
        // From here on the gateway answers at once.
        rng = nullptr;
        if (!HasFailure()) {
            // The late answers go out before the remaining replies are played to their end, so the
            // final comparison starts with nothing pending.
            releaseHeld();
            while (!runs.empty()) {
                if (stepRun(runs.front()))
                    runs.erase(runs.begin());
                quiet();
            }
            quiet();
            checkEverySessionShowsItsHistory(QStringLiteral("seed %1 at the end").arg(seed));
        }
        if (!HasFailure()) {
            // Lets the delayed cache write fall due before the restart, so that the new controller
            // starts from saved state.
            advance(MacGatewayController::kPersistDelay);
            restart();
            checkEverySessionShowsItsHistory(QStringLiteral("seed %1 after a restart").arg(seed));
        }
        // Prints the steps taken, one to a line, so a failure can be followed without running the
        // walk again.
        if (HasFailure())
            std::cout << "session walk seed " << seed << ":\n  " << trail.join(QStringLiteral("\n  ")).toStdString() << std::endl;
    }

    // Points to the generator local to walk(), which sets it back to null before it ends; a
    // handler must check it before drawing.
    std::mt19937 *rng = nullptr;
    std::vector<Session> sessionTable;
    // Maps message ids, idempotency keys and run ids to their session. Entries are never removed,
    // so messages of archived sessions can still be attributed.
    std::map<QString, QString> owners;
    std::vector<Run> runs;
    QSet<QString> subscribed;
    // History answers waiting to be sent, each with the payload fixed at the time of the request.
    std::vector<std::function<void()>> held;
    int runCount = 0;
    int typed = 0;
};

TEST_P(SessionWalk, EverySessionKeepsOnlyItsOwnMessages)
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Text that is not a number becomes 0, which skips the random steps and runs only the closing
    // checks.
    const int steps = env.value(QStringLiteral("VELTRIO_SESSION_WALK_STEPS"), QStringLiteral("60")).toInt();
    quint32 seed = GetParam();
    if (env.contains(QStringLiteral("VELTRIO_SESSION_WALK_SEED"))) {
        // The given seed replaces the first parameter; skipping the others keeps the same walk
        // from running once per listed seed.
        if (seed != kWalkSeeds[0])
            GTEST_SKIP() << "one walk of the seed asked for";
        seed = env.value(QStringLiteral("VELTRIO_SESSION_WALK_SEED")).toUInt();
    }
    walk(seed, steps);
}

// Each seed becomes a test of its own, so one failing walk does not keep the others from running.
INSTANTIATE_TEST_SUITE_P(Seeds, SessionWalk, ::testing::ValuesIn(kWalkSeeds));

} // namespace session_walk
