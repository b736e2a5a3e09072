#!/bin/sh
# Runs a release build of depot under failing_malloc_shim.c and sends it ROUNDS (20 unless set)
# requests that each make FAIL_ALLOCATIONS (3 unless set) allocations fail on the loop that reads
# them, each followed by a plain request on a new connection. Prints how many marked requests the
# server outlived and how many plain ones it answered with 200, and how it ended if it died.
#
# Usage: release_survives_failed_allocations.sh DEPOT_BINARY
# depot listens on :8080, so run it in a network namespace of your own:
#   unshare -n sh -c 'ip link set lo up; tests/fault/release_survives_failed_allocations.sh build/release/src/app/depot'
set -eu

binary=$(realpath "$1")
rounds=${ROUNDS:-20}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid"
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

cc -O2 -shared -fPIC -o "$work/shim.so" "$here/failing_malloc_shim.c" -ldl
mkdir "$work/web"
printf hello > "$work/web/page.txt"
cd "$work"
DEPOT_MODE=release LD_PRELOAD="$work/shim.so" "$binary" >/dev/null 2>"$work/stderr" &
pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null http://127.0.0.1:8080/page.txt && break
    sleep 0.1
done

outlived=0
answered=0
for _ in $(seq "$rounds"); do
    curl -s -m 5 -o /dev/null -H 'X-Fail-Allocations: 1' http://127.0.0.1:8080/page.txt || true
    if ! kill -0 "$pid" 2>/dev/null; then
        break
    fi
    outlived=$((outlived + 1))
    if [ "$(curl -s -m 5 http://127.0.0.1:8080/page.txt || true)" = hello ]; then
        answered=$((answered + 1))
    fi
done

ending=running
if ! kill -0 "$pid" 2>/dev/null; then
    status=0
    wait "$pid" || status=$?
    pid=
    ending="ended with status $status"
    [ "$status" -gt 128 ] && ending="killed by signal $((status - 128))"
fi
echo "marked requests outlived: $outlived of $rounds; plain requests answered: $answered; server: $ending"
echo "log lines: $(wc -l < "$work/stderr"), of which 'connection failed': $(grep -c 'connection failed' "$work/stderr" || true), 'panic serving': $(grep -c 'panic serving' "$work/stderr" || true)"
