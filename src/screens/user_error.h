#pragma once
// Errors as a person reads them: one sentence in the shown language that says what went wrong (and,
// where there is one, what to do), and the detail behind it for a "Details" disclosure. The
// sentence never holds protocol text ("GatewayError(...)"), log prefixes or request ids; the detail
// is the error's own message with those taken out.
//
// The pages keep the error as it came (an exception's text, a controller's error line, a status
// detail) and put it in words when they show it, so a language switch rewords a shown error.
#include "app/mac_strings.h"
#include "core/json.h"
#include "screens/screen_texts.h"

#include <QList>
#include <QString>
#include <exception>
#include <optional>

struct UserError
{
    // Empty when there is no error.
    QString sentence;
    // The error's message without protocol and log prefixes or request ids; empty when it would
    // only repeat the sentence.
    QString detail;

    bool isEmpty() const { return sentence.isEmpty(); }
    bool operator==(const UserError &) const = default;
};

namespace user_error {

// What kind of failure an error is; each kind has one sentence.
enum class Kind {
    none,
    // Gateway codes.
    gatewayUnauthorized,  // UNAUTHORIZED
    gatewayNotPaired,     // NOT_PAIRED
    gatewayForbidden,     // FORBIDDEN
    gatewayInvalid,       // INVALID_REQUEST
    gatewayUnavailable,   // UNAVAILABLE
    gatewayConnection,    // CLOSED, SOCKET_CLOSED, SOCKET_ERROR, BRIDGE_DISCONNECTED, a closed session
    gatewayTimeout,       // TIMEOUT, CONNECT_CHALLENGE_TIMEOUT
    gatewayProtocol,      // PROTOCOL, PROTOCOL_MISMATCH
    gatewayDeviceRejected, // DEVICE_AUTH_REJECTED, DEVICE_AUTH_INVALID
    sessionExpired,       // AUTH_EXPIRED, relay session expired
    remoteUnavailable,    // BRIDGE_UNAVAILABLE
    tooLarge,             // FRAME_TOO_LARGE
    gatewayOther,         // any other gateway code
    // The local gateway's health address does not answer.
    gatewayNotRunning,
    // HTTP: the server cannot be reached, does not answer in time, or refuses.
    serverUnreachable,
    serverTimeout,
    accountRejected,  // relay 401
    accountExists,    // relay 409
    tooManyRequests,  // relay 429
    serverRefused,    // other relay 4xx
    serverFailed,     // relay 5xx
    // A program that cannot be started (the gateway's tool has its own kind).
    programMissing,
    // The gateway's command-line tool.
    toolMissing,
    toolTimeout,
    toolFailed,
    // The system keyring.
    keyring,
    // Something that comes with the Veltrio account (managed models, attachment hosting) while
    // no account is signed in.
    accountRequired,
    // An answer that cannot be read.
    unreadable,
    // Any other time limit.
    timeout,
    // Anything else.
    generic,
};

// The parts of an error text.
struct Reading
{
    Kind kind = Kind::none;
    // The gateway code, when the text is a gateway error.
    QString code;
    QString detail;
};

// Reads an error text: the known forms (a gateway error "GatewayError(CODE): message" anywhere in
// it, "Relay HTTP 401: ...", "HTTP GET url failed: ...", "gravlo ... failed: ...", "Failed to start
// ...", time-outs, keyring and format failures), behind any log prefixes ("[Tag] ", "ERROR: ",
// "Bad state: ", "Connect failed: ", "chat.send failed: ", "chat error RUN: ").
Reading read(const QString &text);
// The kind of a gateway error by its code (case-insensitive); an unknown code is gatewayOther.
Kind kindOfGatewayCode(const QString &code);

// The sentence of a kind in the language; none has none.
QString sentence(Kind kind, MacLanguage language);

// The error in words.
UserError fromText(const QString &text, MacLanguage language);
UserError fromGateway(const QString &code, const QString &message, const std::optional<Json> &details,
                      MacLanguage language);
UserError fromException(const std::exception &error, MacLanguage language);
UserError fromException(std::exception_ptr error, MacLanguage language);

// `text` without log prefixes, the protocol's "GatewayError(CODE): " and request ids (UUIDs, and
// "requestId: ..." / "request id ..." / "runId: ..." with their values), spaces tidied.
QString cleanDetail(const QString &text);

// The texts a page needs around a shown error ("Details", "Hide details", "Error"), for the page's
// ScreenTexts table: keys errorDetails, errorHideDetails, errorLabel.
const QList<ScreenText> &screenTexts();

} // namespace user_error
