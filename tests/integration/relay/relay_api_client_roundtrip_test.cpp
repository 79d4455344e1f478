// The app's relay client against the stand-in relay: the executable for the whole round trip, and
// the server in process on a manual clock for everything that expires.
#include "core/errors.h"
#include "core/http_client.h"
#include "relay_bridge/relay_api_client.h"
#include "relay_process.h"
#include "relay_server.h"
#include "support/run_task.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using relay_testing::RelayProcess;
using testing_support::runTask;

namespace {

// Runs the call to its end and returns the text of the StateError it threw, so a refusal can be
// compared as one string. A call that succeeds or throws something else records a failure without
// stopping the test and returns a null string, so the caller's own comparison against a real
// message fails as well.
template<typename T>
QString stateErrorOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const StateError &e) {
        return e.message();
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not a StateError: " << e.what();
        return {};
    }
    ADD_FAILURE() << "the call succeeded";
    return {};
}

// Works on its own copy of the ticket and leaves every other field and query item as issued. The
// first character becomes B if it was A and A otherwise, so it is sure to differ: "Axyz" gives
// "Bxyz" and "Qxyz" gives "Axyz". The signature must have at least one character.
RelayAttachmentUploadTicket withFlippedSignature(RelayAttachmentUploadTicket ticket)
{
    QUrl url(ticket.uploadUrl);
    QUrlQuery query(url);
    QString signature = query.queryItemValue("signature");
    signature[0] = signature[0] == u'A' ? u'B' : u'A';
    // addQueryItem() appends and does not replace, so without this removal the URL would carry
    // both the old and the changed signature.
    query.removeQueryItem("signature");
    query.addQueryItem("signature", signature);
    url.setQuery(query);
    ticket.uploadUrl = url.toString();
    return ticket;
}

