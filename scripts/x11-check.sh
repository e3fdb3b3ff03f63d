#!/usr/bin/env bash
# Drives the real window under Xvfb and openbox with synthetic X input
# (xdotool), against krt-sim, and checks what the emulator stored:
# a click into "Delay before move:", typed digits and Tab; a click on the
# "Protocol:" list, an arrow key and Return; "Default"; then "Save" and "Load"
# through the real file dialogs (a full path typed into the name field, Return);
# then a calibration: "Calibration", a click into the entry, digits, "OK", twice;
# then "Firmware" with an image of version 1.2 (made by krt-sim --make-hex and
# krt compile) through the real file dialog, and the log saved with "S";
# last the "COM:" list's first entry, 0, which opens "Select Port", where the
# port is kept with Alt+K and OK. Then the keyboard: 40 Tab presses through the
# form send no frame; Alt+R reads, Alt+S, Alt+L and Alt+F open their file
# dialogs, Alt+C the calibration window (left with its Alt+X); arrowing through
# the closed "Baudrate:" list changes nothing until Return commits the rate;
# Alt+D restores the defaults and Alt+X ends the program. Last, a first start
# with a USB adapter just plugged in (x11-first-start.sh): one box offers it,
# and Yes reads the controller on it.
# Needs a build in build/ (or $BUILD_DIR) and the packages xvfb, openbox, xdotool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
display=${X11_CHECK_DISPLAY:-:97}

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
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

cp -r "$root/data/." "$work/"
"$build/sim/krt-sim" --ports-dir "$work/ports" --com 1 --baud 4800 --state "$work/sim.state" >"$work/sim.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done

(cd "$work" && KRT_PORTS_DIR="$work/ports" "$build/app/krt-service-tool" >"$work/tool.out" 2>&1) &
pids+=($!)
wid=""
for _ in $(seq 100); do
  wid=$(xdotool search --name 'Service-Tool KRT-Zara' 2>/dev/null | head -1) && [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "$wid" ] || { echo "the window did not appear" >&2; exit 1; }
xdotool windowactivate --sync "$wid" 2>/dev/null || true

parameter() { sed -n 's/^parameters //p' "$work/sim.state" | cut -d' ' -f$(($1 + 1)); }
waitfor() { # name, parameter number, value
  for _ in $(seq 100); do
    [ -f "$work/sim.state" ] && [ "$(parameter "$2")" = "$3" ] && { echo "ok   $1"; return 0; }
    sleep 0.1
  done
  echo "FAIL $1: parameter $2 is '$(parameter "$2")', expected $3" >&2
  return 1
}
click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; }

sleep 2 # the first read
status=0
click 170 230                      # "Delay before move:" entry
xdotool type --delay 50 1234
xdotool key Tab
waitfor "typed delay 1234 and Tab" 4 1234 || status=1

click 257 135                      # "Protocol:" list: GS232B
sleep 0.3
xdotool key Down Return            # DCU1
waitfor "protocol DCU1 from the list" 0 2 || status=1

click 122 57                       # "Default"
waitfor "Default restores the delay" 4 300 || status=1
waitfor "Default restores the protocol" 0 1 || status=1
waitfor "Default sets 9600" 1 9600 || status=1

sleep 2 # the read after the defaults
dialog() { # waits for a new top-level window other than the main one, types a path, Return
  for _ in $(seq 50); do
    local active
    active=$(xdotool getactivewindow 2>/dev/null || true)
    if [ -n "$active" ] && [ "$active" != "$wid" ]; then
      xdotool type --delay 20 "$1"
      xdotool key Return
      return 0
    fi
    sleep 0.1
  done
  echo "FAIL no file dialog appeared" >&2
  return 1
}
click 282 87                       # "Save"
dialog "$work/backup.krt" || status=1
for _ in $(seq 50); do [ -f "$work/backup.krt" ] && break; sleep 0.1; done
if [ -f "$work/backup.krt" ] && [ "$(sed -n 5p "$work/backup.krt" | tr -d '\r')" = "300" ]; then
  echo "ok   Save wrote backup.krt through the file dialog"
else
  echo "FAIL Save did not write backup.krt" >&2; status=1
fi

click 170 230                      # change the delay, then load the backup over it
xdotool type --delay 50 777
xdotool key Tab
waitfor "typed delay 777" 4 777 || status=1
sleep 0.5
click 362 87                       # "Load"
dialog "$work/backup.krt" || status=1
waitfor "Load wrote the file's delay back" 4 300 || status=1

