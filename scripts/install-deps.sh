#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when any is missing.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config clang-format clang-tidy
  libcurl4-openssl-dev libtomlplusplus-dev nlohmann-json3-dev libexpected-dev libpng-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev openssl libglib2.0-dev
  xvfb xauth dbus dbus-x11 python3 python3-gi gir1.2-glib-2.0 gir1.2-gtk-3.0 gir1.2-gdkpixbuf-2.0
  webkit2gtk-driver python3-selenium python3-xlib python3-psutil
  # the light desktops that host the tray in the desktop tests; their pointer's protocol code
  xfce4-panel xfwm4 xfconf sway waybar grim libwayland-dev wayland-protocols
  # fuzzing: clang, and libFuzzer with the sanitizer runtimes (not pulled in by clang)
  clang libclang-rt-dev
  chromium nodejs npm
  # pictures
  librsvg2-bin icnsutils icoutils
  # the Debian package (dpkg-shlibdeps reads its dependencies) and its checks
  dpkg-dev desktop-file-utils appstream lintian man-db groff-base
  # velmora-update's units: systemd-analyze verifies them
  systemd
)

# npm's own upgraded copy may already stand in for Debian's; leave it in place.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for package in "${packages[@]}"; do
    case "$package" in nodejs|npm) ;; *) filtered+=("$package") ;; esac
  done
  packages=("${filtered[@]}")
fi

source "$(dirname "$0")/apt-install.sh"
install_missing "${packages[@]}"
