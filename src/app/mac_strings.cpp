/*
 * Holds the interface texts in English and Chinese in compile-time tables and looks them up by
 * key. The enum value of a key is its index into the main table, so the order of that table is a
 * contract behind all the lookups. text() starts from the main table, lets a second table replace
 * the words on desktops other than macOS, and then picks the language. keyName() and keyFromName()
 * convert between keys and their spelled names. The tables are constant; the hash for name lookups
 * is the one thing built at run time and kept.
 */
#include "app/mac_strings.h"

#include <QHash>
#include <array>

namespace {

// The array of these rows is sized by keyCount, so a surplus row fails to compile. Too few rows do
// compile and leave null pointers at the end, and two swapped rows compile as well and show each
// other's text. A new key therefore needs its enumerator, the matching keyCount and its row
// together, with the row at the enumerator's position.
struct Row
{
    // The key's spelling, which keyName() returns and keyFromName() searches; it is not
    // translated. Names have to be unique: with a duplicate, the later row would win in the hash
    // and the earlier key could not be found by name. A misspelt name still compiles and affects
    // just the name lookups, because text() goes by position.
    const char16_t *name;
    // Texts may repeat across keys, so a text does not identify its key. `reconnect` and
    // `reconnectAccess` both read "Reconnect" in English but differ in Chinese; merging them
    // because the English is equal would lose that difference.
    const char16_t *en;
    // Some entries are equal in both languages and are not left untranslated by mistake:
    // languageChinese and languageEnglish name each language in its own script, so a user who
    // cannot read the current language still finds the right choice. The u prefix of the literals
    // matters, since text() reads them as UTF-16.
    const char16_t *zh;
};

// One row per key, in the order of MacStringKey.
constexpr std::array<Row, MacStrings::keyCount> kRows{{
    {u"accountConnection", u"Account connection", u"账号连接"},
    {u"addAttachment", u"Add attachment", u"添加附件"},
    {u"addFiles", u"Add files", u"添加文件"},
    {u"addFolder", u"Add folder", u"添加文件夹"},
    {u"advancedDiagnostics", u"Advanced diagnostics", u"高级诊断"},
    {u"advancedDiagnosticsDescription", u"Only open this when troubleshooting technical status.", u"只有排查问题时才需要查看这些技术状态。"},
    {u"agentContext", u"Agent context", u"Agent 上下文"},
    {u"allSkills", u"All", u"全部"},
    {u"applyManagedDefaults", u"Apply managed defaults", u"应用托管默认模型"},
    {u"appTitle", u"Veltrio Desktop", u"Veltrio 桌面端"},
    {u"archiveSession", u"Archive chat", u"归档会话"},
    {u"archiveSessionFailed", u"Could not archive this chat.", u"会话归档失败，请重试。"},
    {u"assistantThinking", u"Assistant is thinking...", u"助手正在思考..."},
    {u"attachmentsReady", u"Attachments ready", u"附件已准备好"},
    {u"authIntroCreate", u"After account creation, Veltrio signs you in and registers this Mac as your private AI hub.", u"创建账号后会自动登录，并把这台 Mac 注册为你的私人 AI 中枢。"},
    {u"authIntroSignIn", u"After sign-in, this Mac connects to your account and becomes a private AI hub for Web and mobile.", u"登录后，这台 Mac 会连接到你的账号，并成为网页和移动端可访问的私人 AI 中枢。"},
    {u"authTitleCreate", u"Create your Veltrio account", u"创建 Veltrio 账号"},
    {u"authTitleSignIn", u"Sign in to Veltrio", u"登录 Veltrio"},
    {u"available", u"Available", u"可用"},
    {u"cancel", u"Cancel", u"取消"},
    {u"chatComposerHint", u"Ask a question or start a task...", u"输入问题或任务..."},
    {u"chooseWorkspace", u"Choose workspace", u"选择工作区"},
    {u"connectThisMac", u"Connect this Mac", u"连接这台 Mac"},
    {u"connectToEnableAccess", u"Connect this Mac to your Veltrio account to enable browser and mobile access.", u"连接这台 Mac 到你的 Veltrio 账号后，浏览器和移动端就可以访问它。"},
    {u"consumerHomeCloudOfflineDescription", u"Local AI is ready. Veltrio is making this Mac available to Web and mobile. If this takes too long, reconnect.", u"本地 AI 已可用，Veltrio 正在让网页和手机找到这台 Mac。若长时间未完成，可以点重新连接。"},
    {u"consumerHomeCloudOfflineTitle", u"Connecting remote access", u"正在连接远程访问"},
    {u"consumerHomeLocalOfflineDescription", u"Your account is connected, but the local AI service on this Mac is not running yet.", u"你的账号已连接，但这台 Mac 上的本地 AI 服务还没有运行。"},
    {u"consumerHomeLocalOfflineTitle", u"Start the local AI service", u"需要启动本地 AI 服务"},
    {u"consumerHomeReadyDescription", u"You can start chatting now. Web and mobile clients will find this Mac through the same account.", u"可以开始聊天了。网页和移动端会通过同一账号自动找到这台 Mac。"},
    {u"consumerHomeReadyTitle", u"This Mac is ready", u"这台 Mac 已准备好"},
    {u"consumerHomeSignedOutDescription", u"Sign in or create an account and Veltrio will connect this Mac automatically. Then you can chat from Web, iPhone, iPad, and Android.", u"登录或创建账号后，Veltrio 会自动连接这台 Mac。之后你可以从网页、iPhone、iPad 和 Android 开始聊天。"},
    {u"consumerHomeSignedOutTitle", u"Turn this Mac into your private AI host", u"把这台 Mac 变成你的私人 AI 主机"},
    {u"continueWithGoogle", u"Continue with Google", u"使用 Google 继续"},
    {u"createAccount", u"Create account", u"创建账号"},
    {u"createAndConnect", u"Create account and connect", u"创建账号并连接"},
    {u"createGravloConfig", u"Create .gravlo config", u"创建 .gravlo 配置"},
    {u"currentAccount", u"Current account", u"当前账号"},
    {u"currentSession", u"Current session", u"当前会话"},
    {u"customModelDescription", u"Advanced users can keep local Gravlo providers, models, and API keys. Veltrio will not overwrite local config in this mode.", u"高级用户可以保留本机 Gravlo Provider、模型和 API Key 设置。切到此模式后 Veltrio 不会覆盖你的本地配置。"},
    {u"customModelMode", u"Custom / BYOK", u"自定义 / BYOK"},
    {u"defaultAgent", u"Default agent", u"默认 Agent"},
    {u"defaultModel", u"Default model", u"默认模型"},
    {u"disconnectMessage", u"This signs out of the current Veltrio account and clears saved sign-in and connection data on this Mac. You can sign in again later.", u"这会退出当前 Veltrio 账号，并清除这台 Mac 上保存的登录和连接信息。之后可以重新登录。"},
    {u"disconnectThisMac", u"Sign out", u"退出登录"},
    {u"disconnectTitle", u"Sign out?", u"退出登录？"},
    {u"dropFilesHere", u"Drop images, files, or folders here", u"拖放图片、文件或文件夹到这里"},
    {u"emptyChat", u"No messages yet. Ask the AI on this Mac, or bring in a skill from the Skills page.", u"还没有消息。可以直接向这台 Mac 上的 AI 提问，或从 Skills 页面带入一个技能。"},
    {u"gateway", u"Gateway", u"Gateway"},
    {u"googleSignInFailed", u"Google sign-in failed. Try again.", u"Google 登录失败，请重试。"},
    {u"googleSignInOpenFailed", u"Could not open the browser. Check your system settings.", u"无法打开浏览器，请检查系统设置。"},
    {u"googleSignInTimedOut", u"Google sign-in timed out. Start again.", u"Google 登录已超时，请重新开始。"},
    {u"gravloSettings", u"Gravlo settings", u"Gravlo 设置"},
    {u"gravloSettingsDescription", u"Choose Veltrio managed models or advanced custom models, and view local Gravlo status.", u"选择 Veltrio 托管模型或高级自定义模型，并查看本地 Gravlo 状态。"},
    {u"gravloSettingsLoadFailed", u"Failed to load Gravlo settings", u"读取 Gravlo 设置失败"},
    {u"guideMacDescription", u"Keep Veltrio Desktop and the local AI service running so your other devices can reach it through your account.", u"只要 Veltrio Desktop 和本地 AI 服务保持运行，其他设备就能通过你的账号访问它。"},
    {u"guideMobileDescription", u"Sign in with the same account in the iPhone, iPad, or Android app and this Mac will appear as an available service.", u"在 iPhone、iPad 或 Android App 里使用同一账号登录，这台 Mac 会自动显示为可用服务。"},
    {u"guideSubtitle", u"Use this Mac from Web and mobile in three simple steps.", u"按下面三步，就可以从网页和移动端使用这台 Mac。"},
    {u"guideTitle", u"How to use Veltrio", u"使用指南"},
    {u"guideWebDescription", u"Open Web chat from here and Veltrio will sign you in with a one-time handoff link.", u"点击打开网页版聊天，Veltrio 会用一次性登录链接帮你自动进入网页。"},
    {u"howToUse", u"How to use", u"查看使用方式"},
    {u"keepMacRunning", u"Keep this Mac running", u"保持这台 Mac 运行"},
    {u"language", u"Language", u"语言"},
    {u"languageChinese", u"中文", u"中文"},
    {u"languageEnglish", u"English", u"English"},
    {u"languageServices", u"Language services", u"语言服务"},
    {u"languageSystem", u"System", u"跟随系统"},
    {u"linkedToAccount", u"This Mac is linked to your Veltrio account.", u"这台 Mac 已连接到你的 Veltrio 账号。"},
    {u"localAiChecking", u"Checking the local AI service status. Please wait.", u"正在确认本地 AI 服务状态，请稍候。"},
    {u"localAiService", u"Local AI service", u"本地 AI 服务"},
    {u"localChatConnecting", u"Connecting local chat", u"正在连接本地聊天"},
    {u"localChatReconnecting", u"Reconnecting local chat", u"正在重连本地聊天"},
    {u"localOnly", u"Local only", u"仅本地"},
    {u"lspNotStarted", u"LSP not started", u"LSP 未启动"},
    {u"lspReady", u"LSP ready", u"LSP 已就绪"},
    {u"managedModelDescription", u"Use Veltrio-managed DeepSeek text and Qwen vision by default. Local Gravlo calls the Veltrio Relay provider; provider keys stay on the server.", u"用户默认使用 Veltrio 托管的 DeepSeek 文本模型和 Qwen 视觉模型。本机 Gravlo 会调用 Veltrio Relay provider，供应商密钥只保存在服务器端。"},
    {u"managedModelMode", u"Veltrio Managed", u"Veltrio 托管"},
    {u"missingDependencies", u"Missing dependencies", u"缺少依赖"},
    {u"missingDependencySkills", u"Missing dependencies", u"缺少依赖"},
    {u"mobileAndTablet", u"Phone and tablet", u"手机和平板"},
    {u"mobileAndTabletDescription", u"Sign in with the same account on mobile and this Mac will appear automatically.", u"在移动端使用同一账号登录，这台 Mac 会自动出现。"},
    {u"modelMode", u"Model mode", u"模型模式"},
    {u"nativeChatDescription", u"Connected directly to the Gravlo Gateway on this Mac for chat, tasks, and history.", u"直接连接这台 Mac 上的 Gravlo Gateway，支持对话、任务和历史记录。"},
    {u"navGuide", u"Guide", u"使用指南"},
    {u"navHome", u"Home", u"首页"},
    {u"navSettings", u"Settings", u"设置"},
    {u"navSkills", u"Skills", u"技能"},
    {u"needsAttention", u"Needs attention", u"需要处理"},
    {u"needsSetup", u"Needs setup", u"需要设置"},
    {u"newSessionLabel", u"New chat", u"新对话"},
    {u"noActivity", u"No activity yet.", u"暂无活动。"},
    {u"noAgentContext", u"No .gravlo/AGENTS.md found. Plain folders still work, but Agent context is limited.", u"没有找到 .gravlo/AGENTS.md。普通目录也可以使用，但 Agent 上下文较少。"},
    {u"noLanguageServices", u"No language services detected.", u"没有检测到语言服务。"},
    {u"noneConfigured", u"Not configured", u"未配置"},
    {u"noSkillsFound", u"No matching skills found.", u"没有找到匹配的技能。"},
    {u"notRunning", u"Not running", u"未运行"},
    {u"notSetUp", u"Not set up", u"未设置"},
    {u"notSignedIn", u"Not signed in", u"未登录"},
    {u"noWorkspaceSelected", u"No workspace selected", u"未选择工作区"},
    {u"noWorkspaceSkills", u"No workspace skills found.", u"没有找到工作区 Skills。"},
    {u"offline", u"Offline", u"离线"},
    {u"online", u"Online", u"在线"},
    {u"openInFinder", u"Open in Finder", u"在 Finder 打开"},
    {u"openWebChat", u"Open Web chat", u"打开网页版聊天"},
    {u"openWorkspaceSettings", u"Open workspace settings", u"打开工作区设置"},
    {u"password", u"Password", u"密码"},
    {u"passwordHint", u"Use at least 8 characters with letters and numbers.", u"建议至少 8 位，包含字母和数字。"},
    {u"passwordRequired", u"Password is required", u"密码不能为空"},
    {u"providers", u"Providers", u"Providers"},
    {u"ready", u"Ready", u"就绪"},
    {u"recentActivity", u"Recent activity", u"最近活动"},
    {u"recentWorkspaces", u"Recent workspaces", u"最近工作区"},
    {u"reconnect", u"Reconnect", u"重连"},
    {u"reconnectAccess", u"Reconnect", u"重新连接"},
    {u"refresh", u"Refresh", u"刷新"},
    {u"relayServer", u"Server", u"服务器"},
    {u"relayServerChange", u"Change", u"更改"},
    {u"relayServerChangeName", u"Change the server", u"更改服务器"},
    {u"relayServerInvalid", u"Enter a full address that starts with http:// or https://, for example https://relay.example.com", u"请输入以 http:// 或 https:// 开头的完整地址，例如 https://relay.example.com"},
    {u"relayServerUse", u"Use this server", u"使用此服务器"},
    {u"reloadWorkspace", u"Rescan", u"重新扫描"},
    {u"remoteAccess", u"Remote Access", u"远程访问"},
    {u"remoteAccessConnecting", u"Connecting", u"正在连接"},
    {u"removeAttachment", u"Remove attachment", u"移除附件"},
    {u"renameSession", u"Rename session", u"重命名会话"},
    {u"renameSessionDescription", u"The client submits the new name to Gravlo; the final display follows the session list returned by Gravlo.", u"客户端会把新名称提交给 Gravlo，最终显示以 Gravlo 返回的会话列表为准。"},
    {u"renameSessionFailed", u"Could not rename this session. Please try again.", u"会话重命名失败，请重试。"},
    {u"restart", u"Restart", u"重启"},
    {u"runNowChecking", u"Checking result", u"正在刷新执行结果"},
    {u"runNowRunning", u"Running task", u"正在执行任务"},
    {u"runNowSending", u"Sending run request", u"正在发送运行请求"},
    {u"save", u"Save", u"保存"},
    {u"screenshotCancelled", u"Screenshot cancelled", u"截图已取消"},
    {u"screenshotFailed", u"Screenshot failed", u"截图失败"},
    {u"searchSkills", u"Search skills", u"搜索技能"},
    {u"secretSafetyNote", u"Managed mode only writes a Relay provider token into local Gravlo; DeepSeek and Qwen provider keys are never sent to the client.", u"托管模式只把 Relay provider token 写入本机 Gravlo；DeepSeek 和 Qwen 供应商密钥不会下发到客户端。"},
    {u"send", u"Send", u"发送"},
    {u"session", u"Session", u"会话"},
    {u"sessionName", u"Session name", u"会话名称"},
    {u"sessionWorkspaceDescription", u"Workspace is saved per session. Choose a session first, then manage that session workspace.", u"工作区跟随会话保存；先切换会话，再管理该会话的工作区。"},
    {u"sessionWorkspaceNotSelected", u"No workspace selected for this session", u"当前会话未选择工作区"},
    {u"settingsSubtitle", u"Account connection, hub controls, and diagnostics.", u"账号连接、中枢控制和诊断。"},
    {u"setupProgressTitle", u"Setup progress", u"准备进度"},
    {u"setupStepAccount", u"Sign in", u"登录账号"},
    {u"setupStepAccountDescription", u"Confirm this Mac belongs to your account.", u"确认这台 Mac 属于你的账号。"},
    {u"setupStepChatSession", u"Connect chat session", u"连接聊天会话"},
    {u"setupStepChatSessionDescription", u"Open the chat WebSocket, authenticate the session, and subscribe to history.", u"建立聊天 WebSocket，会话鉴权和历史订阅完成后即可对话。"},
    {u"setupStepLocalAi", u"Connect local AI", u"连接本地 AI"},
    {u"setupStepLocalAiDescription", u"Confirm the AI service on this Mac is available.", u"确认这台 Mac 上的 AI 服务可以使用。"},
    {u"setupStepRemoteAccess", u"Enable Web and mobile access", u"开启网页和手机访问"},
    {u"setupStepRemoteAccessDescription", u"Let Web and mobile find this Mac through the same account.", u"让网页和手机通过同一账号自动找到这台 Mac。"},
    {u"signedIn", u"Signed in", u"已登录"},
    {u"signIn", u"Sign in", u"登录"},
    {u"signInAgain", u"Sign in again", u"重新登录"},
    {u"signInAndConnect", u"Sign in and connect", u"登录并连接"},
    {u"skillsLoadFailed", u"Failed to load skills", u"读取 Skills 失败"},
    {u"skillsSubtitle", u"View local Gravlo skills and bring a skill prompt into native chat.", u"查看本机可用的 Gravlo 技能，并把使用提示带入原生聊天。"},
    {u"skillsTitle", u"Skills", u"Skills 技能"},
    {u"start", u"Start", u"启动"},
    {u"startChatting", u"Start chatting", u"开始聊天"},
    {u"startLocalAi", u"Start local AI", u"启动本地 AI 服务"},
    {u"stepDone", u"Done", u"完成"},
    {u"stepInProgress", u"In progress", u"进行中"},
    {u"stepWaiting", u"Waiting", u"等待"},
    {u"stop", u"Stop", u"停止"},
    {u"takeScreenshot", u"Screenshot", u"截图"},
    {u"textModel", u"Text model", u"文本模型"},
    {u"trayConnectMac", u"Sign in or Create Account...", u"登录或创建账号..."},
    {u"trayOpenWeb", u"Open Veltrio in Browser", u"在浏览器打开 Veltrio"},
    {u"trayQuit", u"Quit", u"退出"},
    {u"trayRefresh", u"Refresh Status", u"刷新状态"},
    {u"trayRestartBridge", u"Restart Cloud Link", u"重连云端通道"},
    {u"trayRestartLocal", u"Restart Local AI", u"重启本地 AI"},
    {u"trayShow", u"Show Veltrio Desktop", u"显示 Veltrio 桌面端"},
    {u"trayStartLocal", u"Start Local AI", u"启动本地 AI"},
    {u"trayStopLocal", u"Stop Local AI", u"停止本地 AI"},
    {u"useCustomModels", u"Use custom models", u"使用自定义模型"},
    {u"userInvocableSkills", u"User callable", u"用户可调用"},
    {u"username", u"Email", u"邮箱"},
    {u"usernameHint", u"e.g. name@example.com", u"例如 name@example.com"},
    {u"usernameRequired", u"Email is required", u"邮箱不能为空"},
    {u"useThisSkill", u"Use this skill", u"使用这个 Skill"},
    {u"viewGuide", u"View guide", u"查看指南"},
    {u"visionModel", u"Vision model", u"视觉模型"},
    {u"waiting", u"Waiting", u"等待中"},
    {u"webChat", u"Web chat", u"网页聊天"},
    {u"webChatDescription", u"Opening Web from here signs you in automatically and uses this Mac as the AI service.", u"从这里打开网页会自动登录，并使用这台 Mac 的 AI 服务。"},
    {u"workspace", u"Workspace", u"工作目录"},
    {u"workspaceSkills", u"Workspace skills", u"工作区 Skills"},
    {u"workspaceSubtitle", u"Choose a project folder for the current session so the Agent understands context, skills, and language services.", u"为当前会话选择项目目录，让 Agent 理解项目上下文、Skills 和语言服务。"},
    {u"workspaceTitle", u"Workspace", u"工作区"},
}};

// Finds the row by position, without a search and without comparing names. The reference points
// into a constant table and stays valid for the whole run, so callers may keep pointers to its
// texts.
const Row &row(MacStringKey key)
{
    // std::array's operator[] does not promise a range check, so the key has to be a real
    // enumerator with a value below keyCount. A number cast to MacStringKey needs checking before
    // it gets here.
    return kRows[static_cast<size_t>(key)];
}

// Where the texts name the machine or its file manager, other desktops read these instead: the
// keys stay, only the words change.
struct PlatformRow
{
    // Unlike a Row, an entry carries its key, so entries may stand in any order and keys whose
    // words do not change can be left out. Because the key is an enumerator and not a spelled
    // name, renaming or removing it in the enum makes the entry fail to compile instead of
    // silently losing its effect.
    MacStringKey key;
    // Both languages have to be filled, because text() replaces the pair together. An entry with
    // English words and a null Chinese pointer would give an empty text in Chinese, not the
    // Chinese text of the main table.
    const char16_t *en;
    // Follows the same change of words as the English side: where the main table has "这台 Mac" for
    // "this Mac", these entries have "这台电脑" for "this computer".
    const char16_t *zh;
};

// Read on every platform other than macOS, not just the one in its name. An entry replaces the
// whole sentence, so when a sentence in the main table changes its meaning, its counterpart here
// has to be changed too, or the platforms tell users different things. Example: keepMacRunning
// reads "Keep this Mac running" there and "Keep this computer running" here, under the same key.
// The array takes its size from its entries, so a new one needs no count adjusted.
constexpr PlatformRow kLinuxRows[]{
    {MacStringKey::authIntroCreate, u"After account creation, Veltrio signs you in and registers this computer as your private AI hub.", u"创建账号后会自动登录，并把这台电脑注册为你的私人 AI 中枢。"},
    {MacStringKey::authIntroSignIn, u"After sign-in, this computer connects to your account and becomes a private AI hub for Web and mobile.", u"登录后，这台电脑会连接到你的账号，并成为网页和移动端可访问的私人 AI 中枢。"},
    {MacStringKey::connectThisMac, u"Connect this computer", u"连接这台电脑"},
    {MacStringKey::connectToEnableAccess, u"Connect this computer to your Veltrio account to enable browser and mobile access.", u"连接这台电脑到你的 Veltrio 账号后，浏览器和移动端就可以访问它。"},
    {MacStringKey::consumerHomeCloudOfflineDescription, u"Local AI is ready. Veltrio is making this computer available to Web and mobile. If this takes too long, reconnect.", u"本地 AI 已可用，Veltrio 正在让网页和手机找到这台电脑。若长时间未完成，可以点重新连接。"},
    {MacStringKey::consumerHomeLocalOfflineDescription, u"Your account is connected, but the local AI service on this computer is not running yet.", u"你的账号已连接，但这台电脑上的本地 AI 服务还没有运行。"},
    {MacStringKey::consumerHomeReadyDescription, u"You can start chatting now. Web and mobile clients will find this computer through the same account.", u"可以开始聊天了。网页和移动端会通过同一账号自动找到这台电脑。"},
    {MacStringKey::consumerHomeReadyTitle, u"This computer is ready", u"这台电脑已准备好"},
    {MacStringKey::consumerHomeSignedOutDescription, u"Sign in or create an account and Veltrio will connect this computer automatically. Then you can chat from Web, iPhone, iPad, and Android.", u"登录或创建账号后，Veltrio 会自动连接这台电脑。之后你可以从网页、iPhone、iPad 和 Android 开始聊天。"},
    {MacStringKey::consumerHomeSignedOutTitle, u"Turn this computer into your private AI host", u"把这台电脑变成你的私人 AI 主机"},
    {MacStringKey::disconnectMessage, u"This signs out of the current Veltrio account and clears saved sign-in and connection data on this computer. You can sign in again later.", u"这会退出当前 Veltrio 账号，并清除这台电脑上保存的登录和连接信息。之后可以重新登录。"},
    {MacStringKey::emptyChat, u"No messages yet. Ask the AI on this computer, or bring in a skill from the Skills page.", u"还没有消息。可以直接向这台电脑上的 AI 提问，或从 Skills 页面带入一个技能。"},
    {MacStringKey::guideMobileDescription, u"Sign in with the same account in the iPhone, iPad, or Android app and this computer will appear as an available service.", u"在 iPhone、iPad 或 Android App 里使用同一账号登录，这台电脑会自动显示为可用服务。"},
    {MacStringKey::guideSubtitle, u"Use this computer from Web and mobile in three simple steps.", u"按下面三步，就可以从网页和移动端使用这台电脑。"},
    {MacStringKey::keepMacRunning, u"Keep this computer running", u"保持这台电脑运行"},
    {MacStringKey::linkedToAccount, u"This computer is linked to your Veltrio account.", u"这台电脑已连接到你的 Veltrio 账号。"},
    {MacStringKey::mobileAndTabletDescription, u"Sign in with the same account on mobile and this computer will appear automatically.", u"在移动端使用同一账号登录，这台电脑会自动出现。"},
    {MacStringKey::nativeChatDescription, u"Connected directly to the Gravlo Gateway on this computer for chat, tasks, and history.", u"直接连接这台电脑上的 Gravlo Gateway，支持对话、任务和历史记录。"},
    {MacStringKey::openInFinder, u"Open in file manager", u"在文件管理器中打开"},
    {MacStringKey::setupStepAccountDescription, u"Confirm this computer belongs to your account.", u"确认这台电脑属于你的账号。"},
    {MacStringKey::setupStepLocalAiDescription, u"Confirm the AI service on this computer is available.", u"确认这台电脑上的 AI 服务可以使用。"},
    {MacStringKey::setupStepRemoteAccessDescription, u"Let Web and mobile find this computer through the same account.", u"让网页和手机通过同一账号自动找到这台电脑。"},
    {MacStringKey::webChatDescription, u"Opening Web from here signs you in automatically and uses this computer as the AI service.", u"从这里打开网页会自动登录，并使用这台电脑的 AI 服务。"},
};

// Walks the entries and stops at the first one with this key, so a second entry for the same key
// would have no effect. The result points into the constant table, and the caller has nothing to
// free.
const PlatformRow *linuxRow(MacStringKey key)
{
    for (const PlatformRow &r : kLinuxRows)
        if (r.key == key)
            return &r;
    // Null is an ordinary answer and not a failure: most keys have no entry, and text() then keeps
    // the words of the main table.
    return nullptr;
}

} // namespace

