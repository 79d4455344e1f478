#pragma once
// The bilingual text table of the app's screens: every key with its English and Chinese text. A
// MacStrings value holds only the language; each key reads the text of that language.
#include <QList>
#include <QtGlobal>
#include <QString>
#include <QStringView>
#include <optional>

enum class MacLanguage { en, zh };

// Whose names the texts use for the machine and its file manager ("this Mac" and Finder, or "this
// computer" and the file manager). A build speaks for its own platform; tests can ask for either.
enum class MacPlatform { macos, linuxDesktop };
#if defined(Q_OS_MACOS)
inline constexpr MacPlatform kBuildPlatform = MacPlatform::macos;
#else
inline constexpr MacPlatform kBuildPlatform = MacPlatform::linuxDesktop;
#endif

// Every key of the table, in the table's order. X(name) is expanded once per key.
#define VELTRIO_MAC_STRING_KEYS(X) \
    X(accountConnection) \
    X(addAttachment) \
    X(addFiles) \
    X(addFolder) \
    X(advancedDiagnostics) \
    X(advancedDiagnosticsDescription) \
    X(agentContext) \
    X(allSkills) \
    X(applyManagedDefaults) \
    X(appTitle) \
    X(archiveSession) \
    X(archiveSessionFailed) \
    X(assistantThinking) \
    X(attachmentsReady) \
    X(authIntroCreate) \
    X(authIntroSignIn) \
    X(authTitleCreate) \
    X(authTitleSignIn) \
    X(available) \
    X(cancel) \
    X(chatComposerHint) \
    X(chooseWorkspace) \
    X(connectThisMac) \
    X(connectToEnableAccess) \
    X(consumerHomeCloudOfflineDescription) \
    X(consumerHomeCloudOfflineTitle) \
    X(consumerHomeLocalOfflineDescription) \
    X(consumerHomeLocalOfflineTitle) \
    X(consumerHomeReadyDescription) \
    X(consumerHomeReadyTitle) \
    X(consumerHomeSignedOutDescription) \
    X(consumerHomeSignedOutTitle) \
    X(continueWithGoogle) \
    X(createAccount) \
    X(createAndConnect) \
    X(createGravloConfig) \
    X(currentAccount) \
    X(currentSession) \
    X(customModelDescription) \
    X(customModelMode) \
    X(defaultAgent) \
    X(defaultModel) \
    X(disconnectMessage) \
    X(disconnectThisMac) \
    X(disconnectTitle) \
    X(dropFilesHere) \
    X(emptyChat) \
    X(gateway) \
    X(googleSignInFailed) \
    X(googleSignInOpenFailed) \
    X(googleSignInTimedOut) \
    X(gravloSettings) \
    X(gravloSettingsDescription) \
    X(gravloSettingsLoadFailed) \
    X(guideMacDescription) \
    X(guideMobileDescription) \
    X(guideSubtitle) \
    X(guideTitle) \
    X(guideWebDescription) \
    X(howToUse) \
    X(keepMacRunning) \
    X(language) \
    X(languageChinese) \
    X(languageEnglish) \
    X(languageServices) \
    X(languageSystem) \
    X(linkedToAccount) \
    X(localAiChecking) \
    X(localAiService) \
    X(localChatConnecting) \
    X(localChatReconnecting) \
    X(localOnly) \
    X(lspNotStarted) \
    X(lspReady) \
    X(managedModelDescription) \
    X(managedModelMode) \
    X(missingDependencies) \
    X(missingDependencySkills) \
    X(mobileAndTablet) \
    X(mobileAndTabletDescription) \
    X(modelMode) \
    X(nativeChatDescription) \
    X(navGuide) \
    X(navHome) \
    X(navSettings) \
    X(navSkills) \
    X(needsAttention) \
    X(needsSetup) \
    X(newSessionLabel) \
    X(noActivity) \
    X(noAgentContext) \
    X(noLanguageServices) \
    X(noneConfigured) \
    X(noSkillsFound) \
    X(notRunning) \
    X(notSetUp) \
    X(notSignedIn) \
    X(noWorkspaceSelected) \
    X(noWorkspaceSkills) \
    X(offline) \
    X(online) \
    X(openInFinder) \
    X(openWebChat) \
    X(openWorkspaceSettings) \
    X(password) \
    X(passwordHint) \
    X(passwordRequired) \
    X(providers) \
    X(ready) \
    X(recentActivity) \
    X(recentWorkspaces) \
    X(reconnect) \
    X(reconnectAccess) \
    X(refresh) \
    X(relayServer) \
    X(relayServerChange) \
    X(relayServerChangeName) \
    X(relayServerInvalid) \
    X(relayServerUse) \
    X(reloadWorkspace) \
    X(remoteAccess) \
    X(remoteAccessConnecting) \
    X(removeAttachment) \
    X(renameSession) \
    X(renameSessionDescription) \
    X(renameSessionFailed) \
    X(restart) \
    X(runNowChecking) \
    X(runNowRunning) \
    X(runNowSending) \
    X(save) \
    X(screenshotCancelled) \
    X(screenshotFailed) \
    X(searchSkills) \
    X(secretSafetyNote) \
    X(send) \
    X(session) \
    X(sessionName) \
    X(sessionWorkspaceDescription) \
    X(sessionWorkspaceNotSelected) \
    X(settingsSubtitle) \
    X(setupProgressTitle) \
    X(setupStepAccount) \
    X(setupStepAccountDescription) \
    X(setupStepChatSession) \
    X(setupStepChatSessionDescription) \
    X(setupStepLocalAi) \
    X(setupStepLocalAiDescription) \
    X(setupStepRemoteAccess) \
    X(setupStepRemoteAccessDescription) \
    X(signedIn) \
    X(signIn) \
    X(signInAgain) \
    X(signInAndConnect) \
    X(skillsLoadFailed) \
    X(skillsSubtitle) \
    X(skillsTitle) \
    X(start) \
    X(startChatting) \
    X(startLocalAi) \
    X(stepDone) \
    X(stepInProgress) \
    X(stepWaiting) \
    X(stop) \
    X(takeScreenshot) \
    X(textModel) \
    X(trayConnectMac) \
    X(trayOpenWeb) \
    X(trayQuit) \
    X(trayRefresh) \
    X(trayRestartBridge) \
    X(trayRestartLocal) \
    X(trayShow) \
    X(trayStartLocal) \
    X(trayStopLocal) \
    X(useCustomModels) \
    X(userInvocableSkills) \
    X(username) \
    X(usernameHint) \
    X(usernameRequired) \
    X(useThisSkill) \
    X(viewGuide) \
    X(visionModel) \
    X(waiting) \
    X(webChat) \
    X(webChatDescription) \
    X(workspace) \
    X(workspaceSkills) \
    X(workspaceSubtitle) \
    X(workspaceTitle)

