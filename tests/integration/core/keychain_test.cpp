// Writes, reads and deletes a real item in the platform's secret store. Runs inside the private
// D-Bus session with an unlocked keyring that scripts/with-keyring provides.
#include "core/secure_store.h"
#include "support/run_task.h"

#include <QUuid>
#include <gtest/gtest.h>

using testing_support::runTask;

TEST(KeychainSecureStore, WriteReadDeleteRoundTrip)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
    KeychainSecureStore store;
    const QString service = QStringLiteral("veltrio.test");
    const QString account = QUuid::createUuid().toString(QUuid::WithoutBraces);
    EXPECT_EQ(runTask(store.read(service, account)), std::nullopt);
    runTask(store.write(service, account, QStringLiteral("{\"sessionToken\":\"s3cret\"}")));
    EXPECT_EQ(runTask(store.read(service, account)), QStringLiteral("{\"sessionToken\":\"s3cret\"}"));
    runTask(store.write(service, account, QStringLiteral("second")));
    EXPECT_EQ(runTask(store.read(service, account)), QStringLiteral("second"));
    runTask(store.remove(service, account));
    EXPECT_EQ(runTask(store.read(service, account)), std::nullopt);
}
