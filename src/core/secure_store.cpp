/*
 * Keeps secrets by service and account, once in a map in memory and once through QtKeychain jobs.
 * In the memory store each call first checks the set failure text and throws it as VeltrioError,
 * then touches the map. The keychain methods share one path: build a job, set its key, await it
 * through runJob, then turn the outcome into a value, an absence or a VeltrioError.
 */
#include "core/secure_store.h"

#include "core/async.h"
#include "core/errors.h"

#include <qt6keychain/keychain.h>

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString service, QString account)
{
    // Counted before the failure check, so a read that fails counts as well.
    ++m_reads;
    if (m_failure)
        throw VeltrioError(*m_failure);
    co_return peek(service, account);
}

QCoro::Task<void> MemorySecureStore::write(QString service, QString account, QString value)
{
    if (m_failure)
        throw VeltrioError(*m_failure);
    m_items[{service, account}] = value;
    co_return;
}

QCoro::Task<void> MemorySecureStore::remove(QString service, QString account)
{
    if (m_failure)
        throw VeltrioError(*m_failure);
    m_items.remove({service, account});
    co_return;
}

// Goes past both the read counter and the set failure, so the contents can be looked at while the
// calls are made to fail.
std::optional<QString> MemorySecureStore::peek(const QString &service, const QString &account) const
{
    auto it = m_items.find({service, account});
    if (it == m_items.end())
        return std::nullopt;
    return *it;
}

namespace {
struct JobOutcome
{
    QKeychain::Error error = QKeychain::NoError;
    QString errorText;
    QString value;
};

// Starts `job` and awaits its one `finished` signal. The job deletes itself afterwards; the outcome
// is copied out before that.
QCoro::Task<JobOutcome> runJob(QKeychain::Job *job)
{
    Completer<JobOutcome> done;
    job->setAutoDelete(true);
    // Connected before start(), so a job that ends quickly cannot finish unnoticed and leave the
    // await hanging.
    QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job *j) mutable {
        JobOutcome out;
        out.error = j->error();
        out.errorText = j->errorString();
        // Only a read job carries text; for write and delete jobs the cast gives null and `value`
        // stays empty.
        if (auto *r = qobject_cast<QKeychain::ReadPasswordJob *>(j))
            out.value = r->textData();
        done.complete(out);
    });
    job->start();
    co_return co_await done.wait();
}
} // namespace

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString service, QString account)
{
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    JobOutcome out = co_await runJob(job);
    // Tested before the general error: a missing entry is a normal answer. An entry that exists
    // with empty text comes back as an empty string instead.
    if (out.error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (out.error != QKeychain::NoError)
        throw VeltrioError(QStringLiteral("Keychain read failed: ") + out.errorText);
    co_return out.value;
}

QCoro::Task<void> KeychainSecureStore::write(QString service, QString account, QString value)
{
    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(account);
    job->setTextData(value);
    JobOutcome out = co_await runJob(job);
    if (out.error != QKeychain::NoError)
        throw VeltrioError(QStringLiteral("Keychain write failed: ") + out.errorText);
}

QCoro::Task<void> KeychainSecureStore::remove(QString service, QString account)
{
    auto *job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    JobOutcome out = co_await runJob(job);
    // A missing entry already is the wanted end state, so it counts as success.
    if (out.error != QKeychain::NoError && out.error != QKeychain::EntryNotFound)
        throw VeltrioError(QStringLiteral("Keychain delete failed: ") + out.errorText);
}
