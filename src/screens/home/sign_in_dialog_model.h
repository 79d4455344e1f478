#pragma once
// The sign-in dialog's view model (`Screens.signIn`): e-mail and password sign-in or account
// creation, and Google sign-in through the relay's device flow (the browser approves, the dialog
// polls). On success this machine is registered and its bridge started by service control, the
// dialog closes and the controller screen is told the machine's label.
//
// The dialog names the relay server it signs in at and lets the user change it; a server chosen here
// is used from then on and kept as the default relay endpoint setting.
//
// A dialog closed while a sign-in runs lets that sign-in finish in the background: the run belongs
// to the dialog it started in and never touches a dialog opened later.
#include "app/mac_control_status.h"
#include "app/mac_strings.h"
#include "core/async.h"
#include "core/clock.h"
#include "relay_bridge/relay_api_client.h"
#include "screens/screen_texts.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class MacControlService;
class MacControllerScreen;
class MacI18n;
class PreferenceStore;
class UrlOpener;

const QList<ScreenText> &signInTexts();

// What the dialog asks of the account side: the two sign-in operations of service control and the
// relay's device flow.
class SignInBackend
{
public:
    virtual ~SignInBackend() = default;
    virtual QCoro::Task<RedeemedPair> signInAndRegister(QString relayBaseUrl, bool createAccount, QString label,
                                                        QString username, QString password) = 0;
    virtual QCoro::Task<RedeemedPair> signInWithSessionAndRegister(QString relayBaseUrl, QString label,
                                                                   QString sessionToken, QString username) = 0;
    virtual QCoro::Task<RelayOAuthDeviceFlow> startOAuthDeviceFlow(QString relayBaseUrl) = 0;
    virtual QCoro::Task<RelayOAuthDeviceStatus> oauthDeviceStatus(QString relayBaseUrl, QString flowId) = 0;
};

// Service control for the sign-in, a relay API client per call for the device flow.
class ServiceSignInBackend : public SignInBackend
{
public:
    ServiceSignInBackend(MacControlService &service, Clock &clock) : m_service(service), m_clock(clock) {}
    QCoro::Task<RedeemedPair> signInAndRegister(QString relayBaseUrl, bool createAccount, QString label, QString username,
                                                QString password) override;
    QCoro::Task<RedeemedPair> signInWithSessionAndRegister(QString relayBaseUrl, QString label, QString sessionToken,
                                                           QString username) override;
    QCoro::Task<RelayOAuthDeviceFlow> startOAuthDeviceFlow(QString relayBaseUrl) override;
    QCoro::Task<RelayOAuthDeviceStatus> oauthDeviceStatus(QString relayBaseUrl, QString flowId) override;

private:
    MacControlService &m_service;
    Clock &m_clock;
};

// The device flow's poll interval held between 800 and 2500 ms.
Millis deviceFlowPollInterval(qint64 pollIntervalMs);

class SignInDialogModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *texts READ texts CONSTANT)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool createAccount READ createAccount NOTIFY changed)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool googleWaiting READ googleWaiting NOTIFY changed)
    Q_PROPERTY(bool obscurePassword READ obscurePassword NOTIFY changed)
    // What went wrong, in words; a failure's own text is errorDetail (for "Details").
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString errorDetail READ errorDetail NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString intro READ intro NOTIFY changed)
    Q_PROPERTY(bool passwordHintShown READ createAccount NOTIFY changed)
    Q_PROPERTY(QString mainButtonLabel READ mainButtonLabel NOTIFY changed)
    Q_PROPERTY(bool dismissible READ dismissible NOTIFY changed)
    Q_PROPERTY(QString relayServer READ relayBaseUrl NOTIFY changed)
    Q_PROPERTY(bool editingServer READ editingServer NOTIFY changed)
    Q_PROPERTY(QString serverDraft READ serverDraft WRITE setServerDraft NOTIFY changed)
    Q_PROPERTY(QString serverError READ serverError NOTIFY changed)

