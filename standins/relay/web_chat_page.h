#pragma once
// The small web chat the relay serves at a handoff link: plain HTML and one script, no build step.
// The page signs in with the handoff's cookie, finds the account's connected tunnel, connects
// through it, completes the gateway's signed handshake with an Ed25519 key the browser keeps
// (WebCrypto, private key not extractable, stored in IndexedDB) and the gateway token the hub
// registered for that tunnel (held in the page's memory only), lists the sessions, sends a message
// and shows the streamed reply.
#include <QByteArray>
#include <QString>

namespace web_chat {

// The page body (inside the relay's page frame) for a signed-in user; `userName` is escaped here.
QString pageBody(const QString &userName);
// The script, served at /web/chat.js.
QByteArray script();
// The page's content security policy: its own script and WebSocket, nothing from elsewhere.
inline constexpr auto kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; form-action 'self'; "
    "frame-ancestors 'none'";

} // namespace web_chat
