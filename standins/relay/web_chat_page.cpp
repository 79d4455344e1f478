/*
 * Supplies the web chat in two halves: HTML made for one user and a fixed script that brings it to
 * life. The script asks the relay for the account's tunnels, takes the first connected one and
 * opens a client WebSocket to it. The gateway at the far end sends a challenge, which the script
 * answers with a connect request signed by a device key kept in the browser; only an accepted
 * request enables the Send button. The two halves meet through element ids and the path
 * /web/chat.js, so a change to either must be made in both.
 */
#include "web_chat_page.h"

namespace web_chat {

// Returns only the inside of a page; the caller has to wrap it in a document. The user name is the
// one thing that varies, while status, sessions and transcript start out as placeholders for the
// script to fill.
QString pageBody(const QString &userName)
{
    // The name is escaped, so "<b>" shows as typed instead of becoming markup. The text goes
    // through QString::arg, so a percent sign followed by a digit anywhere in it, the CSS
    // included, would be taken for a placeholder. The script tag stands last because the script
    // looks up the composer form as soon as it runs. Send starts disabled and is switched on after
    // the gateway accepts the connection.
    return QStringLiteral(R"(<style>#transcript p.user{font-weight:600}#transcript p.assistant{color:#1d4e89}#transcript p.error{color:#a00}</style>
<p id="signed-in">Signed in as <strong>%1</strong>.</p><p>Your private AI hub is ready.</p>
<p>Status: <span id="status">starting</span></p>
<h2>Sessions</h2>
<ul id="sessions"></ul>
<div id="transcript" style="border:1px solid #ccc;border-radius:6px;padding:.5rem;min-height:6rem;margin:.5rem 0"></div>
<form id="composer"><input id="message" autocomplete="off" placeholder="Message"><button id="send" type="submit" disabled>Send</button></form>
<script src="/web/chat.js"></script>)")
        .arg(userName.toHtmlEscaped());
}

// The same bytes for every user, with nothing filled in: whatever depends on the account is
// fetched by the script at run time with the session cookie. QByteArrayLiteral refers to static
// data, so a call copies no text. The script needs the ids status, sessions, transcript, composer,
// message and send from pageBody.
QByteArray script()
{
    // Requests are numbered web-1, web-2 and so on, and a response settles the promise stored
    // under its id. The signed text joins its fields with '|' in a fixed order, and the same
    // signedAt, nonce and scopes go into the request, so both places must change together. With no
    // gateway token its field stays empty between two bars and params.auth is left out. Chat
    // events with the same runId rewrite one transcript line instead of appending, so each must
    // carry the whole text so far. The raw string ends at its js delimiter, which the script must
    // not contain.
    return QByteArrayLiteral(R"js('use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const setStatus = (text) => { $('status').textContent = text; };
  const b64url = (buffer) => {
    let s = '';
    for (const b of new Uint8Array(buffer)) s += String.fromCharCode(b);
    return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  };
  const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');

  // The device key: made once, kept by the browser; the private half cannot be read back.
  async function deviceKey() {
    const db = await new Promise((resolve, reject) => {
      const open = indexedDB.open('veltrio-web', 1);
      open.onupgradeneeded = () => open.result.createObjectStore('keys');
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
    });
    const stored = await new Promise((resolve, reject) => {
      const get = db.transaction('keys').objectStore('keys').get('device');
      get.onsuccess = () => resolve(get.result);
      get.onerror = () => reject(get.error);
    });
    let pair = stored;
    if (!pair) {
      pair = await crypto.subtle.generateKey({ name: 'Ed25519' }, false, ['sign', 'verify']);
      await new Promise((resolve, reject) => {
        const tx = db.transaction('keys', 'readwrite');
        tx.objectStore('keys').put(pair, 'device');
        tx.oncomplete = resolve;
        tx.onerror = () => reject(tx.error);
      });
    }
    const raw = await crypto.subtle.exportKey('raw', pair.publicKey);
    return { pair, raw, id: hex(await crypto.subtle.digest('SHA-256', raw)) };
  }

  let socket = null;
  // The gateway token the hub registered for this tunnel (empty when it registered none).
  let gatewayToken = '';
  let nextId = 0;
  const pending = new Map();
  const replies = new Map();

  function request(method, params) {
    const id = 'web-' + (++nextId);
    socket.send(JSON.stringify({ type: 'req', id, method, params }));
    return new Promise((resolve) => pending.set(id, resolve));
  }

  function addLine(who, text) {
    const line = document.createElement('p');
    line.className = who;
    line.textContent = text;
    $('transcript').appendChild(line);
    return line;
  }

  function textOf(message) {
    const content = message && message.content;
    if (typeof content === 'string') return content;
    if (!Array.isArray(content)) return '';
    return content.filter((c) => c && c.type === 'text').map((c) => c.text || '').join('');
  }

  function onChat(payload) {
    if (!payload || !payload.runId) return;
    let line = replies.get(payload.runId);
    if (!line) {
      line = addLine('assistant', '');
      replies.set(payload.runId, line);
    }
    if (payload.state === 'error') line.textContent = 'Error: ' + (payload.errorMessage || 'the reply failed');
    else if (textOf(payload.message)) line.textContent = textOf(payload.message);
    if (payload.state === 'final') line.dataset.final = 'true';
  }

  async function listSessions() {
    const res = await request('sessions.list', {});
    const list = $('sessions');
    list.textContent = '';
    for (const s of (res.ok && res.payload && res.payload.sessions) || []) {
      const item = document.createElement('li');
      item.textContent = s.label || s.key;
      list.appendChild(item);
    }
  }

  async function handshake(nonce) {
    const device = await deviceKey();
    const scopes = ['operator.read', 'operator.write', 'operator.admin'];
    const client = { id: 'veltrio-web', displayName: 'Veltrio Web', version: '0.1.0', platform: 'web', mode: 'ui', deviceFamily: 'browser' };
    const signedAt = Date.now();
    const payload = ['v3', device.id, client.id, client.mode, 'operator', scopes.join(','), String(signedAt), gatewayToken,
      nonce, client.platform, client.deviceFamily].join('|');
    const signature = await crypto.subtle.sign({ name: 'Ed25519' }, device.pair.privateKey, new TextEncoder().encode(payload));
    const params = { minProtocol: 3, maxProtocol: 3, client, role: 'operator', scopes };
    if (gatewayToken) params.auth = { token: gatewayToken };
    params.device = { id: device.id, publicKey: b64url(device.raw), signature: b64url(signature), signedAt, nonce };
    params.locale = navigator.language || 'en-US';
    params.userAgent = 'veltrio-web/0.1.0';
    const res = await request('connect', params);
    if (!res.ok) {
      setStatus('refused: ' + ((res.error && res.error.message) || 'unknown error'));
      return;
    }
    setStatus('connected');
    $('send').disabled = false;
    await listSessions();
  }

  function onFrame(event) {
    let frame;
    try { frame = JSON.parse(event.data); } catch { return; }
    if (!frame || typeof frame !== 'object') return;
    if (frame.type === 'res' && pending.has(frame.id)) {
      pending.get(frame.id)(frame);
      pending.delete(frame.id);
    } else if (frame.type === 'event' && frame.event === 'connect.challenge') {
      handshake(frame.payload && frame.payload.nonce).catch((e) => setStatus('handshake failed: ' + e));
    } else if (frame.type === 'event' && frame.event === 'chat') {
      onChat(frame.payload);
    }
  }

  async function start() {
    const answer = await fetch('/api/web/tunnels', { credentials: 'same-origin', cache: 'no-store' });
    if (!answer.ok) { setStatus('not signed in'); return; }
    const tunnels = (await answer.json()).tunnels || [];
    const tunnel = tunnels.find((t) => t.connected);
    if (!tunnel) { setStatus('no bridge connected'); return; }
    gatewayToken = typeof tunnel.gatewayToken === 'string' ? tunnel.gatewayToken : '';
    setStatus('connecting to ' + tunnel.label);
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    socket = new WebSocket(scheme + '//' + location.host + '/client?tunnelId=' + encodeURIComponent(tunnel.id));
    socket.onmessage = onFrame;
    // A refusal keeps its reason on screen when the gateway then closes the connection.
    socket.onclose = (e) => {
      $('send').disabled = true;
      const refused = $('status').textContent.startsWith('refused');
      setStatus((refused ? $('status').textContent + '; ' : '') + 'closed (' + e.code + ')');
    };
  }

  $('composer').addEventListener('submit', async (event) => {
    event.preventDefault();
    const text = $('message').value.trim();
    if (!text || !socket) return;
    $('message').value = '';
    addLine('user', text);
    const res = await request('chat.send', { sessionKey: 'main', message: text, idempotencyKey: crypto.randomUUID() });
    if (!res.ok) addLine('error', 'Not sent: ' + ((res.error && res.error.message) || 'unknown error'));
  });

  start().catch((e) => setStatus('failed: ' + e));
})();
)js");
}

} // namespace web_chat
