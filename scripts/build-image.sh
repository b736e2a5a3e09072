#!/usr/bin/env bash
# Builds the container image of depot without a container engine, reproducibly: the same commit
# (and the same Debian packages) gives the same bytes, so the same digest. From the static build in
# BUILD_DIR (preset image) it writes
#   OUT/oci/              an OCI image layout with the tag <version>
#   OUT/depot-image.tar   the same layout as one archive, with a manifest.json besides, which
#                         `podman load` and `docker load` accept (as depot:<version>)
# and prints the manifest's digest. OUT defaults to BUILD_DIR. Time stamps are SOURCE_DATE_EPOCH,
# by default the commit's time; DEPOT_IMAGE_REVISION overrides the commit named by the image.
# Usage: scripts/build-image.sh BUILD_DIR [OUT]
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [OUT]}
out=${2:-$build}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "$0: no project version in $build/CMakeCache.txt" >&2; exit 1; }
if [ -z "${DEPOT_IMAGE_REVISION:-}" ]; then
  DEPOT_IMAGE_REVISION=$(git -C "$source_dir" rev-parse HEAD)
  if [ -n "$(git -C "$source_dir" status --porcelain --untracked-files=no)" ]; then
    DEPOT_IMAGE_REVISION+="-dirty"
  fi
fi
: "${SOURCE_DATE_EPOCH:=$(git -C "$source_dir" log -1 --format=%ct)}"
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
source_url=${DEPOT_IMAGE_SOURCE:-https://example.org/depot}
name=depot:$version

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$source_dir/scripts/image-root.sh" "$build" "$work/root"

umask 022
rm -rf "$out/oci" "$out/depot-image.tar"
mkdir -p "$out/oci/blobs/sha256"
blobs=$out/oci/blobs/sha256

# Deterministic archives: names sorted, one time stamp, owner root, no extended headers.
reproducible_tar() {
  tar --sort=name --format=gnu --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    "$@"
}

# Stores stdin as a blob; prints "sha256:<hex> <size>".
store_blob() {
  cat >"$work/blob"
  local hex size
  hex=$(sha256sum "$work/blob" | cut -d' ' -f1)
  size=$(stat -c %s "$work/blob")
  mv "$work/blob" "$blobs/$hex"
  echo "sha256:$hex $size"
}

reproducible_tar -C "$work/root" -cf "$work/layer.tar" etc srv usr
diff_id=sha256:$(sha256sum "$work/layer.tar" | cut -d' ' -f1)
read -r layer_digest layer_size < <(gzip -9n <"$work/layer.tar" | store_blob)

labels=$(printf '"org.opencontainers.image.%s":"%s",' \
  title depot \
  description "small static-file web server" \
  version "$version" \
  revision "$DEPOT_IMAGE_REVISION" \
  source "$source_url" \
  licenses "LicenseRef-depot-all-rights-reserved AND MIT" \
  created "$created")
labels={${labels%,}}

read -r config_digest config_size < <(printf '%s' "{\"architecture\":\"amd64\",\"os\":\"linux\",\
\"created\":\"$created\",\
\"config\":{\"User\":\"65532:65532\",\"Env\":[\"PATH=/usr/bin\",\"DEPOT_MODE=release\"],\
\"Entrypoint\":[\"/usr/bin/tini\",\"--\",\"/usr/bin/depot\"],\"WorkingDir\":\"/srv/depot\",\
\"ExposedPorts\":{\"8080/tcp\":{}},\"StopSignal\":\"SIGTERM\",\"Labels\":$labels},\
\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[\"$diff_id\"]},\
\"history\":[{\"created\":\"$created\",\"created_by\":\"make image\"}]}" | store_blob)

read -r manifest_digest manifest_size < <(printf '%s' "{\"schemaVersion\":2,\
\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\
\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\
\"digest\":\"$config_digest\",\"size\":$config_size},\
\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\
\"digest\":\"$layer_digest\",\"size\":$layer_size}],\"annotations\":$labels}" | store_blob)

printf '{"imageLayoutVersion":"1.0.0"}' >"$out/oci/oci-layout"
printf '%s' "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\
\"manifests\":[{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\
\"digest\":\"$manifest_digest\",\"size\":$manifest_size,\
\"platform\":{\"architecture\":\"amd64\",\"os\":\"linux\"},\
\"annotations\":{\"org.opencontainers.image.ref.name\":\"$version\",\
\"io.containerd.image.name\":\"docker.io/library/$name\"}}]}" >"$out/oci/index.json"

# The archive also carries the manifest list of `docker save`, for docker engines older than 25.
cp -r "$out/oci" "$work/archive"
printf '%s' "[{\"Config\":\"blobs/sha256/${config_digest#sha256:}\",\"RepoTags\":[\"$name\"],\
\"Layers\":[\"blobs/sha256/${layer_digest#sha256:}\"]}]" >"$work/archive/manifest.json"
reproducible_tar -C "$work/archive" -cf "$out/depot-image.tar" .

echo "$name $manifest_digest"
