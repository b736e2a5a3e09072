#!/usr/bin/env bash
# Load benchmark of depot on both its event engines against h2o, lighttpd, nginx and the two floor
# servers (epoll and io_uring) on loopback, one core each.
#
# Usage: bench/run.sh PATH/TO/depot
#
# Every server serves the same fixture from a temporary directory, pinned to one core; the load
# generator (wrk, bulk_client for the large file, idle_client for the memory rows, burst_client for
# the burst row) runs on another.
# Each round runs every row against every server in turn (the order rotates from round to round);
# the table shows the median of the rounds and each server's ratio to depot. A memory row starts
# each server afresh before it measures it. The `depot` column runs DEPOT_ENGINE=io_uring where
# this machine allows io_uring (else epoll, with a note), `depot-epoll` the same binary with
# DEPOT_ENGINE=epoll; both take port 8080, so only one of them runs at a time, and each is started
# (and warmed up) again whenever the other has run in between. See bench/README.md.
#
# Environment (defaults in brackets):
#   BENCH_DURATION    seconds per run [8]
#   BENCH_ROUNDS      rounds; the table shows their median [3]
#   BENCH_WARMUP      seconds of warm-up per server before the first round [1]
#   BENCH_PEERS       peers to run besides depot [depot-epoll h2o lighttpd nginx floor floor-uring]
#   BENCH_ROWS        rows to run [1k-c1 1k-c50 1k-c500 64m-c4 1k-close-c50 idle-10k silent-10k
#                     stalled-head-10k stalled-body-10k slow-reader-2k after-burst burst-2k]
#   BENCH_SERVER_CPU  core for the servers [0]
#   BENCH_CLIENT_CPU  core for the load generator [1]
#   BENCH_PORT_BASE   first of the peers' loopback ports, one each [18081]
#   BENCH_CLIENT      the large-body client [bench/bulk_client of the same build as depot]
#   BENCH_IDLE_CLIENT the idle-connection client [bench/idle_client of the same build]
#   BENCH_BURST_CLIENT the burst row's client [bench/burst_client of the same build]
#   BENCH_FLOOR       the floor server [bench/floor_server of the same build]
#   BENCH_URING_FLOOR the io_uring floor server [bench/uring_floor_server of the same build]
set -euo pipefail

die() {
    echo "bench: $*" >&2
    exit 1
}
note() { echo "bench: $*" >&2; }

