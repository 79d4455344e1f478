// The relay's accounts: sign-up and sign-in, sessions, handoff links, and Google sign-in simulated as
// a device flow.
#include "relay_server.h"

#include "relay_helpers.h"
#include "web_chat_page.h"

#include <QUrl>
#include <QUrlQuery>
#include <sodium.h>

using namespace relay_util;

// ---- accounts and sessions ----

std::variant<const RelayServer::Account *, RelayServer::Reply> RelayServer::requireAccount(const QHttpServerRequest &request)
{
    // The result is either the account or a finished 401 reply that the caller can return as it
    // is.
    const auto token = bearerToken(request);
    if (!token)
        return errorReply(401, QStringLiteral("unauthorized"), QStringLiteral("Missing bearer token"));
    // Sessions are keyed by the digest of their token, so the table does not hold the token itself
    // and each lookup has to hash first.
    const auto it = m_sessions.find(digest(*token));
    if (it == m_sessions.end())
        return errorReply(401, QStringLiteral("unauthorized"), QStringLiteral("Invalid session token"));
    // A session ends at the very millisecond of its expiry. It is removed when it is next used, so
    // `session_expired` is answered once and the same token then counts as invalid.
    if (it->second.expiresAtMs <= m_clock.nowMs()) {
        m_sessions.erase(it);
        saveState();
        return errorReply(401, QStringLiteral("session_expired"), QStringLiteral("Session expired"));
    }
    // A session can outlast its account; the answer is then the same as for an unknown token.
    const Account *account = accountById(it->second.accountId);
    if (!account)
        return errorReply(401, QStringLiteral("unauthorized"), QStringLiteral("Invalid session token"));
    return account;
}

// The same lookup as requireAccount, for callers that hold a token and not a bearer header. A null
// result has several causes, and `expired` singles out the one where the session ran out.
// `expired` must point to a bool; `sessionHash` may be null and is otherwise filled in even for an
// unknown token.
const RelayServer::Account *RelayServer::accountForSession(const QString &token, bool *expired, QString *sessionHash)
{
    *expired = false;
    const QString hash = digest(token);
    if (sessionHash)
        *sessionHash = hash;
    const auto it = m_sessions.find(hash);
    if (it == m_sessions.end())
        return nullptr;
    if (it->second.expiresAtMs <= m_clock.nowMs()) {
        m_sessions.erase(it);
        saveState();
        *expired = true;
        return nullptr;
    }
    return accountById(it->second.accountId);
}

// Signs in by the cookie that handoffPage sets, not by a bearer header, since the page's scripts
// cannot read the token to send it themselves.
RelayServer::Reply RelayServer::webTunnels(const QHttpServerRequest &request)
{
    std::optional<QString> token;
    // A Cookie header looks like "a=1; b=2": split at the semicolons, with the blank after each
    // trimmed away. If the session cookie appears twice, the last one counts.
    for (const QByteArray &part : request.value("cookie").split(';')) {
        const QByteArray item = part.trimmed();
        // The '=' belongs to the comparison, so a cookie whose name only begins with ours is not
        // taken for it.
        if (item.startsWith(QByteArray(kSessionCookie) + '='))
            token = QString::fromLatin1(item.mid(qsizetype(qstrlen(kSessionCookie)) + 1));
    }
    bool expired = false;
    const Account *account = token ? accountForSession(*token, &expired, nullptr) : nullptr;
    if (!account)
        return errorReply(401, expired ? QStringLiteral("session_expired") : QStringLiteral("unauthorized"),
                          QStringLiteral("Sign in through a link from Veltrio Desktop"));
    Json tunnels = Json::array();
    for (const auto &[id, t] : m_tunnels) {
        // The table holds the tunnels of all accounts. This test keeps labels and gateway tokens
        // from reaching anyone but their owner.
        if (t.accountId != account->id)
            continue;
        Json entry = Json::object();
        entry["id"] = t.id;
        entry["label"] = t.label;
        // A registered tunnel is listed even while it is offline, with `connected` false.
        entry["connected"] = m_connectedTunnels.contains(t.id);
        // What the web chat signs in to the gateway with, as the bridge registered it.
        if (!t.gatewayToken.isEmpty())
            entry["gatewayToken"] = t.gatewayToken;
        tunnels.push_back(entry);
    }
    return jsonReply(200, Json{{"tunnels", tunnels}});
}

