// The stand-in relay exercised by a plain HTTP client written here from the wire format alone (no
// code of the app's relay client), including the Google sign-in page driven the way a browser
// submits its forms.
#include "core/json.h"
#include "integration/standins/http_load.h"
#include "relay_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using relay_testing::RelayProcess;

namespace {

// What came back for one request, copied out of the network reply. The status is 0 when no HTTP
// answer arrived, so a failed connection shows up as a wrong status in the test's own check.
struct Answer
{
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    QList<QNetworkReply::RawHeaderPair> headers;
    Json json() const { return Json::parse(body.toStdString()); }
    // Compares names without regard to case and returns the first match. A missing header gives an
    // empty array, the same as a header with an empty value.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
    // The error message of a {"error":{"message":...}} answer.
    std::string errorMessage() const
    {
        // Parsing goes through tryParse() so that a body that is not JSON can be reported too.
        // Such an answer gives a text that starts with "(no error object", which is not empty: a
        // test that needs a real error object has to look for that start as well.
        const auto parsed = json::tryParse(body);
        if (!parsed || !parsed->is_object() || !json::at(*parsed, "error").is_object())
            return "(no error object: " + body.toStdString() + ")";
        return json::textOr(json::at(json::at(*parsed, "error"), "message")).toStdString();
    }
};

// Makes each request look synchronous by running a local event loop until the reply is finished,
// so tests read as a plain sequence of calls.
class PlainClient
{
public:
    Answer send(const QByteArray &method, const QUrl &url, const QList<std::pair<QByteArray, QByteArray>> &headers = {},
                const std::optional<QByteArray> &body = std::nullopt)
    {
        QNetworkRequest request(url);
        for (const auto &[k, v] : headers)
            request.setRawHeader(k, v);
        // With std::nullopt the request goes out without a body; an empty array would still count
        // as one.
        QNetworkReply *reply = body ? m_nam.sendCustomRequest(request, method, *body) : m_nam.sendCustomRequest(request, method);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Ends the wait after ten seconds so that a silent relay cannot hang the test. The loop is
        // the timer's context object, so a timer still pending when this method returns is dropped
        // together with the loop.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        Answer a;
        a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        a.body = reply->readAll();
        a.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        a.headers = reply->rawHeaderPairs();
        reply->deleteLater();
        return a;
    }
    Answer postJson(const QString &url, const Json &body, const QString &bearer = {})
    {
        QList<std::pair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        // An empty bearer sends no Authorization header at all, not one with an empty token.
        if (!bearer.isEmpty())
            headers.append({"Authorization", "Bearer " + bearer.toUtf8()});
        return send("POST", QUrl(url), headers, json::dumpBytes(body));
    }
    Answer get(const QString &url, const QString &bearer = {})
    {
        QList<std::pair<QByteArray, QByteArray>> headers;
        if (!bearer.isEmpty())
            headers.append({"Authorization", "Bearer " + bearer.toUtf8()});
        return send("GET", QUrl(url), headers);
    }

private:
    QNetworkAccessManager m_nam;
};

QString decodeEntities(QString text)
{
    // The ampersand has to come last. For "&amp;lt;" this order gives the text "&lt;", as a
    // browser would; decoding it first would leave "&lt;" for the later steps and end in "<".
    return text.replace("&quot;", "\"").replace("&#39;", "'").replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&");
}

// Finds a value written in double quotes and decodes its entities. It returns a null string when
// the attribute is absent, which callers treat the same as an empty value.
QString attribute(const QString &tag, const QString &name)
{
    const QRegularExpression re(QStringLiteral("\\b%1\\s*=\\s*\"([^\"]*)\"").arg(name));
    const auto m = re.match(tag);
    return m.hasMatch() ? decodeEntities(m.captured(1)) : QString();
}

// A form as a browser sees it: where it posts, its fields and its submit buttons.
struct HtmlForm
{
    QString method;
    // Kept as the page wrote it, possibly relative; submit() resolves it.
    QString action;
    QList<std::pair<QString, QString>> fields; // name, value
    QMap<QString, std::pair<QString, QString>> buttonByLabel; // label -> (name, value)
};

// Picks forms out of the page text with patterns in place of an HTML parser, in page order. It
// relies on plain markup: quoted attributes, closed form and button tags, and no ">" inside a tag.
QList<HtmlForm> formsOf(const QString &page)
{
    QList<HtmlForm> forms;
    // The lazy (.*?) ends each match at the nearest closing tag, so two forms on a page stay two
    // matches. The dot has to match line breaks because a form's content may span several lines.
    static const QRegularExpression formRe(QStringLiteral("<form\\b([^>]*)>(.*?)</form>"), QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression inputRe(QStringLiteral("<input\\b[^>]*>"));
    static const QRegularExpression buttonRe(QStringLiteral("<button\\b([^>]*)>(.*?)</button>"), QRegularExpression::DotMatchesEverythingOption);
    for (auto it = formRe.globalMatch(page); it.hasNext();) {
        const auto m = it.next();
        HtmlForm form;
        // Upper case because submit() sends this text as the HTTP method, while pages may write it
        // as "post".
        form.method = attribute(m.captured(1), "method").toUpper();
        form.action = attribute(m.captured(1), "action");
        for (auto in = inputRe.globalMatch(m.captured(2)); in.hasNext();) {
            const QString tag = in.next().captured(0);
            // A browser does not submit inputs without a name, so they are left out here too.
            if (!attribute(tag, "name").isEmpty())
                form.fields.append({attribute(tag, "name"), attribute(tag, "value")});
        }
        for (auto b = buttonRe.globalMatch(m.captured(2)); b.hasNext();) {
            const auto bm = b.next();
            // The button's trimmed content is the key, so tests can pick it by the words a user
            // sees. Two buttons with the same label in one form would leave only the later one.
            form.buttonByLabel[bm.captured(2).trimmed()] = {attribute(bm.captured(1), "name"), attribute(bm.captured(1), "value")};
        }
        forms.append(form);
    }
    return forms;
}

// Submits `form` by clicking the button labelled `button`, with `filled` typed into its fields.
Answer submit(PlainClient &client, const QUrl &pageUrl, const HtmlForm &form, const QString &button,
              const QMap<QString, QString> &filled = {})
{
    // The pairs follow the order of the fields in the form, with the clicked button last.
    QByteArrayList pairs;
    // Form encoding writes a space as "+". The swap is unambiguous because a real plus has already
    // become %2B: "a+b c" turns into "a%2Bb+c".
    auto encode = [](const QString &text) { return QUrl::toPercentEncoding(text).replace("%20", "+"); };
    // A typed value replaces the field's preset one, and fields not named in `filled` keep theirs.
    // A name in `filled` that the form lacks is not sent, just as a user cannot type into a field
    // that is not there.
    for (const auto &[name, value] : form.fields)
        pairs << encode(name) + '=' + encode(filled.value(name, value));
    // Only the clicked button is sent, not its neighbours. An unknown label gives an empty pair,
    // and the form then goes out without any button.
    const auto clicked = form.buttonByLabel.value(button);
    if (!clicked.first.isEmpty())
        pairs << encode(clicked.first) + '=' + encode(clicked.second);
    const QByteArray body = pairs.join('&');
    return client.send(form.method.toLatin1(), pageUrl.resolved(QUrl(form.action)),
                       {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
}

// GoogleTest builds a new fixture for each test, so each one gets its own relay process over an
// empty temporary directory, and accounts from one test are unknown in the next.
class RelayStandIn : public ::testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a relay
    // without an address.
    void SetUp() override { ASSERT_TRUE(relay.started()) << relay.errors().toStdString(); }

    QString url(const QString &path) const { return relay.url() + path; }

    RelayProcess relay;
    PlainClient client;
};

TEST_F(RelayStandIn, AccountsSessionsAndBearerChecks)
{
    // The mixed case of the address and the spaces around the password are deliberate. The steps
    // below sign in with the address in lower case and expect the password to be refused without
    // its spaces.
    const Answer created = client.postJson(url("/api/auth/register"), {{"email", "Ann@Example.com"}, {"username", "Ann@Example.com"}, {"password", " s3cret "}});
    ASSERT_EQ(created.status, 201) << created.body.toStdString();
    const QString firstToken = json::textOr(json::at(created.json(), "token"));
    EXPECT_FALSE(firstToken.isEmpty());
    EXPECT_EQ(created.json()["user"]["username"], "Ann@Example.com");

    // A wrong password and an unknown account both answer 401, so the status does not reveal which
    // addresses have an account.
    struct Refusal
    {
        const char *name;
        const char *path;
        Json body;
        int status;
    } refusals[] = {
        {"duplicate, other case", "/api/auth/register", {{"email", "ann@example.com"}, {"password", "x"}}, 409},
        {"wrong password", "/api/auth/login", {{"email", "ann@example.com"}, {"password", "s3cret"}}, 401},
        {"unknown account", "/api/auth/login", {{"email", "bob@example.com"}, {"password", " s3cret "}}, 401},
        {"no password", "/api/auth/register", {{"email", "bob@example.com"}}, 400},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.name);
        const Answer a = client.postJson(url(r.path), r.body);
        EXPECT_EQ(a.status, r.status) << a.body.toStdString();
        EXPECT_FALSE(a.errorMessage().empty());
        // rfind() with position 0 can match only at the very start, so npos means that the text is
        // a real message and not the placeholder made by errorMessage().
        EXPECT_EQ(a.errorMessage().rfind("(no error object", 0), std::string::npos) << a.errorMessage();
    }

    const Answer login = client.postJson(url("/api/auth/login"), {{"email", "ann@example.com"}, {"password", " s3cret "}});
    ASSERT_EQ(login.status, 200) << login.body.toStdString();
    const QString token = json::textOr(json::at(login.json(), "token"));
    // Signing in opens a further session and does not hand out the earlier token again.
    EXPECT_NE(token, firstToken);

    // Every authenticated endpoint: 401 with an error object without or with a wrong token.
    struct Endpoint
    {
        QByteArray method;
        const char *path;
    } endpoints[] = {
        {"POST", "/api/auth/handoff"},          {"POST", "/api/bridge/self-register"},
        {"GET", "/api/models/defaults"},        {"POST", "/api/models/provider-token"},
        {"POST", "/api/attachments/upload-ticket"},
    };
    for (const auto &e : endpoints) {
        // The Basic case carries a token that is valid, so only its scheme can be the reason for
        // the refusal.
        for (const QByteArray &auth : {QByteArray(), QByteArray("Bearer wrong"), QByteArray("Basic ") + token.toUtf8()}) {
            SCOPED_TRACE(e.path + (" with '" + auth + "'").toStdString());
            QList<std::pair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
            if (!auth.isEmpty())
                headers.append({"Authorization", auth});
            // POST requests carry an empty object, so that a missing body is not what gets them
            // refused.
            const Answer a = client.send(e.method, QUrl(url(e.path)), headers, e.method == "POST" ? std::optional<QByteArray>("{}") : std::nullopt);
            EXPECT_EQ(a.status, 401);
            // An unsupported scheme is treated like no token at all; only a Bearer value is looked
            // up and found invalid.
            EXPECT_EQ(a.errorMessage(), auth.isEmpty() || auth.startsWith("Basic") ? "Missing bearer token" : "Invalid session token");
        }
    }
    EXPECT_EQ(client.get(url("/api/models/defaults"), token).status, 200);
    EXPECT_EQ(client.get(url("/api/models/defaults"), firstToken).status, 200) << "sessions are independent";

    // Secrets never reach the state file in the clear.
    QFile state(QDir(relay.stateDir()).filePath("state.json"));
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    const QByteArray stored = state.readAll();
    EXPECT_TRUE(stored.contains("ann@example.com"));
    EXPECT_FALSE(stored.contains(token.toUtf8()));
    EXPECT_FALSE(stored.contains(" s3cret "));
}

TEST_F(RelayStandIn, BridgeModelsUploadsAndHandoff)
{
    const QString token = json::textOr(json::at(client.postJson(url("/api/auth/register"), {{"email", "a@x.io"}, {"password", "pw"}}).json(), "token"));
    ASSERT_FALSE(token.isEmpty());

    const Answer reg = client.postJson(url("/api/bridge/self-register"), {{"label", "studio-mac"}, {"gravloToken", "gw-token"}}, token);
    ASSERT_EQ(reg.status, 200) << reg.body.toStdString();
    const Json tunnel = reg.json();
    const QString tunnelId = json::textOr(tunnel["tunnelId"]);
    const QString bridgeToken = json::textOr(tunnel["bridgeToken"]);
    EXPECT_EQ(tunnel["label"], "studio-mac");
    const QUrl wsUrl(json::textOr(tunnel["relayWsUrl"]));
    EXPECT_EQ(wsUrl.scheme(), "ws");
    EXPECT_EQ(wsUrl.port(), QUrl(relay.url()).port());
    // The address for the bridge's socket carries the token in its query, and it must be the one
    // returned in the field of its own.
    EXPECT_EQ(QUrlQuery(wsUrl).queryItemValue("bridgeToken"), bridgeToken);

    // Re-registering (by tunnel id, or by the same label) keeps the tunnel; a new label gets another.
    const Json again = client.postJson(url("/api/bridge/self-register"), {{"label", "studio-mac"}, {"tunnelId", tunnelId}, {"gravloToken", "g"}}, token).json();
    EXPECT_EQ(json::textOr(again["tunnelId"]), tunnelId);
    // The tunnel id stays but a new bridge token is issued, so a bridge has to use the token from
    // its latest registration.
    EXPECT_NE(json::textOr(again["bridgeToken"]), bridgeToken);
    EXPECT_EQ(json::textOr(client.postJson(url("/api/bridge/self-register"), {{"label", "studio-mac"}, {"gravloToken", "g"}}, token).json()["tunnelId"]), tunnelId);
    const QString otherId = json::textOr(client.postJson(url("/api/bridge/self-register"), {{"label", "laptop"}, {"gravloToken", "g"}}, token).json()["tunnelId"]);
    EXPECT_NE(otherId, tunnelId);

    const Json health = client.get(url("/health")).json();
    ASSERT_EQ(health["tunnels"].size(), 2u);
    for (const Json &t : health["tunnels"]) {
        EXPECT_TRUE(t["id"] == tunnelId || t["id"] == otherId);
        // Registering only creates the tunnel. It counts as connected once a bridge opens its
        // socket, which this test does not do.
        EXPECT_EQ(t["connected"], false);
    }

    const Json defaults = client.get(url("/api/models/defaults"), token).json();
    EXPECT_EQ(defaults["textModel"], "veltrio/deepseek");
    EXPECT_EQ(defaults["baseUrl"], relay.url() + "/api/models/openai-compatible/v1");
    const Answer provider = client.postJson(url("/api/models/provider-token"), {{"tunnelId", tunnelId}, {"label", "studio-mac"}}, token);
    EXPECT_EQ(provider.status, 200);
    EXPECT_FALSE(json::textOr(provider.json()["token"]).isEmpty());
    EXPECT_FALSE(json::textOr(provider.json()["tokenId"]).isEmpty());
    // The session is valid here, so the 404 is about a tunnel id this account does not have.
    EXPECT_EQ(client.postJson(url("/api/models/provider-token"), {{"tunnelId", "tun_other"}, {"label", "x"}}, token).status, 404);

    // Upload through the signed URL with exactly the ticket's headers, then read it back.
    const QByteArray bytes("\x89PNG\r\n\x1a\n-image-bytes", 20);
    const Answer ticketAnswer = client.postJson(url("/api/attachments/upload-ticket"),
                                                {{"name", "../../shot 1.png"}, {"mimeType", "image/png"}, {"sizeBytes", bytes.size()}}, token);
    ASSERT_EQ(ticketAnswer.status, 200) << ticketAnswer.body.toStdString();
    const Json ticket = ticketAnswer.json();
    // The key is checked part by part because the name sent was "../../shot 1.png". The dot
    // segments must not survive as parts, and the space has become an underscore in "shot_1.png".
    const QStringList keyParts = json::textOr(ticket["objectKey"]).split('/');
    EXPECT_FALSE(keyParts.contains("..") || keyParts.contains(".")) << "the name cannot climb out of the key";
    EXPECT_TRUE(keyParts.last().endsWith("shot_1.png")) << keyParts.join('/').toStdString();
    const QString uploadUrl = json::textOr(ticket["uploadUrl"]);
    const QString readUrl = json::textOr(ticket["readUrl"]);
    // Taken over from the ticket as they are, since the relay refuses an upload whose headers
    // differ from those it issued.
    QList<std::pair<QByteArray, QByteArray>> uploadHeaders;
    for (auto it = ticket["uploadHeaders"].begin(); it != ticket["uploadHeaders"].end(); ++it)
        uploadHeaders.append({QByteArray::fromStdString(it.key()), json::textOr(it.value()).toUtf8()});
    ASSERT_FALSE(uploadHeaders.isEmpty());

    // Swaps one query item and keeps the rest, the old signature included. The item is removed
    // first because addQueryItem() would otherwise leave two of them.
    auto tampered = [](QString u, const QString &item, const QString &value) {
        QUrl parsed(u);
        QUrlQuery q(parsed);
        q.removeQueryItem(item);
        q.addQueryItem(item, value);
        parsed.setQuery(q);
        return parsed;
    };
    const QString signature = QUrlQuery(QUrl(uploadUrl)).queryItemValue("signature");
    QString flipped = signature;
    flipped[0] = flipped[0] == u'A' ? u'B' : u'A';
    // Each row departs from the valid upload in one respect. The later expiry keeps its old
    // signature, which shows that the expiry is covered by it, and the read URL has a good
    // signature but for reading only.
    struct Refused
    {
        const char *name;
        QUrl target;
        QList<std::pair<QByteArray, QByteArray>> headers;
    } refused[] = {
        {"tampered signature", tampered(uploadUrl, "signature", flipped), uploadHeaders},
        {"later expiry", tampered(uploadUrl, "expires", QString::number(QUrlQuery(QUrl(uploadUrl)).queryItemValue("expires").toLongLong() + 1000)), uploadHeaders},
        {"read URL used to write", QUrl(readUrl), uploadHeaders},
        {"ticket headers left out", QUrl(uploadUrl), {{"Content-Type", "text/plain"}}},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        const Answer a = client.send("PUT", r.target, r.headers, bytes);
        EXPECT_EQ(a.status, 403);
        EXPECT_FALSE(a.errorMessage().empty());
    }
    // 404 and not 403: the read URL itself is accepted, but no object is there, so none of the
    // refused uploads left anything behind.
    EXPECT_EQ(client.get(readUrl).status, 404) << "nothing stored yet";

    EXPECT_EQ(client.send("PUT", QUrl(uploadUrl), uploadHeaders, bytes).status, 200);
    const Answer read = client.get(readUrl);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, bytes);
    // The type given at upload comes back on reading, so the relay keeps it along with the bytes.
    EXPECT_EQ(read.contentType, "image/png");
    // Reading checks the signature as well. The value put in is the altered signature of the
    // upload URL, which does not fit the read URL.
    EXPECT_EQ(client.get(tampered(readUrl, "signature", flipped).toString()).status, 403);

    // The handoff link works once, then answers 410.
    const Answer handoff = client.postJson(url("/api/auth/handoff"), Json::object(), token);
    ASSERT_EQ(handoff.status, 200);
    const QString link = json::textOr(handoff.json()["url"]);
    // Checked before the link is fetched, so the GET below goes to the relay under test and
    // nowhere else.
    ASSERT_TRUE(link.startsWith(relay.url())) << link.toStdString();
    const Answer first = client.get(link);
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(first.body.contains("a@x.io"));
    EXPECT_EQ(client.get(link).status, 410);
    // A link that was never issued answers 404, unlike a used one, which answers 410.
    EXPECT_EQ(client.get(url("/handoff/not-a-link")).status, 404);
}

TEST_F(RelayStandIn, GoogleSignInThroughTheApprovalPage)
{
    const Answer started = client.postJson(url("/api/auth/oauth/google/device"), {{"source", "desktop"}});
    ASSERT_EQ(started.status, 200);
    const QString flowId = json::textOr(started.json()["id"]);
    const QUrl authUrl(json::textOr(started.json()["authUrl"]));
    EXPECT_GT(started.json()["pollIntervalMs"].get<qint64>(), 0);
    EXPECT_FALSE(authUrl.toString().contains(flowId)) << "the page must not reveal the id that collects the token";
    // Asking while the flow is pending changes nothing, so a client may poll as often as it needs.
    EXPECT_EQ(client.get(url("/api/auth/oauth/device/" + flowId)).json()["status"], "pending");

    const Answer pageAnswer = client.get(authUrl.toString());
    ASSERT_EQ(pageAnswer.status, 200);
    EXPECT_TRUE(pageAnswer.contentType.startsWith("text/html"));
    EXPECT_FALSE(pageAnswer.body.contains("<script"));
    const QList<HtmlForm> forms = formsOf(QString::fromUtf8(pageAnswer.body));
    ASSERT_EQ(forms.size(), 2);
    // The form is found by its button label, so the order of the two forms on the page does not
    // matter.
    const auto approve = std::find_if(forms.begin(), forms.end(), [](const HtmlForm &f) { return f.buttonByLabel.contains("Approve"); });
    ASSERT_NE(approve, forms.end());
    EXPECT_EQ(approve->method, "POST");

    // An empty e-mail is refused and leaves the flow pending.
    EXPECT_EQ(submit(client, authUrl, *approve, "Approve").status, 400);
    EXPECT_EQ(client.get(url("/api/auth/oauth/device/" + flowId)).json()["status"], "pending");
    // The plus sign tests the encoding on the way: sent bare in a form body, it would be read as a
    // space, and the address would come back changed.
    const Answer approved = submit(client, authUrl, *approve, "Approve", {{"email", "g.user+test@example.com"}});
    EXPECT_EQ(approved.status, 200);
    EXPECT_TRUE(approved.body.contains("g.user+test@example.com")) << approved.body.toStdString();

    // The answer is kept in a variable because this poll is the one that hands out the token.
    // Asking again for another field would get the 410 checked below.
    const Json done = client.get(url("/api/auth/oauth/device/" + flowId)).json();
    EXPECT_EQ(done["status"], "complete");
    EXPECT_EQ(done["user"]["email"], "g.user+test@example.com");
    const QString session = json::textOr(done["token"]);
    EXPECT_EQ(client.get(url("/api/models/defaults"), session).status, 200);
    EXPECT_EQ(client.get(url("/api/auth/oauth/device/" + flowId)).status, 410) << "the token is handed out once";
    EXPECT_EQ(client.get(authUrl.toString()).status, 410);
    // The form saved from the earlier page is sent again with another address, to show that a
    // finished flow cannot be approved a second time for someone else.
    EXPECT_EQ(submit(client, authUrl, *approve, "Approve", {{"email", "other@example.com"}}).status, 410);

    // A second flow denied in the browser reports the denial.
    const Json second = client.postJson(url("/api/auth/oauth/google/device"), {{"source", "desktop"}}).json();
    const QUrl secondUrl(json::textOr(second["authUrl"]));
    const QList<HtmlForm> secondForms = formsOf(QString::fromUtf8(client.get(secondUrl.toString()).body));
    const auto deny = std::find_if(secondForms.begin(), secondForms.end(), [](const HtmlForm &f) { return f.buttonByLabel.contains("Deny"); });
    ASSERT_NE(deny, secondForms.end());
    EXPECT_EQ(submit(client, secondUrl, *deny, "Deny").status, 200);
    const Json denied = client.get(url("/api/auth/oauth/device/" + json::textOr(second["id"]))).json();
    EXPECT_EQ(denied["status"], "denied");
    EXPECT_FALSE(json::textOr(denied["error"]).isEmpty());
    // The key itself must be absent; an empty token would not do.
    EXPECT_FALSE(denied.contains("token"));
}

TEST(RelayStandInProcess, StateSurvivesARestart)
{
    QTemporaryDir dir;
    PlainClient client;
    QString token, tunnelId;
    {
        // The inner scope ends the first process before the second starts over the same directory.
        // The directory is passed in, so it belongs to the test and outlives both.
        RelayProcess relay(dir.path());
        ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
        token = json::textOr(client.postJson(relay.url() + "/api/auth/register", {{"email", "keep@x.io"}, {"password", "pw"}}).json()["token"]);
        tunnelId = json::textOr(client.postJson(relay.url() + "/api/bridge/self-register", {{"label", "m"}, {"gravloToken", "g"}}, token).json()["tunnelId"]);
        ASSERT_FALSE(tunnelId.isEmpty());
    }
    // This process picks a new port, so every address below is built from its own url() and none
    // is kept from the first run.
    RelayProcess relay(dir.path());
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    // The token was issued by the first process, so sessions are restored along with accounts and
    // tunnels.
    EXPECT_EQ(client.get(relay.url() + "/api/models/defaults", token).status, 200);
    EXPECT_EQ(client.postJson(relay.url() + "/api/auth/login", {{"email", "keep@x.io"}, {"password", "pw"}}).status, 200);
    EXPECT_EQ(client.get(relay.url() + "/health").json()["tunnels"][0]["id"], tunnelId);
}

TEST(RelayStandInProcess, RefusesBadStartArguments)
{
    QTemporaryDir dir;
    QFile corrupt(dir.filePath("state.json"));
    ASSERT_TRUE(corrupt.open(QIODevice::WriteOnly));
    corrupt.write("{ not json");
    corrupt.close();
    // Exit code 2 stands for arguments that are refused: an address that is not loopback, or no
    // state directory. The last row has good arguments and fails with 1 on the corrupt state file.
    // The first two rows name that same directory and still give 2, so the listen address decides
    // there.
    struct Case
    {
        QStringList args;
        int exitCode;
    } cases[] = {
        {{"--listen", "0.0.0.0:0", "--state-dir", dir.path()}, 2},
        {{"--listen", "192.168.1.4:0", "--state-dir", dir.path()}, 2},
        {{"--listen", "127.0.0.1:0"}, 2},
        {{"--listen", "127.0.0.1:0", "--state-dir", dir.path()}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess p;
        p.start(relay_testing::relayProgram(), c.args);
        // A relay that accepted the arguments would keep running, so this wait is also what
        // catches a start that should have been refused.
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), c.exitCode) << p.readAllStandardError().toStdString();
    }
    QFile again(dir.filePath("state.json"));
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), "{ not json") << "an unreadable state file is left alone";
}

