// The sign-in dialog's view model against the stand-in relay and gateway, through the real service
// control: creating an account by e-mail, and Google sign-in completing once its approval page is
// approved (the test posts the page's form, as the user's browser would). The dialog's polling runs
// on the manual clock; the relay and the gateway are real processes.
#include "integration/app/mac_control_fixture.h"
#include "integration/relay/relay_process.h"
#include "support/recording_opener.h"
#include "screens/home/sign_in_dialog_model.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QUrlQuery>

using namespace mac_control_testing;
using testing_support::RecordingOpener;
using testing_support::startTask;
using testing_support::waitUntil;

namespace {

// Upper bound in real milliseconds for one exchange with the relay and gateway processes. The
// Google approval loop splits it over its 20 rounds, 3000 ms each.
constexpr int kStandInLimitMs = 60000;

// Posts the approval page's form: the Google account and the decision.
int postApproval(const QString &authUrl, const QString &email, const QString &decision)
{
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(authUrl)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    QUrlQuery form;
    // QUrlQuery leaves a plus sign as it is, and a form decoder reads that as a space, so the
    // address is percent-encoded first: "a+b" goes in as "a%2Bb".
    form.addQueryItem(QStringLiteral("email"), QString::fromLatin1(QUrl::toPercentEncoding(email)));
    form.addQueryItem(QStringLiteral("decision"), decision);
    QNetworkReply *reply = network.post(request, form.toString(QUrl::FullyEncoded).toUtf8());
    // The wait keeps the event loop turning, which the reply needs to arrive. If it runs out, the
    // status attribute is unset and toInt() gives 0, so the callers' check for 200 fails.
    waitUntil([&] { return reply->isFinished(); }, 10000);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

// GoogleTest builds a new fixture object for each test, so opener.opened starts empty. The Google
// tests rely on that when they take its first entry as the approval link.
class SignInAgainstTheRelay : public MacControlTest
{
protected:
    // Builds the dialog over the real service control. Call it after the relay has started, since
    // it needs the relay's address, and once per test: a second call replaces m_dialog and leaves
    // the earlier reference dangling.
    SignInDialogModel &dialog(const QString &relayUrl)
    {
        // The relay dates its flows by the wall clock; the manual clock starts there.
        clock.setNow(QDateTime::currentDateTimeUtc());
        MacControlService &control = service(gateway.healthUrl());
        SignInDialogModel::Parts parts;
        parts.backend = std::make_shared<ServiceSignInBackend>(control, clock);
        // Records the approval link instead of starting a browser, which lets the tests read the
        // link and post the form themselves.
        parts.opener = &opener;
        parts.clock = &clock;
        // A fixed name, so that the signedIn argument and the saved credentials' label can be
        // compared with "test-host" on any machine.
        parts.hostName = [] { return QStringLiteral("test-host"); };
        // The .invalid domain is reserved and never resolves, so a sign-in can only succeed if the
        // dialog uses the address set from the status below in place of this default.
        parts.defaultRelayBaseUrl = QStringLiteral("https://relay.invalid");
        m_dialog = std::make_unique<SignInDialogModel>(parts);
        m_dialog->setStatusRelayBaseUrl(relayUrl);
        return *m_dialog;
    }

    relay_testing::RelayProcess relay;
    StandInGateway gateway;
    RecordingOpener opener;
    // Declared after opener, which it points to, so it is destroyed first.
    std::unique_ptr<SignInDialogModel> m_dialog;
};

TEST_F(SignInAgainstTheRelay, CreatesTheAccountByEmailAndRegistersThisMachine)
{
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    SignInDialogModel &d = dialog(relay.url());
    QSignalSpy signedIn(&d, &SignInDialogModel::signedIn);
    d.open(true);
    // The surrounding spaces are deliberate: the saved user name below has to come out without
    // them.
    d.setEmail("  grace@example.test ");
    d.setPassword("correct horse 42");
    testing_support::runTask(d.submitAsync(), kStandInLimitMs);

    EXPECT_TRUE(d.error().isEmpty()) << d.error().toStdString();
    EXPECT_FALSE(d.shown());
    ASSERT_EQ(signedIn.count(), 1);
    EXPECT_EQ(signedIn.at(0).at(0).toString(), "test-host");
    // Reads back what the sign-in stored, so the test covers the saved credentials as well as the
    // dialog's own state.
    const auto saved = loadCredentials();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->username, "grace@example.test");
    EXPECT_EQ(saved->relayBaseUrl, relay.url());
    EXPECT_EQ(saved->label, "test-host");

    // The same account again, in sign-in mode but with a wrong password: the relay's refusal shows.
    d.open(false);
    d.setEmail("grace@example.test");
    d.setPassword("wrong");
    testing_support::runTask(d.submitAsync(), kStandInLimitMs);
    // A refused sign-in keeps the dialog open, with a general message in error() and the relay's
    // HTTP status in errorDetail().
    EXPECT_TRUE(d.shown());
    EXPECT_EQ(d.error(), "The account server did not accept the sign-in. Check the e-mail, user name and password, or sign in again.");
    EXPECT_TRUE(d.errorDetail().startsWith("Relay HTTP 401")) << d.errorDetail().toStdString();
}

TEST_F(SignInAgainstTheRelay, GoogleSignInCompletesWhenTheBrowserApproves)
{
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    SignInDialogModel &d = dialog(relay.url());
    QSignalSpy signedIn(&d, &SignInDialogModel::signedIn);
    QSignalSpy front(&d, &SignInDialogModel::bringToFrontRequested);
    d.open(false);
    // Started without waiting for its end, because the task finishes only after the approval that
    // this test posts further down.
    auto running = startTask(d.submitGoogleAsync());
    ASSERT_TRUE(waitUntil([&] { return !opener.opened.isEmpty(); }, 10000));
    const QString authUrl = opener.opened.first();
    EXPECT_TRUE(authUrl.startsWith(relay.url() + "/oauth/google/")) << authUrl.toStdString();

    // Still pending: one poll later nothing has changed.
    clock.advance(Millis(1500));
    // The condition is never true, so this simply runs the event loop for 300 ms of real time,
    // giving the poll started by the clock step a chance to be answered.
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(d.busy());
    EXPECT_TRUE(d.googleWaiting());

    EXPECT_EQ(postApproval(authUrl, "ada@gmail.test", "approve"), 200);
    // Polls are due on the manual clock but answered by a real process, so each round moves the
    // clock 1500 ms and then allows up to 3000 ms of real time. Twenty rounds cover 30 seconds of
    // dialog time.
    for (int i = 0; i < 20 && !running->done; ++i) {
        clock.advance(Millis(1500));
        waitUntil([&] { return running->done; }, kStandInLimitMs / 20);
    }
    ASSERT_TRUE(running->done);
    EXPECT_TRUE(d.error().isEmpty()) << d.error().toStdString();
    EXPECT_FALSE(d.shown());
    // The user is in the browser at this point, so completion asks once for the app's window to
    // come forward.
    EXPECT_EQ(front.count(), 1);
    ASSERT_EQ(signedIn.count(), 1);
    const auto saved = loadCredentials();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->username, "ada@gmail.test");
    EXPECT_EQ(saved->label, "test-host");
    EXPECT_FALSE(logs.all().contains(saved->sessionToken)) << "the session token never reaches a log line";
}

TEST_F(SignInAgainstTheRelay, GoogleSignInDeniedInTheBrowserSaysSoWithTheRelaysTextBehindDetails)
{
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    SignInDialogModel &d = dialog(relay.url());
    d.open(false);
    auto running = startTask(d.submitGoogleAsync());
    ASSERT_TRUE(waitUntil([&] { return !opener.opened.isEmpty(); }, 10000));
    // The page answers 200 to a denial too. The status only says that the form was accepted; the
    // dialog learns the decision from its next polls.
    EXPECT_EQ(postApproval(opener.opened.first(), "ada@gmail.test", "deny"), 200);
    for (int i = 0; i < 20 && !running->done; ++i) {
        clock.advance(Millis(1500));
        waitUntil([&] { return running->done; }, 1000);
    }
    ASSERT_TRUE(running->done);
    EXPECT_EQ(d.error(), "Google sign-in failed. Try again.");
    EXPECT_EQ(d.errorDetail(), "Google sign-in was denied in the browser.");
    // A denial leaves the dialog open for another try and stores no credentials.
    EXPECT_TRUE(d.shown());
    EXPECT_FALSE(loadCredentials());
}

} // namespace
