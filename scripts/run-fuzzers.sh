#!/usr/bin/env bash
# Runs every libFuzzer target in BUILD_DIR/fuzz for SECONDS each, with its corpus and dictionary.
# The targets that serve on an event loop run once on each engine (DEPOT_ENGINE), sharing their
# corpus; a run on io_uring where the system refuses it is reported as skipped.
# Usage: scripts/run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=${1:?build dir}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
# Exit status of a target asked for an engine that the system refuses.
engine_refused=77
status=0
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds="$root/fuzz/corpus/${name%_fuzz}"
  work="$root/fuzz/corpus-run/${name%_fuzz}"
  mkdir -p "$work"
  engines=(-)
  [ "$name" = serve_fuzz ] && engines=(epoll io_uring)
  for engine in "${engines[@]}"; do
    label=$name
    log="$work/log"
    artifacts="$work/"
    environment=(env -u DEPOT_ENGINE)
    if [ "$engine" != - ]; then
      label="$name on $engine"
      log="$work/log.$engine"
      artifacts="$work/$engine-"
      environment=(env DEPOT_ENGINE="$engine")
    fi
    # An input that takes longer than the timeout is a hang, reported as such within the run.
    args=(-max_total_time="$seconds" -timeout=30 -print_final_stats=1 -artifact_prefix="$artifacts")
    dict="$root/fuzz/${name%_fuzz}.dict"
    [ -f "$dict" ] && args+=(-dict="$dict")
    dirs=("$work")
    [ -d "$seeds" ] && dirs+=("$seeds")
    echo "== $label (${seconds}s)"
    result=0
    "${environment[@]}" "$target" "${args[@]}" "${dirs[@]}" > "$log" 2>&1 || result=$?
    if [ "$result" = "$engine_refused" ]; then
      grep -m1 "skipped" "$log" || echo "skipped"
      continue
    fi
    [ "$result" = 0 ] || status=1
    grep -E "connections run on|stat::number_of_executed_units|ERROR|SUMMARY|Done" "$log" || true
  done
done
exit $status
