/*
 * Drives a dialog that signs in to, or creates, a relay account, by email and password or through
 * Google in the browser, and registers this computer with the relay. Both submit paths confirm a
 * pending server edit, mark the dialog busy, await the backend and end in finishSuccess or
 * finishFailure. Each run captures the id that open() raised, so an outcome belonging to an
 * earlier opening is dropped instead of changing the current one. Nearly all visible state is
 * announced through the single changed() signal, so fields are set before it is emitted. A
 * lifetime token taken before the wait tells a resumed run whether the model still exists.
 */
#include "screens/home/sign_in_dialog_model.h"

#include "app/mac_control_service.h"
#include "app/mac_controller_screen.h"
#include "app/mac_i18n.h"
#include "core/errors.h"
#include "core/host_info.h"
#include "core/log.h"
#include "core/preference_store.h"
#include "platform/url_opener.h"
#include "screens/home/relay_endpoint.h"
#include "screens/user_error.h"

#include <algorithm>

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The constructor joins it with the shared error texts.
const QList<ScreenText> &signInTexts()
{
    static const QList<ScreenText> table{
        {"googleWaiting", "Finish signing in with Google in your browser. This window continues on its own.",
         "请在浏览器中完成 Google 登录，完成后这里会自动继续。"},
        {"showPassword", "Show password", "显示密码"},
        {"hidePassword", "Hide password", "隐藏密码"},
    };
    return table;
}

namespace {
// A failure the dialog words itself (the Google flow's own sentences), with what the relay said
// as its detail.
class SignInSentenceError : public VeltrioError
{
public:
    SignInSentenceError(const QString &sentence, QString detail = QString())
        : VeltrioError(sentence), m_detail(std::move(detail)) {}
    QString detail() const { return m_detail; }

private:
    QString m_detail;
};
} // namespace

// ---- the account side ----

QCoro::Task<RedeemedPair> ServiceSignInBackend::signInAndRegister(QString relayBaseUrl, bool createAccount, QString label,
                                                                  QString username, QString password)
{
    // The service's task is handed back as it is, without a coroutine of its own here, so awaiting
    // the result awaits the service directly.
    return m_service.signInAndRegister(std::move(relayBaseUrl), createAccount, std::move(label), std::move(username),
                                       std::move(password));
}

QCoro::Task<RedeemedPair> ServiceSignInBackend::signInWithSessionAndRegister(QString relayBaseUrl, QString label,
                                                                             QString sessionToken, QString username)
{
    return m_service.signInWithSessionAndRegister(std::move(relayBaseUrl), std::move(label), std::move(sessionToken),
                                                  std::move(username));
}

QCoro::Task<RelayOAuthDeviceFlow> ServiceSignInBackend::startOAuthDeviceFlow(QString relayBaseUrl)
{
    // The client lives in this coroutine's frame, and the co_await keeps the frame until the call
    // has finished. Returning the client's task directly would destroy the client while the task
    // still needs it.
    const RelayBridgeApiClient client(relayBaseUrl, m_clock);
    co_return co_await client.startOAuthDeviceFlow();
}

QCoro::Task<RelayOAuthDeviceStatus> ServiceSignInBackend::oauthDeviceStatus(QString relayBaseUrl, QString flowId)
{
    const RelayBridgeApiClient client(relayBaseUrl, m_clock);
    co_return co_await client.oauthDeviceStatus(flowId);
}

// Brings the relay's requested interval into the model's own limits: a value below the minimum
// becomes the minimum, one above the maximum becomes the maximum, and those between pass
// unchanged.
Millis deviceFlowPollInterval(qint64 pollIntervalMs)
{
    return Millis(std::clamp<qint64>(pollIntervalMs, SignInDialogModel::kMinPollInterval.count(),
                                     SignInDialogModel::kMaxPollInterval.count()));
}

// ---- the dialog ----

