#pragma once
// The secure credential store: read, write and delete one secret item by service and account.
#include <QMap>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class SecureStore
{
public:
    virtual ~SecureStore() = default;
    // The item's text, or none when there is no such item. Fails with VeltrioError when the store
    // cannot be reached.
    virtual QCoro::Task<std::optional<QString>> read(QString service, QString account) = 0;
    virtual QCoro::Task<void> write(QString service, QString account, QString value) = 0;
    // Deleting a missing item succeeds.
    virtual QCoro::Task<void> remove(QString service, QString account) = 0;
};

// In memory, for tests; can be told to fail every call.
class MemorySecureStore : public SecureStore
{
public:
    QCoro::Task<std::optional<QString>> read(QString service, QString account) override;
    QCoro::Task<void> write(QString service, QString account, QString value) override;
    QCoro::Task<void> remove(QString service, QString account) override;

    void setFailure(std::optional<QString> text) { m_failure = std::move(text); }
    int readCount() const { return m_reads; }
    int size() const { return static_cast<int>(m_items.size()); }
    std::optional<QString> peek(const QString &service, const QString &account) const;

private:
    QMap<QPair<QString, QString>, QString> m_items;
    std::optional<QString> m_failure;
    int m_reads = 0;
};

// The platform's secret store through QtKeychain (the Secret Service on Linux).
class KeychainSecureStore : public SecureStore
{
public:
    QCoro::Task<std::optional<QString>> read(QString service, QString account) override;
    QCoro::Task<void> write(QString service, QString account, QString value) override;
    QCoro::Task<void> remove(QString service, QString account) override;
};
