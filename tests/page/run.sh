#!/bin/sh
# Runs the settings-page tests in headless Chromium.
set -eu
cd "$(dirname "$0")"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi
# Two browsers at most: the machine is small and shared.
exec node --test --test-concurrency=2 ./*.test.js