TEST_F(RelayStandIn, RefusesHugeBodiesUnreadAndKeepsServing)
{
    // Each route's own limit: an upload may be as large as an object, any other body is small.
    const struct
    {
        const char *name;
        QByteArray head;
    } cases[] = {
        {"sign-in", "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 314572800\r\n\r\n"},
        {"upload", "PUT /objects/attachments/a/b/c.png?op=put HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 314572800\r\n\r\n"},
    };
    // One request is served before measuring, so that memory taken up by the first request counts
    // as idle and not as growth.
    client.get(url("/health"));
    const qint64 idleKb = load_testing::residentKb(relay.pid());
    ASSERT_GT(idleKb, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 300 * 1024 * 1024 is 314572800, the Content-Length that both heads announce. The process
        // id lets the helper watch the relay's memory while the body is sent.
        const auto outcome = load_testing::streamBody(relay.port(), c.head, 300LL * 1024 * 1024, relay.pid());
        EXPECT_TRUE(outcome.answer.startsWith("HTTP/1.1 413 ")) << outcome.answer.left(200).constData();
        EXPECT_TRUE(outcome.answer.contains("too_large"));
        // The limit is 30 * 1024 kB, or 30 MiB, a tenth of the body. A relay that buffered the
        // body before refusing it would go far beyond that.
        EXPECT_LT(outcome.peakKb - idleKb, 30 * 1024) << "idle " << idleKb << " kB, peak " << outcome.peakKb << " kB";
    }
    EXPECT_EQ(client.get(url("/health")).status, 200);

    // A sign-in nested 60,000 levels deep is malformed, not a crash.
    const QByteArray deep = "{\"email\":" + QByteArray(60'000, '[') + QByteArray(60'000, ']') + ",\"password\":\"x\"}";
    // The body is only about 120 kB, so it passes the size limit and reaches the parser. That is
    // why 400 is expected here and not 413.
    const Answer refused = client.send("POST", QUrl(url("/api/auth/login")), {{"Content-Type", "application/json"}}, deep);
    EXPECT_EQ(refused.status, 400) << refused.body.toStdString();
    EXPECT_EQ(client.get(url("/health")).status, 200);
}

TEST_F(RelayStandIn, GoogleSignInNeverTakesOverAPasswordAccount)
{
    const Json owner = client.postJson(url("/api/auth/register"), {{"email", "Owner@Example.com"}, {"password", "pw-1"}}).json();
    const QString ownerToken = json::textOr(owner["token"]);
    // The tunnel gives the owner something that another account could take over, which is tried
    // below.
    const QString tunnelId = json::textOr(client.postJson(url("/api/bridge/self-register"), {{"label", "studio"}}, ownerToken).json()["tunnelId"]);
    ASSERT_FALSE(tunnelId.isEmpty());

    // Google approval with the same address in another case.
    auto googleSignIn = [&](const QString &email) {
        // Each call runs a complete sign-in of its own, from starting the flow through the
        // approval form to the one poll that collects the token, and returns the answer of that
        // poll.
        const Json flow = client.postJson(url("/api/auth/oauth/google/device"), {{"source", "desktop"}}).json();
        const QUrl authUrl(json::textOr(flow["authUrl"]));
        const QList<HtmlForm> forms = formsOf(QString::fromUtf8(client.get(authUrl.toString()).body));
        const auto approve = std::find_if(forms.begin(), forms.end(), [](const HtmlForm &f) { return f.buttonByLabel.contains("Approve"); });
        EXPECT_NE(approve, forms.end());
        // EXPECT_NE does not stop the lambda, and dereferencing the end iterator would be
        // undefined. The null value returned makes the status check on the first call fail
        // instead.
        if (approve == forms.end())
            return Json();
        EXPECT_EQ(submit(client, authUrl, *approve, "Approve", {{"email", email}}).status, 200);
        return client.get(url("/api/auth/oauth/device/" + json::textOr(flow["id"]))).json();
    };
    const Json google = googleSignIn("owner@EXAMPLE.com");
    ASSERT_EQ(google["status"], "complete");
    // The addresses are equal apart from case, yet the ids differ: a password account and a Google
    // account with one address are two accounts.
    EXPECT_NE(google["user"]["id"], owner["user"]["id"]);
    const QString googleToken = json::textOr(google["token"]);
    // The request names the owner's label and tunnel id but carries the Google session. It must
    // end with a different tunnel, because tunnels belong to the account that made them.
    const Json taken = client.postJson(url("/api/bridge/self-register"), {{"label", "studio"}, {"tunnelId", tunnelId}}, googleToken).json();
    EXPECT_NE(json::textOr(taken["tunnelId"]), tunnelId) << "the owner's tunnel stays the owner's";

    // The same Google identity comes back to its own account; the password still signs in the owner.
    EXPECT_EQ(googleSignIn("Owner@example.com")["user"]["id"], google["user"]["id"]);
    // Signing in by password still leads to the first account, even though a Google account with
    // the same address now exists.
    EXPECT_EQ(client.postJson(url("/api/auth/login"), {{"email", "owner@example.com"}, {"password", "pw-1"}}).json()["user"]["id"], owner["user"]["id"]);
    // The user name is the Google account's address behind a "google:" prefix. Registration
    // refuses it, so a password cannot be set up under that name.
    EXPECT_EQ(client.postJson(url("/api/auth/register"), {{"username", "google:owner@example.com"}, {"password", "pw-2"}}).status, 400);
}

TEST_F(RelayStandIn, StoredObjectsCannotRunAsPagesOfTheRelay)
{
    const QString token = json::textOr(client.postJson(url("/api/auth/register"), {{"email", "up@x.io"}, {"password", "pw"}}).json()["token"]);
    const struct
    {
        const char *mimeType;
        // Whether reading the object back must carry a sandboxing policy. The rows with odd
        // capitals and with a charset parameter show that the type is recognised in those
        // spellings too.
        bool sandboxed;
    } cases[] = {
        {"image/png", false},
        {"TEXT/HTML; charset=utf-8", true},
        {"image/svg+xml", true},
        {"Application/XHTML+XML", true},
        {"text/plain", false},
    };
    // The bytes are the same script in every row, so the declared type alone decides between the
    // two outcomes.
    const QByteArray bytes = "<script>alert(1)</script>";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mimeType);
        const Json ticket = client.postJson(url("/api/attachments/upload-ticket"),
                                            {{"name", "f"}, {"mimeType", c.mimeType}, {"sizeBytes", bytes.size()}}, token).json();
        // The header repeats the type from the ticket exactly, capitals and parameter included,
        // because an upload with a different type is refused.
        ASSERT_EQ(client.send("PUT", QUrl(json::textOr(ticket["uploadUrl"])), {{"Content-Type", c.mimeType}}, bytes).status, 200);
        const Answer read = client.get(json::textOr(ticket["readUrl"]));
        ASSERT_EQ(read.status, 200);
        EXPECT_EQ(read.header("X-Content-Type-Options"), "nosniff");
        // A missing policy header reads as an empty array, which contains no "sandbox" and so
        // satisfies the rows that expect none.
        EXPECT_EQ(read.header("Content-Security-Policy").contains("sandbox"), c.sandboxed) << read.header("Content-Security-Policy").constData();
        if (c.sandboxed) {
            EXPECT_TRUE(read.header("Content-Security-Policy").contains("default-src 'none'"));
        }
    }
}

