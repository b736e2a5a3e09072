#!/usr/bin/env bash
# Kernel entries per request: starts a server, loads it with wrk for a few seconds while a tracer
# counts the system calls of its process tree, and prints the calls per request (by name and in
# all), from wrk's count of requests.
#
# Usage: bench/count_calls.sh PORT COMMAND [ARG...]
#   Runs COMMAND pinned to one core in a temporary directory whose web/ holds 1k.bin (depot and the
#   floor servers serve ./web by default), with standard output to /dev/null and DEPOT_MODE=release
#   unless set; waits until http://127.0.0.1:PORT/1k.bin answers 200, attaches the tracer to every
#   process and thread of the server, runs wrk against that file, detaches and prints the table.
#   The network is the caller's: depot takes port 8080, so run it in a namespace of your own:
#     unshare -n sh -c 'ip link set lo up; bench/count_calls.sh 8080 build/bench/src/app/depot'
#     unshare -n sh -c 'ip link set lo up; bench/count_calls.sh 18080 build/bench/bench/floor_server 18080'
#
# Environment (defaults in brackets):
#   COUNT_SECONDS      seconds of load [3]
#   COUNT_CONNECTIONS  wrk's connections [50]
#   COUNT_CLOSE        1: every request asks for Connection: close [0]
#   COUNT_TOOL         strace (strace -c -f) or perf (perf trace -s) [strace]
#   BENCH_SERVER_CPU / BENCH_CLIENT_CPU  core for the server / for wrk [0 / 1]
#
# A traced server runs slower (an epoll server here at about a quarter of its rate, under either
# tool), so the calls whose number depends on how much one wake-up finds ready (epoll_wait,
# io_uring_enter) come out other than untraced; the calls made once per request do not change.
set -euo pipefail

die() {
    echo "count_calls: $*" >&2
    exit 1
}

[ $# -ge 2 ] || die "usage: $0 PORT COMMAND [ARG...]"
port=$1
shift
[[ $port =~ ^[0-9]+$ ]] || die "PORT must be a number"
command=("$@")
# The server starts in the fixture's directory: a command given as a path must still be found.
[[ ${command[0]} != */* ]] || command[0]=$(realpath "${command[0]}")
seconds=${COUNT_SECONDS:-3}
connections=${COUNT_CONNECTIONS:-50}
server_cpu=${BENCH_SERVER_CPU:-0}
client_cpu=${BENCH_CLIENT_CPU:-1}
[[ $seconds =~ ^[0-9]+$ && $seconds -ge 1 && $seconds -le 60 ]] || die "COUNT_SECONDS must be 1-60"
[[ $connections =~ ^[0-9]+$ && $connections -ge 1 ]] || die "COUNT_CONNECTIONS must be a number"
command -v wrk >/dev/null || die "wrk is missing (scripts/install-deps.sh bench)"
tool=${COUNT_TOOL:-strace}
case $tool in
    strace) command -v strace >/dev/null || die "strace is missing (scripts/install-deps.sh bench)" ;;
    perf) perf trace -s -- true >/dev/null 2>&1 || die "perf trace does not work here" ;;
    *) die "COUNT_TOOL must be strace or perf" ;;
esac
header=()
[ "${COUNT_CLOSE:-0}" != 1 ] || header=(-H "Connection: close")

tmp=$(mktemp -d -t count-calls.XXXXXX)
server_pid=""
tracer_pid=""
cleanup() {
    local status=$? pid
    trap - EXIT INT TERM
    for pid in $tracer_pid $server_pid; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$tmp/web"
head -c 1024 /dev/urandom >"$tmp/web/1k.bin"
url=http://127.0.0.1:$port/1k.bin
! curl -s -o /dev/null --max-time 1 "$url" || die "something already answers on port $port"

(cd "$tmp" && DEPOT_MODE=${DEPOT_MODE:-release} exec taskset -c "$server_cpu" "${command[@]}") \
    >/dev/null 2>"$tmp/server.err" &
server_pid=$!
for ((i = 0; i < 100; i++)); do
    kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.err" >&2; die "the server stopped at start"; }
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$url")" != 200 ] || break
    sleep 0.1
done
((i < 100)) || die "no 200 for $url within 10 s"

# The server's process and its children (a master's workers), one PID a line.
tree_pids() {
    local child
    echo "$1"
    while read -r child; do
        tree_pids "$child"
    done < <(grep -ls "^PPid:[[:space:]]*$1\$" /proc/[0-9]*/status | cut -d/ -f3)
}
mapfile -t pids < <(tree_pids "$server_pid")

# The tracer prints its summary to $tmp/trace when it is interrupted. io-wq workers cannot be
# traced (strace says so), and make no system calls of their own.
if [ "$tool" = strace ]; then
    targets=()
    for pid in "${pids[@]}"; do
        targets+=(-p "$pid")
    done
    strace -c -f -o "$tmp/trace" "${targets[@]}" 2>"$tmp/tracer.err" &
else
    pid_list=$(IFS=,; echo "${pids[*]}")
    perf trace -s -p "$pid_list" -o "$tmp/trace" >/dev/null 2>"$tmp/tracer.err" &
fi
tracer_pid=$!
sleep 1  # attached to every thread before the load starts

taskset -c "$client_cpu" wrk -t1 -c"$connections" -d"${seconds}s" "${header[@]}" "$url" \
    >"$tmp/wrk.out" 2>&1 || { cat "$tmp/wrk.out" >&2; die "wrk failed"; }
kill -INT "$tracer_pid"
wait "$tracer_pid" || true
tracer_pid=""
requests=$(awk '/requests in/ { print $1 }' "$tmp/wrk.out")
[ -n "$requests" ] && ((requests > 0)) || { cat "$tmp/wrk.out" >&2; die "wrk made no requests"; }
[ -s "$tmp/trace" ] || { cat "$tmp/tracer.err" >&2; die "$tool wrote no summary"; }
non2xx=$(awk '/Non-2xx or 3xx responses:/ { print $5 }' "$tmp/wrk.out")
errors=$(awk '/Socket errors:/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' "$tmp/wrk.out")

echo "count_calls: ${command[*]}"
echo "  $requests requests in $seconds s under $tool ($((requests / seconds)) req/s traced)," \
    "wrk -c$connections${header[*]:+ with Connection: close}, non-2xx ${non2xx:-0}, socket errors ${errors:-0}"
# strace -c: "% time seconds usecs/call calls [errors] syscall" rows between dashed lines, then
# a total row. perf trace -s: per thread, "syscall calls errors total min avg max stddev" rows.
awk -v tool="$tool" -v requests="$requests" '
    tool == "strace" && /^-/ { table = !table; next }
    tool == "strace" && table && NF >= 5 { calls[$NF] += $4 }
    tool == "perf" && /^ +-+ +-+/ { table = 1; next }
    tool == "perf" && table && NF == 0 { table = 0 }
    tool == "perf" && table && $2 ~ /^[0-9]+$/ { calls[$1] += $2 }
    END {
        # A key in front sorts the calls by number and the total last; cut takes it off.
        for (name in calls) {
            total += calls[name]
            printf "1\t%12.3f  %s\n", calls[name] / requests, name
        }
        printf "0\t%12.3f  %s\n", total / requests, "total"
    }' "$tmp/trace" | sort -t$'\t' -k1,1nr -k2,2gr | cut -f2- |
    awk 'BEGIN { print "  calls/request  system call" } { print }'
