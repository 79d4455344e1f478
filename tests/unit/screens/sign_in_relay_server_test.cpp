// The sign-in dialog's relay server: which one it shows and signs in at, changing it (used at once
// and kept as the default relay endpoint setting), and addresses it refuses with a message.
#include "app/mac_i18n.h"
#include "core/preference_store.h"
#include "screens/home/relay_endpoint.h"
#include "screens/home/sign_in_dialog_model.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace relay_server_test {

// Records the relay each e-mail sign-in went to.
class RelayRecorder : public SignInBackend
{
public:
    // One entry per call that starts a sign-in, in call order, so last() is the newest sign-in and
    // an empty list proves that nothing was sent. oauthDeviceStatus adds nothing.
    QStringList relays;
    QCoro::Task<RedeemedPair> signInAndRegister(QString relay, bool, QString, QString, QString) override
    {
        relays << relay;
        co_return RedeemedPair{QStringLiteral("ada-pc")};
    }
    QCoro::Task<RedeemedPair> signInWithSessionAndRegister(QString relay, QString, QString, QString) override
    {
        relays << relay;
        co_return RedeemedPair{QStringLiteral("ada-pc")};
    }
    QCoro::Task<RelayOAuthDeviceFlow> startOAuthDeviceFlow(QString relay) override
    {
        relays << relay;
        co_return RelayOAuthDeviceFlow{};
    }
    QCoro::Task<RelayOAuthDeviceStatus> oauthDeviceStatus(QString, QString) override { co_return RelayOAuthDeviceStatus{}; }
};

class SignInRelayServer : public ::testing::Test
{
protected:
    // The dialog gets plain pointers to prefs and i18n, so both must outlive it. Members are built
    // in declaration order and destroyed in reverse, so dialog has to stay declared after them.
    SignInRelayServer()
    {
        SignInDialogModel::Parts parts;
        parts.backend = account;
        parts.i18n = &i18n;
        parts.hostName = [] { return QStringLiteral("ada-pc"); };
        parts.defaultRelayBaseUrl = QStringLiteral("https://relay.default.test");
        parts.preferences = &prefs;
        dialog = std::make_unique<SignInDialogModel>(parts);
        dialog->open(false);
    }
    // Waits for submitAsync to end, so a test can read account->relays right after the call. The
    // credentials are filled in again each time, so a refused submit can only be about the server
    // address.
    void signIn()
    {
        dialog->setEmail(QStringLiteral("ada@example.test"));
        dialog->setPassword(QStringLiteral("pw"));
        testing_support::runTask(dialog->submitAsync());
    }
    // Empty when nothing was ever stored, so EXPECT_FALSE(kept()) checks for a missing preference,
    // not for a blank one.
    std::optional<QString> kept() const { return prefs.getString(QLatin1String(relay_endpoint::kPreferenceKey)); }

    MemoryPreferenceStore prefs;
    MacI18n i18n{prefs, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }};
    std::shared_ptr<RelayRecorder> account = std::make_shared<RelayRecorder>();
    std::unique_ptr<SignInDialogModel> dialog;
};

TEST_F(SignInRelayServer, ShowsTheServerItSignsInAt)
{
    struct Case
    {
        std::optional<QString> status;
        QString shown;
    };
    // A missing status address and one of blanks both fall back to the default relay. The third
    // case proves that a real status address replaces it.
    const QList<Case> cases{{std::nullopt, "https://relay.default.test"},
                            {QString("  "), "https://relay.default.test"},
                            {QString("https://relay.mine.test"), "https://relay.mine.test"}};
    for (const Case &c : cases) {
        dialog->setStatusRelayBaseUrl(c.status);
        dialog->open(false);
        EXPECT_EQ(dialog->property("relayServer").toString(), c.shown) << c.status.value_or("<none>").toStdString();
        signIn();
        // The recorder is not cleared between cases, so the newest entry is the one to compare:
        // after the third case it holds three relays.
        EXPECT_EQ(account->relays.last(), c.shown);
    }
}