SignInDialogModel::SignInDialogModel(Parts parts, QObject *parent)
    : QObject(parent), m_parts(std::move(parts)), m_controller(m_parts.controller), m_i18n(m_parts.i18n)
{
    // An explicitly given i18n wins; the controller's is only the fallback. This must be settled
    // before the texts and the language connection below use it.
    if (!m_i18n && m_controller)
        m_i18n = m_controller->i18n();
    if (!m_parts.clock)
        m_parts.clock = &Clock::system();
    // Kept as a function and called when a run starts, so the label is the host name at that
    // moment and a caller can supply its own.
    if (!m_parts.hostName)
        m_parts.hostName = [] { return HostInfo::hostName(); };
    m_texts = new ScreenTexts(signInTexts() + user_error::screenTexts(), m_i18n, this);
    // A stored raw failure is worded again on every read, so announcing a language change is
    // enough to show it in the new language.
    if (m_i18n)
        connect(m_i18n, &MacI18n::changed, this, &SignInDialogModel::changed);
    // dismissible() depends on the controller's busy state, so a change there has to reach the
    // page as well.
    if (m_controller)
        connect(m_controller, &MacControllerScreen::busyChanged, this, &SignInDialogModel::changed);
}

SignInDialogModel::~SignInDialogModel() = default;

QObject *SignInDialogModel::texts() const
{
    return m_texts;
}

MacLanguage SignInDialogModel::language() const
{
    return m_i18n ? m_i18n->language() : MacLanguage::en;
}

QString SignInDialogModel::title() const
{
    return m_createAccount ? strings().authTitleCreate() : strings().authTitleSignIn();
}

QString SignInDialogModel::intro() const
{
    return m_createAccount ? strings().authIntroCreate() : strings().authIntroSignIn();
}

QString SignInDialogModel::mainButtonLabel() const
{
    return m_createAccount ? strings().createAndConnect() : strings().signInAndConnect();
}

bool SignInDialogModel::dismissible() const
{
    return !(m_controller && m_controller->busy());
}

// Looks in order at the address chosen in this dialog, the one in the status, then the default.
// With a controller, its status is used even when it holds no address; m_statusRelayBaseUrl counts
// only without one. A blank status address is passed over.
QString SignInDialogModel::relayBaseUrl() const
{
    if (m_chosenRelayBaseUrl)
        return *m_chosenRelayBaseUrl;
    std::optional<QString> fromStatus = m_controller ? m_controller->status().relayBaseUrl : m_statusRelayBaseUrl;
    if (fromStatus && !fromStatus->trimmed().isEmpty())
        return *fromStatus;
    return m_parts.defaultRelayBaseUrl;
}

void SignInDialogModel::setStatusRelayBaseUrl(std::optional<QString> url)
{
    m_statusRelayBaseUrl = std::move(url);
}

void SignInDialogModel::setDefaultRelayBaseUrl(const QString &url)
{
    // A new default also overrides a different address chosen here. With A chosen and B set, the
    // choice is dropped even if B was already the default; with B chosen, the choice stays.
    const bool chosenReplaced = m_chosenRelayBaseUrl && *m_chosenRelayBaseUrl != url;
    if (url == m_parts.defaultRelayBaseUrl && !chosenReplaced)
        return;
    m_parts.defaultRelayBaseUrl = url;
    if (chosenReplaced)
        m_chosenRelayBaseUrl.reset();
    emit changed();
}

void SignInDialogModel::setServerDraft(const QString &draft)
{
    // An equal value ends here, so a text field writing back what it was just given does not
    // trigger another round of changed().
    if (draft == m_serverDraft)
        return;
    m_serverDraft = draft;
    emit changed();
}

void SignInDialogModel::beginServerChange()
{
    // A second call during an edit is ignored as well; otherwise it would overwrite the typed
    // draft with the current address.
    if (m_busy || m_editingServer)
        return;
    m_editingServer = true;
    m_serverDraft = relayBaseUrl();
    m_serverError.clear();
    emit changed();
}

