#!/bin/sh
# Lints the settings page's JavaScript with ESLint (installs the pinned ESLint on first run).
set -eu
cd "$(dirname "$0")"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi
exec node lint.js
