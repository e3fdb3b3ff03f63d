#!/usr/bin/env bash
# The first start of a new user with a USB serial adapter just plugged in, by
# real X input: the stored port (COM2, /dev/ttyS1) is not there, and the
# adapter, krt-sim behind /dev/ttyUSB0 and a /dev/serial/by-id/usb-FTDI_...
# link, has no number yet. The window must offer it in one box before it
# shows, and Yes (Alt+Y) must link it as COM1 (the first free number), store COM1 and read the
# controller there.
# The window runs as an ordinary user ($X11_CHECK_USER, default nobody) in a
# mount namespace of its own whose /dev holds the adapter's links beside the
# machine's pts, null and the like, so the machine's /dev stays as it is. The
# adapter belongs to that user, as a desktop's udev rules give a plugged
# adapter to the user at the seat.
# Needs root (for the namespace), an X display in $DISPLAY with a window
# manager (x11-check.sh calls this on its own), xdotool, and a build in build/
# (or $BUILD_DIR). Without root or mount namespaces it says so and skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
user=${X11_CHECK_USER:-nobody}
caption='^Service-Tool KRT-Zara V1.1$'

if [ "$(id -u)" != 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "skip first start with a fresh adapter: it needs root and a mount namespace for a /dev of its own"
  exit 0
fi
uid=$(id -u "$user")
gid=$(id -g "$user")

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/sim/krt-sim" --ports-dir "$work/sim-ports" --com 1 >"$work/sim.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
pts=$(sed -n 's/^ready //p' "$work/sim.out")
[ -n "$pts" ] || { echo "FAIL krt-sim did not start" >&2; exit 1; }
chown "$uid:$gid" "$pts"

# The tool's /dev: the adapter's two links, the machine's terminals and the nodes a program opens.
dev=$work/dev
mkdir -p "$dev/serial/by-id" "$dev/pts" "$dev/shm"
nodes="null zero full random urandom"
for n in $nodes; do touch "$dev/$n"; done
ln -s pts/ptmx "$dev/ptmx"
ln -s "$pts" "$dev/ttyUSB0"
ln -s ../../ttyUSB0 "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"

start=$work/start
mkdir "$start"
cp -r "$root/data/." "$start/"
printf '2\r\nEN\r\n50\r\n50\r\n' >"$start/KRT-M.ini"
chown -R "$uid:$gid" "$start"

(cd "$start" && exec unshare --mount --propagation private sh -c '
  dev=$1; shift
  for n in '"$nodes"' pts shm; do
    if [ -e "/dev/$n" ]; then mount --bind "/dev/$n" "$dev/$n"; fi
  done
  mount --rbind "$dev" /dev
  exec "$@"' sh "$dev" \
  setpriv --reuid="$uid" --regid="$gid" --clear-groups \
  env HOME="$start" KRT_PORTS_DIR="$start/ports" "$build/app/krt-service-tool" >"$work/tool.out" 2>&1) &
tool=$! # every step above execs the next, so this is the window program's pid
pids+=($tool)

# Every window of the tool that shows until the main window (406 pixels wide) does.
main=""
before=()
for _ in $(seq 200); do
  for w in $(xdotool search --all --onlyvisible --pid "$tool" --name "$caption" 2>/dev/null); do
    if xdotool getwindowgeometry "$w" | grep -q 'Geometry: 406x'; then
      main=$w
    elif [[ " ${before[*]} " != *" $w "* ]]; then
      before+=("$w")
      xdotool windowactivate --sync "$w" 2>/dev/null || true
      xdotool key alt+y           # "Yes": use the adapter
    fi
  done
  [ -n "$main" ] && break
  sleep 0.1
done
status=0
if [ -z "$main" ]; then
  echo "FAIL first start: the main window did not appear (${#before[@]} other windows came)" >&2
  cat "$work/tool.out" >&2
  exit 1
fi
if [ "${#before[@]}" = 1 ]; then
  echo "ok   first start: one box before the main window"
else
  echo "FAIL first start: ${#before[@]} boxes before the main window, expected 1" >&2; status=1
fi
target=$(readlink "$start/ports/COM1" 2>/dev/null || true)
if [ "$target" = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0" ] &&
   [ "$(head -n 1 "$start/KRT-M.ini" | tr -d '\r')" = 1 ]; then
  echo "ok   first start: Yes linked the adapter's by-id name as COM1 and stored COM1"
else
  echo "FAIL first start: COM1 -> '$target', stored '$(head -n 1 "$start/KRT-M.ini" | tr -d '\r')'" >&2; status=1
fi

sleep 3 # the identify and the read
xdotool windowactivate --sync "$main" 2>/dev/null || true
xdotool mousemove --window "$main" 395 367 click 1 # "S": the log to KRT-Zara.log
for _ in $(seq 50); do [ -f "$start/KRT-Zara.log" ] && break; sleep 0.1; done
if grep -q "COM1 = .* -> $pts" "$start/KRT-Zara.log" 2>/dev/null && grep -q "RXD 59 11 " "$start/KRT-Zara.log"; then
  echo "ok   first start: the controller was read on the adapter"
else
  echo "FAIL first start: the saved log lacks the adapter's COM1 or the read's last reply" >&2
  cat "$start/KRT-Zara.log" >&2 2>/dev/null || true
  status=1
fi
exit $status
