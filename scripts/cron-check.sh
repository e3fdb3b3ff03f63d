#!/usr/bin/env bash
# The window and the command line of one installed package share their ports
# folder: the package is unpacked into a throwaway root, the controller emulator
# is put on COM3 of the per-user ports folder, the window (clean environment,
# started from /) reads the controller through that entry, and then the
# README's cron line runs as cron runs it: another folder, an environment of
# HOME, LOGNAME, SHELL and PATH only. The backup it writes must load again.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${1:-build}
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/krt-zara_*.deb | head -1)
echo "package: $deb"

root=$(mktemp -d)
home=$(mktemp -d)
elsewhere=$(mktemp -d)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  rm -rf "$root" "$home" "$elsewhere"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$root"

# The folder the README names for an installed program; the window makes it on
# its first start, the emulator's link stands where the port dialog puts one.
ports=$home/.local/share/krt-zara/ports
"$root/usr/bin/krt-sim" --ports-dir "$ports" --com 3 >"$elsewhere/sim.out" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^ready ' "$elsewhere/sim.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready ' "$elsewhere/sim.out" || { echo "krt-sim did not start" >&2; exit 1; }
# COM3 as the stored port, as the window keeps it after the user chose it.
printf '3\nEN\n50\n50\n' >"$home/.local/share/krt-zara/KRT-M.ini"

clean_env=(env -i HOME="$home" LOGNAME=krt SHELL=/bin/sh PATH="$root/usr/bin:/usr/bin:/bin")
echo "-- the window reads the controller on its stored COM3"
(cd / && "${clean_env[@]}" QT_QPA_PLATFORM=offscreen KRT_SCREENSHOT="$elsewhere/window.png" \
   timeout 60 "$root/usr/bin/krt-service-tool") ||
  { echo "the installed window did not read the controller through $ports/COM3" >&2; exit 1; }

echo "-- the README's cron line, as cron runs it"
line=$(grep -m1 -E '^[0-9*,/-]+ +[0-9*,/-]+ +[0-9*,/-]+ +[0-9*,/-]+ +[0-9*,/-]+ +krt ' "$repo/README.md") ||
  { echo "README.md has no cron line" >&2; exit 1; }
# cron hands the sixth field on to /bin/sh with "\%" turned into "%".
command=$(sed -E 's/^([^ ]+ +){5}//; s/\\%/%/g' <<<"$line")
echo "$command"
mkdir -p "$home/krt-backups" # the README has the user make the folder once
(cd "$elsewhere" && "${clean_env[@]}" /bin/sh -c "$command") ||
  { echo "the cron line failed" >&2; exit 1; }
backup=$home/krt-backups/zara-$(date +%F).krt
[ -s "$backup" ] || { echo "the cron line wrote no backup at $backup" >&2; ls -la "$home/krt-backups" >&2; exit 1; }

echo "-- the backup loads again"
(cd "$elsewhere" && "${clean_env[@]}" krt --port 3 restore "$backup") ||
  { echo "the backup the cron line wrote does not restore" >&2; exit 1; }
echo "cron check passed"