enum class MacStringKey {
#define VELTRIO_MAC_STRING_ENUM(name) name,
    VELTRIO_MAC_STRING_KEYS(VELTRIO_MAC_STRING_ENUM)
#undef VELTRIO_MAC_STRING_ENUM
};

class MacStrings
{
public:
    static constexpr int keyCount = 190;

    explicit MacStrings(MacLanguage language = MacLanguage::en, MacPlatform platform = kBuildPlatform)
        : m_language(language), m_platform(platform)
    {}
    // (Not `language()`: that name is the key of the language card's title.)
    MacLanguage shownLanguage() const { return m_language; }
    MacPlatform shownPlatform() const { return m_platform; }

    // The text of `key`: Chinese when the language is zh, English otherwise, in the platform's words.
    QString text(MacStringKey key) const;

    // The key's name as written in code ("appTitle"), and back; an unknown name gives none.
    static QString keyName(MacStringKey key);
    static std::optional<MacStringKey> keyFromName(QStringView name);
    static QList<MacStringKey> allKeys();

#define VELTRIO_MAC_STRING_GETTER(name) \
    QString name() const { return text(MacStringKey::name); }
    VELTRIO_MAC_STRING_KEYS(VELTRIO_MAC_STRING_GETTER)
#undef VELTRIO_MAC_STRING_GETTER

private:
    MacLanguage m_language;
    MacPlatform m_platform;
};
