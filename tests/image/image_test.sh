#!/usr/bin/env bash
# Tests of the container image built from the static build in BUILD_DIR (preset image). Needs root,
# runc and umoci; `make test` installs them and builds BUILD_DIR first.
#   image_test.sh run BUILD_DIR            builds the image, unpacks it with umoci and runs it with
#                                          runc in a network namespace of its own
#   image_test.sh reproducible BUILD_DIR   builds the image twice, the second time from a copy of
#                                          the tree compiled at another path, and compares digests
set -euo pipefail

mode=${1:?usage: $0 run|reproducible BUILD_DIR}
build=$(cd "${2:?usage: $0 run|reproducible BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
[ -x "$build/src/app/depot" ] || { echo "no $build/src/app/depot: run make image first" >&2; exit 1; }

work=$(mktemp -d)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# ---- Two builds give the same digest ----

if [ "$mode" = reproducible ]; then
  trap 'rm -rf "$work"' EXIT
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct)}
  export DEPOT_IMAGE_REVISION=${DEPOT_IMAGE_REVISION:-$(git -C "$source_dir" rev-parse HEAD)}
  first=$("$source_dir/scripts/build-image.sh" "$build" "$work/first")
  # The same sources at another path, with another umask, compiled again.
  mkdir "$work/elsewhere"
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 cp --parents -t "$work/elsewhere" 2>/dev/null || true)
  (
    umask 077
    cd "$work/elsewhere"
    cmake --preset image >/dev/null
    cmake --build --preset image -j 2 >/dev/null
  )
  second=$("$source_dir/scripts/build-image.sh" "$work/elsewhere/build/image" "$work/second")
  again=$("$source_dir/scripts/build-image.sh" "$build" "$work/again")
  echo "first:  $first"
  echo "second: $second"
  [ "$first" = "$again" ] || fail "the same build packed twice gives two digests: $first, $again"
  [ "$first" = "$second" ] || fail "a build of the same sources elsewhere gives another digest"
  cmp -s "$work/first/depot-image.tar" "$work/again/depot-image.tar" ||
    fail "the archives of the same build differ"
  exit $((failures > 0))
fi

[ "$mode" = run ] || { echo "usage: $0 run|reproducible BUILD_DIR" >&2; exit 2; }

# ---- The image under runc ----

# A network namespace of the test's own: the containers share it, so that port 8080 is theirs.
if [ "${DEPOT_IMAGE_TEST_NETNS:-}" != 1 ]; then
  rm -rf "$work"
  exec env DEPOT_IMAGE_TEST_NETNS=1 unshare --net -- "$0" "$@"
fi
ip link set lo up

