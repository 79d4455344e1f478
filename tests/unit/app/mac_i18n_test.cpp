// The text table in both languages and the language controller: stored mode, system-locale rule,
// retired codes, change notification and the QML-facing map.
#include "app/mac_i18n.h"
#include "core/preference_store.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// One UTF-16 unit from U+3000 to U+9FFF is enough, which takes in CJK punctuation and kana as well
// as ideographs. Full-width forms such as the question mark U+FF1F lie above the range and do not
// count.
bool hasCjk(const QString &text)
{
    for (QChar c : text)
        if (c.unicode() >= 0x3000 && c.unicode() <= 0x9FFF)
            return true;
    return false;
}

// Keys whose text is the same in both languages.
const QStringList kSameInBoth{QStringLiteral("gateway"), QStringLiteral("providers"), QStringLiteral("languageChinese"),
                              QStringLiteral("languageEnglish")};

TEST(MacStrings, EveryKeyHasItsTextInBothLanguages)
{
    const MacStrings en(MacLanguage::en);
    const MacStrings zh(MacLanguage::zh);
    const QList<MacStringKey> keys = MacStrings::allKeys();
    // Adding or removing a key means changing this number, the name count after the loop and the
    // map count in StringsMapFollowsTheController.
    ASSERT_EQ(keys.size(), 190);
    QSet<QString> names;
    for (MacStringKey key : keys) {
        const QString name = MacStrings::keyName(key);
        SCOPED_TRACE(name.toStdString());
        names.insert(name);
        // The round trip fails both when a name is unknown (an empty optional differs from the
        // key) and when two keys share a name, since a name can lead back to only one of them.
        EXPECT_EQ(MacStrings::keyFromName(name), key);
        const QString english = en.text(key);
        const QString chinese = zh.text(key);
        EXPECT_FALSE(english.trimmed().isEmpty());
        EXPECT_FALSE(chinese.trimmed().isEmpty());
        // These keys must skip the checks below, which demand different texts and no CJK in the
        // English one; languageChinese, for example, reads 中文 in both languages.
        if (kSameInBoth.contains(name)) {
            EXPECT_EQ(english, chinese);
            continue;
        }
        // A Chinese cell holding the English text (or the reverse) is a misplaced column.
        EXPECT_NE(english, chinese);
        // A single CJK character will do, so a Chinese text may keep Latin product names; the
        // English text may not hold even one.
        EXPECT_TRUE(hasCjk(chinese)) << chinese.toStdString();
        EXPECT_FALSE(hasCjk(english)) << english.toStdString();
    }
    // The set drops duplicates, so two keys with one name would leave 189 entries here.
    EXPECT_EQ(names.size(), 190) << "key names are unique";
    EXPECT_FALSE(MacStrings::keyFromName(u"noSuchKey").has_value());
}

TEST(MacStrings, ExactTextsOfRepresentativeKeys)
{
    struct Case
    {
        // A pointer to a const getter, so a row ties a named accessor, not just a table key, to
        // its two texts.
        QString (MacStrings::*get)() const;
        const char16_t *en;
        const char16_t *zh;
    };
    // Several rows share their English but not their Chinese: reconnect and reconnectAccess,
    // stepWaiting and waiting, workspace and workspaceTitle. Merging such keys because the English
    // matches would lose a translation.
    const Case cases[] = {
        {&MacStrings::appTitle, u"Veltrio Desktop", u"Veltrio 桌面端"},
        {&MacStrings::trayConnectMac, u"Sign in or Create Account...", u"登录或创建账号..."},
        {&MacStrings::trayRestartBridge, u"Restart Cloud Link", u"重连云端通道"},
        {&MacStrings::languageSystem, u"System", u"跟随系统"},
        {&MacStrings::languageChinese, u"中文", u"中文"},
        {&MacStrings::disconnectTitle, u"Sign out?", u"退出登录？"},
        {&MacStrings::reconnect, u"Reconnect", u"重连"},
        {&MacStrings::reconnectAccess, u"Reconnect", u"重新连接"},
        {&MacStrings::stepWaiting, u"Waiting", u"等待"},
        {&MacStrings::waiting, u"Waiting", u"等待中"},
        {&MacStrings::workspace, u"Workspace", u"工作目录"},
        {&MacStrings::workspaceTitle, u"Workspace", u"工作区"},
        {&MacStrings::usernameHint, u"e.g. name@example.com", u"例如 name@example.com"},
        {&MacStrings::consumerHomeSignedOutDescription,
         u"Sign in or create an account and Veltrio will connect this Mac automatically. Then you can chat from Web, iPhone, iPad, and Android.",
         u"登录或创建账号后，Veltrio 会自动连接这台 Mac。之后你可以从网页、iPhone、iPad 和 Android 开始聊天。"},
    };
    for (const Case &c : cases) {
        // The inner parentheses are required because a call binds tighter than .*, and the
        // platform is passed because some of the expected texts speak of a Mac.
        EXPECT_EQ((MacStrings(MacLanguage::en, MacPlatform::macos).*c.get)(), QString::fromUtf16(c.en));
        EXPECT_EQ((MacStrings(MacLanguage::zh, MacPlatform::macos).*c.get)(), QString::fromUtf16(c.zh));
    }
}

