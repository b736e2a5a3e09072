#!/usr/bin/env bash
# Lays out the root file system of the container image in ROOT (which must not exist yet), from the
# static build in BUILD_DIR (preset image) and the host's tini and media-types packages:
#   usr/bin/depot                           the binary, stripped
#   usr/lib/debug/.build-id/<xx>/<rest>.debug  its debug information, named by its build id, where
#                                           failure reports look for it to name files and lines
#   usr/bin/tini                            the static tini, the container's first process
#   etc/mime.types                          media types by extension (the image has no other table)
#   srv/depot/web/                          the sample site that the repository tracks, below the
#                                           working directory /srv/depot
#   usr/share/doc/{depot,tini,media-types}/copyright
# Everything belongs to root and is read-only for the server's user. Used by build-image.sh and by
# the Containerfile.
# Usage: scripts/image-root.sh BUILD_DIR ROOT
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR ROOT}
root=${2:?usage: $0 BUILD_DIR ROOT}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
binary=$build/src/app/depot
tini=/usr/bin/tini-static
mime_types=/etc/mime.types

for input in "$binary" "$tini" "$mime_types"; do
  [ -f "$input" ] || { echo "$0: missing $input" >&2; exit 1; }
done
if ! LC_ALL=C file -b "$binary" | grep -q 'static-pie linked'; then
  echo "$0: $binary is not a static-pie executable (build it with the preset image)" >&2
  exit 1
fi
build_id=$(LC_ALL=C readelf -n "$binary" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
[ -n "$build_id" ] || { echo "$0: $binary has no build id" >&2; exit 1; }

umask 022
mkdir "$root"
install -d "$root/usr/bin" "$root/etc" "$root/srv/depot/web" \
  "$root/usr/lib/debug/.build-id/${build_id:0:2}" \
  "$root/usr/share/doc/depot" "$root/usr/share/doc/tini" "$root/usr/share/doc/media-types"

debug_file=$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
objcopy --only-keep-debug "$binary" "$debug_file"
chmod 0644 "$debug_file"
strip --strip-all -o "$root/usr/bin/depot" "$binary"
chmod 0755 "$root/usr/bin/depot"
install -m 0755 "$tini" "$root/usr/bin/tini"
install -m 0644 "$mime_types" "$root/etc/mime.types"

# The sample site is what the repository tracks in web/, as committed: files a user has put there
# (a site of their own, editor files) stay out, and the same commit gives the same files. Modes are
# git's (0644, or 0755 for an executable file), so they do not depend on the checkout's umask.
# Without git (the Containerfile's build stage gets no .git), web/ as it came, which the
# .dockerignore beside the Containerfile limits to the tracked files.
site=$root/srv/depot/web
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$source_dir" ls-tree -r -z --full-tree HEAD -- web/ |
    while IFS= read -r -d '' entry; do
      read -r mode type object <<<"${entry%%$'\t'*}"
      path=${entry#*$'\t'}
      target=$site/${path#web/}
      install -d -m 0755 "$(dirname "$target")"
      case $mode in
        100644 | 100755)
          git -C "$source_dir" cat-file blob "$object" >"$target"
          chmod "${mode#100}" "$target"
          ;;
        120000) ln -s "$(git -C "$source_dir" cat-file blob "$object")" "$target" ;;
        *) echo "$0: web/ holds $path of type $type ($mode), which the image cannot take" >&2; exit 1 ;;
      esac
    done
else
  (cd "$source_dir/web" && find . -mindepth 1 -type d -printf '%P\0') |
    while IFS= read -r -d '' dir; do install -d -m 0755 "$site/$dir"; done
  (cd "$source_dir/web" && find . -type f -printf '%P\0') |
    while IFS= read -r -d '' file; do
      mode=0644
      [ ! -x "$source_dir/web/$file" ] || mode=0755
      install -m "$mode" "$source_dir/web/$file" "$site/$file"
    done
fi

install -m 0644 "$source_dir/packaging/debian/copyright" "$root/usr/share/doc/depot/copyright"
install -m 0644 /usr/share/doc/tini/copyright "$root/usr/share/doc/tini/copyright"
install -m 0644 /usr/share/doc/media-types/copyright "$root/usr/share/doc/media-types/copyright"
