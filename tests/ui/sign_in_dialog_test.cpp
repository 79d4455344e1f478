// The sign-in dialog in sign-in and create-account mode, with an error, and waiting for Google in
// the browser, in both languages (screenshots sign-in-<state>-<en|zh>.png); its mode switch, eye
// button, validation and Cancel driven by clicks; the server line and its change control.
#include "app/mac_strings.h"
#include "core/errors.h"
#include "page_harness.h"
#include "platform/url_opener.h"
#include "screens/home/sign_in_dialog_model.h"
#include "screens/screen_registry.h"

#include <QAccessible>
#include <QQuickItem>
#include <gtest/gtest.h>

using ui_support::findItem;
using ui_support::PageHarness;

namespace {

// Google sign-in that stays pending; e-mail sign-in that fails with the relay's refusal.
class PendingAccount : public SignInBackend
{
public:
    // Counts the e-mail sign-in attempts, which lets a test prove that a form was stopped before
    // it reached the backend.
    int signIns = 0;
    QCoro::Task<RedeemedPair> signInAndRegister(QString, bool, QString, QString, QString) override
    {
        ++signIns;
        throw StateError(QStringLiteral("Relay HTTP 401: Invalid e-mail or password"));
        // Never reached, but it makes the function a coroutine. Without it the exception would
        // leave the call itself instead of being stored in the task and rethrown where the task is
        // awaited.
        co_return RedeemedPair{};
    }
    QCoro::Task<RedeemedPair> signInWithSessionAndRegister(QString, QString, QString, QString) override
    {
        co_return RedeemedPair{QStringLiteral("ada-mbp")};
    }
    QCoro::Task<RelayOAuthDeviceFlow> startOAuthDeviceFlow(QString) override
    {
        co_return RelayOAuthDeviceFlow{QStringLiteral("dfl_1"), QStringLiteral("https://relay.example.test/oauth/google/abc"),
                                       4'000'000'000'000, 1200};
    }
    QCoro::Task<RelayOAuthDeviceStatus> oauthDeviceStatus(QString, QString) override
    {
        // The answer is the same at every poll, so the flow never completes and the dialog stays
        // in its waiting state long enough to be checked and photographed.
        co_return RelayOAuthDeviceStatus{QStringLiteral("pending"), {}, {}, {}};
    }
};

class NoOpOpener : public UrlOpener
{
public:
    // Finishes at once without starting a browser.
    QCoro::Task<OpenResult> open(QString) override { co_return OpenResult{}; }
};

// Drives the real dialog with a real model over fake services. The dialog finds its model in the
// registry under "signIn", so the model is registered before load(). A test then calls load() and
// openDialog(), and reads the popup through popupItem() and text(). The model outlives the page,
// so one test can load the page once per language.
class SignInDialogPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SignInDialogModel::Parts parts;
        parts.backend = account;
        // The opener and the clock are passed as plain pointers to members of this fixture, which
        // are declared before model and therefore destroyed after it.
        parts.opener = &opener;
        parts.clock = &clock;
        parts.i18n = h.i18n.get();
        // A fixed name keeps the machine's own host name out of the test.
        parts.hostName = [] { return QStringLiteral("ada-mbp"); };
        parts.defaultRelayBaseUrl = QStringLiteral("https://relay.example.test");
        model = std::make_unique<SignInDialogModel>(parts);
        ScreenRegistry::instance()->set("signIn", model.get());
    }
    void TearDown() override
    {
        // The page goes before the registry entry is cleared, so no binding is left to evaluate
        // against a missing model.
        h.page.reset();
        ScreenRegistry::instance()->set("signIn", nullptr);
    }

    void load()
    {
        // The harness resolves names from the pages' directory, hence the step up to the
        // components.
        ASSERT_TRUE(h.load("../components/SignInDialog.qml", 880, 760)) << h.errors.toStdString();
    }
    void openDialog(bool createAccount)
    {
        // A QML function with an untyped parameter takes a QVariant, so the bool has to be wrapped
        // for the call to match. The tests also call this while the dialog is already open, to
        // switch its mode.
        QMetaObject::invokeMethod(h.page.get(), "open", Q_ARG(QVariant, createAccount));
        settle();
    }
    void settle()
    {
        testing_support::drainEvents(10);
        // Let the popup's enter transition end and the layout settle.
        testing_support::waitUntil([] { return false; }, 250);
        // The image is dropped. Grabbing renders a frame, which applies pending layout, so a click
        // that follows uses the items' final positions.
        h.window->grabWindow();
    }
    // A popup's content is not a child of the page item, so a search from the page would miss it.
    // Returns null while the popup is not built yet or when the name is not in it.
    QQuickItem *popupItem(const char *name) const
    {
        auto *popup = h.page->property("popup").value<QObject *>();
        auto *content = popup ? popup->property("contentItem").value<QQuickItem *>() : nullptr;
        return content ? findItem(content, QString::fromLatin1(name)) : nullptr;
    }
    bool popupOpen() const
    {
        auto *popup = h.page->property("popup").value<QObject *>();
        // opened turns true only when the enter transition has ended, while visible is true from
        // its start, so call settle() first.
        return popup && popup->property("opened").toBool();
    }
    QString text(const char *name) const
    {
        QQuickItem *item = popupItem(name);
        // A missing item gives a text no label has, so the comparison fails with a readable
        // message instead of crashing on null.
        return item ? item->property("text").toString() : QStringLiteral("<missing>");
    }

    PageHarness h;
    ManualClock clock;
    std::shared_ptr<PendingAccount> account = std::make_shared<PendingAccount>();
    NoOpOpener opener;
    std::unique_ptr<SignInDialogModel> model;
};