// Equality alone would also pass if both getters returned the same wrong text, so the exact
// wording is pinned once for each language afterwards.
TEST(MacStrings, MissingDependencyKeysShareTheirTexts)
{
    for (MacLanguage language : {MacLanguage::en, MacLanguage::zh}) {
        const MacStrings s(language);
        EXPECT_EQ(s.missingDependencies(), s.missingDependencySkills());
    }
    EXPECT_EQ(MacStrings(MacLanguage::en).missingDependencies(), QStringLiteral("Missing dependencies"));
    EXPECT_EQ(MacStrings(MacLanguage::zh).missingDependencies(), QStringLiteral("缺少依赖"));
}

TEST(MacI18nLocale, SystemLocaleRule)
{
    struct Case
    {
        const char *locale;
        const char *code;
        MacLanguage language;
    };
    // The code is the part before the first separator, in lower case: "ZH_hk.UTF-8" gives "zh" and
    // so Chinese. Region and script play no part, other languages get English, and the retired
    // codes iw, in, ji, jw and mo turn into their successors. An empty locale keeps an empty code.
    const Case cases[] = {
        {"zh_CN", "zh", MacLanguage::zh},
        {"zh_TW", "zh", MacLanguage::zh},
        {"zh-Hant-HK", "zh", MacLanguage::zh},
        {"ZH_hk.UTF-8", "zh", MacLanguage::zh},
        {"zh", "zh", MacLanguage::zh},
        {"ja_JP", "ja", MacLanguage::en},
        {"en_US.UTF-8", "en", MacLanguage::en},
        {"C", "c", MacLanguage::en},
        {"", "", MacLanguage::en},
        {"iw_IL", "he", MacLanguage::en},
        {"in", "id", MacLanguage::en},
        {"ji", "yi", MacLanguage::en},
        {"jw_ID", "jv", MacLanguage::en},
        {"mo", "ro", MacLanguage::en},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(MacI18n::canonicalLanguageCode(QString::fromLatin1(c.locale)), QString::fromLatin1(c.code));
        EXPECT_EQ(MacI18n::languageForLocale(QString::fromLatin1(c.locale)), c.language);
    }
}

// A store whose writes fail, as a full disk or a read-only file would.
class FailingWriteStore : public MemoryPreferenceStore
{
public:
    // Throws before anything reaches the base class, so the old value stays stored; reads still
    // work as in the memory store.
    void setString(const QString &, const QString &) override { throw std::runtime_error("disk full"); }
};

class MacI18nTest : public ::testing::Test
{
protected:
    // The callback reads the locale member each time it is called, so a test can switch the system
    // language after loading. It captures this, which holds because a controller local to a test
    // body is destroyed before the fixture.
    std::unique_ptr<MacI18n> load() { return MacI18n::load(store, [this] { return locale; }); }
    MemoryPreferenceStore store;
    QString locale = QStringLiteral("en_US");
};

TEST_F(MacI18nTest, LoadReadsTheStoredModeAndWritesNothing)
{
    struct Case
    {
        std::optional<QString> stored;
        MacLanguageMode mode;
    };
    // Stored names match exactly: "ZH", an unknown "fr" and an empty string all load as system,
    // just like a missing entry.
    const Case cases[] = {
        {std::nullopt, MacLanguageMode::system},
        {QStringLiteral("system"), MacLanguageMode::system},
        {QStringLiteral("en"), MacLanguageMode::en},
        {QStringLiteral("zh"), MacLanguageMode::zh},
        {QStringLiteral("fr"), MacLanguageMode::system},
        {QStringLiteral("ZH"), MacLanguageMode::system},
        {QString(), MacLanguageMode::system},
    };
    for (const Case &c : cases) {
        MemoryPreferenceStore fresh;
        if (c.stored)
            fresh.setString(QStringLiteral("veltrio.mac.languageMode"), *c.stored);
        // Taken after the seeding above, so that only writes made by load itself would change the
        // count.
        const int writes = fresh.writeCount();
        auto i18n = MacI18n::load(fresh, [] { return QStringLiteral("zh_CN"); });
        EXPECT_EQ(i18n->mode(), c.mode) << c.stored.value_or(QStringLiteral("<none>")).toStdString();
        EXPECT_EQ(fresh.writeCount(), writes);
    }
}

