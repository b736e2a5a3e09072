#!/usr/bin/env bash
# Installs the Debian packages that building, testing or benchmarking depot needs, if any is missing.
# Usage: scripts/install-deps.sh build|test|fuzz|bench|unicode|deb|image
set -euo pipefail

packages=(g++ cmake ninja-build make libboost-context-dev liburing-dev)
case "${1:-build}" in
  build) ;;
  # dpkg-dev and file: the package check; the rest: the container image and its tests
  test) packages+=(libgtest-dev libgmock-dev curl dpkg-dev file
                   git tini media-types runc umoci jq iproute2 util-linux) ;;
  fuzz) packages+=(clang libclang-rt-14-dev) ;;
  bench) packages+=(libbenchmark-dev wrk nginx lighttpd h2o util-linux curl iproute2 strace) ;;
  unicode) packages+=(libicu-dev pkg-config) ;;
  deb) packages+=(dpkg-dev file) ;;  # dpkg-shlibdeps for the dependencies; file to find the ELF files
  image) packages+=(git file tini media-types) ;;  # tini and /etc/mime.types go into the image
  *) echo "usage: $0 build|test|fuzz|bench|unicode|deb|image" >&2; exit 2 ;;
esac
# The Kubernetes manifest check runs on Node.js with packages from npm; a machine that has them
# from elsewhere keeps its own.
if [ "${1:-build}" = test ] && ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