// Takes one model through four states per language, eight screenshots in all, reopening the dialog
// between states.
TEST_F(SignInDialogPage, BothModesAnErrorAndGoogleWaitingInBothLanguages)
{
    for (const QString lang : {"en", "zh"}) {
        h.setLanguage(lang);
        load();
        openDialog(false);
        ASSERT_TRUE(popupOpen());
        EXPECT_EQ(text("signInTitle"), model->title());
        EXPECT_FALSE(popupItem("passwordHint")->isVisible());
        // In the second pass this also shows that reopening clears old state: the first pass left
        // the same model having shown an error.
        EXPECT_FALSE(popupItem("signInError")->isVisible());
        h.shoot(QStringLiteral("sign-in-sign-in-%1").arg(lang));

        openDialog(true);
        EXPECT_TRUE(popupItem("passwordHint")->isVisible());
        EXPECT_EQ(text("signInSubmit"), model->mainButtonLabel());
        h.shoot(QStringLiteral("sign-in-create-account-%1").arg(lang));

        openDialog(false);
        // The fields are filled through the model, but submitting is a real click. The backend
        // refuses whatever is entered.
        model->setEmail("ada@example.com");
        model->setPassword("not-my-password");
        h.click(popupItem("signInSubmit"));
        settle();
        ASSERT_TRUE(popupItem("signInError")->isVisible());
        // The failure in words; the relay's own answer only behind "Details".
        EXPECT_EQ(text("signInErrorText"), lang == QLatin1String("zh")
                                               ? QStringLiteral("账号服务器没有接受登录。请检查邮箱、用户名和密码，或重新登录。")
                                               : QStringLiteral("The account server did not accept the sign-in. Check the e-mail, "
                                                                "user name and password, or sign in again."));
        // The toggle belongs to a shared error component with its own item names, so it is
        // searched for inside this dialog's instance.
        QQuickItem *toggle = findItem(popupItem("signInErrorDetails"), "errorDetailsToggle");
        ASSERT_NE(toggle, nullptr);
        EXPECT_EQ(toggle->property("text").toString(), lang == QLatin1String("zh") ? QStringLiteral("详细信息") : QStringLiteral("Details"));
        h.click(toggle);
        settle();
        EXPECT_EQ(text("errorDetailText"), "Relay HTTP 401: Invalid e-mail or password");
        h.shoot(QStringLiteral("sign-in-error-%1").arg(lang));

        openDialog(false);
        h.click(popupItem("googleButton"));
        settle();
        // The backend keeps answering "pending", so this state holds. Both Submit and Cancel are
        // disabled while it lasts.
        ASSERT_TRUE(model->googleWaiting());
        EXPECT_TRUE(popupItem("googleWaiting")->isVisible());
        EXPECT_FALSE(popupItem("signInSubmit")->isEnabled());
        EXPECT_FALSE(popupItem("signInCancel")->isEnabled());
        h.shoot(QStringLiteral("sign-in-google-waiting-%1").arg(lang));
        // Clicking outside closes the dialog (no command runs); the flow goes on unseen.
        h.page.reset();
    }
}

