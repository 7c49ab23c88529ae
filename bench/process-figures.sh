#!/usr/bin/env bash
# Starts the real program (the end-to-end test build) with a tray host and an HTTPS stand-in of
# the service, and prints: exec to tray registered, exec to page loaded, resident memory of each
# process with the window hidden, and wake-ups per minute of the program's threads while idle.
# Figures only; nothing is asserted and `make test` does not run it.
#
#   bench/process-figures.sh [BUILD_FOLDER] [SAMPLE_SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
binary=$(find "$build" -type f -name velmora-client-e2e -perm -u+x | head -n 1)
if [ -z "$binary" ]; then
  echo "no velmora-client-e2e under $build: build with -DVELMORA_E2E=ON first" >&2
  exit 1
fi
export VELMORA_E2E_BINARY=$binary
export VELMORA_E2E_CERTS=$(dirname "$binary")/test-ca
export VELMORA_E2E_ICONS=$build/tray-icons
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  /usr/bin/python3 "$here/process_figures.py" "${2:-20}" 2> >(grep -v '^dbus-daemon' >&2)
