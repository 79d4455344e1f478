// The machine and its file manager named in each platform's words: macOS keeps "this Mac" and
// Finder, other desktops say "this computer" and the file manager; every other text is shared.
#include "app/mac_i18n.h"
#include "app/mac_strings.h"

#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

namespace {

// Expected words for one text key. The macOS columns are fragments looked for with contains(),
// while the other columns are whole texts compared for equality, so rewording a sentence for other
// desktops means editing this table too.
struct Changed
{
    // Spelled as MacStrings::keyFromName() takes it and as keyName() gives it back; the test uses
    // both directions.
    const char *key;
    // A part of the macOS text in each language (the name the other desktops replace).
    const char16_t *macEn;
    const char16_t *macZh;
    // The whole text elsewhere.
    const char16_t *otherEn;
    const char16_t *otherZh;
};

// The full list of texts that may differ by platform. A key left out is compared for equality
// across platforms, so giving a text its own wording without adding a row fails the test. A row
// whose text no longer differs fails too, as "Connect this computer" can't contain "Connect this
// Mac". Capitals count, which is why consumerHomeReadyTitle and linkedToAccount look for "This
// Mac".
const Changed kChanged[] = {
    {"authIntroCreate", u"this Mac", u"这台 Mac",
     u"After account creation, Veltrio signs you in and registers this computer as your private AI hub.",
     u"创建账号后会自动登录，并把这台电脑注册为你的私人 AI 中枢。"},
    {"authIntroSignIn", u"this Mac", u"这台 Mac",
     u"After sign-in, this computer connects to your account and becomes a private AI hub for Web and mobile.",
     u"登录后，这台电脑会连接到你的账号，并成为网页和移动端可访问的私人 AI 中枢。"},
    {"connectThisMac", u"Connect this Mac", u"连接这台 Mac", u"Connect this computer", u"连接这台电脑"},
    {"connectToEnableAccess", u"this Mac", u"这台 Mac",
     u"Connect this computer to your Veltrio account to enable browser and mobile access.",
     u"连接这台电脑到你的 Veltrio 账号后，浏览器和移动端就可以访问它。"},
    {"consumerHomeCloudOfflineDescription", u"this Mac", u"这台 Mac",
     u"Local AI is ready. Veltrio is making this computer available to Web and mobile. If this takes too long, reconnect.",
     u"本地 AI 已可用，Veltrio 正在让网页和手机找到这台电脑。若长时间未完成，可以点重新连接。"},
    {"consumerHomeLocalOfflineDescription", u"this Mac", u"这台 Mac",
     u"Your account is connected, but the local AI service on this computer is not running yet.",
     u"你的账号已连接，但这台电脑上的本地 AI 服务还没有运行。"},
    {"consumerHomeReadyDescription", u"this Mac", u"这台 Mac",
     u"You can start chatting now. Web and mobile clients will find this computer through the same account.",
     u"可以开始聊天了。网页和移动端会通过同一账号自动找到这台电脑。"},
    {"consumerHomeReadyTitle", u"This Mac is ready", u"这台 Mac 已准备好", u"This computer is ready", u"这台电脑已准备好"},
    {"consumerHomeSignedOutDescription", u"this Mac", u"这台 Mac",
     u"Sign in or create an account and Veltrio will connect this computer automatically. Then you can chat from Web, "
     u"iPhone, iPad, and Android.",
     u"登录或创建账号后，Veltrio 会自动连接这台电脑。之后你可以从网页、iPhone、iPad 和 Android 开始聊天。"},
    {"consumerHomeSignedOutTitle", u"this Mac", u"这台 Mac", u"Turn this computer into your private AI host",
     u"把这台电脑变成你的私人 AI 主机"},
    {"disconnectMessage", u"this Mac", u"这台 Mac",
     u"This signs out of the current Veltrio account and clears saved sign-in and connection data on this computer. You "
     u"can sign in again later.",
     u"这会退出当前 Veltrio 账号，并清除这台电脑上保存的登录和连接信息。之后可以重新登录。"},
    {"emptyChat", u"this Mac", u"这台 Mac",
     u"No messages yet. Ask the AI on this computer, or bring in a skill from the Skills page.",
     u"还没有消息。可以直接向这台电脑上的 AI 提问，或从 Skills 页面带入一个技能。"},
    {"guideMobileDescription", u"this Mac", u"这台 Mac",
     u"Sign in with the same account in the iPhone, iPad, or Android app and this computer will appear as an available "
     u"service.",
     u"在 iPhone、iPad 或 Android App 里使用同一账号登录，这台电脑会自动显示为可用服务。"},
    {"guideSubtitle", u"this Mac", u"这台 Mac", u"Use this computer from Web and mobile in three simple steps.",
     u"按下面三步，就可以从网页和移动端使用这台电脑。"},
    {"keepMacRunning", u"Keep this Mac running", u"保持这台 Mac 运行", u"Keep this computer running", u"保持这台电脑运行"},
    {"linkedToAccount", u"This Mac", u"这台 Mac", u"This computer is linked to your Veltrio account.",
     u"这台电脑已连接到你的 Veltrio 账号。"},
    {"mobileAndTabletDescription", u"this Mac", u"这台 Mac",
     u"Sign in with the same account on mobile and this computer will appear automatically.",
     u"在移动端使用同一账号登录，这台电脑会自动出现。"},
    {"nativeChatDescription", u"this Mac", u"这台 Mac",
     u"Connected directly to the Gravlo Gateway on this computer for chat, tasks, and history.",
     u"直接连接这台电脑上的 Gravlo Gateway，支持对话、任务和历史记录。"},
    {"openInFinder", u"Open in Finder", u"在 Finder 打开", u"Open in file manager", u"在文件管理器中打开"},
    {"setupStepAccountDescription", u"this Mac", u"这台 Mac", u"Confirm this computer belongs to your account.",
     u"确认这台电脑属于你的账号。"},
    {"setupStepLocalAiDescription", u"this Mac", u"这台 Mac", u"Confirm the AI service on this computer is available.",
     u"确认这台电脑上的 AI 服务可以使用。"},
    {"setupStepRemoteAccessDescription", u"this Mac", u"这台 Mac",
     u"Let Web and mobile find this computer through the same account.", u"让网页和手机通过同一账号自动找到这台电脑。"},
    {"webChatDescription", u"this Mac", u"这台 Mac",
     u"Opening Web from here signs you in automatically and uses this computer as the AI service.",
     u"从这里打开网页会自动登录，并使用这台电脑的 AI 服务。"},
};

// "Mac" as a word (not inside "MacBook" or "machine") or the name of macOS's file manager.
bool namesMacOnly(const QString &text)
{
    // The lookarounds reject a Latin letter on either side and consume nothing. "Keep this Mac
    // running" matches because spaces surround the word, "MacBook" fails on the B, and a Chinese
    // character next to the word doesn't prevent a match. Finder has no such guards, so it matches
    // inside a longer word as well. The object is static so that the pattern is built once for the
    // many texts checked.
    static const QRegularExpression mac(QStringLiteral("(?<![A-Za-z])Mac(?![A-Za-z])|Finder"));
    return mac.match(text).hasMatch();
}

// Works in two passes: the table rows are checked against their expected words while their keys
// are collected, then the remaining keys are compared between the two platforms.
TEST(PlatformWords, EachPlatformNamesItsOwnMachine)
{
    QSet<QString> changedKeys;
    for (const Changed &c : kChanged) {
        SCOPED_TRACE(c.key);
        changedKeys.insert(QString::fromLatin1(c.key));
        const std::optional<MacStringKey> key = MacStrings::keyFromName(QString::fromLatin1(c.key));
        // The optional is dereferenced below, so an unknown name has to stop here. ASSERT leaves
        // the whole test function, which means that later rows and the second pass don't run.
        ASSERT_TRUE(key.has_value());
        EXPECT_TRUE(MacStrings(MacLanguage::en, MacPlatform::macos).text(*key).contains(QString::fromUtf16(c.macEn)));
        EXPECT_TRUE(MacStrings(MacLanguage::zh, MacPlatform::macos).text(*key).contains(QString::fromUtf16(c.macZh)));
        // Equality also catches a half-replaced sentence, which a search for "this computer" would
        // let through.
        EXPECT_EQ(MacStrings(MacLanguage::en, MacPlatform::linuxDesktop).text(*key), QString::fromUtf16(c.otherEn));
        EXPECT_EQ(MacStrings(MacLanguage::zh, MacPlatform::linuxDesktop).text(*key), QString::fromUtf16(c.otherZh));
    }
    // The keys above are the only ones whose words differ; the rest read the same everywhere.
    for (MacStringKey key : MacStrings::allKeys()) {
        const QString name = MacStrings::keyName(key);
        if (changedKeys.contains(name))
            continue;
        SCOPED_TRACE(name.toStdString());
        // Both languages are compared, since equal English texts say nothing about the Chinese
        // ones.
        for (MacLanguage language : {MacLanguage::en, MacLanguage::zh})
            EXPECT_EQ(MacStrings(language, MacPlatform::linuxDesktop).text(key),
                      MacStrings(language, MacPlatform::macos).text(key));
    }
}

// Covers what the equality pass can't: a shared text that says Mac on both platforms is equal to
// itself and passes there, but is caught here. It needs no table, so a new key is checked as soon
// as allKeys() returns it.
TEST(PlatformWords, NoTextOnOtherDesktopsNamesMacOrFinder)
{
    for (MacLanguage language : {MacLanguage::en, MacLanguage::zh}) {
        const MacStrings strings(language, MacPlatform::linuxDesktop);
        for (MacStringKey key : MacStrings::allKeys())
            EXPECT_FALSE(namesMacOnly(strings.text(key)))
                << MacStrings::keyName(key).toStdString() << ": " << strings.text(key).toStdString();
    }
    // The English-only lines (activity log, errors) name the machine the same way.
    EXPECT_EQ(thisMachineName(MacPlatform::linuxDesktop), "this computer");
    EXPECT_EQ(thisMachineName(MacPlatform::macos), "this Mac");
}

// The map is used as constructed, with no platform or controller passed in, so the result depends
// on the build and one run can check just one branch. The expected words are English.
TEST(PlatformWords, TheWindowShowsThisBuildsWords)
{
    // What the pages bind to follows the platform the app was built for.
    MacStringsMap map;
#if defined(Q_OS_MACOS)
    EXPECT_EQ(map.value(QStringLiteral("openInFinder")).toString(), "Open in Finder");
#else
    EXPECT_EQ(map.value(QStringLiteral("openInFinder")).toString(), "Open in file manager");
    // The key still says Mac while the text doesn't: keys are identifiers shared by the platforms,
    // and only the words behind them change.
    EXPECT_EQ(map.value(QStringLiteral("keepMacRunning")).toString(), "Keep this computer running");
#endif
}

} // namespace
