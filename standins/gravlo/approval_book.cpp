/*
 * Builds approval requests for shell commands and plug-ins and tracks them from pending to their
 * end, in memory and in approvals.json. A new request is appended, saved, given a timer and
 * announced to the listener. An answer, a cancellation or the timer then leads into end(), which
 * stops the timer, stamps the result, prunes old records, saves and announces again. load()
 * belongs before the first request, since it replaces the records in memory and arms timers for
 * those still pending.
 */
#include "gravlo/approval_book.h"

#include "gravlo/gateway_helpers.h"

#include "core/app_paths.h"
#include "core/errors.h"
#include "core/log.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

namespace standin {

using gateway::invalid;
using gateway::kTag;

namespace {

QString quoted(const QString &text) { return u'"' + text + u'"'; }

Json textList(const QStringList &list)
{
    Json out = Json::array();
    for (const QString &s : list)
        out.push_back(s);
    return out;
}

// Commands that deserve a second look, and what to say about them.
const std::vector<std::pair<QRegularExpression, QString>> &riskyCommands()
{
    // Order sets priority, since execApprovalRequest keeps the first match: "sudo rm -rf build"
    // gets the deletion warning and not the administrator one.
    static const std::vector<std::pair<QRegularExpression, QString>> table = {
        {QRegularExpression(QStringLiteral("\\brm\\s+(-\\S*\\s+)*-\\S*[rRf]")),
         QStringLiteral("This command deletes files, recursively or without asking.")},
        {QRegularExpression(QStringLiteral("\\bsudo\\b")), QStringLiteral("This command runs with administrator rights.")},
        {QRegularExpression(QStringLiteral("\\bmkfs|\\bdd\\s+\\S*of=|>\\s*/dev/(sd|nvme|disk)")),
         QStringLiteral("This command can overwrite a disk.")},
        {QRegularExpression(QStringLiteral("\\b(curl|wget)\\b[^|]*\\|\\s*(ba|z)?sh\\b")),
         QStringLiteral("This command runs a script straight from the network.")},
        {QRegularExpression(QStringLiteral("\\bchmod\\s+(-R\\s+)?0?777\\b")), QStringLiteral("This command opens files to every user.")},
    };
    return table;
}

// The first argument that names a file, made absolute.
std::optional<QString> pathArgument(const QString &command, const QString &cwd)
{
    // Splitting as a command line keeps a double-quoted path with spaces in one piece. Word 0 is
    // the program and is skipped. A word counts only if it starts like a path, so a bare
    // "notes.txt" is passed over. With cwd /work, "cat ./a/../b" gives /work/b.
    const QStringList words = QProcess::splitCommand(command);
    for (qsizetype i = 1; i < words.size(); ++i) {
        const QString &w = words[i];
        if (w.startsWith(QStringLiteral("~/")))
            return QDir::cleanPath(QDir::homePath() + w.mid(1));
        if (w.startsWith(u'/'))
            return QDir::cleanPath(w);
        if (w.startsWith(QStringLiteral("./")) || w.startsWith(QStringLiteral("../")))
            return QDir::cleanPath(QDir(cwd).filePath(w));
    }
    return std::nullopt;
}

} // namespace

Json execApprovalRequest(const QString &command, const QString &cwd)
{
    // The preview is the first line with runs of whitespace collapsed. Text over 80 characters is
    // cut to 79 plus an ellipsis, so it ends up at exactly 80.
    QString preview = command.section(u'\n', 0, 0).simplified();
    if (preview.size() > ApprovalBook::kCommandPreviewChars)
        preview = preview.left(ApprovalBook::kCommandPreviewChars - 1) + QChar(0x2026);
    Json request = {{"command", command}, {"commandPreview", preview}};
    if (auto path = pathArgument(command, cwd))
        request["resolvedPath"] = *path;
    request["host"] = "gateway";
    request["cwd"] = cwd;
    QString warning;
    for (const auto &[pattern, text] : riskyCommands()) {
        if (warning.isEmpty() && pattern.match(command).hasMatch())
            warning = text;
    }
    request["security"] = warning.isEmpty() ? "allowlist" : "danger";
    if (!warning.isEmpty())
        request["warningText"] = warning;
    request["allowedDecisions"] = Json::array({"allow-once", "allow-always", "deny"});
    return request;
}

// "allow-always" is not offered here, so resolve() refuses it for a plug-in request.
Json pluginApprovalRequest(const QString &pluginId)
{
    return Json{{"pluginId", pluginId},
                {"title", QStringLiteral("Allow the %1 plug-in to act?").arg(pluginId)},
                {"description", QStringLiteral("The %1 plug-in wants to create an event on your behalf.").arg(pluginId)},
                {"severity", "warning"},
                {"allowedDecisions", Json::array({"allow-once", "deny"})}};
}

ApprovalBook::ApprovalBook(StateDir state, Clock &clock, Listener onChange)
    : m_state(std::move(state)), m_clock(clock), m_onChange(std::move(onChange))
{
}

// The timer callbacks hold a raw pointer to this object, so they are cancelled before it goes
// away.
ApprovalBook::~ApprovalBook()
{
    for (auto &[id, timer] : m_timers)
        timer.cancel();
}

void ApprovalBook::load()
{
    const QString file = m_state.file(QStringLiteral("approvals.json"));
    auto bytes = AppPaths::readFile(file);
    if (!bytes || bytes->trimmed().isEmpty())
        return;
    auto doc = json::tryParse(*bytes);
    if (!doc || !json::at(*doc, "approvals").is_array()) {
        // Moving the damaged file aside keeps the next persist() from overwriting it.
        const QString aside = file + QStringLiteral(".damaged-") + QString::number(m_clock.nowMs());
        QFile::rename(file, aside);
        vlog::line(kTag, QStringLiteral("approvals.json is damaged; kept as %1, pending approvals start empty").arg(aside));
        return;
    }
    m_approvals = (*doc)["approvals"];
    m_alwaysAllowed = json::stringList(json::at(*doc, "alwaysAllowed"));
    // Expiry waits until the loop is done, because end() can erase from the array being walked
    // here.
    QStringList overdue;
    for (const auto &a : m_approvals) {
        if (json::textOr(json::at(a, "status")) != u"pending")
            continue;
        const QString id = json::textOr(json::at(a, "id"));
        const qint64 expires = json::readInt(json::at(a, "expiresAtMs")).value_or(0);
        if (expires <= m_clock.nowMs())
            overdue << id;
        else
            arm(id, expires);
    }
    for (const QString &id : overdue)
        end(id, QStringLiteral("expired"), QString(), QStringLiteral("expired"));
}

// Writes the records and the always-allowed commands as one document. A failed write is logged and
// not thrown, so the change still holds in memory.
void ApprovalBook::persist()
{
    const QString file = m_state.file(QStringLiteral("approvals.json"));
    QString error;
    const Json doc = {{"approvals", m_approvals}, {"alwaysAllowed", textList(m_alwaysAllowed)}};
    if (!AppPaths::writeFileAtomic(file, json::dumpBytes(doc, 2) + '\n', &error))
        vlog::line(kTag, QStringLiteral("approvals not saved: ") + error);
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// The pointer refers into m_approvals and goes stale once a record is added or erased.
Json *ApprovalBook::findRecord(const QString &id)
{
    for (auto &a : m_approvals) {
        if (json::textOr(json::at(a, "id")) == id)
            return &a;
    }
    return nullptr;
}

Json ApprovalBook::find(const QString &id) const
{
    for (const auto &a : m_approvals) {
        if (json::textOr(json::at(a, "id")) == id)
            return a;
    }
    return Json();
}

// The delay comes from the absolute deadline, so a request reloaded after a restart gets just its
// remaining time. A deadline already passed gives a delay of 0, not a negative one.
void ApprovalBook::arm(const QString &id, qint64 expiresAtMs)
{
    m_timers[id] = m_clock.singleShot(Millis(std::max<qint64>(0, expiresAtMs - m_clock.nowMs())), [this, id] {
        m_timers.erase(id);
        end(id, QStringLiteral("expired"), QString(), QStringLiteral("expired"));
    });
}

Json ApprovalBook::request(const QString &kind, const Json &request, const Json &context, qint64 timeoutMs)
{
    const QString id = gateway::newUuid();
    const qint64 now = m_clock.nowMs();
    Json record = {{"id", id},
                   {"kind", kind},
                   {"status", "pending"},
                   {"decision", nullptr},
                   {"createdAtMs", now},
                   {"expiresAtMs", now + timeoutMs},
                   {"resolvedAtMs", nullptr}};
    // Context keys overwrite base fields of the same name, while the request body is set last and
    // so wins over a context key named "request".
    for (auto it = context.begin(); it != context.end(); ++it)
        record[it.key()] = it.value();
    record["request"] = request;
    m_approvals.push_back(record);
    // Saved and armed before the listener hears of it, so a listener that answers at once finds
    // the record and its timer in place.
    persist();
    arm(id, now + timeoutMs);
    vlog::line(kTag, QStringLiteral("%1 approval %2 requested").arg(kind, id));
    if (m_onChange)
        m_onChange(record, QStringLiteral("requested"));
    return record;
}

// The checks come before the first change, so a refused answer leaves the request pending with its
// timer running. An id of another kind is reported as unknown.
Json ApprovalBook::resolve(const QString &kind, const QString &id, const QString &decision)
{
    const Json *record = findRecord(id);
    if (id.isEmpty() || !record || json::textOr(json::at(*record, "kind")) != kind)
        throw invalid(QStringLiteral("id: unknown %1 approval id %2").arg(kind, quoted(id)));
    const QString status = json::textOr(json::at(*record, "status"));
    if (status == u"allowed" || status == u"denied")
        throw invalid(QStringLiteral("id: approval %1 was already resolved (%2)").arg(quoted(id), json::textOr(json::at(*record, "decision"))));
    if (status == u"expired")
        throw invalid(QStringLiteral("id: approval %1 has expired").arg(quoted(id)));
    if (status != u"pending")
        throw invalid(QStringLiteral("id: approval %1 was cancelled (its run ended)").arg(quoted(id)));
    const Json &request = json::at(*record, "request");
    QStringList allowed = json::stringList(json::at(request, "allowedDecisions"));
    // A record without a decision list falls back to these two, so "allow-always" has to be
    // offered explicitly.
    if (allowed.isEmpty())
        allowed = {QStringLiteral("allow-once"), QStringLiteral("deny")};
    const QString d = decision.trimmed();
    if (d.isEmpty())
        throw invalid(QStringLiteral("decision: required, one of allowedDecisions (%1)").arg(allowed.join(QStringLiteral(", "))));
    if (!allowed.contains(d))
        throw invalid(QStringLiteral("decision: %1 is not one of allowedDecisions (%2)").arg(quoted(d), allowed.join(QStringLiteral(", "))));
    // The command is remembered by its exact text. Adding it before end() lets the save there
    // write command and decision together.
    if (d == u"allow-always" && kind == u"exec") {
        const QString command = json::textOr(json::at(request, "command"));
        if (!m_alwaysAllowed.contains(command))
            m_alwaysAllowed << command;
    }
    end(id, d.startsWith(QStringLiteral("allow")) ? QStringLiteral("allowed") : QStringLiteral("denied"), d, QStringLiteral("resolved"));
    // end() may have erased records, which makes the earlier pointer stale, so the record is
    // looked up again by id.
    return find(id);
}

void ApprovalBook::cancel(const QString &id)
{
    const Json *record = findRecord(id);
    if (record && json::textOr(json::at(*record, "status")) == u"pending")
        end(id, QStringLiteral("cancelled"), QString(), QStringLiteral("cancelled"));
}

// Callers see to it that the request is still pending; here just its existence is checked.
void ApprovalBook::end(const QString &id, const QString &status, const QString &decision, const QString &change)
{
    Json *record = findRecord(id);
    if (!record)
        return;
    if (auto t = m_timers.find(id); t != m_timers.end()) {
        t->second.cancel();
        m_timers.erase(t);
    }
    (*record)["status"] = status;
    (*record)["decision"] = decision.isEmpty() ? Json() : Json(decision);
    (*record)["resolvedAtMs"] = m_clock.nowMs();
    // Copied before pruning, because erasing shifts the array under the pointer. The listener gets
    // this copy.
    const Json ended = *record;
    // Only the newest ended requests are kept.
    qsizetype endedCount = 0;
    for (const auto &a : m_approvals)
        endedCount += json::textOr(json::at(a, "status")) != u"pending" ? 1 : 0;
    // New records are appended, so this drops the ones requested first and steps over pending
    // ones. With 101 ended records one is erased, with 100 none.
    for (auto it = m_approvals.begin(); endedCount > kEndedKept && it != m_approvals.end();) {
        if (json::textOr(json::at(*it, "status")) != u"pending") {
            it = m_approvals.erase(it);
            --endedCount;
        } else {
            ++it;
        }
    }
    persist();
    vlog::line(kTag, QStringLiteral("approval %1 %2").arg(id, status));
    if (m_onChange)
        m_onChange(ended, change);
}

Json ApprovalBook::pending(const QString &kind) const
{
    Json out = Json::array();
    for (const auto &a : m_approvals) {
        if (json::textOr(json::at(a, "kind")) == kind && json::textOr(json::at(a, "status")) == u"pending")
            out.push_back(a);
    }
    return out;
}

// Compares the whole text, so allowing "git pull" does not cover "git pull --rebase".
bool ApprovalBook::alwaysAllowed(const QString &command) const { return m_alwaysAllowed.contains(command); }

} // namespace standin