public:
    static constexpr Millis kMinPollInterval{800};
    static constexpr Millis kMaxPollInterval{2500};

    struct Parts
    {
        MacControllerScreen *controller = nullptr;
        std::shared_ptr<SignInBackend> backend;
        // Opens the Google sign-in page in the browser.
        UrlOpener *opener = nullptr;
        Clock *clock = nullptr;
        MacI18n *i18n = nullptr;
        // This machine's name, the label it is registered under; the host name when not set.
        std::function<QString()> hostName;
        // The relay used when the hub status names none (the default relay endpoint setting).
        QString defaultRelayBaseUrl;
        // Where a server chosen in the dialog is kept (the default relay endpoint setting); not
        // kept when not given.
        PreferenceStore *preferences = nullptr;
    };

    explicit SignInDialogModel(Parts parts, QObject *parent = nullptr);
    ~SignInDialogModel() override;

    QObject *texts() const;
    bool shown() const { return m_shown; }
    bool createAccount() const { return m_createAccount; }
    QString email() const { return m_email; }
    QString password() const { return m_password; }
    bool busy() const { return m_busy; }
    bool googleWaiting() const { return m_busy && m_google; }
    bool obscurePassword() const { return m_obscurePassword; }
    QString error() const;
    std::optional<QString> errorValue() const;
    QString errorDetail() const;
    QString title() const;
    QString intro() const;
    QString mainButtonLabel() const;
    // Clicking outside closes the dialog only while no user command runs.
    bool dismissible() const;

    // The relay the dialog signs in at: the server chosen in the dialog, else the status's relay
    // base URL, else the default endpoint.
    QString relayBaseUrl() const;
    bool editingServer() const { return m_editingServer; }
    QString serverDraft() const { return m_serverDraft; }
    QString serverError() const { return m_serverError; }
    void setServerDraft(const QString &draft);
    // Without a controller (tests): the relay base URL of the status, none for the default.
    void setStatusRelayBaseUrl(std::optional<QString> url);
    // The default relay endpoint setting as stored now (another front may have changed it). A
    // server chosen in this dialog that is no longer the stored one gives way to it; a change the
    // user is typing stays as typed.
    void setDefaultRelayBaseUrl(const QString &url);

    void setEmail(const QString &email);
    void setPassword(const QString &password);

    // Shows the dialog afresh (empty fields, no error) in the given mode.
    Q_INVOKABLE void open(bool createAccount);
    // The mode switch and the eye button; only while idle.
    Q_INVOKABLE void setCreateAccount(bool createAccount);
    Q_INVOKABLE void toggleObscurePassword();
    Q_INVOKABLE void submit();
    Q_INVOKABLE void submitGoogle();
    // Changing the server: the field starts with the current one; a valid address is used and
    // kept, an invalid one is refused with a message and the field stays open. Only while idle.
    Q_INVOKABLE void beginServerChange();
    Q_INVOKABLE bool applyServerChange();
    Q_INVOKABLE void cancelServerChange();
    // Cancel: closes without a result; not while busy.
    Q_INVOKABLE void cancel();
    // Clicking outside: closes without a result when dismissible, even while a sign-in runs.
    Q_INVOKABLE void dismiss();

    // The submissions, awaitable; they never fail (failures become the error text).
    QCoro::Task<void> submitAsync();
    QCoro::Task<void> submitGoogleAsync();

signals:
    void changed();
    // The dialog closed (with or without success).
    void closed();
    // Success: the label the relay gave this machine.
    void signedIn(const QString &label);
    // After a browser sign-in: the app's window should come to the front.
    void bringToFrontRequested();

private:
    MacLanguage language() const;
    MacStrings strings() const { return MacStrings(language()); }
    // Whether the dialog opened as `openId` is still the one shown.
    bool stillShown(quint64 openId) const { return m_shown && m_openId == openId; }
    void close();
    void finishSuccess(quint64 openId, const QString &label);
    // A failure of a submission: the dialog's own sentence (with a detail), or an error's text
    // (`raw`) that is put in words when shown.
    struct SignInFailure
    {
        QString text;
        QString detail;
        bool raw = true;
    };
    static SignInFailure failureOf(std::exception_ptr error);
    void finishFailure(quint64 openId, const QString &error);
    void finishFailure(quint64 openId, const SignInFailure &failure);
    void clearError();
    void endBusy(quint64 openId);
    QCoro::Task<RedeemedPair> runGoogleFlow(quint64 openId, QString relayBaseUrl);

    Parts m_parts;
    QPointer<MacControllerScreen> m_controller;
    QPointer<MacI18n> m_i18n;
    QObject *m_texts = nullptr;
    LifetimeGuard m_guard;

    bool m_shown = false;
    quint64 m_openId = 0;
    bool m_createAccount = false;
    QString m_email;
    QString m_password;
    bool m_busy = false;
    bool m_google = false;
    bool m_obscurePassword = true;
    // The dialog's own message (already in words), or a failure's text put in words when shown.
    std::optional<QString> m_error;
    std::optional<QString> m_failure;
    QString m_errorDetail;
    std::optional<QString> m_statusRelayBaseUrl;
    std::optional<QString> m_chosenRelayBaseUrl;
    bool m_editingServer = false;
    QString m_serverDraft;
    QString m_serverError;
};
