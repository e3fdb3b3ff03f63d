#!/usr/bin/env bash
# The window as a screen reader sees it: the real program under Xvfb with Qt's
# AT-SPI bridge on, on a private D-Bus session with its own accessibility bus,
# against krt-sim; once in English and once in German, after the first read.
# scripts/atspi-check.py reads the tree with pyatspi and checks it.
# Needs a build in build/ (or $BUILD_DIR) and the packages xvfb, at-spi2-core,
# (Debian's own python3 runs the check: pyatspi is a Debian package)
# python3-pyatspi and dbus-daemon (dbus-run-session).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
display=${ATSPI_CHECK_DISPLAY:-:96}

if [ -z "${ATSPI_CHECK_IN_SESSION:-}" ]; then
  # A session bus of our own, whatever the caller has.
  exec env ATSPI_CHECK_IN_SESSION=1 dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

cp -r "$root/data/." "$work/"
"$build/sim/krt-sim" --ports-dir "$work/ports" --com 1 --baud 9600 >"$work/sim.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done

status=0
for language in EN DE; do
  printf '1\r\n%s\r\n50\r\n50\r\n' "$language" >"$work/KRT-M.ini"
  (cd "$work" && QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 KRT_PORTS_DIR="$work/ports" \
     exec "$build/app/krt-service-tool" >"$work/tool-$language.out" 2>&1) &
  tool=$!
  sleep 5 # identify and the whole read
  /usr/bin/python3 "$root/scripts/atspi-check.py" "$language" "1.1" || status=1
  kill "$tool" 2>/dev/null || true
  wait "$tool" 2>/dev/null || true
done
exit $status
