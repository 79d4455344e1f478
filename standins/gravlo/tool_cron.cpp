// `gravlo cron ...`: the scheduled jobs in the state directory, the same file the daemon schedules
// from. Every command checks the gateway token first (when one is set) and may have to wait for a
// scope upgrade of the tool's own device (`tool.requireScopeUpgradeFor`).
#include "gravlo/cron_store.h"
#include "gravlo/gateway_helpers.h"
#include "gravlo/tool_common.h"

#include "core/app_paths.h"

#include <QDateTime>
#include <QFile>
#include <QSysInfo>
#include <sodium.h>

namespace standin::tool {

namespace {

// Stored as the `clientId` of the tool's pending device request and matched again on later runs,
// so a changed value would no longer find requests already waiting.
constexpr auto kCliClientId = "gravlo-cli";
// Applies when `--limit` is absent; a given limit may go up to kCronRunsKeptPerJob.
constexpr int kDefaultRunsLimit = 20;

// The tool's own device: made once per state directory.
Json cliDevice(const StateDir &state)
{
    const QString file = state.file(QStringLiteral("cli-device.json"));
    // A file that is missing, does not parse or has no `deviceId` text falls through to a new
    // identity, which then replaces it.
    if (auto bytes = AppPaths::readFile(file)) {
        if (auto doc = json::tryParse(*bytes); doc && json::nonEmptyText(json::at(*doc, "deviceId")))
            return *doc;
    }
    // Random bytes of the length of a signing public key. No secret key is made with them, so
    // nothing here can sign as this device.
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    randombytes_buf(publicKey.data(), size_t(publicKey.size()));
    // The id is the hash of the key, so the two belong together and must be replaced together.
    const Json device = {{"deviceId", sha256Hex(publicKey)}, {"publicKey", base64UrlEncode(publicKey)}};
    AppPaths::writeFileAtomic(file, json::dumpBytes(device, 2) + '\n');
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return device;
}

// Whether `tool.requireScopeUpgradeFor` names the command group ("cron", a list of groups, or true
// for all), and the setting without it.
bool takeUpgradeRequirement(Json &config, const QString &group)
{
    const QString path = QStringLiteral("tool.requireScopeUpgradeFor");
    const Json *setting = ConfigPath::find(config, path);
    if (!setting || setting->is_null())
        return false;
    // `true` stands for all groups at once, yet the first group that asks uses it up: the setting
    // is removed whole, not narrowed to the remaining groups.
    if (setting->is_boolean()) {
        if (!setting->get<bool>())
            return false;
        ConfigPath::unset(config, path);
        return true;
    }
    // Accepts a list or a comma-separated text: "cron, devices" becomes "cron" and " devices", and
    // the trimming below removes the blank that would otherwise defeat the comparison.
    QStringList groups = setting->is_array() ? json::stringList(*setting)
                                             : json::textOr(*setting).split(u',', Qt::SkipEmptyParts);
    for (QString &g : groups)
        g = g.trimmed();
    if (!groups.contains(group) && !groups.contains(QStringLiteral("all")))
        return false;
    // "all" goes together with the group that matched. With "all,devices" a cron command leaves
    // only "devices", so other groups are no longer held back.
    groups.removeAll(group);
    groups.removeAll(QStringLiteral("all"));
    if (groups.isEmpty()) {
        ConfigPath::unset(config, path);
    } else {
        // What remains is written back as a list, even if the setting was a comma-separated text
        // before.
        Json rest = Json::array();
        for (const QString &g : groups)
            rest.push_back(g);
        ConfigPath::set(config, path, rest);
    }
    return true;
}

// The next command of a group named by `tool.requireScopeUpgradeFor` fails until an operator
// approves the pending device request it leaves (`gravlo devices approve`). The setting is used up
// by the request.
void checkScopeUpgrade(const StateDir &state, const QString &group)
{
    // Doubles as the result of the locked block: still empty afterwards means the command may go
    // on.
    QString requestId;
    // Reading, deciding and writing happen under one lock, so two commands started together cannot
    // both use up the setting and leave two requests.
    state.withLock([&] {
        Json devices = state.readDevices();
        // Matches on the client id alone, not on the group: a request caused by one group also
        // holds back the others that are checked here. If several match, the id of the last one is
        // reported.
        for (const auto &p : devices["pending"]) {
            if (json::textOr(json::at(p, "clientId")) == QLatin1String(kCliClientId))
                requestId = json::textOr(json::at(p, "requestId"));
        }
        // Repeating the command while its request waits reports the same id again and leaves the
        // configuration untouched.
        if (!requestId.isEmpty())
            return;
        Json config = state.readConfig();
        // This changes only the copy in memory; the setting is used up on disk by the writeConfig
        // below, once the request exists.
        if (!takeUpgradeRequirement(config, group))
            return;
        const Json device = cliDevice(state);
        requestId = gateway::newUuid();
        devices["pending"].push_back(Json{{"requestId", requestId},
                                          {"deviceId", device["deviceId"]},
                                          {"publicKey", device["publicKey"]},
                                          {"displayName", "gravlo cli"},
                                          {"clientId", kCliClientId},
                                          {"platform", QSysInfo::productType()},
                                          {"deviceFamily", "cli"},
                                          {"role", "operator"},
                                          {"scopes", Json::array({"operator.admin"})},
                                          {"reason", "scope-upgrade"},
                                          {"remoteAddress", "local"},
                                          {"createdAtMs", QDateTime::currentMSecsSinceEpoch()}});
        // The request is written before the configuration. If the second write fails, the
        // requirement still stands; the other way round it could be gone without any request to
        // approve.
        state.writeDevices(devices);
        state.writeConfig(config);
    });
    // Thrown outside the locked block, after both files are written, so the request is there for
    // the operator when the command fails.
    if (!requestId.isEmpty())
        throw VeltrioError(QStringLiteral("scope upgrade pending approval (requestId: %1)").arg(requestId));
}

// "now" on the scheduler's clock: the running daemon's, else the wall clock.
qint64 schedulerNow(const StateDir &state)
{
    const qint64 real = QDateTime::currentMSecsSinceEpoch();
    return publishedSchedulerNow(state, real, runningPid(state)).value_or(real);
}

// Gives local time in ISO form, or "-" when no whole number can be read, such as for a job without
// a next run. Zero is a value like any other and prints as the start of 1970.
QString timeText(const Json &ms)
{
    const auto v = json::readInt(ms);
    return v ? QDateTime::fromMSecsSinceEpoch(*v).toString(Qt::ISODate) : QStringLiteral("-");
}

// Shows the first of `every`, `cron` and `at` that holds a text, with the time zone if there is
// one: cron "0 9 * * *" with tz "Europe/Vienna" gives "cron 0 9 * * * (Europe/Vienna)". A job with
// none of them gives an empty text.
QString scheduleText(const Json &job)
{
    for (const char *key : {"every", "cron", "at"}) {
        if (json::at(job, key).is_string()) {
            const QString tz = json::textOr(json::at(job, "tz"));
            return QStringLiteral("%1 %2%3").arg(QLatin1String(key), json::textOr(json::at(job, key)), tz.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(tz));
        }
    }
    return QString();
}

// With `--json` an empty store still prints an object, with `total` 0; the sentence about no jobs
// is for the plain output only.
int cronList(const CronStore &store, const Args &args)
{
    const Json jobs = store.jobs();
    if (args.flag("json")) {
        printJson(Json{{"jobs", jobs}, {"total", jobs.size()}});
        return 0;
    }
    if (jobs.empty())
        out(QStringLiteral("No scheduled jobs."));
    for (const auto &job : jobs)
        out(QStringLiteral("%1  %2  %3  %4  next %5")
                .arg(json::textOr(job["id"]), json::textOr(job["name"]), scheduleText(job), json::textOr(job["status"]),
                     timeText(job["nextRunAtMs"])));
    return 0;
}

// Options not given reach the store as empty texts. Nothing is checked here, not even that exactly
// one of `--every`, `--cron` and `--at` is present; the input goes to CronStore::add as typed.
int cronAdd(const StateDir &state, const CronStore &store, const Args &args)
{
    CronJobInput in;
    in.name = args.value("name").value_or(QString());
    in.message = args.value("message").value_or(QString());
    in.description = args.value("description").value_or(QString());
    in.every = args.value("every").value_or(QString());
    in.cron = args.value("cron").value_or(QString());
    in.at = args.value("at").value_or(QString());
    in.tz = args.value("tz").value_or(QString());
    in.agentId = args.value("agent").value_or(QString());
    in.sessionKey = args.value("session-key").value_or(QString());
    in.noDeliver = args.flag("no-deliver");
    in.bestEffortDeliver = args.flag("best-effort-deliver");
    in.disabled = args.flag("disabled");
    // Takes the scheduler's time, so the first run is worked out on the clock the daemon goes by,
    // even where that differs from the wall clock.
    const Json job = store.add(in, schedulerNow(state));
    if (args.flag("json"))
        printJson(job);
    else
        out(QStringLiteral("Added job %1 (%2), next run %3").arg(json::textOr(job["id"]), json::textOr(job["name"]), timeText(job["nextRunAtMs"])));
    return 0;
}

int cronRuns(const CronStore &store, const QString &id, const Args &args)
{
    // toLongLong gives 0 for text that is not a number, so "abc", "0" and "-3" all end in the same
    // usage error.
    const qint64 limit = args.value("limit") ? args.value("limit")->toLongLong() : kDefaultRunsLimit;
    if (limit <= 0)
        throw UsageError(QStringLiteral("--limit must be a whole number above zero"));
    // The cap is applied in 64 bits before the cast: 5000000000 is cut to the cap, while casting
    // it first would wrap it to 705032704.
    const Json entries = store.runs(id, int(std::min<qint64>(limit, kCronRunsKeptPerJob)));
    if (args.flag("json")) {
        printJson(Json{{"id", id}, {"entries", entries}});
        return 0;
    }
    // The last column shows the error of a run and falls back to its summary.
    for (const auto &e : entries)
        out(QStringLiteral("%1  %2  %3  %4").arg(timeText(e["runAtMs"]), json::textOr(e["status"]), json::textOr(e["runId"]),
                                                 json::textOr(e["error"], json::textOr(e["summary"]))));
    return 0;
}

} // namespace

int cronCommand(const StateDir &state, const Args &args)
{
    const QString sub = args.arg(1, "cron subcommand (list, add, enable, disable, run, rm, runs)");
    static const QStringList known{QStringLiteral("list"), QStringLiteral("add"),  QStringLiteral("enable"), QStringLiteral("disable"),
                                   QStringLiteral("run"),  QStringLiteral("rm"),   QStringLiteral("remove"), QStringLiteral("runs")};
    // A mistyped subcommand is refused before the checks below, so it cannot use up the scope
    // upgrade setting.
    if (!known.contains(sub))
        throw UsageError(QStringLiteral("unknown cron subcommand: ") + sub);
    // Comes before checkScopeUpgrade because that one writes to the state directory: a refused
    // token must not leave a device request behind.
    checkAdminToken(state, args);
    checkScopeUpgrade(state, QStringLiteral("cron"));
    const CronStore store(state);
    if (sub == u"list")
        return cronList(store, args);
    if (sub == u"add")
        return cronAdd(state, store, args);

    // `list` and `add` have returned by now; all remaining subcommands work on one existing job.
    const QString id = args.arg(2, "job id").trimmed();
    if (sub == u"enable" || sub == u"disable") {
        printJson(store.setEnabled(id, sub == u"enable", schedulerNow(state)));
        return 0;
    }
    if (sub == u"run") {
        // The daemon runs jobs; the request waits in the job file for its next look.
        store.job(id);
        // Without a daemon the request is refused, not stored; otherwise it would lie in the job
        // file and start the job unexpectedly at some later daemon start.
        if (!runningPid(state))
            throw VeltrioError(QStringLiteral("the gateway is not running: a job runs in the daemon (start it with `gravlo daemon start`)"));
        printJson(store.requestRun(id, schedulerNow(state)));
        return 0;
    }
    if (sub == u"runs")
        return cronRuns(store, id, args);
    // rm / remove
    store.remove(id);
    if (args.flag("json"))
        printJson(Json{{"ok", true}, {"id", id}, {"removed", true}});
    else
        out(QStringLiteral("Removed job ") + id);
    return 0;
}

} // namespace standin::tool
