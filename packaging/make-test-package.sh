#!/bin/sh
# make-test-package.sh CPACK BUILD OUT DEB...: builds the packages from the build folder BUILD as
# `make package` does, but into OUT, and unpacks them together into OUT/root for the checks.
set -eu
cpack=$1
build=$2
out=$3
shift 3
rm -rf "$out"
"$cpack" -G DEB -B "$out" --config "$build/CPackConfig.cmake"
for deb in "$@"; do
    [ -f "$deb" ] || { echo "make-test-package: cpack made no $deb" >&2; exit 1; }
    dpkg-deb -x "$deb" "$out/root"
done
