// The sign-in dialog's view model over a scripted account side, a scripted browser opener and a
// manual clock: validation, what is sent, the mode switch, errors as they come, the Google device
// flow's polling rhythm and outcomes, and a dialog closed while its sign-in runs.
#include "app/mac_i18n.h"
#include "core/errors.h"
#include "core/preference_store.h"
#include "platform/url_opener.h"
#include "screens/home/sign_in_dialog_model.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using testing_support::drainEvents;
using testing_support::startTask;

namespace {

// One record serves both ways of signing in, so the tests can compare what was sent in either
// case. A session sign-in leaves create false.
struct SignInCall
{
    QString relay;
    bool create = false;
    QString label;
    QString username;
    QString password;
};

// Both sign-in methods log their arguments as soon as they are called and then share finishSignIn,
// so a call is visible in the lists even while the gate still holds its result back.
class ScriptedAccount : public SignInBackend
{
public:
    explicit ScriptedAccount(Clock &clock) : m_clock(clock) {}

    QList<SignInCall> signIns;
    QList<SignInCall> sessionSignIns; // password holds the session token
    std::optional<QString> failSignInWith;
    // Picks the exception type for failSignInWith: StateError when true, VeltrioError otherwise.
    // The dialog words the two differently.
    bool failAsStateError = false;
    // While set, sign-ins wait for it.
    std::shared_ptr<Completer<bool>> gate;
    QString label = QStringLiteral("Ada's Mac");

    // The Google tests set expiresAtMs from the manual clock before starting, since the deadline
    // is an absolute time and not a duration.
    RelayOAuthDeviceFlow flow{QStringLiteral("dfl_1"), QStringLiteral("https://relay.example.test/oauth/google/abc"), 0, 1200};
    QStringList flowRelays;
    // Answers in order; the last repeats. A std::nullopt status fails the request.
    QList<std::optional<RelayOAuthDeviceStatus>> statuses{RelayOAuthDeviceStatus{QStringLiteral("pending"), {}, {}, {}}};
    // The clock reading of each status request. Its length also selects the next scripted answer,
    // so clearing it restarts the script.
    QList<qint64> statusAtMs;

    QCoro::Task<RedeemedPair> finishSignIn()
    {
        // The local copy keeps this completer alive while the coroutine is suspended, even if a
        // test puts another one in gate meanwhile.
        if (auto g = gate) {
            auto wait = g->wait();
            co_await wait;
        }
        // Read only after the gate opens, so a test can decide on failure while the sign-in is
        // already waiting.
        if (failSignInWith) {
            if (failAsStateError)
                throw StateError(*failSignInWith);
            throw VeltrioError(*failSignInWith);
        }
        RedeemedPair pair{label};
        co_return pair;
    }
    QCoro::Task<RedeemedPair> signInAndRegister(QString relay, bool create, QString label, QString username,
                                                QString password) override
    {
        signIns.append({relay, create, label, username, password});
        return finishSignIn();
    }
    QCoro::Task<RedeemedPair> signInWithSessionAndRegister(QString relay, QString label, QString token, QString username) override
    {
        // The token goes into the password slot, which lets the tests read it from the same record
        // type.
        sessionSignIns.append({relay, false, label, username, token});
        return finishSignIn();
    }
    QCoro::Task<RelayOAuthDeviceFlow> startOAuthDeviceFlow(QString relay) override
    {
        flowRelays << relay;
        RelayOAuthDeviceFlow copy = flow;
        co_return copy;
    }
    QCoro::Task<RelayOAuthDeviceStatus> oauthDeviceStatus(QString, QString flowId) override
    {
        EXPECT_EQ(flowId, flow.id);
        statusAtMs << m_clock.nowMs();
        // The request was logged just above, so the first one reads index 0. With three answers a
        // fifth request takes min(4, 2) = 2, the last one again. The list must not be empty, or
        // the index would be -1.
        const std::optional<RelayOAuthDeviceStatus> answer = statuses.at(std::min<qsizetype>(statusAtMs.size() - 1, statuses.size() - 1));
        if (!answer)
            throw VeltrioError(QStringLiteral("Relay HTTP 502: bad gateway"));
        RelayOAuthDeviceStatus copy = *answer;
        co_return copy;
    }

private:
    Clock &m_clock;
};

// Logs the address before it fails, so a refused attempt is recorded as well. There are two ways
// to fail: throws raises an error as if the command could not start, and a nonzero exitCode
// returns a result with an error text.
class ScriptedOpener : public UrlOpener
{
public:
    QStringList opened;
    int exitCode = 0;
    bool throws = false;
    QCoro::Task<OpenResult> open(QString url) override
    {
        opened << url;
        if (throws)
            throw VeltrioError(QStringLiteral("Failed to start xdg-open: No such file or directory"));
        OpenResult result{exitCode, exitCode ? QStringLiteral("no browser") : QString()};
        co_return result;
    }
};

// Members are built in declaration order and destroyed in reverse. The clock therefore comes
// before the account that refers to it, prefs before i18n, and dialog last, so that it goes before
// the opener, clock and i18n it holds as plain pointers.
class SignInDialog : public ::testing::Test
{
protected:
    SignInDialog()
    {
        SignInDialogModel::Parts parts;
        parts.backend = account;
        parts.opener = &opener;
        parts.clock = &clock;
        parts.i18n = &i18n;
        parts.hostName = [] { return QStringLiteral("ada-mbp"); };
        parts.defaultRelayBaseUrl = QStringLiteral("https://relay.default.test");
        dialog = std::make_unique<SignInDialogModel>(parts);
    }

