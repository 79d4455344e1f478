// The settings page's own remote access lines name the machine in each platform's words.
#include "screens/home/settings_page_model.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

TEST(SettingsPlatformWords, RemoteAccessLinesNameThisComputerOffMacOs)
{
    // The lookarounds count "Mac" only when no Latin letter touches it, so "this Mac" and "Mac"
    // beside Chinese characters match while "Machine" does not. "Finder" has no such guard and
    // matches inside longer words too.
    static const QRegularExpression macWord(QStringLiteral("(?<![A-Za-z])Mac(?![A-Za-z])|Finder"));
    for (const ScreenText &entry : settingsTexts(MacPlatform::linuxDesktop)) {
        EXPECT_FALSE(macWord.match(QString::fromUtf8(entry.en)).hasMatch()) << entry.key;
        EXPECT_FALSE(macWord.match(QString::fromUtf8(entry.zh)).hasMatch()) << entry.key;
    }
    MacControlStatus s;
    // These two flags stay on for the whole table, so bridgeOnline alone decides between the "not
    // visible yet" line and the "connected" line.
    s.bridgeConfigured = true;
    s.relayOnline = true;
    const struct
    {
        bool bridgeOnline;
        MacPlatform platform;
        const char *text;
    } cases[] = {
        {false, MacPlatform::macos, "Veltrio cloud is online, but this Mac is not visible from remote devices yet."},
        {false, MacPlatform::linuxDesktop, "Veltrio cloud is online, but this computer is not visible from remote devices yet."},
        {true, MacPlatform::macos, "Connected to Veltrio cloud. Your other devices can access this Mac."},
        {true, MacPlatform::linuxDesktop, "Connected to Veltrio cloud. Your other devices can access this computer."},
    };
    for (const auto &c : cases) {
        s.bridgeOnline = c.bridgeOnline;
        // Both languages are compared with the same English text, so translating these lines means
        // giving the table an expected text per language.
        for (MacLanguage language : {MacLanguage::en, MacLanguage::zh})
            EXPECT_EQ(remoteAccessText(s, language, c.platform), c.text);
    }
    // A status left at its defaults yields the invitation to connect, again with "this computer"
    // off macOS.
    MacControlStatus signedOut;
    EXPECT_EQ(remoteAccessText(signedOut, MacLanguage::en, MacPlatform::linuxDesktop),
              "Connect this computer to Veltrio so phones and browsers can reach it.");
}

} // namespace
