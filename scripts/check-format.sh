#!/bin/sh
# Fails when a C or C++ source of the tree is not as clang-format (with .clang-format) writes it:
# check-format.sh SOURCE_FOLDER. `clang-format -i FILE` fixes a file it names.
set -eu
cd "$1"
command -v clang-format >/dev/null || { echo "check-format.sh: clang-format is missing" >&2; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.hpp' '*.c' '*.h'
else
  # An unpacked copy of the tree: every source but the build folders' and the installed modules'.
  find . \( -path './build*' -o -name node_modules \) -prune -o -type f \
    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) -print0
fi | xargs -0 -r clang-format --dry-run -Werror
