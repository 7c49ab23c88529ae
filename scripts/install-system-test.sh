#!/usr/bin/env bash
# Installs what `make test-system` needs beside the build's own packages, when any is missing: a
# minimal Debian root made from the mirror, booted under systemd in a container, with the
# stand-in of the service on the container's loopback.
set -euo pipefail

packages=(
  # the root, and the container it boots in (systemd-nspawn)
  mmdebstrap systemd-container
  # the container's network namespace, made before boot (ip netns)
  iproute2
  # the stand-in and the test
  python3 openssl
)

source "$(dirname "$0")/apt-install.sh"
install_missing "${packages[@]}"