TEST_F(MacI18nTest, LanguageFollowsModeAndTheSystemAtEveryRequest)
{
    auto i18n = load();
    EXPECT_EQ(i18n->language(), MacLanguage::en);
    locale = QStringLiteral("zh_TW");
    EXPECT_EQ(i18n->language(), MacLanguage::zh) << "the system language is read at every request";
    EXPECT_EQ(i18n->strings().appTitle(), QStringLiteral("Veltrio 桌面端"));
    i18n->setMode(MacLanguageMode::en);
    EXPECT_EQ(i18n->language(), MacLanguage::en);
    // The locale changes while a fixed mode is in force and must not show: mode zh still gives
    // Chinese. Only the return to system mode consults ja_JP, which gives English.
    locale = QStringLiteral("ja_JP");
    i18n->setMode(MacLanguageMode::zh);
    EXPECT_EQ(i18n->language(), MacLanguage::zh);
    i18n->setMode(MacLanguageMode::system);
    EXPECT_EQ(i18n->language(), MacLanguage::en);
}

TEST_F(MacI18nTest, SetModeStoresAndNotifiesOnlyOnAChange)
{
    auto i18n = load();
    QSignalSpy changed(i18n.get(), &MacI18n::changed);
    const int writes = store.writeCount();

    // The store is empty, so load chose system and this call asks for the mode already in force.
    i18n->setMode(MacLanguageMode::system);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(store.writeCount(), writes) << "choosing the current mode writes nothing";

    i18n->setMode(MacLanguageMode::zh);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(store.getString(QStringLiteral("veltrio.mac.languageMode")), QStringLiteral("zh"));
    EXPECT_EQ(MacI18n::load(store)->mode(), MacLanguageMode::zh) << "the choice survives a restart";

    i18n->setModeName(QStringLiteral("en"));
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(store.getString(QStringLiteral("veltrio.mac.languageMode")), QStringLiteral("en"));
    // An unknown name leaves the current mode alone, unlike load, where an unknown stored name
    // falls back to system.
    i18n->setModeName(QStringLiteral("klingon"));
    EXPECT_EQ(i18n->mode(), MacLanguageMode::en);
    EXPECT_EQ(changed.count(), 2);
}

// The new mode must take effect in memory although the write throws, and the exception must stay
// inside setMode, since an escaping one would fail the test. The changed signal is tied to a
// successful write.
TEST_F(MacI18nTest, FailedWriteKeepsTheModeForThisRunWithoutNotifying)
{
    FailingWriteStore failing;
    MacI18n i18n(failing, MacLanguageMode::en, [] { return QStringLiteral("en_US"); });
    QSignalSpy changed(&i18n, &MacI18n::changed);
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(i18n.mode(), MacLanguageMode::zh);
    EXPECT_EQ(i18n.language(), MacLanguage::zh);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(MacI18nTest, StringsMapFollowsTheController)
{
    auto i18n = load();
    MacStringsMap map;
    EXPECT_EQ(map.value(QStringLiteral("appTitle")).toString(), QStringLiteral("Veltrio Desktop")) << "English without a controller";
    EXPECT_EQ(map.count(), 190);

    i18n->setMode(MacLanguageMode::zh);
    // Attaching a controller fills the map at once: the Chinese text is there without a call to
    // refresh().
    map.setController(i18n.get());
    EXPECT_EQ(map.value(QStringLiteral("trayQuit")).toString(), QStringLiteral("退出"));

    i18n->setMode(MacLanguageMode::en);
    // The mode change just above has to reach the map through the controller alone, for each key;
    // ASSERT stops at the first mismatch instead of reporting up to 190 of them.
    for (MacStringKey key : MacStrings::allKeys())
        ASSERT_EQ(map.value(MacStrings::keyName(key)).toString(), MacStrings(MacLanguage::en).text(key));

    // A controller that goes away leaves English, and later changes of it are not followed.
    i18n->setMode(MacLanguageMode::zh);
    // Chinese was in force until here, so the English "Quit" shows that refresh() refilled the
    // map. The map does not own the controller and must cope with its destruction.
    i18n.reset();
    map.refresh();
    EXPECT_EQ(map.value(QStringLiteral("trayQuit")).toString(), QStringLiteral("Quit"));
}

} // namespace
