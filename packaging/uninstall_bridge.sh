#!/bin/sh
# Removes the persistent relay bridge of the current user: stops and removes the service (the
# systemd user unit on Linux, the launchd agent on macOS) and deletes the bridge environment file.
# VELTRIO_BRIDGE_ENV_FILE names the file (the app passes its path). Missing pieces are skipped; the
# exit code is non-zero only when something that exists could not be removed.
set -u
LC_ALL=C
export LC_ALL

me=uninstall_bridge.sh
status=0
warn() {
    printf '%s: %s\n' "$me" "$1" >&2
    status=1
}

[ -n "${HOME:-}" ] || {
    printf '%s: HOME is not set\n' "$me" >&2
    exit 1
}
os=$(uname -s)
label_id=com.veltrio.bridge
unit_name=veltrio-bridge.service

if [ -z "${VELTRIO_BRIDGE_ENV_FILE:-}" ]; then
    case $os in
    Darwin) VELTRIO_BRIDGE_ENV_FILE="$HOME/Library/Application Support/VeltrioBridge/bridge.env" ;;
    *) VELTRIO_BRIDGE_ENV_FILE="${XDG_CONFIG_HOME:-$HOME/.config}/veltrio/bridge.env" ;;
    esac
fi

case $os in
Darwin)
    plist="$HOME/Library/LaunchAgents/$label_id.plist"
    if command -v launchctl >/dev/null 2>&1; then
        launchctl bootout "gui/$(id -u)/$label_id" >/dev/null 2>&1 || true
    fi
    if [ -e "$plist" ]; then
        rm -f "$plist" || warn "cannot remove $plist"
        printf 'Removed the launchd job %s.\n' "$label_id"
    fi
    ;;
*)
    unit="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/$unit_name"
    have_systemctl=false
    command -v systemctl >/dev/null 2>&1 && have_systemctl=true
    if $have_systemctl; then
        systemctl --user disable --now "$unit_name" >/dev/null 2>&1 || true
    fi
    if [ -e "$unit" ]; then
        rm -f "$unit" || warn "cannot remove $unit"
        if $have_systemctl; then
            systemctl --user daemon-reload >/dev/null 2>&1 || true
        fi
        printf 'Stopped and removed the systemd user unit %s.\n' "$unit_name"
    fi
    ;;
esac

if [ -e "$VELTRIO_BRIDGE_ENV_FILE" ]; then
    rm -f "$VELTRIO_BRIDGE_ENV_FILE" || warn "cannot remove the bridge environment file"
    printf 'Removed the bridge environment file.\n'
fi
exit $status
