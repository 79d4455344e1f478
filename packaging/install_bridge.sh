#!/bin/sh
# Installs the persistent relay bridge for the current user: writes the bridge environment file
# (owner-only: it holds the bridge token) and a per-user service that runs `veltrio-cli bridge run`
# with that environment and restarts it when it fails: a systemd user unit on Linux, a launchd
# agent on macOS.
#
# Input, all from the environment (never from the command line):
#   RELAY_URL, BRIDGE_LABEL             required
#   LOCAL_GATEWAY_URL, VELTRIO_BRIDGE_RUNTIME, VELTRIO_ACCOUNT_USERNAME, VELTRIO_TUNNEL_ID,
#   GRAVLO_RELAY_BASE_URL               written when set
#   VELTRIO_BRIDGE_ENV_FILE             where the environment file goes (the app passes its path)
#   VELTRIO_CLI                         the veltrio-cli program (default: beside this script, in
#                                       ../../bin, or on PATH)
# Exit 0 when the service is installed and started; otherwise one line on standard error and a
# non-zero exit. No value is ever printed: the relay URL carries the bridge token.
set -u
umask 077
LC_ALL=C
export LC_ALL

me=install_bridge.sh
fail() {
    printf '%s: %s\n' "$me" "$1" >&2
    exit 1
}

here=$(cd "$(dirname "$0")" && pwd) || fail "cannot find the folder it lives in"
os=$(uname -s)
label_id=com.veltrio.bridge
unit_name=veltrio-bridge.service

[ -n "${HOME:-}" ] || fail "HOME is not set"
[ -n "${RELAY_URL:-}" ] || fail "RELAY_URL is not set"
[ -n "${BRIDGE_LABEL:-}" ] || fail "BRIDGE_LABEL is not set"
# The service passes these two to the bridge: they are always written.
LOCAL_GATEWAY_URL=${LOCAL_GATEWAY_URL:-ws://127.0.0.1:18789}
export LOCAL_GATEWAY_URL

if [ -z "${VELTRIO_BRIDGE_ENV_FILE:-}" ]; then
    case $os in
    Darwin) VELTRIO_BRIDGE_ENV_FILE="$HOME/Library/Application Support/VeltrioBridge/bridge.env" ;;
    *) VELTRIO_BRIDGE_ENV_FILE="${XDG_CONFIG_HOME:-$HOME/.config}/veltrio/bridge.env" ;;
    esac
fi

cli=${VELTRIO_CLI:-}
if [ -z "$cli" ]; then
    for candidate in "$here/veltrio-cli" "$here/../../bin/veltrio-cli"; do
        if [ -x "$candidate" ]; then
            cli=$candidate
            break
        fi
    done
fi
[ -n "$cli" ] || cli=$(command -v veltrio-cli 2>/dev/null) || true
[ -n "$cli" ] && [ -x "$cli" ] || fail "veltrio-cli not found (set VELTRIO_CLI)"

# One value as it goes into the environment file, written so that every reader gets it back
# unchanged: systemd's EnvironmentFile=, a POSIX shell that sources the file, and the app's readers
# (which unquote first, then undo \?, \&, \=, "\ " and \\).
#  - plain text: ?, &, =, space and backslash are protected by a backslash, nothing else;
#  - anything else without a backslash or a single quote: in single quotes;
#  - with a single quote but no backslash, double quote, $ or backquote: in double quotes.
# Control characters, and values that fit none of these forms, are refused.
encode_value() {
    v=$1
    case $v in
    *[[:cntrl:]]*) return 1 ;;
    esac
    case $v in
    *[!A-Za-z0-9_./:@%+,~?\&=\ \\-]*) ;;
    *)
        printf '%s' "$v" | sed -e 's/\\/\\\\/g' -e 's/[?&= ]/\\&/g'
        return 0
        ;;
    esac
    case $v in
    *\\*) return 1 ;;
    esac
    case $v in
    *\'*) ;;
    *)
        printf "'%s'" "$v"
        return 0
        ;;
    esac
    case $v in
    *[\"\$\`]*) return 1 ;;
    esac
    printf '"%s"' "$v"
}

