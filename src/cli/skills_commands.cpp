// veltrio-cli skills: the local gateway's skills as the skills page lists them, searched and
// filtered the same way.
#include "cli.h"

#include "app/gravlo_config_service.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/preference_store.h"
#include "core/process_runner.h"
#include "screens/activity/skills_screen_model.h"

namespace {

// Lists the gateway's skills as text or JSON. The handler checks the options, loads one snapshot
// through the configuration service, filters it by text and state, and prints the result; this
// helper turns a skill into its JSON object. Usage errors yield 2, a failed load 1, and an empty
// result still counts as success.
Json skillJson(const MacSkillInfo &skill)
{
    Json missing = Json::array();
    for (const QString &m : skill.missing)
        missing.push_back(m);
    Json o = Json::object();
    o["name"] = skill.name;
    o["description"] = skill.description;
    o["eligible"] = skill.eligible;
    o["userInvocable"] = skill.userInvocable;
    o["source"] = skill.source;
    o["missing"] = missing;
    return o;
}

QCoro::Task<int> skillsList(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("missing"), QStringLiteral("available"), QStringLiteral("json"), QStringLiteral("verbose")},
                                      {QStringLiteral("search")}});
    if (options.reportError(QStringLiteral("skills")))
        co_return 2;
    if (!options.positional().isEmpty()) {
        cli::err(QStringLiteral("skills: unknown command ") + options.positional().first() + u'\n');
        co_return 2;
    }
    if (options.flag(QStringLiteral("missing")) && options.flag(QStringLiteral("available"))) {
        cli::err(QStringLiteral("skills: --missing and --available exclude each other\n"));
        co_return 2;
    }
    // The flag is copied into the sink, which is called later, during the load.
    vlog::setSink([verbose = options.flag(QStringLiteral("verbose"))](const QString &line) {
        if (verbose)
            cli::err(line + u'\n');
    });

    ProcessRunner runner;
    // The service needs a preference store; one in memory keeps this command away from the user's
    // saved preferences.
    MemoryPreferenceStore preferences;
    GravloConfigService config(runner, preferences);
    // Stays empty when loading throws, which is how the failure is recognised after the try block.
    std::optional<MacSkillsSnapshot> snapshot;
    QString failure;
    try {
        auto load = config.loadSkills();
        snapshot = co_await load;
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!snapshot) {
        cli::err(QStringLiteral("Failed to load skills: ") + failure + u'\n');
        co_return 1;
    }

    // The two flags were refused together above, so the order of these tests does not matter.
    const SkillFilter filter = options.flag(QStringLiteral("missing"))     ? SkillFilter::missing
                               : options.flag(QStringLiteral("available")) ? SkillFilter::eligible
                                                                           : SkillFilter::all;
    // Without --search the text is empty.
    const QList<MacSkillInfo> shown = filterSkills(snapshot->skills, options.value(QStringLiteral("search")).value_or(QString()), filter);

    if (options.flag(QStringLiteral("json"))) {
        Json list = Json::array();
        for (const auto &skill : shown)
            list.push_back(skillJson(skill));
        Json out = Json::object();
        out["skills"] = list;
        // Counts the skills before filtering, so a reader can tell how many were left out.
        out["total"] = snapshot->skills.size();
        cli::out(json::dump(out, 2) + u'\n');
        co_return 0;
    }
    // Reached for text output only; JSON prints an object with an empty list instead.
    if (shown.isEmpty()) {
        cli::out(QStringLiteral("No matching skills found.\n"));
        co_return 0;
    }
    for (const auto &skill : shown) {
        // Both labels are 11 characters wide, "available" being padded with two spaces. With the
        // two-space gap, names start at column 13, where the "missing:" line is indented to.
        cli::out(QStringLiteral("%1  %2%3\n")
                     .arg(skill.eligible ? QStringLiteral("available  ") : QStringLiteral("needs setup"), skill.name,
                          skill.description.trimmed().isEmpty() ? QString() : QStringLiteral(" - ") + skill.description.trimmed()));
        if (!skill.missing.isEmpty())
            cli::out(QStringLiteral("             missing: %1\n").arg(skill.missing.join(QStringLiteral(", "))));
    }
    // With 3 of 12 skills passing the filter this prints "3 of 12 skills".
    cli::out(QStringLiteral("%1 of %2 skills\n").arg(shown.size()).arg(snapshot->skills.size()));
    co_return 0;
}

} // namespace

VELTRIO_CLI_COMMAND({"skills"},
                    "skills [--search TEXT] [--missing | --available] [--json]   lists the gateway's skills (available ones "
                    "first) with what each still needs",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await skillsList(args); });
