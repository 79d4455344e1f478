// veltrio-cli gateway ...: the gateway session from the command line.
#include "cli.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"
#include "core/secure_store.h"
#include "protocol/gateway_session.h"

namespace {

// Masks every text held under a key that names a token, at any depth and in any shape (a text, a
// list of them, an object of them): tokens go to the secure store, never to a terminal.
void maskTokens(Json &value, bool underTokenKey)
{
    // Only text is replaced; numbers, booleans and nulls under a token key stay as they are, so an
    // expiry time would still be readable.
    if (value.is_string()) {
        if (underTokenKey)
            value = "***";
    } else if (value.is_array()) {
        // List items have no key of their own, so they inherit the flag: {"tokens": ["a", "b"]}
        // becomes {"tokens": ["***", "***"]}.
        for (Json &item : value)
            maskTokens(item, underTokenKey);
    } else if (value.is_object()) {
        // Once a key matches, the flag stays set for everything below it. With {"deviceToken":
        // {"value": "x"}} the inner key does not match, yet "x" is masked.
        for (auto it = value.begin(); it != value.end(); ++it)
            maskTokens(it.value(), underTokenKey || QString::fromStdString(it.key()).contains(QStringLiteral("token"), Qt::CaseInsensitive));
    }
}

// Takes the hello by value, so masking changes a copy and the session's own result keeps its
// tokens.
Json maskedHello(Json hello)
{
    maskTokens(hello, false);
    return hello;
}

} // namespace

VELTRIO_CLI_COMMAND({"gateway", "hello"},
                    "gateway hello --url URL [--token TOKEN] [--verbose]   signed connect; prints the hello as JSON",
                    [](QStringList args) -> QCoro::Task<int> {
                        // Exit codes from here on: 2 when the arguments are unusable, 1 when the
                        // gateway connection fails, 0 once the hello is printed.
                        const cli::Options options(
                            args, {{QStringLiteral("verbose")}, {QStringLiteral("url"), QStringLiteral("token")}});
                        if (options.reportError(QStringLiteral("gateway hello")))
                            co_return 2;
                        const auto url = options.value(QStringLiteral("url"));
                        if (!url) {
                            cli::err(QStringLiteral("gateway hello: --url URL is required\n"));
                            co_return 2;
                        }
                        const auto endpoint = parseGatewayEndpoint(*url);
                        if (!endpoint) {
                            // The address goes through redact::endpointLabel instead of being
                            // echoed as typed, since the text did not parse and may hold more than
                            // a host.
                            cli::err(QStringLiteral("gateway hello: not a gateway address: ")
                                     + redact::endpointLabel(*url) + u'\n');
                            co_return 2;
                        }
                        // Diagnostics only on request, and then on standard error.
                        vlog::setSink([verbose = options.flag(QStringLiteral("verbose"))](const QString &line) {
                            if (verbose)
                                cli::err(line + u'\n');
                        });

                        // The order of these declarations matters: both stores are built on
                        // secureStore and the session on both stores, so destruction in reverse
                        // order takes the session down first.
                        KeychainSecureStore secureStore;
                        DeviceIdentityStore identities(secureStore);
                        DeviceAuthStore auths(secureStore);
                        GatewaySession session(auths, identities, {}, {});
                        try {
                            // Without --token the session gets a null string as its token.
                            const GatewayHelloOk hello = co_await session.connect(
                                *endpoint, options.value(QStringLiteral("token")).value_or(QString()));
                            // The session is closed before anything is printed, so an error while
                            // closing yields exit code 1 and no hello on standard output.
                            co_await session.close();
                            cli::out(json::dump(maskedHello(hello.raw), 2) + u'\n');
                            co_return 0;
                        } catch (const GatewayError &e) {
                            // Only GatewayError is handled here; any other exception leaves the
                            // coroutine and is reported by main(), also with exit code 1.
                            cli::err(e.text() + u'\n');
                            co_return 1;
                        }
                    });