RelayServer::Reply RelayServer::logout(const QHttpServerRequest &request)
{
    const auto token = bearerToken(request);
    if (!token)
        return errorReply(401, QStringLiteral("unauthorized"), QStringLiteral("Missing bearer token"));
    const QString hash = digest(*token);
    // Removing the session is also the check that it exists: zero removed means an unknown token.
    // Expiry is not looked at, so a session that has run out but is still stored can be logged out
    // normally.
    if (m_sessions.erase(hash) == 0)
        return errorReply(401, QStringLiteral("unauthorized"), QStringLiteral("Invalid session token"));
    // The session is gone from the table before its clients are dropped, so a client that
    // reconnects at once with the same token is not let in again.
    saveState();
    // Remote clients signed in with this session end with it.
    dropClientsOfSession(hash, 4001, QStringLiteral("session revoked"));
    return jsonReply(200, Json{{"ok", true}});
}

// Null for an unknown id, which callers have to expect because sessions, links and flows store
// only the id. The pointer leads into m_accounts and is valid as long as the entry stays.
const RelayServer::Account *RelayServer::accountById(const QString &id) const
{
    const auto it = m_accounts.find(id);
    return it == m_accounts.end() ? nullptr : &it->second;
}

// Returns the only plain copy of the token; the table keeps its digest. It does not save, so a
// caller must call saveState afterwards, which lets it store a new account and its session in one
// go.
QString RelayServer::newSession(const QString &accountId, qint64 *expiresAtMs)
{
    // 32 random bytes become 43 characters, 47 with the prefix.
    const QString token = QStringLiteral("vrs_") + randomToken(32);
    *expiresAtMs = m_clock.nowMs() + m_options.sessionTtl.count();
    m_sessions[digest(token)] = Session{accountId, *expiresAtMs};
    return token;
}

// `email` is always present, as null for an account named by a plain user name, so clients need
// not test for the key.
Json RelayServer::userJson(const Account &account) const
{
    Json user = Json::object();
    user["id"] = account.id;
    user["username"] = account.username;
    if (!account.email.isEmpty())
        user["email"] = account.email;
    else
        user["email"] = nullptr;
    return user;
}

// Serves sign-up (`create`) and sign-in. Both read the same body and end in a new session; they
// differ in whether an account found under the name is an obstacle or a requirement.
RelayServer::Reply RelayServer::authenticate(const QHttpServerRequest &request, bool create)
{
    const auto body = json::tryParse(request.body());
    if (!body || !body->is_object())
        return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("The request body must be a JSON object"));
    // The name is trimmed but the password is not, so blanks around a password count. A password
    // that is not a text is treated as missing.
    const QString identifier = json::firstText(*body, {"email", "username"}).value_or(QString()).trimmed();
    const Json &passwordValue = json::at(*body, "password");
    const QString password = passwordValue.is_string() ? passwordValue.get<QString>() : QString();
    if (identifier.isEmpty())
        return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("An e-mail address or user name is required"));
    if (password.isEmpty())
        return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("A password is required"));
    const QString key = identifier.toLower();
    const Account *found = nullptr;
    // Accounts without a password hash come from Google sign-in and are passed over, so no
    // password can open them.
    for (const auto &[id, a] : m_accounts)
        if (a.key == key && !a.passwordHash.isEmpty())
            found = &a;

    if (create) {
        // Keys with this prefix are the ones approvalDecision gives to Google accounts; keeping
        // them out of sign-up keeps the two kinds apart.
        if (key.startsWith(QLatin1String(kGoogleKeyPrefix)))
            return errorReply(400, QStringLiteral("bad_request"), QStringLiteral("This user name is not available"));
        if (found)
            return errorReply(409, QStringLiteral("account_exists"), QStringLiteral("An account with this e-mail or user name already exists"));
        Account account;
        account.id = QStringLiteral("acct_") + randomToken(9);
        account.key = key;
        account.username = identifier;
        account.email = identifier.contains(u'@') ? identifier : QString();
        account.passwordHash = hashPassword(password);
        account.createdAtMs = m_clock.nowMs();
        // An empty hash means hashing failed, for instance for lack of memory. It must be caught
        // before the account is stored, because an empty hash marks a Google account elsewhere.
        if (account.passwordHash.isEmpty())
            return errorReply(500, QStringLiteral("internal"), QStringLiteral("The password could not be stored"));
        m_accounts[account.id] = account;
        // Points at the stored copy; the local `account` ends with this block, while `found` is
        // still used below.
        found = &m_accounts[account.id];
    } else if (!verifyPassword(found ? found->passwordHash : QString(), password)) {
        // One answer, after the same work, for an unknown account and a wrong password.
        return errorReply(401, QStringLiteral("invalid_credentials"), QStringLiteral("Incorrect e-mail, user name or password"));
    }
    qint64 expiresAtMs = 0;
    const QString token = newSession(found->id, &expiresAtMs);
    // One save covers the session and, after sign-up, the new account.
    saveState();
    Json answer = Json::object();
    answer["token"] = token;
    answer["tokenType"] = "Bearer";
    answer["expiresAtMs"] = expiresAtMs;
    answer["user"] = userJson(*found);
    return jsonReply(create ? 201 : 200, answer);
}