[ $# -eq 1 ] || die "usage: $0 PATH/TO/depot"
[ -x "$1" ] || die "no executable at $1 (build it first: make bench)"
depot=$(realpath "$1")

duration=${BENCH_DURATION:-8}
rounds=${BENCH_ROUNDS:-3}
warmup=${BENCH_WARMUP:-1}
read -r -a peers <<<"${BENCH_PEERS:-depot-epoll h2o lighttpd nginx floor floor-uring}"
all_rows="1k-c1 1k-c50 1k-c500 64m-c4 1k-close-c50 idle-10k silent-10k stalled-head-10k"
all_rows+=" stalled-body-10k slow-reader-2k after-burst burst-2k"
read -r -a rows <<<"${BENCH_ROWS:-$all_rows}"
server_cpu=${BENCH_SERVER_CPU:-0}
client_cpu=${BENCH_CLIENT_CPU:-1}
port_base=${BENCH_PORT_BASE:-18081}
bench_build=$(dirname "$depot")/../../bench
client=${BENCH_CLIENT:-$bench_build/bulk_client}
[ -x "$client" ] || die "no bulk_client at $client (build the bench preset, or set BENCH_CLIENT)"
client=$(realpath "$client")
idle_client=${BENCH_IDLE_CLIENT:-$bench_build/idle_client}
burst_client=${BENCH_BURST_CLIENT:-$bench_build/burst_client}
# Connections that the memory rows hold: 10,000 in the rows named -10k, 2,000 in the others.
held_connections=10000
# Seconds after the burst has closed before after-burst reads the memory again.
burst_settle=10

[[ $duration =~ ^[0-9]+$ && $duration -ge 1 && $duration -le 60 ]] ||
    die "BENCH_DURATION must be 1-60 seconds"
[[ $rounds =~ ^[0-9]+$ && $rounds -ge 1 && $rounds -le 9 ]] || die "BENCH_ROUNDS must be 1-9"
[[ $warmup =~ ^[0-9]+$ && $warmup -le 10 ]] || die "BENCH_WARMUP must be 0-10 seconds"
[ "$server_cpu" != "$client_cpu" ] || die "servers and load generator need different cores"
taskset -c "$server_cpu" true 2>/dev/null || die "core $server_cpu is not available"
taskset -c "$client_cpu" true 2>/dev/null || die "core $client_cpu is not available"
command -v wrk >/dev/null || die "wrk is missing (scripts/install-deps.sh bench)"
command -v curl >/dev/null || die "curl is missing (scripts/install-deps.sh bench)"

# Whether io_uring may be used here: the sysctl, then a ring actually set up (a container's
# seccomp filter refuses it without any sysctl saying so). Prints why not when it may not.
uring_refused() {
    local disabled probe=$bench_build/uring_probe answer
    disabled=$(cat /proc/sys/kernel/io_uring_disabled 2>/dev/null) || disabled=0
    if [ "$disabled" != 0 ]; then
        echo "kernel.io_uring_disabled is $disabled"
    elif [ ! -x "$probe" ]; then
        echo "no uring_probe at $probe (the bench preset builds it where liburing-dev is installed)"
    elif ! answer=$("$probe" 2>&1); then
        echo "${answer:-uring_probe failed}" | head -n 1
    else
        return 1
    fi
}

# The engine that the depot column asks for; depot-epoll always asks for epoll.
declare -A engine
engine[depot-epoll]=epoll
uring_refusal=""
if why=$(uring_refused); then
    engine[depot]=epoll
    uring_refusal=$why
    note "io_uring cannot be used here: $why"
    note "so depot runs on epoll too, and floor-uring is left out"
    kept=()
    for peer in "${peers[@]}"; do
        [ "$peer" = floor-uring ] || kept+=("$peer")
    done
    peers=("${kept[@]}")
else
    engine[depot]=io_uring
fi

declare -A port binary
port[depot]=8080
binary[depot]=$depot
i=0
for peer in "${peers[@]}"; do
    case $peer in
        depot-epoll)
            binary[$peer]=$depot
            port[$peer]=8080
            continue
            ;;
        h2o | lighttpd | nginx)
            binary[$peer]=$(command -v "$peer") ||
                die "$peer is missing (scripts/install-deps.sh bench)"
            ;;
        floor)
            binary[floor]=${BENCH_FLOOR:-$bench_build/floor_server}
            [ -x "${binary[floor]}" ] ||
                die "no floor_server at ${binary[floor]} (build the bench preset, or set BENCH_FLOOR)"
            binary[floor]=$(realpath "${binary[floor]}")
            ;;
        floor-uring)
            binary[$peer]=${BENCH_URING_FLOOR:-$bench_build/uring_floor_server}
            [ -x "${binary[$peer]}" ] ||
                die "no uring_floor_server at ${binary[$peer]} (build the bench preset, or set BENCH_URING_FLOOR)"
            binary[$peer]=$(realpath "${binary[$peer]}")
            ;;
        *) die "unknown peer '$peer' (depot-epoll, h2o, lighttpd, nginx, floor, floor-uring)" ;;
    esac
    port[$peer]=$((port_base + i))
    i=$((i + 1))
done
servers=(depot "${peers[@]}")
for row in "${rows[@]}"; do
    case $row in
        1k-c1 | 1k-c50 | 1k-c500 | 64m-c4 | 1k-close-c50) ;;
        idle-10k | silent-10k | stalled-head-10k | stalled-body-10k | slow-reader-2k | after-burst)
            [ -x "$idle_client" ] ||
                die "no idle_client at $idle_client (build the bench preset, or set BENCH_IDLE_CLIENT)"
            idle_client=$(realpath "$idle_client")
            ;;
        burst-2k)
            [ -x "$burst_client" ] ||
                die "no burst_client at $burst_client (build the bench preset, or set BENCH_BURST_CLIENT)"
            burst_client=$(realpath "$burst_client")
            ;;
        *) die "unknown row '$row'" ;;
    esac
done

# wrk and idle_client keep one socket per connection, and the servers need as many and more.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [[ " ${rows[*]} " == *-10k\ * ]] && (($(ulimit -n) < held_connections + 100)); then
    die "the -10k rows need $((held_connections + 100)) descriptors; the limit is $(ulimit -n)"