// Returns true only when the draft was accepted. The submit paths rely on this: on false they stop
// before becoming busy, and the edit stays open with its message.
bool SignInDialogModel::applyServerChange()
{
    if (m_busy || !m_editingServer)
        return false;
    const std::optional<QString> url = relay_endpoint::parseRelayBaseUrl(m_serverDraft);
    if (!url) {
        m_serverError = strings().relayServerInvalid();
        emit changed();
        return false;
    }
    // Set before the preference is written, so a failed write costs only the remembering: this
    // dialog still uses the new address.
    m_chosenRelayBaseUrl = *url;
    if (m_parts.preferences) {
        m_parts.preferences->setString(QLatin1String(relay_endpoint::kPreferenceKey), *url);
        if (const QString failure = m_parts.preferences->writeError(); !failure.isEmpty())
            vlog::line(vlog::kRelayBridge, QStringLiteral("The relay server is used but not kept: ") + failure);
    }
    m_editingServer = false;
    m_serverError.clear();
    emit changed();
    return true;
}

// Leaves the chosen address alone. The abandoned draft needs no clearing, because
// beginServerChange() fills it anew.
void SignInDialogModel::cancelServerChange()
{
    if (!m_editingServer)
        return;
    m_editingServer = false;
    m_serverError.clear();
    emit changed();
}

void SignInDialogModel::setEmail(const QString &email)
{
    if (email == m_email)
        return;
    m_email = email;
    emit changed();
}

void SignInDialogModel::setPassword(const QString &password)
{
    if (password == m_password)
        return;
    m_password = password;
    emit changed();
}

void SignInDialogModel::open(bool createAccount)
{
    // A new id separates this opening from a run still waiting from an earlier one. That is why
    // m_busy can be reset below: the old run's ending is checked against its own id.
    ++m_openId;
    m_shown = true;
    m_createAccount = createAccount;
    m_email.clear();
    m_password.clear();
    m_busy = false;
    m_google = false;
    m_obscurePassword = true;
    clearError();
    m_editingServer = false;
    m_serverError.clear();
    emit changed();
}

void SignInDialogModel::setCreateAccount(bool createAccount)
{
    // The mode is fixed during a run. Switching it otherwise keeps the typed email, the password
    // and any shown error.
    if (m_busy || createAccount == m_createAccount)
        return;
    m_createAccount = createAccount;
    emit changed();
}

void SignInDialogModel::toggleObscurePassword()
{
    if (m_busy)
        return;
    m_obscurePassword = !m_obscurePassword;
    emit changed();
}

void SignInDialogModel::close()
{
    if (!m_shown)
        return;
    // Cleared before the signals go out, so a handler that calls close() again returns at the
    // check above and closed() is not emitted twice.
    m_shown = false;
    // Nothing typed outlives the dialog.
    m_password.clear();
    emit changed();
    emit closed();
}

// Goes by the dialog's own busy flag, whereas dismiss() goes by the controller's. A dialog without
// a controller can therefore be dismissed during a run, but not cancelled.
void SignInDialogModel::cancel()
{
    if (!m_busy)
        close();
}

void SignInDialogModel::dismiss()
{
    if (dismissible())
        close();
}

void SignInDialogModel::submit()
{
    startDetached(submitAsync(), vlog::kRelayBridge);
}

void SignInDialogModel::submitGoogle()
{
    startDetached(submitGoogleAsync(), vlog::kRelayBridge);
}

// The dialog closes first, then listeners hear of the sign-in, and the controller takes over last.
// The id check has to come before close(), which ends this opening.
void SignInDialogModel::finishSuccess(quint64 openId, const QString &label)
{
    if (!stillShown(openId))
        return;
    m_busy = false;
    m_google = false;
    close();
    emit signedIn(label);
    if (m_controller)
        m_controller->completeSignIn(label);
}

void SignInDialogModel::finishFailure(quint64 openId, const QString &error)
{
    if (!stillShown(openId))
        return;
    clearError();
    // Already a finished sentence in the language of the moment, so it is shown as stored. It is
    // set before endBusy(), whose changed() makes the page read it.
    m_error = error;
    endBusy(openId);
}