// ---- handoff ----

RelayServer::Reply RelayServer::createHandoff(const Account &account)
{
    prune();
    // The id is the whole secret of the link: 24 random bytes, 32 characters. Whoever opens the
    // link first gets the session.
    const QString id = randomToken(24);
    const qint64 expiresAtMs = m_clock.nowMs() + m_options.handoffTtl.count();
    m_handoffs[id] = Handoff{account.id, expiresAtMs, false};
    Json answer = Json::object();
    answer["id"] = id;
    answer["url"] = m_publicUrl + QStringLiteral("/handoff/") + id;
    answer["expiresAtMs"] = expiresAtMs;
    return jsonReply(200, answer);
}

RelayServer::Reply RelayServer::handoffPage(const QString &id)
{
    const auto it = m_handoffs.find(id);
    if (it == m_handoffs.end())
        return page(404, QStringLiteral("Link not found"), QStringLiteral("<p>This sign-in link is not known to the relay.</p>"));
    // A known link that is spent answers 410, an unknown one 404, so the user learns whether
    // opening the app again will help.
    if (it->second.used || it->second.expiresAtMs <= m_clock.nowMs())
        return page(410, QStringLiteral("Link no longer valid"),
                    QStringLiteral("<p>This sign-in link has already been used or has expired. Open the web app again from Veltrio Desktop.</p>"));
    // Marked before anything else can fail, so one link gives at most one session. Reloading the
    // page leads to the 410 above.
    it->second.used = true;
    const Account *account = accountById(it->second.accountId);
    if (!account)
        return page(410, QStringLiteral("Link no longer valid"), QStringLiteral("<p>The account of this link is gone.</p>"));
    // The browser gets a session of its own, as a cookie scripts cannot read and other sites cannot
    // send; the token never appears in a URL.
    qint64 expiresAtMs = 0;
    const QString token = newSession(account->id, &expiresAtMs);
    saveState();
    // Max-Age is in seconds, rounded down: 3599995 ms left gives 3599. The lower bound of 0 keeps
    // the number from going negative, and 0 makes the browser drop the cookie at once.
    QByteArray cookie = QByteArray(kSessionCookie) + '=' + token.toLatin1() + "; Path=/; HttpOnly; SameSite=Strict; Max-Age="
                        + QByteArray::number(std::max<qint64>(0, (expiresAtMs - m_clock.nowMs()) / 1000));
    // Only for an https address: over plain http a browser may refuse to store a cookie marked
    // Secure, and the web chat would then stay signed out.
    if (m_publicUrl.startsWith(QLatin1String("https://")))
        cookie += "; Secure";
    Reply reply = page(200, QStringLiteral("Veltrio"), web_chat::pageBody(account->username));
    reply.headers.append({"Set-Cookie", cookie});
    reply.contentSecurityPolicy = web_chat::kContentSecurityPolicy;
    return reply;
}

