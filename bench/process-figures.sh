#!/usr/bin/env bash
# Starts the real program (the end-to-end test build) with a tray host and an HTTPS stand-in of
# the service, beside a GIO-only tray floor, and prints: exec to tray item registered, memory
# (PSS) of all its processes before the window is opened, idle wake-ups, settings item to window
# shown (cold and warm) and memory after the hidden window's process ended.
# Figures only; nothing is asserted and `make test` does not run it.
#
#   bench/process-figures.sh [BUILD_FOLDER] [RUNS] [IDLE_SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
binary=$build/tests/e2e/velmora-client-e2e
floor=$build/bench/velmora_tray_floor
for needed in "$binary" "$floor"; do
  if [ ! -x "$needed" ]; then
    echo "no $needed: build with -DVELMORA_E2E=ON -DVELMORA_BENCH=ON first" >&2
    exit 1
  fi
done
export VELMORA_E2E_BINARY=$binary
export VELMORA_E2E_CERTS=$build/tests/e2e/test-ca
export VELMORA_E2E_ICONS=$build/tray-icons
export VELMORA_TRAY_FLOOR=$floor
export NO_AT_BRIDGE=1
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  /usr/bin/python3 "$here/process_figures.py" "${2:-5}" "${3:-60}" 2> >(grep -v '^dbus-daemon' >&2)
