#!/usr/bin/env bash
# Runs every libFuzzer target in BUILD_DIR/fuzz for SECONDS each, with its corpus and dictionary.
# Usage: scripts/run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=${1:?build dir}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds="$root/fuzz/corpus/${name%_fuzz}"
  work="$root/fuzz/corpus-run/${name%_fuzz}"
  mkdir -p "$work"
  # An input that takes longer than the timeout is a hang, reported as such within the run.
  args=(-max_total_time="$seconds" -timeout=30 -print_final_stats=1 -artifact_prefix="$work/")
  dict="$root/fuzz/${name%_fuzz}.dict"
  [ -f "$dict" ] && args+=(-dict="$dict")
  dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "== $name (${seconds}s)"
  "$target" "${args[@]}" "${dirs[@]}" > "$work/log" 2>&1 || status=1
  grep -E "stat::number_of_executed_units|ERROR|SUMMARY|Done" "$work/log" || true
done
exit $status