// ---- Google sign-in, simulated as a device flow ----

RelayServer::Reply RelayServer::startDeviceFlow()
{
    prune();
    DeviceFlow flow;
    // Two separate secrets: the app polls with the id, the browser gets only the code. Seeing the
    // address of the approval page is therefore not enough to collect the token.
    flow.id = QStringLiteral("dfl_") + randomToken(24);
    flow.code = randomToken(16);
    flow.expiresAtMs = m_clock.nowMs() + m_options.deviceFlowTtl.count();
    // The browser side goes from code to id to flow, the polling side straight from id to flow, so
    // both entries are needed.
    m_flowByCode[flow.code] = flow.id;
    m_flows[flow.id] = flow;
    Json answer = Json::object();
    answer["id"] = flow.id;
    answer["provider"] = "google";
    answer["authUrl"] = m_publicUrl + QStringLiteral("/oauth/google/") + flow.code;
    answer["expiresAtMs"] = flow.expiresAtMs;
    answer["pollIntervalMs"] = m_options.devicePollIntervalMs;
    return jsonReply(200, answer);
}

// Polled by the app until the flow is decided. A flow goes from pending to denied, or to complete
// and then delivered.
RelayServer::Reply RelayServer::deviceFlowStatus(const QString &id)
{
    const auto it = m_flows.find(id);
    if (it == m_flows.end())
        return errorReply(404, QStringLiteral("not_found"), QStringLiteral("Unknown sign-in flow"));
    DeviceFlow &flow = it->second;
    Json answer = Json::object();
    if (flow.status == u"delivered")
        return errorReply(410, QStringLiteral("gone"), QStringLiteral("This sign-in has already been completed"));
    // Tested before the expiry, so a sign-in approved just in time is still delivered if the next
    // poll comes after the deadline.
    if (flow.status == u"complete") {
        // The session token is handed out once and then forgotten.
        answer["status"] = "complete";
        answer["token"] = flow.sessionToken;
        if (const Account *account = accountById(flow.accountId))
            answer["user"] = userJson(*account);
        // The token is already copied into the answer here. A second poll finds "delivered" and
        // gets 410.
        flow.status = QStringLiteral("delivered");
        flow.sessionToken.clear();
        return jsonReply(200, answer);
    }
    if (flow.status == u"denied") {
        answer["status"] = "denied";
        answer["error"] = "Google sign-in was denied in the browser.";
    } else if (flow.expiresAtMs <= m_clock.nowMs()) {
        // Worked out at each poll from the clock; the stored status stays "pending", which is why
        // the approval pages compare the time as well.
        answer["status"] = "expired";
        answer["error"] = "Google sign-in expired. Start again.";
    } else {
        answer["status"] = "pending";
    }
    // Denied and expired also come with HTTP 200: the poll itself worked, and the client reads the
    // outcome from `status`.
    return jsonReply(200, answer);
}

RelayServer::Reply RelayServer::approvalPage(const QString &code)
{
    const auto id = m_flowByCode.find(code);
    // The code may still be listed when its flow is gone. The test also matters for the access
    // below, as operator[] would add an empty flow for a missing id.
    if (id == m_flowByCode.end() || !m_flows.contains(id->second))
        return page(404, QStringLiteral("Sign-in not found"), QStringLiteral("<p>This sign-in request is not known to the relay.</p>"));
    const DeviceFlow &flow = m_flows[id->second];
    if (flow.status != u"pending" || flow.expiresAtMs <= m_clock.nowMs())
        return page(410, QStringLiteral("Sign-in no longer open"),
                    QStringLiteral("<p>This sign-in request has already been answered or has expired. Start again in Veltrio Desktop.</p>"));
    const QString action = QStringLiteral("/oauth/google/") + html(code);
    // Denying has a form of its own, so the required e-mail field does not stop somebody who only
    // wants to refuse.
    return page(200, QStringLiteral("Sign in to Veltrio with Google"),
                QStringLiteral("<p>Veltrio Desktop asks to sign in to your account. This relay simulates Google sign-in: "
                               "enter the Google account to use and approve, or deny the request.</p>\n"
                               "<form id=\"approve\" method=\"post\" action=\"%1\">\n"
                               "<p><label for=\"email\">Google account</label><br>"
                               "<input id=\"email\" type=\"email\" name=\"email\" value=\"\" placeholder=\"you@example.com\" required></p>\n"
                               "<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button>\n"
                               "</form>\n"
                               "<form id=\"deny\" method=\"post\" action=\"%1\">\n"
                               "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n"
                               "</form>")
                    .arg(action));
}