fi

# The row that times fresh requests during bursts of clients that do not read.
latency_row() { [ "$1" = burst-2k ]; }

# Rows that measure memory rather than speed.
memory_row() {
    case $1 in
        idle-10k | silent-10k | stalled-head-10k | stalled-body-10k | slow-reader-2k | after-burst)
            return 0
            ;;
    esac
    return 1
}

# The floor servers read a whole file into one buffer and send it at once: small files only. They
# answer whatever their one read of a head holds and know no request body, so of the waiting
# states they can hold only the silent connection.
skipped() {
    [ "$2" = floor ] || [ "$2" = floor-uring ] || return 1
    case $1 in
        64m-* | stalled-* | slow-reader-* | after-burst | burst-2k) return 0 ;;
    esac
    return 1
}

tmp=$(mktemp -d -t depot-bench.XXXXXX)
# The peers drop to an unprivileged user when started as root; they must read the fixture.
chmod 755 "$tmp"
declare -A server_pid  # PIDs of the running servers, stopped on exit
load_pid=""

# True while the process exists and is not a zombie waiting to be reaped.
alive() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

stop() {
    local pid=$1 i
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((i = 0; i < 50; i++)); do
        alive "$pid" || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    [ -z "$load_pid" ] || stop "$load_pid"
    local pid
    for pid in "${server_pid[@]}"; do
        stop "$pid"
    done
    rm -rf "$tmp"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

listening() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null || (exec 3<>"/dev/tcp/::1/$1") 2>/dev/null
}

# Test suites start depot on :8080 for a few seconds at a time, so a busy port gets a grace period.
for server in "${servers[@]}"; do
    for ((i = 0; i < 30; i++)); do
        listening "${port[$server]}" || break
        ((i > 0)) || note "port ${port[$server]} is in use; waiting up to 30 s for it to be free"
        sleep 1
    done
    ((i < 30)) ||
        die "port ${port[$server]} is in use; $server needs it (stop what listens there, or set BENCH_PORT_BASE)"
done

# The fixture: files of 1 KiB, 1 MiB, 5 MB and 64 MiB, the same bytes for every server.
mkdir -p "$tmp/web"
head -c 1024 /dev/urandom >"$tmp/web/1k.bin"
head -c $((1024 * 1024)) /dev/urandom >"$tmp/web/1m.bin"
head -c 5000000 /dev/urandom >"$tmp/web/5m.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$tmp/web/64m.bin"
chmod 755 "$tmp/web"
chmod 644 "$tmp/web/"*

# Unprivileged user and group for peers started as root.
if [ "$(id -u)" -eq 0 ]; then
    run_user=nobody
    run_group=$(id -gn nobody)
fi

configure_nginx() {
    local dir=$tmp/nginx
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
${run_user:+user $run_user $run_group;}
pid $dir/nginx.pid;
error_log $dir/error.log warn;
worker_rlimit_nofile 65536;
events {
    worker_connections 16384;
}
http {
    default_type application/octet-stream;
    access_log /dev/null;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000000;
    keepalive_timeout 3600s;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:${port[nginx]} backlog=4096;
        root $tmp/web;
    }
}
EOF
    launch=(nginx -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" -g "daemon off;")
}