TEST_F(RelayStandIn, AnUnknownAccountTakesAsLongToRefuseAsAWrongPassword)
{
    ASSERT_EQ(client.postJson(url("/api/auth/register"), {{"email", "known@x.io"}, {"password", "right"}}).status, 201);
    // Load on the machine only ever adds time, so the fastest of several tries is the work itself.
    // The two kinds of try alternate so that a busy spell slows both alike.
    qint64 wrongPassword = std::numeric_limits<qint64>::max();
    // Both start at the largest value, so the first measured try replaces it.
    qint64 unknown = wrongPassword;
    // Times the whole request in milliseconds, connection work included. The status is checked
    // inside, so a refusal for some other reason cannot pass as a timing sample.
    auto timeLogin = [&](const char *email) {
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(client.postJson(url("/api/auth/login"), {{"email", email}, {"password", "wrong"}}).status, 401);
        return t.elapsed();
    };
    for (int i = 0; i < 6; ++i) {
        wrongPassword = std::min(wrongPassword, timeLogin("known@x.io"));
        unknown = std::min(unknown, timeLogin("nobody@x.io"));
    }
    // Guards the comparison below: if checking a password took next to no time, the two durations
    // would say nothing about whether the hash was computed.
    EXPECT_GT(wrongPassword, 5) << "the password hash takes measurable time";
    // The unknown account has to take at least half as long. With 80 ms for a wrong password, 45
    // ms passes, since 90 is not below 80, while 10 ms gives 20 and fails.
    EXPECT_GE(unknown * 2, wrongPassword) << "unknown " << unknown << " ms, wrong password " << wrongPassword << " ms";
}