env_dir=$(dirname "$VELTRIO_BRIDGE_ENV_FILE")
mkdir -p "$env_dir" || fail "cannot create the folder of the bridge environment file"
chmod 700 "$env_dir" || fail "cannot make the folder of the bridge environment file private"
tmp=$(mktemp "$env_dir/.bridge.env.XXXXXX") || fail "cannot write the bridge environment file"
trap 'rm -f "$tmp"' EXIT
{
    printf '# Veltrio relay bridge environment (written by %s; holds the bridge token)\n' "$me"
    for key in RELAY_URL BRIDGE_LABEL LOCAL_GATEWAY_URL VELTRIO_BRIDGE_RUNTIME VELTRIO_ACCOUNT_USERNAME \
        VELTRIO_TUNNEL_ID GRAVLO_RELAY_BASE_URL; do
        eval "isset=\${$key+x} value=\${$key-}"
        [ -n "$isset" ] || continue
        encoded=$(encode_value "$value") || fail "$key holds characters that cannot be written safely"
        printf '%s=%s\n' "$key" "$encoded"
    done
} >"$tmp" || fail "cannot write the bridge environment file"
chmod 600 "$tmp" || fail "cannot make the bridge environment file private"
mv -f "$tmp" "$VELTRIO_BRIDGE_ENV_FILE" || fail "cannot write the bridge environment file"
trap - EXIT

# A path as the replacement text of a sed s||| command.
sed_text() {
    printf '%s' "$1" | sed -e 's/[\\&|]/\\&/g'
}

case $os in
Darwin)
    command -v launchctl >/dev/null 2>&1 || fail "launchctl not found; the bridge service was not installed"
    template="$here/$label_id.plist.in"
    [ -f "$template" ] || fail "missing $label_id.plist.in beside the script"
    # XML text of a path.
    xml_text() {
        printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' -e "s/'/\&apos;/g"
    }
    agents="$HOME/Library/LaunchAgents"
    mkdir -p "$agents" || fail "cannot create $agents"
    plist="$agents/$label_id.plist"
    sed -e "s|@VELTRIO_CLI@|$(sed_text "$(xml_text "$cli")")|g" \
        -e "s|@BRIDGE_ENV_FILE@|$(sed_text "$(xml_text "$VELTRIO_BRIDGE_ENV_FILE")")|g" \
        -e "s|@LOG_DIR@|$(sed_text "$(xml_text "$HOME/Library/Logs")")|g" \
        "$template" >"$plist" || fail "cannot write $plist"
    chmod 600 "$plist"
    domain="gui/$(id -u)"
    launchctl bootout "$domain/$label_id" >/dev/null 2>&1 || true
    if ! out=$(launchctl bootstrap "$domain" "$plist" 2>&1); then
        fail "launchctl bootstrap failed: $(printf '%s' "$out" | head -n 1)"
    fi
    printf 'Installed and started the launchd job %s.\n' "$label_id"
    ;;
*)
    command -v systemctl >/dev/null 2>&1 ||
        fail "systemctl not found; the bridge service was not installed"
    if ! out=$(systemctl --user daemon-reload 2>&1); then
        fail "no systemd user session ($(printf '%s' "$out" | head -n 1)); the bridge service was not installed"
    fi
    case $cli$VELTRIO_BRIDGE_ENV_FILE in
    *[\"\\]*) fail "the program or environment file path holds a quote or backslash" ;;
    esac
    template="$here/$unit_name.in"
    [ -f "$template" ] || fail "missing $unit_name.in beside the script"
    unit_dir="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user"
    mkdir -p "$unit_dir" || fail "cannot create $unit_dir"
    # systemd expands % specifiers in unit settings and $ in command lines: double them.
    unit_cli=$(printf '%s' "$cli" | sed -e 's/%/%%/g' -e 's/\$/$$/g')
    unit_env=$(printf '%s' "$VELTRIO_BRIDGE_ENV_FILE" | sed -e 's/%/%%/g')
    sed -e "s|@VELTRIO_CLI@|$(sed_text "$unit_cli")|g" -e "s|@BRIDGE_ENV_FILE@|$(sed_text "$unit_env")|g" \
        "$template" >"$unit_dir/$unit_name" || fail "cannot write $unit_dir/$unit_name"
    for step in daemon-reload "enable $unit_name" "restart $unit_name"; do
        # $step is split into the subcommand and the unit name on purpose.
        # shellcheck disable=SC2086
        if ! out=$(systemctl --user $step 2>&1); then
            fail "systemctl --user $step failed ($(printf '%s' "$out" | head -n 1))"
        fi
    done
    printf 'Installed and started the systemd user unit %s.\n' "$unit_name"
    ;;
esac