item() { sed -n 's/^items //p' "$work/sim.state" | cut -d' ' -f$(($1 + 1)); }
sleep 1
click 42 87                        # "Calibration"
wizard=""
for _ in $(seq 50); do
  wizard=$(xdotool search --name '^Calibration$' 2>/dev/null | head -1) && [ -n "$wizard" ] && break
  sleep 0.1
done
if [ -z "$wizard" ]; then
  echo "FAIL the calibration window did not appear" >&2; status=1
else
  sleep 0.5
  xdotool mousemove --window "$wizard" 370 90 click 1     # step-2 entry
  xdotool type --delay 50 90
  xdotool mousemove --window "$wizard" 427 92 click 1     # OK
  sleep 0.5
  xdotool mousemove --window "$wizard" 370 90 click 1     # step-3 entry
  xdotool type --delay 50 10
  xdotool mousemove --window "$wizard" 427 92 click 1     # OK: four frames, half a second apart
  for _ in $(seq 100); do [ "$(item 5)" = "450" ] && [ "$(item 4)" = "10" ] && break; sleep 0.1; done
  if [ "$(item 5)" = "450" ] && [ "$(item 4)" = "10" ]; then
    echo "ok   calibration stored bearings 10 and 450"
  else
    echo "FAIL calibration: bearings '$(item 4)' and '$(item 5)', expected 10 and 450" >&2; status=1
  fi
  sleep 1
  if xdotool search --onlyvisible --name 'Service-Tool KRT-Zara' >/dev/null 2>&1; then
    echo "ok   the main window is back"
  else
    echo "FAIL the main window did not come back" >&2; status=1
  fi
fi

"$build/sim/krt-sim" --make-hex "$work/app12.hex" --firmware 12
"$build/cli/krt" compile "$work/app12.hex" "$work/app12.acy" >/dev/null 2>&1
sleep 3                            # the read after the calibration
click 202 57                       # "Firmware"
dialog "$work/app12.acy" || status=1
sleep 8                            # transfer, restart, identify and read
click 395 367                      # "S": the log to KRT-Zara.log
for _ in $(seq 50); do [ -f "$work/KRT-Zara.log" ] && break; sleep 0.1; done
if grep -q "Done\.\.\." "$work/KRT-Zara.log" 2>/dev/null && grep -q "RXD 49 02 00 00 0C" "$work/KRT-Zara.log"; then
  echo "ok   Firmware: the saved log holds Done... and the identify answering 1.2"
else
  echo "FAIL Firmware: the saved log lacks Done... or the 1.2 identify" >&2; status=1
fi

stored_port() { head -1 "$work/KRT-M.ini" 2>/dev/null | tr -d '\r'; }
click 68 135                       # the arrow of the "COM:" list
sleep 0.5
xdotool key Home Return            # its first entry: 0 (choose...)
chooser=""
for _ in $(seq 50); do
  chooser=$(xdotool search --onlyvisible --name '^Select Port$' 2>/dev/null | head -1) && [ -n "$chooser" ] && break
  sleep 0.1
done
if [ -z "$chooser" ]; then
  echo "FAIL the port list's 0 did not open Select Port" >&2; status=1
else
  asked=$(stored_port)             # 0: the port box stored what was picked
  xdotool windowactivate --sync "$chooser" 2>/dev/null || true
  xdotool key alt+k                # "Keep as my port" for the preselected COM1
  sleep 0.3                        # a shortcut clicks its check box a moment later
  xdotool key Return               # OK
  for _ in $(seq 50); do [ "$(stored_port)" = "1" ] && break; sleep 0.1; done
  if [ "$asked" = "0" ] && [ "$(stored_port)" = "1" ]; then
    echo "ok   the port list's 0 opened Select Port, and COM1 chosen there was kept"
  else
    echo "FAIL the port list's 0: stored '$asked' while asking, '$(stored_port)' after, expected 0 and 1" >&2; status=1
  fi
fi

# The keyboard: frames counted in the log saved with "S" before and after.
sent() { # the frames the window has logged as sent
  rm -f "$work/KRT-Zara.log"
  click 395 367
  for _ in $(seq 50); do [ -f "$work/KRT-Zara.log" ] && break; sleep 0.1; done
  grep -c "TXD:" "$work/KRT-Zara.log" 2>/dev/null || echo 0
}
settled() { # the count once the line has gone quiet (a read's chain ended)
  local a b
  a=$(sent)
  for _ in $(seq 20); do
    sleep 1
    b=$(sent)
    [ "$a" = "$b" ] && break
    a=$b
  done
  echo "$a"
}
sleep 3                            # the identify and read after the port was chosen
xdotool windowactivate --sync "$wid" 2>/dev/null || true
before=$(settled)
click 170 230                      # into "Delay before move:", then through the whole form
xdotool key --delay 30 $(printf 'Tab %.0s' $(seq 40))
sleep 0.5
after=$(sent)
if [ "$after" = "$before" ]; then
  echo "ok   40 Tab presses through the form sent nothing"
