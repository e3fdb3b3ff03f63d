#!/usr/bin/env bash
# Builds the Debian package from a build folder (default build/), checks it as
# Debian does (lintian, the AppStream metadata, the desktop entry), unpacks it
# into a throwaway root, checks its manual pages, help pages and completion
# against the programs, and starts what it holds from there: krt --help, and
# the window program (offscreen) against the packaged krt-sim, in a fresh
# per-user folder that the program seeds itself; then under Xvfb, where its
# window's class must be the desktop entry's StartupWMClass.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/krt-zara_*.deb | head -1)
echo "package: $deb"
dpkg-deb -f "$deb" Depends

root=$(mktemp -d)
home=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$root" "$home"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$root"

echo "-- lintian (errors and warnings fail; an override needs the comment that explains it)"
lintian_status=0
lintian_report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || lintian_status=$?
grep -v '^running with root privileges' <<<"$lintian_report" || true
[ "$lintian_status" -eq 0 ] || { echo "lintian found errors or warnings" >&2; exit 1; }
overrides=$root/usr/share/lintian/overrides/krt-zara
if [ -f "$overrides" ]; then
  # Each block of overrides starts with its comment.
  awk '/^#/ { explained = 1; next } /^$/ { explained = 0; next } !explained { print "unexplained override: " $0; bad = 1 }
       END { exit bad }' "$overrides" >&2
  if grep -E 'unused-override|mismatched-override' <<<"$lintian_report"; then
    echo "an override no longer matches what lintian finds" >&2
    exit 1
  fi
fi

echo "-- AppStream metadata and desktop entry"
appstreamcli validate-tree --no-net "$root"
desktop=$root/usr/share/applications/krt-zara.desktop
desktop_report=$(desktop-file-validate "$desktop" 2>&1) || { echo "$desktop_report" >&2; exit 1; }
[ -z "$desktop_report" ] || echo "$desktop_report"
if grep -vE ': hint: ' <<<"$desktop_report" | grep -q .; then
  echo "desktop-file-validate warns about the desktop entry" >&2
  exit 1
fi
changelog_version=$(zcat "$root/usr/share/doc/krt-zara/changelog.gz" | dpkg-parsechangelog -l- -S Version)
[ "$changelog_version" = "$(dpkg-deb -f "$deb" Version)" ] || {
  echo "the changelog's last entry is $changelog_version, the package $(dpkg-deb -f "$deb" Version)" >&2
  exit 1
}

echo "-- manual pages, help pages and completion"
packaging/check-docs.sh "$root"

echo "-- the programs, started from the package"
"$root/usr/bin/krt" --help | head -1
"$root/usr/bin/krt-sim" --ports-dir "$home/krt-zara/ports" --com 1 >"$home/sim.out" &
pids+=($!)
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

# Docks and task bars group a window under the desktop entry whose
# StartupWMClass is the window's class (WM_CLASS on X11).
wm_class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$home/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$home/display" ] && break; sleep 0.1; done
display=:$(cat "$home/display")
env -C / -u KRT_PORTS_DIR -u WAYLAND_DISPLAY DISPLAY="$display" XDG_DATA_HOME="$home" QT_QPA_PLATFORM=xcb \
  "$root/usr/bin/krt-service-tool" >"$home/window.out" 2>&1 &
pids+=($!)
classes=
for _ in $(seq 100); do
  classes=$(for id in $(xwininfo -display "$display" -root -children 2>/dev/null | grep -oE '^ +0x[0-9a-f]+'); do
              xprop -display "$display" -id "$id" WM_CLASS 2>/dev/null | sed -n 's/^WM_CLASS(STRING) = //p'
            done | sort -u)
  [ -n "$classes" ] && break
  sleep 0.1
done
[ -n "$classes" ] || { echo "the window did not appear under Xvfb" >&2; cat "$home/window.out" >&2; exit 1; }
while read -r class; do
  [ "$(sed -E 's/^"[^"]*", "([^"]*)"$/\1/' <<<"$class")" = "$wm_class" ] ||
    { echo "a window's class is $class, the desktop entry's StartupWMClass $wm_class" >&2; exit 1; }
done <<<"$classes"
echo "window class: $classes"
echo "package check passed"