configure_lighttpd() {
    local dir=$tmp/lighttpd
    # lighttpd cannot raise its descriptor limit past the hard limit, and then falls back to a few
    # thousand; it allows at most one connection per two descriptors.
    local fds
    fds=$(ulimit -n)
    ((fds <= 65536)) || fds=65536
    mkdir -p "$dir"
    # lighttpd opens its error log after it has dropped to the unprivileged user.
    [ -z "${run_user:-}" ] || chown "$run_user:$run_group" "$dir"
    cat >"$dir/lighttpd.conf" <<EOF
server.document-root = "$tmp/web"
server.bind = "127.0.0.1"
server.port = ${port[lighttpd]}
server.errorlog = "$dir/error.log"
server.modules = ("mod_accesslog")
accesslog.filename = "/dev/null"
server.max-worker = 0
server.max-keep-alive-requests = 1000000000
server.max-keep-alive-idle = 3600
server.max-fds = $fds
server.max-connections = $((fds / 2 < 16384 ? fds / 2 : 16384))
server.listen-backlog = 4096
mimetype.assign = (".bin" => "application/octet-stream")
# The memory rows send 16 KB heads and a GET with a body; lighttpd refuses both by default.
server.max-request-field-size = 65535
server.http-parseopts = ("method-get-body" => "enable")
${run_user:+server.username = \"$run_user\"}
${run_user:+server.groupname = \"$run_group\"}
EOF
    launch=(lighttpd -D -f "$dir/lighttpd.conf")
}

configure_h2o() {
    local dir=$tmp/h2o
    mkdir -p "$dir"
    cat >"$dir/h2o.conf" <<EOF
num-threads: 1
${run_user:+user: $run_user}
error-log: $dir/error.log
access-log: /dev/null
http1-request-timeout: 3600
max-connections: 16384
listen:
  host: 127.0.0.1
  port: ${port[h2o]}
hosts:
  "127.0.0.1:${port[h2o]}":
    paths:
      /:
        file.dir: $tmp/web
EOF
    launch=(h2o -m worker -c "$dir/h2o.conf")
}

# The two depot columns: one binary, one port, two engines.
is_depot() { [ "$1" = depot ] || [ "$1" = depot-epoll ]; }

# Starts one server pinned to the server core and waits until it answers HTTP. A server running
# on the same port (the other depot) is stopped first.
start_server() {
    local server=$1 pid other
    for other in "${!server_pid[@]}"; do
        if [ "$other" != "$server" ] && [ "${port[$other]}" = "${port[$server]}" ]; then
            stop "${server_pid[$other]}"
            unset "server_pid[$other]"
        fi
    done
    case $server in
        depot | depot-epoll)
            # depot serves ./web on :8080 and logs every request to standard output.
            (cd "$tmp" && DEPOT_MODE=release DEPOT_ENGINE=${engine[$server]} \
                exec taskset -c "$server_cpu" "$depot") >/dev/null 2>"$tmp/$server.err" &
            ;;
        floor | floor-uring)
            # Like depot, the floor servers log every request to standard output.
            taskset -c "$server_cpu" "${binary[$server]}" "${port[$server]}" "$tmp/web" \
                >/dev/null 2>"$tmp/$server.err" &
            ;;
        *)
            "configure_$server"
            taskset -c "$server_cpu" "${launch[@]}" >"$tmp/$server.out" 2>&1 &
            ;;
    esac
    pid=$!
    server_pid[$server]=$pid
    local i
    for ((i = 0; i < 100; i++)); do
        alive "$pid" || break
        if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:${port[$server]}/"; then
            break
        fi
        sleep 0.1
    done
    if ! alive "$pid"; then
        cat "$tmp/$server".* "$tmp/$server"/error.log 2>/dev/null | tail -n 20 >&2
        ! is_depot "$server" || note "is :8080 taken by another process?"
        die "$server stopped at start-up"
    fi
    ((i < 100)) || die "$server did not answer on port ${port[$server]} within 10 s"
    if is_depot "$server" && command -v ss >/dev/null &&
        ! ss -Hltnp "sport = :8080" | grep -q "pid=$pid,"; then
        die "something other than this depot answers on :8080"
    fi
}

# Checks that a server returns the fixture; depot may still answer 404, which is reported.
check_fixture() {
    local server=$1 file size got
    for file in 1k.bin 64m.bin; do
        if [ "$file" = 64m.bin ] && skipped 64m-c4 "$server"; then
            continue
        fi
        size=$(stat -c %s "$tmp/web/$file")
        got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 20 \
            "http://127.0.0.1:${port[$server]}/$file") || got="000 0"
        if [ "$got" != "200 $size" ]; then
            is_depot "$server" || die "$server answered '$got' (status, bytes) for /$file"
            note "WARNING: $server answers '$got' (status, bytes) for /$file, not '200 $size':" \
                "its figures measure that answer, not the file"
        fi
    done
}