else
  echo "FAIL 40 Tab presses sent $((after - before)) frames" >&2; status=1
fi

before=$(sent)
xdotool key alt+r                  # "Read KRT"
sleep 3
after=$(sent)
if [ "$after" -gt "$before" ]; then
  echo "ok   Alt+R read the controller ($((after - before)) frames)"
else
  echo "FAIL Alt+R sent nothing" >&2; status=1
fi
opens_window() { # key, what: the key brings up another window, which Escape closes
  xdotool key "$1"
  local seen=""
  for _ in $(seq 50); do
    active=$(xdotool getactivewindow 2>/dev/null || true)
    [ -n "$active" ] && [ "$active" != "$wid" ] && { seen=yes; break; }
    sleep 0.1
  done
  if [ -n "$seen" ]; then
    echo "ok   $1 opened $2"
    xdotool key Escape
  else
    echo "FAIL $1 opened no $2" >&2; status=1
  fi
  sleep 0.5
  xdotool windowactivate --sync "$wid" 2>/dev/null || true
}
opens_window alt+s "Save's file dialog"
opens_window alt+l "Load's file dialog"
opens_window alt+f "Firmware's file dialog"
xdotool key alt+c                  # "Calibration": its window, left with its own Alt+X ("Exit")
wizard=""
for _ in $(seq 50); do
  wizard=$(xdotool search --onlyvisible --name '^Calibration$' 2>/dev/null | head -1) && [ -n "$wizard" ] && break
  sleep 0.1
done
if [ -n "$wizard" ]; then
  xdotool windowactivate --sync "$wizard" 2>/dev/null || true
  xdotool key alt+x
  sleep 1
  if xdotool search --onlyvisible --name '^Calibration$' >/dev/null 2>&1; then
    echo "FAIL Alt+X did not leave the calibration window" >&2; status=1
  else
    echo "ok   Alt+C opened the calibration window and its Alt+X left it"
  fi
else
  echo "FAIL Alt+C opened no calibration window" >&2; status=1
fi
sleep 1
xdotool windowactivate --sync "$wid" 2>/dev/null || true

settled >/dev/null                 # the line quiet, "S" has the focus
rate=$(parameter 1)
click 372 135                      # the host "Baudrate:" list opens; Escape closes it, the focus stays
sleep 0.3
xdotool key Escape
xdotool key Up Down Up             # stepping the closed list: each step only shows an item
sleep 1.5                          # (counting frames with "S" would leave the list, which commits)
if [ "$rate" = "9600" ] && [ "$(parameter 1)" = "9600" ]; then
  echo "ok   arrowing through the closed Baudrate list left the controller at 9600"
else
  echo "FAIL arrowing through the closed Baudrate list: the controller went from '$rate' to '$(parameter 1)'" >&2; status=1
fi
xdotool key Return                 # committed: the controller goes to 4800
for _ in $(seq 50); do [ "$(parameter 1)" = "4800" ] && break; sleep 0.1; done
if [ "$(parameter 1)" = "4800" ]; then
  echo "ok   Return committed 4800 to the controller"
else
  echo "FAIL Return on the Baudrate list: the controller holds '$(parameter 1)'" >&2; status=1
fi

sleep 4                            # the identify and read at 4800
xdotool windowactivate --sync "$wid" 2>/dev/null || true
xdotool key alt+d                  # "Default": back to 9600
waitfor "Alt+D restored the defaults (9600)" 1 9600 || status=1
sleep 4
xdotool windowactivate --sync "$wid" 2>/dev/null || true
xdotool key alt+x                  # "Exit": the program ends
for _ in $(seq 50); do xdotool search --name 'Service-Tool KRT-Zara' >/dev/null 2>&1 || break; sleep 0.1; done
if xdotool search --name 'Service-Tool KRT-Zara' >/dev/null 2>&1; then
  echo "FAIL Alt+X did not end the program" >&2; status=1
else
  echo "ok   Alt+X ended the program"
fi

"$root/scripts/x11-first-start.sh" || status=1
exit $status
