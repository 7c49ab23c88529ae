#!/usr/bin/env bash
# Starts the real program (the end-to-end test build) with a tray host and an HTTPS stand-in of
# the service, beside a GIO-only tray floor, and prints: exec to tray item registered, memory
# (PSS) of all its processes before the window is opened, idle wake-ups, settings item to window
# shown (cold and warm) and memory after the hidden window's process ended; then what the
# built-in trust roots cost (first transfer and one-shot CPU, the tray's idle memory), with a
# release build's roots beside one root. With ONLY=roots, only the latter.
# Figures only; nothing is asserted and `make test` does not run it.
#
#   bench/process-figures.sh [BUILD_FOLDER] [RUNS] [IDLE_SECONDS] [ONLY]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
binary=$build/tests/e2e/velmora-client-e2e
floor=$build/bench/velmora_tray_floor
for needed in "$binary" "$floor" "$build/bench/velmora_bench" \
  "$build/bench/velmora-client-default-roots" "$build/bench/velmora-oneshot-default-roots" \
  "$build/bench/velmora-oneshot-one-root"; do
  if [ ! -x "$needed" ]; then
    echo "no $needed: build with -DVELMORA_E2E=ON -DVELMORA_BENCH=ON first" >&2
    exit 1
  fi
done
export VELMORA_E2E_BINARY=$binary
export VELMORA_E2E_CERTS=$build/tests/e2e/test-ca
export VELMORA_E2E_ICONS=$build/tray-icons
export VELMORA_TRAY_FLOOR=$floor
export VELMORA_BENCH_DIR=$build/bench
export NO_AT_BRIDGE=1
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  /usr/bin/python3 "$here/process_figures.py" "${2:-5}" "${3:-60}" ${4:-} 2> >(grep -v '^dbus-daemon' >&2)
