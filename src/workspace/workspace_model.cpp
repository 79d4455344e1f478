/*
 * Turns a workspace.json object into a WorkspaceConfig and back, condenses a loaded profile for
 * display, and maps languages to language servers. Reading starts from the defaults of
 * WorkspaceConfig::empty and overlays the values it can use, so a sparse file still gives a
 * complete configuration. For servers, serverIdForLanguage yields an id, findLspServer looks that
 * id up in a fixed table, and isLspServerInstalled probes for the command in the row. Nothing here
 * keeps state apart from that constant table.
 */
#include "workspace/workspace_model.h"

#include "core/errors.h"
#include "core/process_runner.h"

namespace {
const QString kDefaultInstructions = QStringLiteral(".gravlo/AGENTS.md");
const QString kDefaultSkillsDir = QStringLiteral(".gravlo/skills");
constexpr qsizetype kSummaryLimit = 120;
// Applies to each lookup separately; configureLanguageServices awaits its lookups one after
// another, so slow ones add up.
constexpr Millis kWhichTimeout{10000};
} // namespace

QString workspaceConfigStatusName(WorkspaceConfigStatus status)
{
    switch (status) {
    case WorkspaceConfigStatus::missing: return QStringLiteral("missing");
    case WorkspaceConfigStatus::ready: return QStringLiteral("ready");
    case WorkspaceConfigStatus::invalid: return QStringLiteral("invalid");
    }
    // Reached only for a value outside the enumerators. The switch has no default label, which
    // lets a compiler warn when a new status is added without a name.
    return {};
}

QString workspaceLspStatusName(WorkspaceLspStatus status)
{
    switch (status) {
    case WorkspaceLspStatus::disabled: return QStringLiteral("disabled");
    case WorkspaceLspStatus::notInstalled: return QStringLiteral("notInstalled");
    case WorkspaceLspStatus::stopped: return QStringLiteral("stopped");
    case WorkspaceLspStatus::starting: return QStringLiteral("starting");
    case WorkspaceLspStatus::running: return QStringLiteral("running");
    case WorkspaceLspStatus::error: return QStringLiteral("error");
    }
    return {};
}

WorkspaceConfig WorkspaceConfig::empty(const QString &name)
{
    WorkspaceConfig c;
    c.name = name;
    c.instructions = kDefaultInstructions;
    c.skills = QStringList{kDefaultSkillsDir};
    return c;
}

// Malformed parts are mostly skipped or left at their defaults; only a wrongly typed `languages`
// rejects the whole object. The folder name serves as the name when the file gives none.
WorkspaceConfig WorkspaceConfig::fromJson(const Json &object, const QString &folderName)
{
    WorkspaceConfig c = empty(folderName);
    if (auto name = json::nonEmptyText(json::at(object, "name")))
        c.name = *name;

    const Json &languages = json::at(object, "languages");
    if (languages.is_array()) {
        for (const auto &item : languages) {
            auto text = json::textOf(item);
            if (!text)
                continue;
            // Normalising before the duplicate check makes " Dart " and "dart" one entry, "dart",
            // which is also the spelling serverIdForLanguage compares with. The order of first
            // appearance is kept.
            const QString lang = text->trimmed().toLower();
            if (!lang.isEmpty() && !c.languages.contains(lang))
                c.languages << lang;
        }
    } else if (!languages.is_null()) {
        // A null value passes as "no languages", but a plain string such as "dart" ends up here.
        throw VeltrioError(QStringLiteral("workspace.json: languages must be a list"));
    }

    const Json &lsp = json::at(object, "lsp");
    if (lsp.is_object()) {
        for (auto it = lsp.begin(); it != lsp.end(); ++it) {
            // A bare value is not a shorthand: "gopls": false adds no entry, so lspFor("gopls")
            // returns null.
            if (!it.value().is_object())
                continue;
            WorkspaceLspConfig entry;
            const Json &enabled = json::at(it.value(), "enabled");
            // Only a literal false switches a server off. A missing key, null, 0 or the string
            // "false" all leave it enabled.
            entry.enabled = !(enabled.is_boolean() && !enabled.get<bool>());
            entry.root = json::textOf(json::at(it.value(), "root"));
            c.lsp.emplace_back(QString::fromStdString(it.key()), entry);
        }
    }

    const Json &agent = json::at(object, "agent");
    if (auto instructions = json::nonEmptyText(json::at(agent, "instructions")))
        c.instructions = *instructions;
    const Json &skills = json::at(agent, "skills");
    if (skills.is_array()) {
        // A list replaces the default folder instead of extending it, so an empty list means no
        // skill folders at all. A value of another type keeps the default.
        c.skills.clear();
        for (const auto &item : skills) {
            auto text = json::textOf(item);
            if (text && !text->trimmed().isEmpty())
                c.skills << *text;
        }
    }

    const Json &commands = json::at(object, "commands");
    if (commands.is_object()) {
        for (auto it = commands.begin(); it != commands.end(); ++it) {
            const QString key = QString::fromStdString(it.key()).trimmed();
            const QString value = json::textOr(it.value()).trimmed();
            // Both sides are already trimmed here, so a command whose key or value is only blanks
            // is dropped.
            if (!key.isEmpty() && !value.isEmpty())
                c.commands.emplace_back(key, value);
        }
    }
    return c;
}