TEST(RelayApiClientRoundTrip, AgainstTheStandInRelay)
{
    RelayProcess relay;
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    // The extra trailing slash makes every call below also check that the client joins its paths
    // to a base address written that way.
    const RelayBridgeApiClient client(relay.url() + "/");
    const HttpClient http;

    const RelayLoginResult created = runTask(client.registerAccount("pass word", "mac.user@example.com"));
    EXPECT_FALSE(created.token.isEmpty());
    EXPECT_EQ(created.username, "mac.user@example.com");
    // The address differs from the registered one only in letter case, so the 409 shows that
    // accounts are matched without regard to case.
    EXPECT_EQ(stateErrorOf(client.registerAccount("other", "MAC.user@example.com")),
              "Relay HTTP 409: An account with this e-mail or user name already exists");
    // Only the inner space is missing from the password, which shows that it counts. The message
    // does not tell which of the two values was wrong.
    EXPECT_EQ(stateErrorOf(client.login("password", "mac.user@example.com")), "Relay HTTP 401: Incorrect e-mail, user name or password");
    const QString session = runTask(client.login("pass word", "mac.user@example.com")).token;
    ASSERT_FALSE(session.isEmpty());

    const RelaySelfRegisterResult bridge = runTask(client.selfRegister("studio", "gateway-token", session));
    EXPECT_FALSE(bridge.tunnelId.isEmpty());
    EXPECT_FALSE(bridge.bridgeToken.isEmpty());
    EXPECT_EQ(bridge.label, "studio");
    EXPECT_EQ(QUrlQuery(QUrl(bridge.relayWsUrl)).queryItemValue("bridgeToken"), bridge.bridgeToken);
    // Passing the earlier tunnel id as the last argument registers again under the same tunnel.
    EXPECT_EQ(runTask(client.selfRegister("studio", "gateway-token", session, bridge.tunnelId)).tunnelId, bridge.tunnelId);

    EXPECT_FALSE(runTask(client.issueManagedProviderToken("studio", session, bridge.tunnelId)).token.isEmpty());
    const RelayManagedModelDefaults defaults = runTask(client.getManagedModelDefaults(session));
    EXPECT_EQ(defaults.models.size(), 2);
    EXPECT_EQ(defaults.baseUrl, relay.url() + "/api/models/openai-compatible/v1");

    QByteArray bytes;
    // The low byte of i * 7 is kept, so i = 37 gives 259 and stores 3. As 7 is odd, each run of
    // 256 bytes holds all byte values, zero included, and 70000 bytes is more than 64 KiB.
    for (int i = 0; i < 70000; ++i)
        bytes.append(char(i * 7));
    const RelayAttachmentUploadTicket ticket = runTask(client.createAttachmentUploadTicket("image/png", "shot.png", session, bytes.size()));
    EXPECT_EQ(ticket.uploadHeaders.value("content-type"), "image/png");
    // The refused attempt comes first, so the good upload after it also shows that a refusal does
    // not use up the ticket.
    EXPECT_TRUE(stateErrorOf(client.uploadToSignedUrl(bytes, withFlippedSignature(ticket))).startsWith("OSS upload HTTP 403: {\"error\""));
    runTask(client.uploadToSignedUrl(bytes, ticket));
    const HttpResponse read = runTask(http.get(QUrl(ticket.readUrl)));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, bytes);

    const RelayHandoffResult handoff = runTask(client.createHandoff(session));
    // The link is good for one visit: the same GET answers 200 and then 410.
    EXPECT_EQ(runTask(http.get(QUrl(handoff.url))).status, 200);
    EXPECT_EQ(runTask(http.get(QUrl(handoff.url))).status, 410);

    const RelayOAuthDeviceFlow flow = runTask(client.startOAuthDeviceFlow());
    EXPECT_GT(flow.expiresAtMs, QDateTime::currentMSecsSinceEpoch());
    EXPECT_EQ(flow.pollIntervalMs, 1500);
    const RelayOAuthDeviceStatus pending = runTask(client.oauthDeviceStatus(flow.id));
    EXPECT_EQ(pending.status, "pending");
    EXPECT_FALSE(pending.isComplete());
    // The user approves in the browser: the page's approve form, posted as a browser posts it.
    const QString page = QString::fromUtf8(runTask(http.get(QUrl(flow.authUrl))).body);
    const auto action = QRegularExpression(R"re(<form id="approve" method="post" action="([^"]+)")re").match(page);
    ASSERT_TRUE(action.hasMatch()) << page.toStdString();
    // The form's action may be relative, so it is resolved against the page's address as a browser
    // would. The body is already encoded: %40 stands for the @ of the user name expected below.
    const HttpResponse approved = runTask(http.post(QUrl(flow.authUrl).resolved(QUrl(action.captured(1))), "email=g%40example.com&decision=approve",
                                                   {{"content-type", "application/x-www-form-urlencoded"}}));
    EXPECT_EQ(approved.status, 200);
    const RelayOAuthDeviceStatus complete = runTask(client.oauthDeviceStatus(flow.id));
    EXPECT_TRUE(complete.isComplete());
    EXPECT_EQ(complete.username, "g@example.com");
    EXPECT_EQ(runTask(client.getManagedModelDefaults(*complete.token)).textModel, "veltrio/deepseek");

    // Both are 401 but for different reasons: a token the relay does not know, and an empty
    // session that counts as no token at all.
    EXPECT_EQ(stateErrorOf(client.getManagedModelDefaults("not-a-session")), "Relay HTTP 401: Invalid session token");
    EXPECT_EQ(stateErrorOf(client.createHandoff("")), "Relay HTTP 401: Missing bearer token");
}

TEST(RelayApiClientRoundTrip, SessionsLinksAndSignedUrlsExpire)
{
    QTemporaryDir dir;
    ManualClock clock;
    RelayServerOptions options;
    options.stateDir = dir.path();
    // Running in process lets the test hand over a clock it moves by hand. Locals are destroyed in
    // reverse order, so the server goes before its clock and directory.
    RelayServer server(options, clock);
    QString error;
    ASSERT_TRUE(server.start(QHostAddress::LocalHost, 0, &error)) << error.toStdString();
    const RelayBridgeApiClient client(server.publicUrl());
    const HttpClient http;

    const QString session = runTask(client.registerAccount("pw", "exp@example.com")).token;
    const RelayAttachmentUploadTicket ticket = runTask(client.createAttachmentUploadTicket("text/plain", "a.txt", session, 3));
    const RelayHandoffResult handoff = runTask(client.createHandoff(session));
    const RelayOAuthDeviceFlow flow = runTask(client.startOAuthDeviceFlow());

    // Signed URLs, handoff links and sign-in flows last minutes; the session lasts on.
    clock.advance(std::max({options.uploadUrlTtl, options.handoffTtl, options.deviceFlowTtl}) + 1ms);
    // The body has the three bytes the ticket was issued for and the signature is untouched, so
    // expiry is what is left to refuse it.
    EXPECT_EQ(stateErrorOf(client.uploadToSignedUrl("abc", ticket)), "OSS upload HTTP 403: {\"error\":{\"code\":\"url_expired\",\"message\":\"The signed URL has expired\"}}");
    EXPECT_EQ(runTask(http.get(QUrl(handoff.url))).status, 410);
    // An expired flow is reported as a status in a normal answer, so this call returns and does
    // not throw.
    const RelayOAuthDeviceStatus expired = runTask(client.oauthDeviceStatus(flow.id));
    EXPECT_EQ(expired.status, "expired");
    EXPECT_TRUE(expired.error.has_value());
    EXPECT_FALSE(expired.isComplete());
    EXPECT_EQ(runTask(client.getManagedModelDefaults(session)).textModel, "veltrio/deepseek");

    // The session has already aged by the first advance, so one more full sessionTtl puts it past
    // its end.
    clock.advance(options.sessionTtl);
    // The order of these two calls matters: the first finds the expired session and says so, and
    // the second no longer finds it.
    EXPECT_EQ(stateErrorOf(client.getManagedModelDefaults(session)), "Relay HTTP 401: Session expired");
    EXPECT_EQ(stateErrorOf(client.getManagedModelDefaults(session)), "Relay HTTP 401: Invalid session token")
        << "an expired session is forgotten";
}

} // namespace
