// KEY=VALUE files: the controller configuration and the bridge environment file, with each of
// their value decoders, and the relay credentials rebuilt from them.
//
// Input: a bridge environment file; after a NUL byte, a controller configuration file.
//
// Invariants: keys are non-empty, trimmed, without "=" and never start with "#"; each key once, in
// order of first appearance, with its last value; without a decoder the entries written back as
// KEY=VALUE lines read back the same; the decoders only ever shorten a value; credentials rebuilt
// from the files name the relay URL the file gave.
#include "fuzz_support.h"

#include "core/env_file.h"
#include "relay_bridge/credential_store.h"

namespace {

void checkEntries(const envfile::Entries &entries, const QString &text)
{
    QSet<QString> seen;
    for (const auto &[key, value] : entries.items()) {
        FUZZ_CHECK(!key.isEmpty() && key == key.trimmed() && !key.contains(u'=') && !key.startsWith(u'#')
                       && !key.contains(u'\n'),
                   QStringLiteral("key '%1'").arg(key));
        FUZZ_CHECK(!seen.contains(key), QStringLiteral("key '%1' twice").arg(key));
        seen.insert(key);
        FUZZ_CHECK(entries.value(key) == value, QStringLiteral("the index of '%1' is off").arg(key));
        FUZZ_CHECK(!value.contains(u'\n'), QStringLiteral("a value across lines"));
    }
    FUZZ_CHECK(entries.items().size() <= text.count(u'\n') + 1, QStringLiteral("more entries than lines"));
}

void checkFile(const QString &text)
{
    const envfile::Entries plain = envfile::parse(text, nullptr);
    checkEntries(plain, text);

    QString written;
    for (const auto &[key, value] : plain.items())
        written += key + u'=' + value + u'\n';
    const envfile::Entries again = envfile::parse(written, nullptr);
    FUZZ_CHECK(again.items() == plain.items(), QStringLiteral("entries changed when written back"));

    const envfile::ValueDecoder decoders[] = {envfile::unquote, envfile::unescapeBridgeEnvValue,
                                              envfile::unquoteAndUnescapeAll};
    for (const auto &decode : decoders) {
        const envfile::Entries decoded = envfile::parse(text, decode);
        checkEntries(decoded, text);
        FUZZ_CHECK(decoded.items().size() == plain.items().size(), QStringLiteral("a decoder changed the keys"));
        for (qsizetype i = 0; i < plain.items().size(); ++i)
            FUZZ_CHECK(decoded.items()[i].second.size() <= plain.items()[i].second.size(),
                       QStringLiteral("a decoder lengthened '%1'").arg(plain.items()[i].second));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const QString bridgeText = QString::fromUtf8(input.part());
    const QString controllerText = QString::fromUtf8(input.rest());
    checkFile(bridgeText);
    checkFile(controllerText);

    const envfile::Entries bridgeEnv = RelayBridgeCredentialStore::parseEnv(bridgeText);
    const envfile::Entries controller = RelayBridgeCredentialStore::parseEnv(controllerText);
    const auto credentials = RelayBridgeCredentialStore::fromBridgeEnv(bridgeEnv, controller, QStringLiteral("fuzz-host"));
    const QString key = bridgeEnv.contains(QStringLiteral("RELAY_WS_URL")) ? QStringLiteral("RELAY_WS_URL")
                                                                             : QStringLiteral("RELAY_URL");
    const QString url = bridgeEnv.valueOr(key).trimmed();
    FUZZ_CHECK(credentials.has_value() == !url.isEmpty(), QStringLiteral("credentials without a relay URL, or none with one"));
    if (credentials) {
        FUZZ_CHECK(credentials->relayWsUrl == url, QStringLiteral("relay URL '%1' became '%2'").arg(url, credentials->relayWsUrl));
        const auto back = RelayBridgeCredentials::fromJson(credentials->toJson());
        if (back)
            FUZZ_CHECK(*back == *credentials, QStringLiteral("credentials changed through their JSON form"));
    }
    return 0;
}
