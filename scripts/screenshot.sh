#!/usr/bin/env bash
# Takes docs/screenshot.png: runs krt-sim and the tool offscreen in a temporary
# working folder with the data files, lets the tool read the emulated
# controller, grabs the window and stops both.
# Needs a build in build/ (or $BUILD_DIR): krt-sim and krt-service-tool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=$root/docs/screenshot.png

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cp -r "$root/data/." "$work/"
"$build/sim/krt-sim" --ports-dir "$work/ports" --com 1 >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^ready ' "$work/sim.out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "krt-sim did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q '^ready ' "$work/sim.out" || { echo "krt-sim is not ready" >&2; exit 1; }

mkdir -p "$root/docs"
# The tool grabs itself once the read is over and then ends (exit code 1: it
# gave up waiting and grabbed what it had).
(cd "$work" && KRT_PORTS_DIR="$work/ports" KRT_SCREENSHOT="$out" QT_QPA_PLATFORM=offscreen \
  timeout 60 "$build/app/krt-service-tool")
echo "$out"
