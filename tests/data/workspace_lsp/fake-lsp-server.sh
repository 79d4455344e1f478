#!/usr/bin/env bash
# A scripted language server for tests, standing in for servers this machine may lack (dart,
# rust-analyzer). It speaks the LSP base protocol on stdio:
# - on `initialize` it first asks the client `workspace/configuration` (id 0) and answers
#   `initialize` only once the client has answered that with one null per item;
# - `didOpen` / `didChange` publish one diagnostic naming the document version;
# - `textDocument/hover` answers a fixed non-ASCII text; `shutdown` answers null; `exit` exits.
# Every method received is appended to $FAKE_LSP_LOG when set.
export LC_ALL=C
init_id=""

send() {
  printf 'Content-Length: %d\r\n\r\n%s' "${#1}" "$1"
}

log() {
  if [ -n "${FAKE_LSP_LOG:-}" ]; then echo "$1" >> "$FAKE_LSP_LOG"; fi
}

publish() { # uri message
  send '{"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":"'"$1"'","diagnostics":[{"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":3}},"message":"'"$2"' – ✓ 问题","severity":2,"source":"fake"}]}}'
}

while true; do
  length=""
  while true; do
    IFS= read -r line || exit 0
    line="${line%$'\r'}"
    [ -z "$line" ] && break
    if [[ "$line" =~ ^Content-Length:\ *([0-9]+) ]]; then length="${BASH_REMATCH[1]}"; fi
  done
  [ -z "$length" ] && continue
  IFS= read -r -N "$length" body || exit 0

  method=""; id=""; uri=""
  [[ "$body" =~ \"method\":\"([^\"]+)\" ]] && method="${BASH_REMATCH[1]}"
  [[ "$body" =~ \"id\":(-?[0-9]+) ]] && id="${BASH_REMATCH[1]}"
  [[ "$body" =~ \"uri\":\"([^\"]+)\" ]] && uri="${BASH_REMATCH[1]}"
  log "${method:-response $id}"

  case "$method" in
    initialize)
      init_id="$id"
      send '{"jsonrpc":"2.0","id":0,"method":"workspace/configuration","params":{"items":[{"section":"fake"}]}}'
      ;;
    "")
      if [ "$id" = "0" ] && [ -n "$init_id" ]; then
        if [[ "$body" =~ \"result\":\[null\] ]]; then
          send '{"jsonrpc":"2.0","id":'"$init_id"',"result":{"capabilities":{"hoverProvider":true,"definitionProvider":true},"serverInfo":{"name":"fake-lsp","version":"0.9-fake"}}}'
        else
          send '{"jsonrpc":"2.0","id":'"$init_id"',"error":{"code":-32000,"message":"bad configuration answer"}}'
        fi
        init_id=""
      fi
      ;;
    initialized) ;;
    textDocument/didOpen) publish "$uri" "opened" ;;
    textDocument/didChange)
      version=""
      [[ "$body" =~ \"version\":([0-9]+) ]] && version="${BASH_REMATCH[1]}"
      publish "$uri" "changed to version $version"
      ;;
    textDocument/hover)
      send '{"jsonrpc":"2.0","id":'"$id"',"result":{"contents":{"kind":"plaintext","value":"fake hover – 悬停"}}}'
      ;;
    shutdown) send '{"jsonrpc":"2.0","id":'"$id"',"result":null}' ;;
    exit) exit 0 ;;
    *)
      if [ -n "$id" ]; then
        send '{"jsonrpc":"2.0","id":'"$id"',"error":{"code":-32601,"message":"not supported by the fake server"}}'
      fi
      ;;
  esac
done