// The model keeps the chosen server between the two passes, so the Chinese pass starts from the
// address the English pass set.
TEST_F(SignInDialogPage, NamesTheServerAndChangesItInBothLanguages)
{
    for (const QString lang : {"en", "zh"}) {
        // The expected texts come from the string table for the same language, so the test checks
        // that the right entry is used, not its wording.
        const MacStrings strings(lang == QLatin1String("zh") ? MacLanguage::zh : MacLanguage::en);
        h.setLanguage(lang);
        load();
        openDialog(false);
        const QString before = model->relayBaseUrl();
        EXPECT_EQ(text("relayServerText"), strings.relayServer() + ": " + before);
        EXPECT_FALSE(popupItem("relayServerEditor")->isVisible());

        // A real button, named for screen readers in the window's language.
        QQuickItem *change = popupItem("relayServerChange");
        ASSERT_TRUE(change);
        // Checks the class by name, which a plain item with a mouse handler would fail even if it
        // looked the same.
        EXPECT_TRUE(change->inherits("QQuickAbstractButton"));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(change);
        ASSERT_TRUE(accessible);
        EXPECT_EQ(accessible->text(QAccessible::Name), strings.relayServerChangeName());
        EXPECT_EQ(accessible->role(), QAccessible::Button);
        h.shoot(QStringLiteral("sign-in-server-%1").arg(lang));

        h.click(change);
        settle();
        ASSERT_TRUE(popupItem("relayServerEditor")->isVisible());
        EXPECT_EQ(text("relayServerField"), before);
        // A host name without a scheme is refused. The editor stays open with the error, so the
        // next draft is entered without pressing Change again.
        model->setServerDraft(QStringLiteral("relay.example.com"));
        h.click(popupItem("relayServerUse"));
        settle();
        EXPECT_TRUE(popupItem("relayServerError")->isVisible());
        EXPECT_EQ(text("relayServerError"), strings.relayServerInvalid());
        h.shoot(QStringLiteral("sign-in-server-invalid-%1").arg(lang));

        // Each pass picks an address other than the current one: English goes from the default to
        // a local one over plain http, Chinese goes back to the default. Otherwise the final check
        // would pass without any change.
        const QString next = lang == QLatin1String("en") ? QStringLiteral("http://127.0.0.1:8787") : QStringLiteral("https://relay.example.test");
        model->setServerDraft(next);
        h.click(popupItem("relayServerUse"));
        settle();
        EXPECT_FALSE(popupItem("relayServerEditor")->isVisible());
        EXPECT_EQ(text("relayServerText"), strings.relayServer() + ": " + next);
        h.page.reset();
    }
}

TEST_F(SignInDialogPage, ClicksDriveTheForm)
{
    load();
    openDialog(false);
    // The mode switch shows the advice line and the other button.
    h.click(popupItem("signInMode_create"));
    settle();
    EXPECT_TRUE(model->createAccount());
    EXPECT_TRUE(popupItem("passwordHint")->isVisible());
    EXPECT_EQ(text("signInSubmit"), "Create account and connect");
    h.click(popupItem("signInMode_signIn"));
    settle();
    EXPECT_FALSE(popupItem("passwordHint")->isVisible());

    // The eye shows the password.
    QQuickItem *password = popupItem("passwordField");
    EXPECT_EQ(password->property("echoMode").toInt(), 2); // TextInput.Password
    h.click(popupItem("passwordEye"));
    EXPECT_EQ(password->property("echoMode").toInt(), 0); // TextInput.Normal

    // Submitting an empty form asks for the e-mail and sends nothing.
    h.click(popupItem("signInSubmit"));
    settle();
    EXPECT_EQ(text("signInErrorText"), "Email is required");
    // The message comes from the form's own check. Had the request gone out, the count would be 1
    // and the text would be about the refused sign-in.
    EXPECT_EQ(account->signIns, 0);

    h.click(popupItem("signInCancel"));
    settle();
    // Both sides are checked: the model must record the closing and the popup must follow it.
    EXPECT_FALSE(model->shown());
    EXPECT_FALSE(popupOpen());
}

} // namespace