state=$work/runc
container=depot-image-test-$$
runc_pid=
second=
cleanup() {
  if [ -n "$second" ]; then
    kill "$second" 2>/dev/null || true
  fi
  if [ -n "$runc_pid" ]; then
    runc --root "$state" kill "$container" KILL 2>/dev/null || true
    wait "$runc_pid" 2>/dev/null || true
  fi
  runc --root "$state" delete --force "$container" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$source_dir/scripts/build-image.sh" "$build" "$work/image" >/dev/null
# The bundle of the README's recipe.
"$source_dir/scripts/runc-bundle.sh" \
  "$work/image/oci:$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" \
  "$work/bundle"
rootfs=$work/bundle/rootfs

# ---- What the image holds ----

# The sample site is the one the repository tracks, with git's modes; files a user put in web/ stay
# out. Checked on a clone whose web/ has an untracked file of its own and an edited tracked one.
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  git clone -q --shared "$source_dir" "$work/clone"
  cp "$source_dir/scripts/image-root.sh" "$work/clone/scripts/"
  printf 'private' >"$work/clone/web/private.txt"
  chmod 0600 "$work/clone/web/private.txt"
  printf 'edited' >>"$work/clone/web/index.html"
  (umask 077 && "$work/clone/scripts/image-root.sh" "$build" "$work/clone-root")
  want=$(git -C "$source_dir" ls-tree -r --full-tree HEAD -- web/ |
    awk -F'\t' '{ split($1, f, " "); sub(/^web\//, "", $2); print $2, substr(f[1], 4) }')
  got=$(cd "$work/clone-root/srv/depot/web" && find . -type f -printf '%P %m\n' | sort)
  [ "$got" = "$(sort <<<"$want")" ] || fail "the image's sample site: $got; want $want"
  cmp -s "$work/clone-root/srv/depot/web/index.html" <(git -C "$source_dir" show HEAD:web/index.html) ||
    fail "the image's index.html is not the committed one"
  [ "$(cd "$rootfs/srv/depot/web" && find . -printf '%P %m\n' | sort)" = \
    "$(cd "$work/clone-root/srv/depot/web" && find . -printf '%P %m\n' | sort)" ] ||
    fail "make image packed another sample site: $(cd "$rootfs/srv/depot/web" && find .)"
  # The Containerfile's build stage has no git: its context keeps the same files of web/.
  ignored=$(sed -n 's|^!web/||p' "$source_dir/.dockerignore" | sort)
  [ "$ignored" = "$(git -C "$source_dir" ls-files web/ | sed 's|^web/||' | sort)" ] ||
    fail ".dockerignore lets in web/ $ignored, not the tracked files"
fi

# The README's sizes, against this build: within a tenth of each figure.
readme_sizes=$(grep -Eo 'The image is [0-9.]+ MB compressed; unpacked, the stripped binary takes [0-9.]+ MB and its debug information [0-9.]+ MB' \
  "$source_dir/README.md" | grep -Eo '[0-9.]+' | tr '\n' ' ')
manifest=$(jq -r '.manifests[0].digest | sub("sha256:"; "")' "$work/image/oci/index.json")
layer_size=$(jq '.layers[0].size' "$work/image/oci/blobs/sha256/$manifest")
binary_size=$(stat -c %s "$rootfs/usr/bin/depot")
debug_size=$(find "$rootfs/usr/lib/debug" -name '*.debug' -printf '%s\n')
read -r readme_layer readme_binary readme_debug <<<"$readme_sizes"
for figure in "compressed image:$readme_layer:$layer_size" "stripped binary:$readme_binary:$binary_size" \
              "debug information:$readme_debug:$debug_size"; do
  IFS=: read -r what said actual <<<"$figure"
  [ -n "$said" ] || { fail "README.md gives no size of the $what"; continue; }
  awk -v said="$said" -v actual="$actual" \
    'BEGIN { exit !(actual >= said * 1e6 * 0.9 && actual <= said * 1e6 * 1.1) }' ||
    fail "README.md gives the $what as $said MB; this build makes $(awk -v a="$actual" 'BEGIN { printf "%.2f", a / 1e6 }') MB"
done

# What the image sets, as umoci derived it for the runtime.
config=$work/bundle/config.json
[ "$(jq -c .process.user "$config")" = '{"uid":65532,"gid":65532}' ] ||
  fail "user: $(jq -c .process.user "$config")"
[ "$(jq -c .process.args "$config")" = '["/usr/bin/tini","--","/usr/bin/depot"]' ] ||
  fail "command: $(jq -c .process.args "$config")"
[ "$(jq -r .process.cwd "$config")" = /srv/depot ] || fail "working directory: $(jq -r .process.cwd "$config")"
jq -e '.process.env | index("DEPOT_MODE=release")' "$config" >/dev/null || fail "DEPOT_MODE is not release"

# The test's media-type files, mounted below the sample site.
mkdir "$work/types"
printf 'wOF2' >"$work/types/font.woff2"
printf 'export const a = 1;\n' >"$work/types/module.mjs"
printf '\0asm\1\0\0\0' >"$work/types/code.wasm"

# The runtime side, as an operator would harden it beyond the README's bundle: no capabilities at
# all, a read-only root. EXTRA_MOUNTS adds mounts (a JSON array).
configure() {
  jq --arg types "$work/types" --argjson extra "$1" '
    .process.capabilities = {}
    | .process.noNewPrivileges = true
    | .root.readonly = true
    | .mounts += [{"destination": "/srv/depot/web/types", "type": "bind", "source": $types,
                   "options": ["rbind", "ro"]}]
    | .mounts += $extra' "$work/config.orig" >"$config"
}
cp "$config" "$work/config.orig"

# Starts the container in the background; waits for its first answer, to a request for a file that
# is not there, so that no media type has been looked up yet.
start() {
  : >"$work/out"
  : >"$work/err"
  runc --root "$state" run --bundle "$work/bundle" "$container" >"$work/out" 2>"$work/err" &
  runc_pid=$!
  for _ in $(seq 500); do
    curl -s -o /dev/null "http://127.0.0.1:8080/not-there" && return 0
    kill -0 "$runc_pid" 2>/dev/null || break
    sleep 0.02
  done
  fail "the container did not answer: $(cat "$work/err")"
  return 1
}

# Ends the container by SIGTERM to the runtime's first process, as `podman stop` and the kubelet
# do. Sets stop_status to the exit status, or to "none" when the container did not end within 5 s
# (the runtimes' grace periods are 10 s and more).
stop() {
  runc --root "$state" kill "$container" TERM
  stop_status=none
  for _ in $(seq 100); do
    if ! kill -0 "$runc_pid" 2>/dev/null; then
      stop_status=0
      wait "$runc_pid" || stop_status=$?
      runc_pid=
      runc --root "$state" delete --force "$container" 2>/dev/null || true
      return
    fi
    sleep 0.05
  done
  runc --root "$state" kill "$container" KILL
  wait "$runc_pid" || true
  runc_pid=
  runc --root "$state" delete --force "$container"
}

# ---- The README's recipe, and its engine checks ----

# The checks as the README gives them, letter for letter: every depot on the host, and the depot
# of one container, the child of the container's first process (tini), whose PID is in $init.
check_all='for pid in $(pgrep -x depot); do echo "$pid $(find /proc/$pid/fd -lname '"'"'anon_inode:\[io_uring\]'"'"' | wc -l)"; done'
check_container='for pid in $(pgrep -P "$init" -x depot); do echo "$pid $(find /proc/$pid/fd -lname '"'"'anon_inode:\[io_uring\]'"'"' | wc -l)"; done'
for check in "$check_all" "$check_container"; do
  grep -qF -- "$check" "$source_dir/README.md" || fail "README.md no longer holds the check: $check"
done

# The bundle as the script leaves it, run as the README runs it. umoci's bundle has no seccomp
# filter, so depot takes io_uring unless the kernel refuses it to everyone but root.
cp "$work/config.orig" "$config"
if start; then
  got=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:8080/" || true)
  [ "$got" = 200 ] || fail "GET / under the README's bundle: $got"

  init=$(runc --root "$state" state "$container" | jq .pid)
  server=$(pgrep -P "$init" -x depot || true)
  # A second depot, on epoll, in a network namespace of its own where port 8080 is free.
  mkdir "$work/second"
  (cd "$work/second" && DEPOT_ENGINE=epoll DEPOT_MODE=release exec unshare --net -- \
    "$build/src/app/depot" >/dev/null 2>&1) &
  second=$!
  for _ in $(seq 250); do
    [ "$(readlink "/proc/$second/exe" 2>/dev/null)" = "$build/src/app/depot" ] && break
    sleep 0.02
  done

  one=$(init=$init bash -c "$check_container")
  rings=${one#* }
  [ "${one%% *}" = "$server" ] && [ "$(wc -l <<<"$one")" = 1 ] ||
    fail "the container's check printed \"$one\", not one line for depot ($server)"
  disabled=$(cat /proc/sys/kernel/io_uring_disabled 2>/dev/null || echo 0)
  if [ "$disabled" = 0 ] && ! jq -e '.linux.seccomp' "$config" >/dev/null; then
    [ "$rings" -ge 1 ] 2>/dev/null || fail "the container's depot shows \"$rings\" rings, want io_uring's"
  fi
  all=$(bash -c "$check_all" 2>/dev/null)  # a depot of someone else's may end in between
  grep -qx "$server $rings" <<<"$all" || fail "the check of every depot has no line \"$server $rings\": $all"
  grep -qx "$second 0" <<<"$all" || fail "the check of every depot has no line \"$second 0\": $all"
  ! grep -q "^$init " <<<"$all" || fail "the check of every depot counts tini: $all"
  kill "$second"
  wait "$second" 2>/dev/null || true
  second=
  stop
fi

# ---- The image under the hardened runtime ----

configure '[]'
if start; then
  for host in 127.0.0.1 '[::1]'; do
    got=$(curl -s -o /dev/null -w '%{http_code}' "http://$host:8080/" || true)
    [ "$got" = 200 ] || fail "GET / over $host: $got"
  done
  for case in "types/font.woff2 font/woff2" "types/module.mjs text/javascript; charset=utf-8" \
              "types/code.wasm application/wasm" "style.css text/css; charset=utf-8"; do
    path=${case%% *}
    want=${case#* }
    got=$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "http://127.0.0.1:8080/$path" || true)
    [ "$got" = "200 $want" ] || fail "/$path: $got, want 200 $want"
  done

  init=$(runc --root "$state" state "$container" | jq .pid)
  server=$(tr -d " " <"/proc/$init/task/$init/children")
  processes=$init
  if [ -n "$server" ] && [ "$(readlink "/proc/$server/exe")" = /usr/bin/depot ]; then
    processes+=" $server"
  else
    fail "the first process $(readlink "/proc/$init/exe") has no depot below it"
    server=$init
  fi
  for pid in $processes; do
    grep -Eq '^Uid:\s+65532\s+65532\s+65532\s+65532$' "/proc/$pid/status" ||
      fail "$(readlink "/proc/$pid/exe") runs as $(grep Uid: "/proc/$pid/status")"
    for set in CapInh CapPrm CapEff CapBnd CapAmb; do
      grep -Eq "^$set:\s+0+$" "/proc/$pid/status" || fail "$(grep "^$set:" "/proc/$pid/status")"
    done
  done
  root_options=$(awk '$5 == "/" { print $6 }' "/proc/$server/mountinfo")
  [[ ,$root_options, == *,ro,* ]] || fail "the root is mounted $root_options"

  # tini, the first process, hands the signal on: depot ends by its default action at once.
  stop
  [ "$stop_status" = 143 ] || fail "SIGTERM: exit status $stop_status, want 143"
  grep -q '| 200 |' "$work/out" || fail "no access log on standard output: $(cat "$work/out")"
fi

# A handler failure: a directory where the host's media glob file would be makes the first file
# request fail. The report names files and lines through the debug file of the image.
configure '[{"destination": "/usr/local/share/mime/globs2", "type": "tmpfs", "source": "tmpfs",
             "options": ["ro", "nosuid", "nodev", "noexec"]}]'
if start; then
  got=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:8080/style.css" || true)
  [ "$got" = 500 ] || fail "the failing request: $got, want 500"
  stop
  grep -q '^read /usr/local/share/mime/globs2: Is a directory$' "$work/err" ||
    fail "no failure report: $(cat "$work/err")"
  grep -Eq '^src/pipeline/static_files/extension_type_table\.cpp:[0-9]+ \(0x[0-9a-f]+\)$' "$work/err" ||
    fail "the report has no file:line frames: $(cat "$work/err")"
fi

exit $((failures > 0))