# Prints "throughput p99_ms errors non2xx" for one wrk run.
run_wrk() {
    local url=$1 connections=$2 seconds=$3 out=$tmp/wrk.out
    shift 3
    taskset -c "$client_cpu" wrk -t1 -c"$connections" -d"${seconds}s" --timeout 10s --latency \
        "$@" "$url" >"$out" 2>&1 &
    load_pid=$!
    wait "$load_pid" || { cat "$out" >&2; die "wrk failed on $url"; }
    load_pid=""
    awk '
        function ms(text) {
            if (text ~ /us$/) return substr(text, 1, length(text) - 2) / 1000
            if (text ~ /ms$/) return substr(text, 1, length(text) - 2) + 0
            if (text ~ /m$/) return substr(text, 1, length(text) - 1) * 60000
            if (text ~ /s$/) return substr(text, 1, length(text) - 1) * 1000
            return text + 0
        }
        /^ +99%/ { p99 = ms($2) }
        /^Requests\/sec:/ { rate = $2 }
        /Socket errors:/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
        /Non-2xx or 3xx responses:/ { non2xx = $5 }
        END { printf "%s %s %d %d\n", rate + 0, p99 + 0, errors, non2xx }
    ' "$out"
}

# Prints "bytes_per_sec p99_ms errors non2xx" for one bulk_client run.
run_bulk() {
    local url=$1 connections=$2 seconds=$3 out=$tmp/bulk.out
    taskset -c "$client_cpu" "$client" "$url" "$connections" "$seconds" >"$out" 2>&1 &
    load_pid=$!
    wait "$load_pid" || true
    load_pid=""
    awk '{
        for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        printf "%s %s %d %d\n", v["bytes_per_sec"] + 0, v["p99_ms"] + 0, v["errors"], v["non2xx"]
    }' "$out"
}

# A process and all its descendants (nginx and h2o serve from children), one PID a line.
tree_pids() {
    local child
    echo "$1"
    while read -r child; do
        tree_pids "$child"
    done < <(grep -ls "^PPid:[[:space:]]*$1\$" /proc/[0-9]*/status | cut -d/ -f3)
}

# Prints "rss_kib mappings descriptors" summed over a process and its descendants: resident memory,
# lines of /proc/PID/maps, open descriptors.
tree_memory() {
    local pid rss=0 maps=0 fds=0 n
    while read -r pid; do
        n=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || true
        rss=$((rss + ${n:-0}))
        n=$(wc -l <"/proc/$pid/maps" 2>/dev/null) || true
        maps=$((maps + ${n:-0}))
        n=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l) || true
        fds=$((fds + ${n:-0}))
    done < <(tree_pids "$1")
    echo "$rss $maps $fds"
}

# Prints "kib_per_connection maps_per_connection errors non2xx" for one idle_client run in `mode`
# against the server with PID `pid`: how much its resident memory and its count of memory mappings
# grow for each connection held in that state. Connections not held or closed by the server count
# as errors.
run_held() {
    local url=$1 connections=$2 pid=$3 mode=$4 out=$tmp/idle.out i
    local rss_before maps_before fds_before rss_after maps_after fds held
    read -r rss_before maps_before fds_before < <(tree_memory "$pid")
    : >"$out"  # polled below before the client may have opened it
    # The client holds at most 120 s; it is stopped as soon as the memory is read.
    taskset -c "$client_cpu" "$idle_client" "$url" "$connections" 120 "$mode" >"$out" 2>&1 &
    load_pid=$!
    for ((i = 0; i < 1300; i++)); do
        grep -q '^ready' "$out" && break
        alive "$load_pid" || break
        sleep 0.1
    done
    # A connection the client holds may still wait in the server's accept queue: give the server
    # up to 10 s to take them all, then a moment to go back to waiting after the last read.
    held=$(sed -n 's/^ready held=\([0-9]*\).*/\1/p' "$out")
    for ((i = 0; i < 50; i++)); do
        read -r _ _ fds < <(tree_memory "$pid")
        ((fds < fds_before + ${held:-0})) || break
        sleep 0.2
    done
    sleep 0.5
    read -r rss_after maps_after _ < <(tree_memory "$pid")
    stop "$load_pid"
    load_pid=""
    awk -v rss="$((rss_after - rss_before))" -v maps="$((maps_after - maps_before))" \
        -v n="$connections" '
        { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[$1 "." kv[1]] = kv[2] } }
        END {
            held = v["ready.held"] + 0
            kib = held > 0 ? rss / held : 0
            per = held > 0 ? maps / held : 0
            # Held at the end: those the server closed before or after "ready" count once.
            printf "%.3f %.3f %d %d\n", kib, per, n - v["done.held"], v["done.non2xx"]
        }' "$out"
}

