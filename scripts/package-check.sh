#!/usr/bin/env bash
# Builds the Debian package from a build folder (default build/), unpacks it
# into a throwaway root, and starts what it holds from there: krt --help, and
# the window program (offscreen) against the packaged krt-sim, in a fresh
# per-user folder that the program seeds itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/krt-zara_*.deb | head -1)
echo "package: $deb"
dpkg-deb -f "$deb" Depends

root=$(mktemp -d)
home=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$root" "$home"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$root"

"$root/usr/bin/krt" --help | head -1
"$root/usr/bin/krt-sim" --ports-dir "$home/krt-zara/ports" --com 1 >"$home/sim.out" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^ready ' "$home/sim.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready ' "$home/sim.out"

# Started from / (no language file there): the program works in $XDG_DATA_HOME/krt-zara,
# seeded from the package, and reads the emulated controller on COM1 of its ports folder.
(cd / && env -u KRT_PORTS_DIR XDG_DATA_HOME="$home" KRT_SCREENSHOT="$home/window.png" QT_QPA_PLATFORM=offscreen \
   timeout 60 "$root/usr/bin/krt-service-tool")
for f in KRT-M_language.csv KRT-M.ini EN_help/EN_KRT-Voda_ServiceTool.html DE_help/DE_KRT-Voda_ServiceTool.html; do
  [ -f "$home/krt-zara/$f" ] || { echo "missing in the user's folder: $f" >&2; exit 1; }
done
[ -s "$home/window.png" ] || { echo "the window did not read the controller" >&2; exit 1; }
KRT_PORTS_DIR="$home/krt-zara/ports" "$root/usr/bin/krt" --port 1 identify
echo "package check passed"