Json WorkspaceConfig::toJson() const
{
    Json out = Json::object();
    out["name"] = name;
    Json langs = Json::array();
    for (const auto &l : languages)
        langs.push_back(l);
    out["languages"] = langs;
    Json lspJson = Json::object();
    for (const auto &[id, entry] : lsp) {
        Json e = Json::object();
        e["enabled"] = entry.enabled;
        // An empty root is left out, so "root": "" in the file disappears once the configuration
        // is written back.
        if (entry.root && !entry.root->isEmpty())
            e["root"] = *entry.root;
        lspJson[id.toStdString()] = e;
    }
    out["lsp"] = lspJson;
    Json skillList = Json::array();
    for (const auto &s : skills)
        skillList.push_back(s);
    out["agent"] = Json{{"instructions", instructions}, {"skills", skillList}};
    Json cmds = Json::object();
    for (const auto &[k, v] : commands)
        cmds[k.toStdString()] = v;
    out["commands"] = cmds;
    return out;
}

// The result points into the `lsp` vector: it is valid only while this configuration lives and the
// vector is unchanged. Null means the configuration has no entry for the server, which differs
// from an entry that disables it.
const WorkspaceLspConfig *WorkspaceConfig::lspFor(const QString &serverId) const
{
    for (const auto &[id, entry] : lsp)
        if (id == serverId)
            return &entry;
    return nullptr;
}

Json WorkspaceSkill::toJson() const
{
    return Json{{"id", id}, {"path", path}, {"name", name},
                {"description", description}};
}

bool WorkspaceProfile::hasAgentContext() const
{
    return agentInstructions && !agentInstructions->trimmed().isEmpty();
}

QString WorkspaceProfile::displayPath() const
{
    const QString home = qEnvironmentVariable("HOME");
    // Every string starts with the empty string, so without the first test an unset HOME would put
    // "~" before every path. With HOME=/home/u, /home/u/app becomes ~/app.
    if (!home.isEmpty() && path.startsWith(home))
        return u'~' + path.mid(home.size());
    return path;
}

QString WorkspaceProfile::agentSummary() const
{
    if (!agentInstructions)
        return {};
    const QString trimmed = agentInstructions->trimmed();
    // Splitting at "\n" and trimming each line also covers "\r\n" endings.
    for (const auto &raw : trimmed.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        // The size counts UTF-16 units. A line of 120 is returned whole; one of 121 is cut to 120
        // plus the three dots, 123 in total.
        if (line.size() > kSummaryLimit)
            return line.left(kSummaryLimit) + QStringLiteral("...");
        return line;
    }
    // Blank instructions come here, because splitting an empty string still yields one empty line,
    // which the loop skips.
    return {};
}

