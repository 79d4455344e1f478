#!/usr/bin/env bash
# Start-up and idle cost of the app against the smallest comparable Qt Quick window, both under
# the same virtual display and software renderer, optimised build (build-bench/):
#   bash bench/startup/run.sh [RUNS]        (default 5 runs each)
# Prints the median time from process start to first frame, the median RSS after 5 idle seconds,
# and the app's CPU use over 30 seconds with its window hidden (closed to the tray).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
runs="${1:-5}"
export VELTRIO_BUILD_DIR="${VELTRIO_BENCH_DIR:-$here/build-bench}" VELTRIO_BUILD_TYPE=Release
"$here/scripts/build" --target Veltrio bench_minimal_window gravlo
app="$VELTRIO_BUILD_DIR/src/Veltrio"
minimal="$VELTRIO_BUILD_DIR/bench/startup/bench_minimal_window"
export GRAVLO_BIN="$VELTRIO_BUILD_DIR/standins/gravlo/gravlo" GRAVLO_HOME="$(mktemp -d)"
if ! (exec 3<>/dev/tcp/127.0.0.1/18789) 2>/dev/null; then
  "$GRAVLO_BIN" daemon start >/dev/null
  trap '"$GRAVLO_BIN" daemon stop >/dev/null 2>&1 || true; rm -rf "$GRAVLO_HOME"' EXIT
fi

# One run under its own display and keyring: prints "<first frame ms> <rss kB after 5 s>".
measure() {
  VELTRIO_REPORT_STARTUP=1 QT_QUICK_BACKEND=software xvfb-run -a -s "-screen 0 1280x800x24" \
    env HOME="$(mktemp -d)" "$here/scripts/with-keyring" bash -c '
      out=$(mktemp); "$@" >"$out" 2>/dev/null & pid=$!
      for _ in $(seq 100); do grep -q "first frame" "$out" && break; sleep 0.1; done
      ms=$(sed -n "s/first frame after \([0-9]*\) ms/\1/p" "$out" | head -1)
      sleep 5
      rss=$(awk "/VmRSS/ {print \$2}" /proc/$pid/status)
      kill $pid; wait $pid 2>/dev/null || true
      echo "$ms $rss"' _ "$@"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

app_runs=(); min_runs=()
for _ in $(seq "$runs"); do
  app_runs+=("$(measure "$app")"); min_runs+=("$(measure "$minimal")")
done
app_ms=$(printf '%s\n' "${app_runs[@]}" | cut -d' ' -f1 | median)
app_rss=$(printf '%s\n' "${app_runs[@]}" | cut -d' ' -f2 | median)
min_ms=$(printf '%s\n' "${min_runs[@]}" | cut -d' ' -f1 | median)
min_rss=$(printf '%s\n' "${min_runs[@]}" | cut -d' ' -f2 | median)
echo "first frame: app ${app_ms} ms, minimal window ${min_ms} ms, ratio $(awk "BEGIN {printf \"%.2f\", $app_ms/$min_ms}")"
echo "idle RSS:    app ${app_rss} kB, minimal window ${min_rss} kB, ratio $(awk "BEGIN {printf \"%.2f\", $app_rss/$min_rss}")"

# Idle CPU with the window hidden: CPU seconds used over 30 seconds after a 10-second settle.
VELTRIO_START_HIDDEN=1 QT_QUICK_BACKEND=software xvfb-run -a -s "-screen 0 1280x800x24" \
  env HOME="$(mktemp -d)" "$here/scripts/with-keyring" bash -c '
    "$1" >/dev/null 2>&1 & pid=$!
    sleep 10
    tick=$(getconf CLK_TCK)
    a=$(awk "{print \$14+\$15}" /proc/$pid/stat); sleep 30; b=$(awk "{print \$14+\$15}" /proc/$pid/stat)
    kill $pid; wait $pid 2>/dev/null || true
    awk "BEGIN {printf \"idle CPU (window hidden, 30 s): %.2f %%\n\", ($b-$a)/$tick/30*100}"' _ "$app"
