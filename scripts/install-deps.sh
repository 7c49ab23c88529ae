#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when any is missing.
set -euo pipefail

# Building and running the program: `install-deps.sh run` installs these alone.
run_packages=(
  cmake g++ make pkg-config
  libcurl4-openssl-dev libssl-dev libtomlplusplus-dev nlohmann-json3-dev libexpected-dev
  libpng-dev libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  ca-certificates
  # the tray's and the launcher's pictures are rendered at build time
  librsvg2-bin
)

packages=(
  "${run_packages[@]}"
  # style
  clang-format clang-tidy
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openssl
  xvfb xauth dbus dbus-x11 python3 python3-gi gir1.2-glib-2.0 gir1.2-gtk-3.0 gir1.2-gdkpixbuf-2.0
  webkit2gtk-driver python3-selenium python3-xlib python3-psutil
  # the settings window as screen readers see it; a German locale made at test time
  at-spi2-core gir1.2-atspi-2.0 locales
  # the light desktops that host the tray in the desktop tests; their pointer's protocol code
  xfce4-panel xfwm4 xfconf sway waybar grim libwayland-dev wayland-protocols
  # fuzzing: clang, and libFuzzer with the sanitizer runtimes (not pulled in by clang)
  clang libclang-rt-dev
  chromium nodejs npm
  # pictures of the bundle
  icnsutils icoutils
  # the Debian packages (dpkg-shlibdeps reads their dependencies) and their checks
  dpkg-dev desktop-file-utils appstream lintian man-db groff-base
  # velmora-update's units: systemd-analyze verifies them
  systemd
)

if [ "${1:-}" = run ]; then
  packages=("${run_packages[@]}")
fi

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
