#!/usr/bin/env bash
# Runs every fuzz target in DIR for SECONDS each; fails when one crashes.
set -euo pipefail
dir=$1
seconds=${2:-20}
shopt -s nullglob
ran=0
for target in "$dir"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  seeds="fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "--- $name (${seconds}s)"
  "$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>"$corpus.log" || {
    tail -50 "$corpus.log"; echo "$name failed"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
  ran=$((ran + 1))
done
echo "fuzz: $ran targets ran"
