#!/usr/bin/env bash
# Unpacks the image of `make image` into a bundle that runc runs as it stands, without a container
# engine:
#   scripts/runc-bundle.sh build/image/oci:0.1.0 bundle
#   runc run --bundle bundle depot
# umoci derives the bundle's config.json from the image, and two of its defaults keep depot from
# serving when runc runs it from a shell or a script: it asks for a terminal (runc then fails with
# "open /dev/tty" where there is none), and it gives the container a network namespace of its own
# with nothing in it but an unconfigured loopback, so nothing on the host reaches port 8080. This
# script turns the terminal off and leaves the container in the network namespace of the caller,
# where depot takes port 8080 as a process of the host would. The rest is umoci's: the image's user
# (65532), command, working directory and environment. Needs root, umoci and jq.
# Usage: scripts/runc-bundle.sh LAYOUT:TAG BUNDLE   (BUNDLE must not exist yet)
set -euo pipefail

image=${1:?usage: $0 LAYOUT:TAG BUNDLE}
bundle=${2:?usage: $0 LAYOUT:TAG BUNDLE}
[ ! -e "$bundle" ] || { echo "$0: $bundle exists already" >&2; exit 1; }

umoci unpack --image "$image" "$bundle" >/dev/null
config=$bundle/config.json
jq '.process.terminal = false | .linux.namespaces |= map(select(.type != "network"))' \
  "$config" >"$config.new"
mv "$config.new" "$config"
