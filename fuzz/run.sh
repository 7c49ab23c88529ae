#!/bin/sh
# Runs one libFuzzer target for a bounded time on a copy of its seed corpus, so the corpus in
# the repository changes only by hand. A failing input is kept in the artifacts folder.
# usage: run.sh <target> <seed folder> <artifacts folder> <seconds>
set -eu
target=$1 seeds=$2 artifacts=$3 seconds=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/tmp"
cp "$seeds"/* "$work/corpus/"
mkdir -p "$artifacts"

# Anything the target leaves in the temporary folder goes with the copy of the corpus.
TMPDIR="$work/tmp" "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
  -print_final_stats=1 -artifact_prefix="$artifacts/$(basename "$target")-" "$work/corpus"