void SignInDialogModel::finishFailure(quint64 openId, const SignInFailure &failure)
{
    if (!stillShown(openId))
        return;
    clearError();
    // Raw text is stored untranslated and worded by error() and errorDetail() when read; a
    // finished sentence is kept as it is, together with its detail.
    if (failure.raw)
        m_failure = failure.text;
    else
        m_error = failure.text;
    m_errorDetail = failure.detail;
    endBusy(openId);
}

void SignInDialogModel::clearError()
{
    m_error.reset();
    m_failure.reset();
    m_errorDetail.clear();
}

QString SignInDialogModel::error() const
{
    if (m_failure)
        return user_error::fromText(*m_failure, language()).sentence;
    return m_error.value_or(QString());
}

// Tells "no error" (nullopt) apart from an error, which error() alone would report as an empty
// string.
std::optional<QString> SignInDialogModel::errorValue() const
{
    if (!m_failure && !m_error)
        return std::nullopt;
    return error();
}

QString SignInDialogModel::errorDetail() const
{
    if (m_failure)
        return user_error::fromText(*m_failure, language()).detail;
    return m_errorDetail;
}

SignInDialogModel::SignInFailure SignInDialogModel::failureOf(std::exception_ptr error)
{
    try {
        // Rethrowing is how the stored exception's type is found. The dialog's own sentence must
        // be caught before the catch-all, which would treat it as raw text to be worded again.
        std::rethrow_exception(error);
    } catch (const SignInSentenceError &e) {
        return SignInFailure{e.text(), e.detail(), false};
    } catch (...) {
        const QString text = ::errorText(std::current_exception());
        // A blank message becomes "unknown error", so a failure never arrives without text.
        return SignInFailure{text.trimmed().isEmpty() ? QStringLiteral("unknown error") : text, QString(), true};
    }
}

void SignInDialogModel::endBusy(quint64 openId)
{
    if (!stillShown(openId))
        return;
    m_busy = false;
    m_google = false;
    emit changed();
}

QCoro::Task<void> SignInDialogModel::submitAsync()
{
    if (m_busy || !m_shown)
        co_return;
    // A server typed but not yet confirmed is the one meant: take it, or stop at its message.
    if (m_editingServer && !applyServerChange())
        co_return;
    const quint64 openId = m_openId;
    m_busy = true;
    m_google = false;
    clearError();
    emit changed();

    // Read only after a pending server edit has been applied, and copied, so changes to the fields
    // during the wait do not alter this run.
    const QString relay = relayBaseUrl();
    const QString identifier = m_email.trimmed();
    const QString password = m_password; // as typed: a password may begin or end with spaces
    const QString label = m_parts.hostName();
    const bool create = m_createAccount;
    // The email is judged after trimming, the password as typed: an email of two spaces is refused
    // here, a password of two spaces goes on to the relay.
    if (identifier.isEmpty()) {
        finishFailure(openId, strings().usernameRequired());
        co_return;
    }
    if (password.isEmpty()) {
        finishFailure(openId, strings().passwordRequired());
        co_return;
    }

    // The shared pointer held here keeps the backend alive through the wait, even if the model and
    // its parts go away.
    const std::shared_ptr<SignInBackend> backend = m_parts.backend;
    const LifetimeGuard::Token alive = m_guard.token();
    std::optional<RedeemedPair> pair;
    SignInFailure failure;
    try {
        if (!backend)
            throw StateError(QStringLiteral("Sign-in is not available"));
        auto signingIn = backend->signInAndRegister(relay, create, label, identifier, password);
        pair = co_await signingIn;
    } catch (...) {
        failure = failureOf(std::current_exception());
    }
    // Must come before any use of a member: the model may have been destroyed during the wait, and
    // only locals are valid until this check passes.
    if (!LifetimeGuard::alive(alive))
        co_return;
    if (pair)
        finishSuccess(openId, pair->label);
    else
        finishFailure(openId, failure);
}

