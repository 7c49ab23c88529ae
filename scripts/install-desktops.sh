#!/usr/bin/env bash
# Installs the heavy desktops that `make test-desktops` runs the program in, when any is missing:
# GNOME Shell with the AppIndicator extension, and KDE Plasma on X11 and on Wayland.
set -euo pipefail

packages=(
  # GNOME Shell 43, headless on Wayland, with the extension that hosts status-area items
  gnome-shell gnome-shell-extension-appindicator
  # the GNOME test sets the menu's labels in the shell's font to measure them (PangoFT2)
  gir1.2-pango-1.0
  # KDE Plasma 5.27: the shell and KWin on X11 and on Wayland
  plasma-workspace plasma-desktop kwin-x11 kwin-wayland qtwayland5
)

source "$(dirname "$0")/apt-install.sh"
install_missing "${packages[@]}"
