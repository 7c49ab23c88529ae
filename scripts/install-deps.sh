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
  # fuzzing: clang, and libFuzzer with the sanitizer runtimes (not pulled in by clang)
  clang libclang-rt-dev
  chromium nodejs npm
  # pictures
  librsvg2-bin icnsutils icoutils
  # the Debian package (dpkg-shlibdeps reads its dependencies) and its checks
  dpkg-dev desktop-file-utils appstream lintian man-db groff-base
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# npm's own upgraded copy may already stand in for Debian's; leave it in place.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for package in "${missing[@]}"; do
    case "$package" in nodejs|npm) ;; *) filtered+=("$package") ;; esac
  done
  missing=("${filtered[@]}")
  [ ${#missing[@]} -eq 0 ] && exit 0
fi

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