QCoro::Task<void> SignInDialogModel::submitGoogleAsync()
{
    if (m_busy || !m_shown)
        co_return;
    // A server typed but not yet confirmed is the one meant: take it, or stop at its message.
    if (m_editingServer && !applyServerChange())
        co_return;
    const quint64 openId = m_openId;
    m_busy = true;
    m_google = true;
    clearError();
    emit changed();

    const LifetimeGuard::Token alive = m_guard.token();
    std::optional<RedeemedPair> pair;
    SignInFailure failure;
    try {
        auto flow = runGoogleFlow(openId, relayBaseUrl());
        pair = co_await flow;
    } catch (...) {
        failure = failureOf(std::current_exception());
    }
    if (!LifetimeGuard::alive(alive))
        co_return;
    if (pair) {
        // Asked for before finishSuccess(), which closes the dialog. The user is in the browser at
        // this point, and a dialog closed meanwhile does not pull the window forward.
        if (stillShown(openId))
            emit bringToFrontRequested();
        finishSuccess(openId, pair->label);
    } else {
        finishFailure(openId, failure);
    }
}

// Starts a device flow at the relay, opens its page in the browser, polls until the flow completes
// or expires, then registers with the session received. Every way of failing leaves as an
// exception, which submitGoogleAsync() turns into the shown error.
QCoro::Task<RedeemedPair> SignInDialogModel::runGoogleFlow(quint64 openId, QString relay)
{
    Q_UNUSED(openId);
    // Everything the run needs is taken now: the dialog may close (or go away) while it waits.
    const std::shared_ptr<SignInBackend> backend = m_parts.backend;
    UrlOpener *opener = m_parts.opener;
    Clock *clock = m_parts.clock;
    const QString label = m_parts.hostName();
    // A copy, so the sentences thrown later need nothing from the model, in the language in force
    // when the run began.
    const MacStrings texts = strings();
    if (!backend)
        throw StateError(QStringLiteral("Sign-in is not available"));

    auto starting = backend->startOAuthDeviceFlow(relay);
    const RelayOAuthDeviceFlow flow = co_await starting;

    // Stays false when there is no opener, when it exits with a non-zero code and when it throws.
    // All three end in the same sentence below; the technical reason goes only to the log.
    bool opened = false;
    if (opener) {
        try {
            auto opening = opener->open(flow.authUrl);
            const OpenResult result = co_await opening;
            opened = result.exitCode == 0;
            if (!opened)
                vlog::line(vlog::kRelayBridge, QStringLiteral("Google sign-in: the browser opener failed: ") + result.stderrText);
        } catch (const std::exception &e) {
            vlog::line(vlog::kRelayBridge, QStringLiteral("Google sign-in: the browser opener failed: ") + ::errorText(e));
        }
    }
    if (!opened)
        throw SignInSentenceError(texts.googleSignInOpenFailed());

    const Millis interval = deviceFlowPollInterval(flow.pollIntervalMs);
    std::optional<RelayOAuthDeviceStatus> completed;
    // Expiry is checked before each wait, not after it. With an interval of 5000 ms and expiry at
    // 12000, a check at 10000 passes and the request goes out at about 15000: a completed answer
    // still counts, a pending one ends the loop. A flow already expired is not polled at all.
    while (clock->nowMs() < flow.expiresAtMs) {
        co_await clock->sleepFor(interval);
        // A failed status request ends the polling with its failure; it is not retried.
        auto asking = backend->oauthDeviceStatus(relay, flow.id);
        const RelayOAuthDeviceStatus status = co_await asking;
        if (status.status == QLatin1String("pending"))
            continue;
        // Neither pending nor complete means the sign-in failed. The relay's own error, if it gave
        // one, becomes the detail beneath the dialog's sentence.
        if (!status.isComplete())
            throw SignInSentenceError(texts.googleSignInFailed(), status.error.value_or(QString()).trimmed());
        completed = status;
        break;
    }
    // Reached without a result only when the time ran out, since every other failure has already
    // thrown.
    if (!completed)
        throw SignInSentenceError(texts.googleSignInTimedOut());

    auto registering = backend->signInWithSessionAndRegister(relay, label, completed->token.value_or(QString()),
                                                             completed->username.value_or(QString()));
    co_return co_await registering;
}