# Prints "mib_difference maps_difference errors non2xx" for the after-burst row: `connections`
# requests with 16 KB heads in flight at once, answered and closed, then `burst_settle` seconds of
# quiet; the server's resident memory and mappings then, against those before the burst.
run_burst() {
    local url=$1 connections=$2 pid=$3 out=$tmp/idle.out
    local rss_before maps_before rss_after maps_after
    read -r rss_before maps_before _ < <(tree_memory "$pid")
    taskset -c "$client_cpu" "$idle_client" "$url" "$connections" 120 burst >"$out" 2>&1 &
    load_pid=$!
    wait "$load_pid" || true
    load_pid=""
    sleep "$burst_settle"
    read -r rss_after maps_after _ < <(tree_memory "$pid")
    awk -v rss="$((rss_after - rss_before))" -v maps="$((maps_after - maps_before))" \
        -v n="$connections" '
        { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[$1 "." kv[1]] = kv[2] } }
        END {
            printf "%.3f %d %d %d\n", rss / 1024, maps, n - v["done.held"], v["done.non2xx"]
        }' "$out"
}

# Prints "during_ms after_ms errors 0 rss_mib" for the burst row: burst_client's three bursts of
# `connections` non-reading clients of the 5 MB file; the slowest fresh request while a burst came in
# or was closed, the slowest of the ten a second after each burst was in place, and the server's
# resident memory 2 s after the last burst closed.
run_burst_latency() {
    local base=$1 connections=$2 pid=$3 out=$tmp/burst.out
    local pids
    mapfile -t pids < <(tree_pids "$pid")
    taskset -c "$client_cpu" "$burst_client" "$base/5m.bin" "$base/1k.bin" "$connections" \
        "${pids[@]}" >"$out" 2>&1 &
    load_pid=$!
    wait "$load_pid" || true
    load_pid=""
    awk -v n="$connections" '
        { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[$1 "." kv[1]] = kv[2] } }
        END {
            if (!("done.worst_ms" in v)) { printf "-1 -1 %d 0 0\n", 3 * n; exit }
            printf "%s %s %d 0 %.1f\n", v["done.during_ms"], v["done.worst_ms"], v["done.errors"],
                v["done.rss_kib"] / 1024
        }' "$out"
}

# Runs one row against one server for `seconds`.
measure() {
    local row=$1 server=$2 seconds=$3
    local base=http://127.0.0.1:${port[$server]} pid=${server_pid[$server]}
    case $row in
        1k-c1) run_wrk "$base/1k.bin" 1 "$seconds" ;;
        1k-c50) run_wrk "$base/1k.bin" 50 "$seconds" ;;
        1k-c500) run_wrk "$base/1k.bin" 500 "$seconds" ;;
        64m-c4) run_bulk "$base/64m.bin" 4 "$seconds" ;;
        1k-close-c50) run_wrk "$base/1k.bin" 50 "$seconds" -H "Connection: close" ;;
        idle-10k) run_held "$base/1k.bin" "$held_connections" "$pid" idle ;;
        silent-10k) run_held "$base/1k.bin" "$held_connections" "$pid" silent ;;
        stalled-head-10k) run_held "$base/1k.bin" "$held_connections" "$pid" stalled-head ;;
        stalled-body-10k) run_held "$base/1k.bin" "$held_connections" "$pid" stalled-body ;;
        slow-reader-2k) run_held "$base/1m.bin" 2000 "$pid" slow-reader ;;
        after-burst) run_burst "$base/1k.bin" 2000 "$pid" ;;
        burst-2k) run_burst_latency "$base" 2000 "$pid" ;;
    esac
}

# Stops a server and starts it again, so that a memory row measures it from its state at start
# (and one answered request), not with what earlier rows left in its heap and pools.
restart_server() {
    local server=$1
    [ -z "${server_pid[$server]:-}" ] || stop "${server_pid[$server]}"
    unset "server_pid[$server]"
    start_server "$server"
    curl -s -o /dev/null --max-time 5 "http://127.0.0.1:${port[$server]}/1k.bin" || true
}

# The event engine a depot process runs, as its descriptors and mappings show: a ring (io_uring)
# or an epoll set.
engine_of() {
    local pid=$1
    if readlink "/proc/$pid/fd/"* 2>/dev/null | grep -q '^anon_inode:\[io_uring\]' ||
        grep -q '\[io_uring\]' "/proc/$pid/maps" 2>/dev/null; then
        echo io_uring
    elif readlink "/proc/$pid/fd/"* 2>/dev/null | grep -q '^anon_inode:\[eventpoll\]'; then
        echo epoll
    else
        echo unknown
    fi
}