TEST(RelayStandInProcess, TemporaryFilesOfCutWritesAreRemovedAtStart)
{
    QTemporaryDir dir;
    // 64 equal characters give a name with the length and alphabet of a hexadecimal SHA-256
    // digest.
    const QString digest(64, u'a');
    ASSERT_TRUE(QDir(dir.path()).mkpath("objects"));
    // These are a state file name and an object name, each followed by a dot and six mixed
    // characters, the form that QSaveFile and QTemporaryFile give their temporary files.
    const QStringList leftovers = {"state.json.Ab12Cd", "objects/" + digest + ".xY34zW"};
    // The near misses that must stay: a finished object, a file unrelated to the relay, and an
    // object name with a suffix of four characters in place of six.
    const QStringList kept = {"objects/" + digest, "notes.txt", "objects/" + digest + ".part"};
    for (const QString &name : leftovers + kept) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    RelayProcess relay(dir.path());
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    // started() is true once the listening line is printed, so the clean-up has to be finished
    // before the relay announces its address; the test does not wait any longer for it.
    for (const QString &name : leftovers)
        EXPECT_FALSE(QFile::exists(dir.filePath(name))) << name.toStdString();
    for (const QString &name : kept)
        EXPECT_TRUE(QFile::exists(dir.filePath(name))) << name.toStdString();
}

} // namespace