// Settles the platform first and the language second, so one override covers both languages. For
// openInFinder in English, macOS gives "Open in Finder" and another desktop "Open in file
// manager". For cancel there is no override, so both give "Cancel".
QString MacStrings::text(MacStringKey key) const
{
    const Row &r = row(key);
    // Both texts are taken from the main table up front, so a key without an override needs no
    // branch of its own. On macOS the second table is not searched at all.
    const char16_t *en = r.en;
    const char16_t *zh = r.zh;
    if (m_platform != MacPlatform::macos)
        if (const PlatformRow *desktop = linuxRow(key)) {
            en = desktop->en;
            zh = desktop->zh;
        }
    // Whatever is not zh reads English, so a further language would show English until it gets its
    // own column and a case here. No length is passed, so fromUtf16() reads up to the literal's
    // terminating zero; it copies the text, and the returned string does not depend on the table.
    return QString::fromUtf16(m_language == MacLanguage::zh ? zh : en);
}

// The name does not depend on language or platform, so it can stand for the key wherever text is
// needed. keyFromName() leads back to the same key as long as the names in the table are unique.
QString MacStrings::keyName(MacStringKey key)
{
    return QString::fromUtf16(row(key).name);
}

// The match is exact, and case and spaces count: "addFiles" gives the key with value 2, while
// "AddFiles" or " addFiles" gives nothing. An unknown or empty name is reported as an empty
// optional, so callers have to check before they use the key.
std::optional<MacStringKey> MacStrings::keyFromName(QStringView name)
{
    // Filled on the first call and kept for the rest of the run, so later calls cost one hash
    // lookup instead of a walk through the table. The language guarantees that a local static is
    // initialised once even when several threads arrive together, and as a const object the hash
    // is just read after that.
    static const QHash<QString, MacStringKey> byName = [] {
        QHash<QString, MacStringKey> map;
        // The loop index becomes the key, which holds as long as the rows follow the enum: row 0
        // is accountConnection, row 1 addAttachment. A misplaced row would make its name resolve
        // to another key. Converting that key back with keyName() would still return the same
        // name, so a round trip through the names does not reveal the mistake; comparing with the
        // enumerator does.
        for (size_t i = 0; i < kRows.size(); ++i)
            map.insert(QString::fromUtf16(kRows[i].name), static_cast<MacStringKey>(i));
        return map;
    }();
    // The hash is keyed by QString, so the view is copied into one for the lookup. Nothing keeps
    // the view itself, and its text need not live longer than the call.
    const auto it = byName.constFind(name.toString());
    if (it == byName.constEnd())
        return std::nullopt;
    return *it;
}

// Makes the keys by counting, which needs enumerators that start at 0 and run without gaps. An
// explicit value inside the enum would break this as well as the lookup by position. Entry i of
// the list belongs to row i of the main table, so the list can be walked to visit every text.
QList<MacStringKey> MacStrings::allKeys()
{
    QList<MacStringKey> keys;
    keys.reserve(keyCount);
    // Stops before keyCount, which is the number of rows and not a key; passed to row(), it would
    // read past the end of the table.
    for (int i = 0; i < keyCount; ++i)
        keys.append(static_cast<MacStringKey>(i));
    return keys;
}