declare -A ran  # the engine each depot column was seen to run
# Starts a server, checks its fixture, notes a depot's engine and warms the server up.
bring_up() {
    local server=$1 seen
    start_server "$server"
    check_fixture "$server"
    if is_depot "$server"; then
        seen=$(engine_of "${server_pid[$server]}")
        if [ "$seen" != "${engine[$server]}" ] && [ "${ran[$server]:-}" != "$seen" ]; then
            note "WARNING: $server was asked for DEPOT_ENGINE=${engine[$server]} but runs $seen"
        fi
        ran[$server]=$seen
    fi
    if ((warmup > 0)); then
        measure 1k-c50 "$server" "$warmup" >/dev/null
        skipped 64m-c4 "$server" || measure 64m-c4 "$server" "$warmup" >/dev/null
    fi
}

version() {
    case $1 in
        depot | depot-epoll)
            echo "depot $(git -C "$(dirname "$depot")" describe --always --dirty 2>/dev/null || echo '?')," \
                "engine ${ran[$1]:-?} (DEPOT_ENGINE=${engine[$1]})"
            ;;
        nginx) nginx -v 2>&1 | sed 's/.*: //' ;;
        lighttpd) lighttpd -v 2>&1 | head -n 1 | cut -d' ' -f1 ;;
        h2o) h2o --version | head -n 1 | sed 's/ version /\//' ;;
        floor) echo "floor_server of the same build (bench/floor_server.cpp), epoll" ;;
        floor-uring) echo "uring_floor_server of the same build (bench/uring_floor_server.cpp), io_uring" ;;
    esac
}

runs=0
seconds=0
for row in "${rows[@]}"; do
    for server in "${servers[@]}"; do
        skipped "$row" "$server" && continue
        runs=$((runs + rounds))
        # A memory row takes a restart and a few seconds, whatever the duration.
        if latency_row "$row"; then
            seconds=$((seconds + rounds * 30))
        elif [ "$row" = after-burst ]; then
            seconds=$((seconds + rounds * (burst_settle + 4)))
        elif memory_row "$row"; then
            seconds=$((seconds + rounds * 6))
        else
            seconds=$((seconds + rounds * (duration + 1)))
        fi
    done
done
note "${#servers[@]} servers, ${#rows[@]} rows, $rounds rounds of ${duration} s:" \
    "$runs runs, about $(((seconds + ${#servers[@]} * 3 * warmup) / 60 + 1)) min"

for server in "${servers[@]}"; do
    bring_up "$server"
done