TEST_F(SignInRelayServer, AChangedServerIsUsedAndKept)
{
    dialog->setStatusRelayBaseUrl(QStringLiteral("https://relay.mine.test"));
    dialog->open(false);
    dialog->beginServerChange();
    EXPECT_TRUE(dialog->editingServer());
    EXPECT_EQ(dialog->serverDraft(), "https://relay.mine.test") << "the field starts with the current server";

    // Cancelling changes nothing.
    dialog->setServerDraft(QStringLiteral("http://127.0.0.1:8787"));
    dialog->cancelServerChange();
    EXPECT_FALSE(dialog->editingServer());
    EXPECT_EQ(dialog->relayBaseUrl(), "https://relay.mine.test");
    // The preference must still be unset here, or the check after the applied change below could
    // pass on a value that cancelling had written.
    EXPECT_FALSE(kept());

    dialog->beginServerChange();
    dialog->setServerDraft(QStringLiteral("  http://127.0.0.1:8787/ "));
    EXPECT_TRUE(dialog->applyServerChange());
    EXPECT_FALSE(dialog->editingServer());
    EXPECT_EQ(dialog->relayBaseUrl(), "http://127.0.0.1:8787") << "a chosen server wins over the status's";
    EXPECT_EQ(kept(), "http://127.0.0.1:8787");
    // Reads the setting back through the function that supplies the default relay, which proves
    // that the dialog wrote the key this function looks at.
    EXPECT_EQ(relay_endpoint::defaultRelayBaseUrl(&prefs), "http://127.0.0.1:8787");

    // Reopened, the dialog still signs in there.
    dialog->open(true);
    signIn();
    EXPECT_EQ(account->relays.last(), "http://127.0.0.1:8787");
}

TEST_F(SignInRelayServer, RefusesAddressesThatAreNotARelayWithAMessage)
{
    // Covers an empty text, a missing scheme, schemes other than http and https, a missing host, a
    // user name and password, a query, a fragment and a blank inside the host. A blank status
    // means the default relay, but a blank draft is an error.
    const QStringList refused{"", "relay.example.com", "ftp://relay.example.com", "https://", "https://ada:pw@relay.example.com",
                              "https://relay.example.com/?next=x", "https://relay.example.com/#top", "http://relay example.com",
                              "javascript:alert(1)"};
    for (const QString &language : {QStringLiteral("en"), QStringLiteral("zh")}) {
        i18n.setMode(language == QLatin1String("zh") ? MacLanguageMode::zh : MacLanguageMode::en);
        const QString message = MacStrings(i18n.language()).relayServerInvalid();
        for (const QString &text : refused) {
            // A refused change leaves the editor open, so each round opens the dialog again and
            // starts a new edit before it sets the next draft.
            dialog->open(false);
            dialog->beginServerChange();
            dialog->setServerDraft(text);
            EXPECT_FALSE(dialog->applyServerChange()) << text.toStdString();
            EXPECT_TRUE(dialog->editingServer());
            EXPECT_EQ(dialog->serverError(), message) << text.toStdString();
            EXPECT_EQ(dialog->relayBaseUrl(), "https://relay.default.test");
        }
    }
    // The last round ran in Chinese, so it is the Chinese message that is checked for the literal
    // scheme here.
    EXPECT_TRUE(dialog->serverError().contains(QStringLiteral("http://"))) << "the message says what is expected";
    EXPECT_FALSE(kept());

    // Submitting with a bad address still in the field sends nothing; a good one is taken first.
    signIn();
    // The draft is still "javascript:alert(1)" from the last round and the editor is still open,
    // so submitting has to apply the draft first and stop when that fails.
    EXPECT_TRUE(account->relays.isEmpty());
    dialog->setServerDraft(QStringLiteral("https://relay.other.test"));
    signIn();
    // Has to be an ASSERT, because first() on an empty list is not allowed.
    ASSERT_EQ(account->relays.size(), 1);
    EXPECT_EQ(account->relays.first(), "https://relay.other.test");
    EXPECT_TRUE(dialog->serverError().isEmpty());
}

} // namespace relay_server_test
