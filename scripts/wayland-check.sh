#!/usr/bin/env bash
# The window under a Wayland compositor: Debian's weston with its headless
# backend, Qt's wayland platform. There the compositor places the windows and
# Qt reports a made-up position, so the stored one must be neither applied nor
# overwritten; everything else works as on X11. Runs the window tests written
# for it, and fails when they were skipped (the platform did not take).
# Needs a build in build/ (or $BUILD_DIR) and the packages weston and qt6-wayland.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

runtime=$(mktemp -d)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
weston_pid=
cleanup() {
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT

weston --backend=headless-backend.so --socket=krt-wayland --idle-time=0 >"$runtime/weston.log" 2>&1 &
weston_pid=$!
for _ in $(seq 100); do [ -S "$runtime/krt-wayland" ] && break; sleep 0.1; done
[ -S "$runtime/krt-wayland" ] || { cat "$runtime/weston.log" >&2; echo "weston did not start" >&2; exit 1; }

out=$(cd "$build/tests" && env -u DISPLAY QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=krt-wayland \
      ./krt_app_tests --gtest_filter='Settings.UnderWayland*:Settings.StoredFr*:Settings.LowerCase*:*AccessibilityByLanguage*' 2>&1) || { echo "$out"; exit 1; }
echo "$out" | grep -E '^\[ +(OK|PASSED|SKIPPED|FAILED) +\]' || true
if ! echo "$out" | grep -q '^\[       OK \] Settings.UnderWaylandTheStoredPositionIsNeitherAppliedNorOverwritten'; then
  echo "the Wayland test did not run" >&2
  exit 1
fi