    // Fills the form and submits, to the end.
    void submit(const QString &email, const QString &password)
    {
        dialog->setEmail(email);
        dialog->setPassword(password);
        // Waits for the whole submit, so it suits only sign-ins that can finish unaided. Tests
        // that set a gate use startTask and open the gate themselves.
        testing_support::runTask(dialog->submitAsync());
    }
    // Moves the clock in steps until the dialog is idle again (or the step limit).
    void runClockUntilIdle(Millis step = Millis(100), int maxSteps = 2000)
    {
        // Lets a task that was just started run up to its first wait; without this the loop could
        // look at busy too early.
        drainEvents();
        // Time moves only here, with events drained after each step so that due waits can resume.
        // The default 100 ms divides 800, 1200 and 2500 evenly, so polls are logged at exact
        // times. The limit of 2000 steps is 200 seconds of clock time, which keeps a dialog that
        // stays busy from hanging the test.
        for (int i = 0; i < maxSteps && dialog->busy(); ++i) {
            clock.advance(step);
            drainEvents(2);
        }
    }
    qint64 ms(qint64 offset) const { return startMs + offset; }

    ManualClock clock;
    qint64 startMs = clock.nowMs();
    MemoryPreferenceStore prefs;
    MacI18n i18n{prefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    std::shared_ptr<ScriptedAccount> account = std::make_shared<ScriptedAccount>(clock);
    ScriptedOpener opener;
    std::unique_ptr<SignInDialogModel> dialog;
};

TEST_F(SignInDialog, EmptyFieldsAreRefusedWithoutARequest)
{
    struct Case
    {
        QString email, password;
        MacLanguage language;
        QString error;
    };
    // The email is checked first, so two empty fields report the email. An email of only spaces or
    // tabs counts as empty.
    const QList<Case> cases{{"   ", "secret", MacLanguage::en, "Email is required"},
                            {"", "", MacLanguage::en, "Email is required"},
                            {"ada@example.test", "", MacLanguage::en, "Password is required"},
                            {" \t", "x", MacLanguage::zh, QStringLiteral("邮箱不能为空")},
                            {"ada@example.test", "", MacLanguage::zh, QStringLiteral("密码不能为空")}};
    for (const Case &c : cases) {
        // Set before submitting, so the refusal is read in the language of the case.
        i18n.setMode(c.language == MacLanguage::zh ? MacLanguageMode::zh : MacLanguageMode::en);
        dialog->open(false);
        submit(c.email, c.password);
        EXPECT_EQ(dialog->error(), c.error) << c.email.toStdString();
        EXPECT_FALSE(dialog->busy());
        EXPECT_TRUE(dialog->shown());
    }
    EXPECT_TRUE(account->signIns.isEmpty());
}

TEST_F(SignInDialog, SendsTheTrimmedEmailThePasswordAsTypedAndTheHostName)
{
    QSignalSpy signedIn(dialog.get(), &SignInDialogModel::signedIn);
    QSignalSpy closed(dialog.get(), &SignInDialogModel::closed);
    dialog->open(true);
    // The spaces around the email must go, but those in the password belong to it and must arrive
    // untouched.
    submit("  ada@example.test ", "  pass word ");
    ASSERT_EQ(account->signIns.size(), 1);
    const SignInCall call = account->signIns.first();
    EXPECT_EQ(call.relay, "https://relay.default.test") << "no relay configured yet: the default endpoint";
    EXPECT_TRUE(call.create);
    EXPECT_EQ(call.label, "ada-mbp");
    EXPECT_EQ(call.username, "ada@example.test");
    EXPECT_EQ(call.password, "  pass word ");
    EXPECT_FALSE(dialog->shown());
    EXPECT_EQ(closed.count(), 1);
    ASSERT_EQ(signedIn.count(), 1);
    EXPECT_EQ(signedIn.at(0).at(0).toString(), "Ada's Mac");
    EXPECT_TRUE(dialog->password().isEmpty()) << "nothing typed outlives the dialog";

    // A relay named by the hub status wins over the default.
    dialog->setStatusRelayBaseUrl(QStringLiteral("https://relay.mine.test/"));
    dialog->open(false);
    submit("ada@example.test", "pw");
    // The configured address is passed on as given, with its trailing slash.
    EXPECT_EQ(account->signIns.last().relay, "https://relay.mine.test/");
    EXPECT_FALSE(account->signIns.last().create);
    // A blank address counts as none, so the default applies again instead of the previously
    // configured one.
    dialog->setStatusRelayBaseUrl(QStringLiteral("  "));
    EXPECT_EQ(dialog->relayBaseUrl(), "https://relay.default.test");
}

TEST_F(SignInDialog, TheModeSwitchChangesTitleAdviceAndButton)
{
    dialog->open(false);
    EXPECT_EQ(dialog->title(), "Sign in to Veltrio");
    EXPECT_FALSE(dialog->createAccount()) << "no advice line in sign-in mode";
    EXPECT_EQ(dialog->mainButtonLabel(), "Sign in and connect");
    dialog->setCreateAccount(true);
    EXPECT_EQ(dialog->title(), "Create your Veltrio account");
    EXPECT_EQ(dialog->intro(), MacStrings().authIntroCreate());
    EXPECT_TRUE(dialog->createAccount());
    EXPECT_EQ(dialog->mainButtonLabel(), "Create account and connect");
    dialog->setCreateAccount(false);
    EXPECT_EQ(dialog->mainButtonLabel(), "Sign in and connect");
    EXPECT_TRUE(dialog->obscurePassword());
    dialog->toggleObscurePassword();
    EXPECT_FALSE(dialog->obscurePassword());

    // Neither the mode nor the eye changes while busy; Cancel does nothing either.
    account->gate = std::make_shared<Completer<bool>>();
    dialog->setEmail("ada@example.test");
    dialog->setPassword("pw");
    auto running = startTask(dialog->submitAsync());
    drainEvents();
    ASSERT_TRUE(dialog->busy());
    dialog->setCreateAccount(true);
    dialog->toggleObscurePassword();
    // The dialog stays shown because cancel is ignored while busy; dismiss is the call that closes
    // it during a run.
    dialog->cancel();
    EXPECT_FALSE(dialog->createAccount());
    EXPECT_FALSE(dialog->obscurePassword());
    EXPECT_TRUE(dialog->shown());
    account->gate->complete(true);
    ASSERT_TRUE(testing_support::waitUntil([&] { return running->done; }));
    EXPECT_FALSE(dialog->shown());
}

TEST_F(SignInDialog, FailuresShowTheirTextAndANewAttemptClearsIt)
{
    dialog->open(false);
    // A StateError gets the general sentence, while its own message is kept apart as the detail.
    account->failSignInWith = QStringLiteral("Relay did not return a session token");
    account->failAsStateError = true;
    submit("ada@example.test", "pw");
    // In words; the error's own text (without "Bad state: ") is the detail.
    EXPECT_EQ(dialog->error(), "Something went wrong.");
    EXPECT_EQ(dialog->errorDetail(), "Relay did not return a session token");
    EXPECT_FALSE(dialog->busy());
    EXPECT_TRUE(dialog->shown());

    account->failSignInWith = QStringLiteral("Relay HTTP 401: invalid credentials");
    account->failAsStateError = false;
    // Holding the second attempt open is what makes the cleared error observable; without the gate
    // the next failure would already have replaced it. The fields are not filled again, so the
    // form has to keep its content after a failure.
    account->gate = std::make_shared<Completer<bool>>();
    auto running = startTask(dialog->submitAsync());
    drainEvents();
    EXPECT_TRUE(dialog->error().isEmpty()) << "cleared as the attempt starts";
    account->gate->complete(true);
    ASSERT_TRUE(testing_support::waitUntil([&] { return running->done; }));
    EXPECT_EQ(dialog->error(),
              "The account server did not accept the sign-in. Check the e-mail, user name and password, or sign in again.");
    EXPECT_EQ(dialog->errorDetail(), "Relay HTTP 401: invalid credentials");
    // No new attempt is made here: the same failure has to be put into words again when it is
    // read, so the model cannot simply store the English sentence.
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(dialog->error(), "账号服务器没有接受登录。请检查邮箱、用户名和密码，或重新登录。") << "a shown error follows the language";
}

TEST_F(SignInDialog, GooglePollsAtTheIntervalHeldBetween800And2500)
{
    struct Case
    {
        qint64 pollIntervalMs;
        qint64 expectedGap;
    };
    // An interval of 100 is raised to 800, 10000 is lowered to 2500, and 1200 lies inside the
    // range and stays.
    for (const Case &c : QList<Case>{{100, 800}, {10000, 2500}, {1200, 1200}}) {
        SCOPED_TRACE(c.pollIntervalMs);
        account->statusAtMs.clear();
        const qint64 started = clock.nowMs();
        // Even the slowest case needs only 3 x 2500 = 7500 ms, so the deadline plays no part in
        // these runs.
        account->flow.expiresAtMs = started + 60000;
        account->flow.pollIntervalMs = c.pollIntervalMs;
        const RelayOAuthDeviceStatus pending{QStringLiteral("pending"), {}, {}, {}};
        const RelayOAuthDeviceStatus complete{QStringLiteral("complete"), QStringLiteral("vst_google_1"), QStringLiteral("ada@gmail.test"), {}};
        account->statuses = {pending, pending, complete};
        dialog->open(false);
        auto running = startTask(dialog->submitGoogleAsync());
        drainEvents();
        EXPECT_TRUE(dialog->googleWaiting());
        runClockUntilIdle();
        ASSERT_TRUE(running->done);
        ASSERT_EQ(account->statusAtMs.size(), 3);
        // The first request also comes one full gap after the start, not at once.
        EXPECT_EQ(account->statusAtMs.at(0) - started, c.expectedGap);
        EXPECT_EQ(account->statusAtMs.at(2) - account->statusAtMs.at(1), c.expectedGap);
        EXPECT_FALSE(dialog->shown());
    }
    // The browser is opened once per sign-in, not once per poll.
    EXPECT_EQ(opener.opened.size(), 3);
    EXPECT_EQ(opener.opened.first(), account->flow.authUrl);
}

TEST_F(SignInDialog, GoogleCompletionRegistersWithTheSessionAndBringsTheAppForward)
{
    account->flow.expiresAtMs = clock.nowMs() + 30000;
    // The very first poll answers "complete", so no pending round comes before the registration.
    account->statuses = {RelayOAuthDeviceStatus{QStringLiteral("complete"), QStringLiteral("vst_google_1"), QStringLiteral("ada@gmail.test"), {}}};
    QSignalSpy front(dialog.get(), &SignInDialogModel::bringToFrontRequested);
    QSignalSpy signedIn(dialog.get(), &SignInDialogModel::signedIn);
    dialog->open(false);
    auto running = startTask(dialog->submitGoogleAsync());
    runClockUntilIdle();
    ASSERT_TRUE(running->done);
    ASSERT_EQ(account->sessionSignIns.size(), 1);
    const SignInCall call = account->sessionSignIns.first();
    EXPECT_EQ(call.relay, "https://relay.default.test");
    EXPECT_EQ(call.label, "ada-mbp");
    // The token and the user name come from the status answer, not from the form, which was never
    // filled in.
    EXPECT_EQ(call.password, "vst_google_1");
    EXPECT_EQ(call.username, "ada@gmail.test");
    EXPECT_EQ(front.count(), 1);
    EXPECT_EQ(signedIn.count(), 1);
    EXPECT_EQ(account->flowRelays, QStringList{"https://relay.default.test"});
}

TEST_F(SignInDialog, GoogleOutcomesThatAreNotSuccess)
{
    struct Case
    {
        const char *name;
        QList<std::optional<RelayOAuthDeviceStatus>> statuses;
        qint64 expiresIn; // from the start; 0 or less: already past
        int openerExit;
        QString error;
        int statusRequests;
        // Left empty where there is no text from the server or an error to pass on; the headline
        // then stands alone.
        QString detail = {};
    };
    const RelayOAuthDeviceStatus pending{QStringLiteral("pending"), {}, {}, {}};
    // The request counts show where each run stops. With a 1200 ms interval and a 5000 ms
    // deadline, polls at 1200, 2400, 3600 and 4800 are in time; the deadline has not passed after
    // the fourth, so a fifth request still follows before the timeout is reported. A past deadline
    // or an unopened browser leads to none.
    const QList<Case> cases{
        {"denied with its text", {pending, RelayOAuthDeviceStatus{"denied", {}, {}, QStringLiteral("Google sign-in was denied in the browser.")}},
         60000, 0, "Google sign-in failed. Try again.", 2, "Google sign-in was denied in the browser."},
        {"failed without text", {RelayOAuthDeviceStatus{"expired", {}, {}, {}}}, 60000, 0, "Google sign-in failed. Try again.", 1},
        {"complete without a token", {RelayOAuthDeviceStatus{"complete", QString(), {}, {}}}, 60000, 0,
         "Google sign-in failed. Try again.", 1},
        {"a status request fails: no retry", {pending, std::nullopt}, 60000, 0, "The account server has a problem. Try again later.",
         2, "Relay HTTP 502: bad gateway"},
        {"deadline passes while pending", {pending}, 5000, 0, "Google sign-in timed out. Start again.", 5},
        {"deadline already past", {pending}, 0, 0, "Google sign-in timed out. Start again.", 0},
        {"the browser cannot be opened", {pending}, 60000, 1, "Could not open the browser. Check your system settings.", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Also rewinds the script, so each case starts at its first answer.
        account->statusAtMs.clear();
        account->statuses = c.statuses;
        account->flow.pollIntervalMs = 1200;
        account->flow.expiresAtMs = c.expiresIn > 0 ? clock.nowMs() + c.expiresIn : 0;
        opener.exitCode = c.openerExit;
        dialog->open(false);
        auto running = startTask(dialog->submitGoogleAsync());
        runClockUntilIdle();
        ASSERT_TRUE(running->done);
        EXPECT_EQ(dialog->error(), c.error);
        EXPECT_EQ(dialog->errorDetail(), c.detail);
        EXPECT_EQ(account->statusAtMs.size(), c.statusRequests);
        // Unlike a success, a failed outcome leaves the dialog open and idle, ready for another
        // try.
        EXPECT_TRUE(dialog->shown());
        EXPECT_FALSE(dialog->busy());
    }
    // Covers the "complete" answer without a token too: it must not reach the registration.
    EXPECT_TRUE(account->sessionSignIns.isEmpty());

    // The Chinese texts, and an opener that cannot even start.
    i18n.setMode(MacLanguageMode::zh);
    opener.exitCode = 0;
    // An opener that throws must end in the same message as one that returns a nonzero exit code,
    // and the exception must not escape from the task.
    opener.throws = true;
    dialog->open(false);
    auto running = startTask(dialog->submitGoogleAsync());
    runClockUntilIdle();
    EXPECT_EQ(dialog->error(), QStringLiteral("无法打开浏览器，请检查系统设置。"));
}

TEST_F(SignInDialog, AClosedDialogLetsItsSignInFinishWithoutTouchingTheNextOne)
{
    QSignalSpy signedIn(dialog.get(), &SignInDialogModel::signedIn);
    account->gate = std::make_shared<Completer<bool>>();
    dialog->open(false);
    dialog->setEmail("ada@example.test");
    dialog->setPassword("pw");
    auto first = startTask(dialog->submitAsync());
    drainEvents();
    ASSERT_TRUE(dialog->busy());
    // Closes the dialog but does not stop the sign-in, which is still waiting at the gate.
    dialog->dismiss();
    EXPECT_FALSE(dialog->shown());

    // A new dialog opens while the old sign-in still runs; then the old one fails.
    dialog->open(true);
    // Set before the gate opens, because the waiting sign-in reads it only afterwards. The failure
    // thus belongs to the old run while the new dialog is on screen.
    account->failSignInWith = QStringLiteral("Relay HTTP 500: boom");
    account->gate->complete(true);
    ASSERT_TRUE(testing_support::waitUntil([&] { return first->done; }));
    EXPECT_TRUE(dialog->shown());
    EXPECT_FALSE(dialog->busy());
    EXPECT_TRUE(dialog->error().isEmpty()) << "the old run does not write into the new dialog";
    // The new dialog was opened in create mode, so this shows that the old run did not reset its
    // mode either.
    EXPECT_TRUE(dialog->createAccount());

    // One that succeeds after its dialog closed gives no result either.
    account->failSignInWith.reset();
    // The earlier gate is already completed and would let this sign-in through at once; a fresh
    // one holds it until after the dismiss.
    account->gate = std::make_shared<Completer<bool>>();
    dialog->setEmail("ada@example.test");
    dialog->setPassword("pw");
    auto second = startTask(dialog->submitAsync());
    drainEvents();
    dialog->dismiss();
    account->gate->complete(true);
    ASSERT_TRUE(testing_support::waitUntil([&] { return second->done; }));
    EXPECT_EQ(account->signIns.size(), 2) << "the sign-in itself ran to its end";
    // The spy has watched since the start, so neither the failed nor the successful late run may
    // emit signedIn.
    EXPECT_EQ(signedIn.count(), 0);
    EXPECT_FALSE(dialog->shown());

    // And the model may go away while a Google sign-in polls.
    account->flow.expiresAtMs = clock.nowMs() + 60000;
    account->statuses = {RelayOAuthDeviceStatus{QStringLiteral("pending"), {}, {}, {}}};
    dialog->open(false);
    auto third = startTask(dialog->submitGoogleAsync());
    drainEvents();
    // Destroys the model while its task waits between polls. The coroutine must keep what it needs
    // alive by itself and must not touch the model when it resumes.
    dialog.reset();
    // 70000 ms is past both the next poll and the 60000 ms deadline, so whichever wait is pending
    // falls due and the task has to end.
    clock.advance(Millis(70000));
    drainEvents();
    EXPECT_TRUE(third->done);
}

} // namespace