// Replaces just the service list and leaves this profile untouched, so a caller can prepare the
// new list completely and then swap it in with one assignment.
WorkspaceProfile WorkspaceProfile::copyWith(std::vector<WorkspaceLanguageService> services) const
{
    WorkspaceProfile copy = *this;
    copy.languageServices = std::move(services);
    return copy;
}

Json WorkspaceRecentEntry::toJson() const
{
    return Json{{"path", path}, {"name", name}, {"lastOpenedAtMs", lastOpenedAtMs}};
}

// Tolerates damaged entries: a time that is not a number, or that readInt cannot convert, leaves
// lastOpenedAtMs at 0.
WorkspaceRecentEntry WorkspaceRecentEntry::fromJson(const Json &object)
{
    WorkspaceRecentEntry e;
    e.path = json::textOr(json::at(object, "path"));
    e.name = json::textOr(json::at(object, "name"));
    const Json &time = json::at(object, "lastOpenedAtMs");
    if (time.is_number()) {
        if (auto ms = json::readInt(time))
            e.lastOpenedAtMs = *ms;
    }
    return e;
}

// The table is built on the first call and lives until the program ends, so the row pointers
// handed out by findLspServer stay valid.
const std::vector<LspServerDefinition> &lspServerTable()
{
    static const std::vector<LspServerDefinition> table = {
        {QStringLiteral("dart"), QStringLiteral("Dart"), QStringLiteral("dart"),
         {QStringLiteral("language-server"), QStringLiteral("--protocol=lsp")}, {QStringLiteral(".dart")},
         QStringLiteral("Install the Dart SDK (it comes with Flutter) and put dart on PATH.")},
        {QStringLiteral("rust-analyzer"), QStringLiteral("Rust Analyzer"), QStringLiteral("rust-analyzer"), {},
         {QStringLiteral(".rs")}, QStringLiteral("rustup component add rust-analyzer")},
        {QStringLiteral("typescript"), QStringLiteral("TypeScript"), QStringLiteral("typescript-language-server"),
         {QStringLiteral("--stdio")},
         {QStringLiteral(".ts"), QStringLiteral(".tsx"), QStringLiteral(".js"), QStringLiteral(".jsx")},
         QStringLiteral("npm install -g typescript-language-server")},
        {QStringLiteral("pyright"), QStringLiteral("Pyright"), QStringLiteral("pyright-langserver"),
         {QStringLiteral("--stdio")}, {QStringLiteral(".py")}, QStringLiteral("npm install -g pyright")},
        {QStringLiteral("gopls"), QStringLiteral("Go"), QStringLiteral("gopls"), {}, {QStringLiteral(".go")},
         QStringLiteral("go install golang.org/x/tools/gopls@latest")},
    };
    return table;
}

const LspServerDefinition *findLspServer(const QString &serverId)
{
    for (const auto &row : lspServerTable())
        if (row.id == serverId)
            return &row;
    return nullptr;
}

// TypeScript and JavaScript share one server. An unlisted language such as "ruby" yields the id
// "ruby", for which findLspServer returns null.
QString serverIdForLanguage(const QString &language)
{
    if (language == u"dart")
        return QStringLiteral("dart");
    if (language == u"typescript" || language == u"javascript")
        return QStringLiteral("typescript");
    if (language == u"python")
        return QStringLiteral("pyright");
    if (language == u"go")
        return QStringLiteral("gopls");
    if (language == u"rust")
        return QStringLiteral("rust-analyzer");
    return language;
}

// The row is taken by value so that the coroutine owns it across the wait. The runner is only
// referenced and must outlive the task.
QCoro::Task<bool> isLspServerInstalled(ProcessRunner &runner, LspServerDefinition server)
{
    try {
        ProcessRequest request;
        request.program = QStringLiteral("which");
        request.arguments = {server.command};
        request.timeout = kWhichTimeout;
        const ProcessResult result = co_await runner.run(std::move(request));
        // An exit code means little for a process that crashed, so the crash flag is tested as
        // well.
        co_return result.exitCode == 0 && !result.crashed;
    } catch (...) {
        co_return false;
    }
}
