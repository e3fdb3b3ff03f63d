#!/usr/bin/env bash
# The first start of a new user with a USB serial adapter just plugged in, by
# real X input: the stored port (COM2, /dev/ttyS1) is not there, and the
# adapter, krt-sim behind /dev/ttyUSB0 and a /dev/serial/by-id/usb-FTDI_...
# link, has no number yet. The window must offer it in one box before it
# shows, and Yes (Alt+Y) must link it as COM1 (the first free number), store
# COM1 and read the controller there. Then the same with a second adapter
# (another krt-sim behind /dev/ttyUSB1): "Select Port" is the one window
# before the main window, the first adapter offered, and Return, Return must
# give it COM1, keep it and read the controller.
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

# The controller behind /dev/ttyUSB0 (and its by-id link), with n adapters in all.
first_start() { # name, number of adapters
  local name=$1 count=$2 case=$work/$1 status=0
  mkdir "$case"
  local pts=""
  for i in $(seq 0 $((count - 1))); do
    "$build/sim/krt-sim" --ports-dir "$case/sim-ports$i" --com 1 >"$case/sim$i.out" &
    pids+=($!)
    for _ in $(seq 100); do grep -q '^ready ' "$case/sim$i.out" 2>/dev/null && break; sleep 0.1; done
    local p
    p=$(sed -n 's/^ready //p' "$case/sim$i.out")
    [ -n "$p" ] || { echo "FAIL $name: krt-sim did not start" >&2; return 1; }
    chown "$uid:$gid" "$p"
    [ -n "$pts" ] || pts=$p
    links+=("$p")
  done

  # The tool's /dev: the adapters' links, the machine's terminals and the nodes a program opens.
  local dev=$case/dev
  mkdir -p "$dev/serial/by-id" "$dev/pts" "$dev/shm"
  for n in $nodes; do touch "$dev/$n"; done
  ln -s pts/ptmx "$dev/ptmx"
  for i in $(seq 0 $((count - 1))); do ln -s "${links[$i]}" "$dev/ttyUSB$i"; done
  ln -s ../../ttyUSB0 "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"
  links=()

  local start=$case/start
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
    env HOME="$start" KRT_PORTS_DIR="$start/ports" "$build/app/krt-service-tool" >"$case/tool.out" 2>&1) &
  local tool=$! # every step above execs the next, so this is the window program's pid
  pids+=($tool)

  # Every window of the tool that shows until the main window (406 pixels wide) does.
  local main="" before=() w first=""
  for _ in $(seq 200); do
    for w in $(xdotool search --all --onlyvisible --pid "$tool" --name "$windows" 2>/dev/null); do
      if xdotool getwindowgeometry "$w" | grep -q 'Geometry: 406x'; then
        main=$w
      elif [[ " ${before[*]} " != *" $w "* ]]; then
        before+=("$w")
        [ -n "$first" ] || first=$(xdotool getwindowname "$w" 2>/dev/null || true)
        xdotool windowactivate --sync "$w" 2>/dev/null || true
        if [ "$count" = 1 ]; then
          xdotool key alt+y       # "Yes": use the adapter
        else
          xdotool key Return      # "Assign" on the adapter offered
          sleep 0.5
          xdotool key Return      # "OK" on the number it got
        fi
      fi
    done
    [ -n "$main" ] && break
    sleep 0.1
  done
  if [ -z "$main" ]; then
    echo "FAIL $name: the main window did not appear (${#before[@]} other windows came)" >&2
    cat "$case/tool.out" >&2
    return 1
  fi
  if [ "${#before[@]}" = 1 ] && { [ "$count" = 1 ] || [ "$first" = "Select Port" ]; }; then
    echo "ok   $name: one window before the main window ($first)"
  else
    echo "FAIL $name: ${#before[@]} windows before the main window, the first '$first'" >&2; status=1
  fi
  local target
  target=$(readlink "$start/ports/COM1" 2>/dev/null || true)
  if [ "$target" = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0" ] &&
     [ "$(head -n 1 "$start/KRT-M.ini" | tr -d '\r')" = 1 ]; then
    echo "ok   $name: the adapter's by-id name became COM1, and COM1 was stored"
  else
    echo "FAIL $name: COM1 -> '$target', stored '$(head -n 1 "$start/KRT-M.ini" | tr -d '\r')'" >&2; status=1
  fi

  sleep 3 # the identify and the read
  xdotool windowactivate --sync "$main" 2>/dev/null || true
  xdotool mousemove --window "$main" 395 367 click 1 # "S": the log to KRT-Zara.log
  for _ in $(seq 50); do [ -f "$start/KRT-Zara.log" ] && break; sleep 0.1; done
  if grep -q "COM1 = .* -> $pts" "$start/KRT-Zara.log" 2>/dev/null && grep -q "RXD 59 11 " "$start/KRT-Zara.log"; then
    echo "ok   $name: the controller was read on the adapter"
  else
    echo "FAIL $name: the saved log lacks the adapter's COM1 or the read's last reply" >&2
    cat "$start/KRT-Zara.log" >&2 2>/dev/null || true
    status=1
  fi
  kill "$tool" 2>/dev/null || true
  return $status
}

nodes="null zero full random urandom"
windows='^(Service-Tool KRT-Zara V1.1|Select Port)$'
links=()
status=0
first_start "first start" 1 || status=1
first_start "first start with two adapters" 2 || status=1
exit $status
