#!/bin/sh
# Runs the settings-page tests in headless Chromium.
set -eu
cd "$(dirname "$0")"
# Also after the lockfile gained a module that an older copy lacks.
if ! npm ls --all >/dev/null 2>&1; then
  npm ci --no-audit --no-fund
fi
# Two browsers at most: the machine is small and shared.
exec node --test --test-concurrency=2 ./*.test.js