results=$tmp/results
: >"$results"
for ((round = 1; round <= rounds; round++)); do
    # Rotate the order so that no server always runs first or last.
    order=()
    for ((i = 0; i < ${#servers[@]}; i++)); do
        order+=("${servers[$(((i + round - 1) % ${#servers[@]}))]}")
    done
    for row in "${rows[@]}"; do
        for server in "${order[@]}"; do
            ! skipped "$row" "$server" || continue
            if memory_row "$row" || latency_row "$row"; then
                restart_server "$server"
            elif [ -z "${server_pid[$server]:-}" ]; then
                bring_up "$server"  # the other depot ran in between
            fi
            # Not in a subshell: the exit trap must see the load generator's PID.
            measure "$row" "$server" "$duration" >"$tmp/run"
            read -r rate p99 errors non2xx extra <"$tmp/run"
            echo "$row $server $round $rate $p99 $errors $non2xx ${extra:-0}" >>"$results"
            if latency_row "$row"; then
                figure="worst fresh request $rate ms during the bursts, $p99 ms after them;"
                figure+=" $extra MiB after"
            elif [ "$row" = after-burst ]; then
                figure="$rate MiB and $p99 mappings more than before the burst"
            elif memory_row "$row"; then
                figure="$rate KiB and $p99 mappings per connection"
            else
                figure="$(printf '%.0f' "$rate")/s p99 ${p99} ms"
            fi
            note "round $round/$rounds $row $server: $figure errors $errors non-2xx $non2xx"
            sleep 0.5  # let closed connections drain before the next run
        done
    done
done

# Median of the values in column $3 of the results for row $1 and server $2.
median() {
    local values
    mapfile -t values < <(awk -v r="$1" -v s="$2" -v c="$3" '$1 == r && $2 == s { print $c }' \
        "$results" | sort -g)
    local n=${#values[@]}
    if ((n % 2)); then
        echo "${values[$((n / 2))]}"
    else
        awk -v a="${values[$((n / 2 - 1))]}" -v b="${values[$((n / 2))]}" 'BEGIN { print (a + b) / 2 }'
    fi
}

sum() {
    awk -v r="$1" -v s="$2" -v c="$3" '$1 == r && $2 == s { n += $c } END { print n + 0 }' "$results"
}

echo
echo "depot load benchmark: median of $rounds rounds of ${duration} s;" \
    "servers on core $server_cpu, load generator on core $client_cpu"
for server in "${servers[@]}"; do
    printf '  %-11s %s\n' "$server" "$(version "$server")"
done
[ -z "$uring_refusal" ] || echo "  io_uring cannot be used here ($uring_refusal)"
printf '  %-11s %s\n' load "$(wrk -v 2>&1 | head -n 1 | cut -d' ' -f1-2), bulk_client, idle_client, burst_client"
echo "  ratio = server / depot: throughput above 1.00 and p99 below 1.00 mean the server beats depot;"
echo "  memory rows show server memory and mappings per connection held (after-burst: MiB and"
echo "  mappings above the figures before the burst): there below 1.00 beats depot; burst-2k shows"
echo "  the slowest fresh request during and after bursts of clients that do not read (lower beats"
echo "  depot) and resident MiB after them"
echo
format='%-16s %-11s %16s %11s %9s %9s  %s\n'
header=""
for row in "${rows[@]}"; do
    # A header line for each run of speed rows, of memory rows and of latency rows.
    if latency_row "$row" && [ "$header" != latency ]; then
        [ -z "$header" ] || echo
        header=latency
        printf "$format" row server "during (ms)" "after (ms)" "dur/depot" "aft/depot" notes
    elif memory_row "$row" && [ "$header" != memory ]; then
        [ -z "$header" ] || echo
        header=memory
        printf "$format" row server memory "maps/conn" "mem/depot" "map/depot" notes
    elif ! memory_row "$row" && ! latency_row "$row" && [ "$header" != speed ]; then
        [ -z "$header" ] || echo
        header=speed
        printf "$format" row server throughput "p99 (ms)" "thr/depot" "p99/depot" notes
    fi
    depot_rate=$(median "$row" depot 4)
    depot_p99=$(median "$row" depot 5)
    for server in "${servers[@]}"; do
        if skipped "$row" "$server"; then
            printf "$format" "$row" "$server" n/a n/a n/a n/a "not measured"
            continue
        fi
        rate=$(median "$row" "$server" 4)
        p99=$(median "$row" "$server" 5)
        errors=$(sum "$row" "$server" 6)
        non2xx=$(sum "$row" "$server" 7)
        notes=""
        if latency_row "$row"; then
            notes+="$(median "$row" "$server" 8) MiB after; "
        fi
        if ((errors > 0)) && memory_row "$row"; then
            notes+="connections not held $errors; "
        elif ((errors > 0)); then
            notes+="socket errors $errors; "
        fi
        ((non2xx == 0)) || notes+="non-2xx $non2xx"
        awk -v row="$row" -v server="$server" -v rate="$rate" -v p99="$p99" -v dr="$depot_rate" \
            -v dp="$depot_p99" -v notes="$notes" -v format="$format" -v memory="$header" 'BEGIN {
                if (memory == "latency") thr = sprintf("%.2f", rate)
                else if (row ~ /^64m/) thr = sprintf("%.0f MiB/s", rate / 1048576)
                else if (row == "after-burst") thr = sprintf("%.1f MiB", rate)
                else if (memory == "memory") thr = sprintf("%.2f KiB/conn", rate)
                else thr = sprintf("%.0f req/s", rate)
                r1 = dr > 0 && rate >= 0 ? sprintf("%.2f", rate / dr) : "n/a"
                r2 = dp > 0 && p99 >= 0 ? sprintf("%.2f", p99 / dp) : "n/a"
                if (row == "after-burst") p = sprintf("%+d", p99)
                else p = sprintf("%.2f", p99)
                printf format, row, server, thr, p, r1, r2, notes
            }'
    done
done