RelayServer::Reply RelayServer::approvalDecision(const QString &code, const QByteArray &formBody)
{
    const auto id = m_flowByCode.find(code);
    if (id == m_flowByCode.end() || !m_flows.contains(id->second))
        return page(404, QStringLiteral("Sign-in not found"), QStringLiteral("<p>This sign-in request is not known to the relay.</p>"));
    DeviceFlow &flow = m_flows[id->second];
    // Checked again although the page did so too: the form may have been open past the deadline or
    // be sent twice, and a decided flow must not change.
    if (flow.status != u"pending" || flow.expiresAtMs <= m_clock.nowMs())
        return page(410, QStringLiteral("Sign-in no longer open"),
                    QStringLiteral("<p>This sign-in request has already been answered or has expired. Start again in Veltrio Desktop.</p>"));
    // application/x-www-form-urlencoded: '+' stands for a blank.
    QByteArray form = formBody;
    form.replace('+', "%20");
    const QUrlQuery fields(QString::fromUtf8(form));
    const QString decision = fields.queryItemValue(QStringLiteral("decision"), QUrl::FullyDecoded);
    // Needs no e-mail address. The app learns of the refusal at its next poll.
    if (decision == u"deny") {
        flow.status = QStringLiteral("denied");
        return page(200, QStringLiteral("Sign-in denied"), QStringLiteral("<p>The sign-in was denied. You can close this window.</p>"));
    }
    // This answer and the one for a bad address leave the flow pending, so the user can go back
    // and send the form again.
    if (decision != u"approve")
        return page(400, QStringLiteral("Choose Approve or Deny"), QStringLiteral("<p>The form did not say whether to approve the sign-in.</p>"));
    const QString email = fields.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded).trimmed();
    // Only a rough test of form: "a@b" passes, "@b" and "a@" do not.
    if (!email.contains(u'@') || email.startsWith(u'@') || email.endsWith(u'@'))
        return page(400, QStringLiteral("Enter a Google account"), QStringLiteral("<p>Go back and enter the e-mail address of a Google account.</p>"));

    // A Google identity has an account of its own: a password account with the same e-mail is
    // somebody else's as far as the relay can tell.
    const QString key = QLatin1String(kGoogleKeyPrefix) + email.toLower();
    const Account *account = nullptr;
    for (const auto &[accountId, a] : m_accounts)
        if (a.key == key && a.passwordHash.isEmpty())
            account = &a;
    if (!account) {
        Account created;
        created.id = QStringLiteral("acct_") + randomToken(9);
        created.key = key;
        created.username = email;
        created.email = email;
        created.createdAtMs = m_clock.nowMs();
        m_accounts[created.id] = created;
        // As in authenticate, the pointer must lead to the stored entry, because `created` ends
        // with this block.
        account = &m_accounts[created.id];
    }
    qint64 expiresAtMs = 0;
    // The browser approves but the app needs the session, so the token waits in the flow until
    // deviceFlowStatus hands it over. The expiry time is not passed on.
    flow.sessionToken = newSession(account->id, &expiresAtMs);
    flow.accountId = account->id;
    flow.status = QStringLiteral("complete");
    saveState();
    // The name is what was typed into the form, so it is escaped before it goes into the page.
    return page(200, QStringLiteral("Signed in"),
                QStringLiteral("<p id=\"signed-in\">Signed in as <strong>%1</strong>. You can close this window and return to Veltrio Desktop.</p>")
                    .arg(html(account->username)));
}
