#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only those missing.
set -euo pipefail
packages=(build-essential cmake pkg-config qt6-base-dev qt6-qpa-plugins libgl-dev
          libgtest-dev libgmock-dev librapidcheck-dev libcli11-dev nlohmann-json3-dev fonts-dejavu-core fonts-dejavu-extra xdg-utils
          clang libclang-rt-14-dev
          xvfb openbox xdotool x11-utils  # scripts/x11-check.sh: X server, window manager, input, xdpyinfo
          lintian man-db appstream desktop-file-utils  # scripts/package-check.sh
          ser2net  # network ports: the tests serve the emulator through it
          at-spi2-core python3-pyatspi dbus dbus-daemon  # scripts/atspi-check.sh: the window as a screen reader reads it
          weston qt6-wayland)  # scripts/wayland-check.sh: the window under a Wayland compositor
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
