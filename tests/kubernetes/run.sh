#!/usr/bin/env bash
# Checks deploy/kubernetes offline (check_manifests.mjs). The first run installs the pinned npm
# packages of package-lock.json into WORK_DIR with `npm ci`; later runs reuse them until the lock
# file changes. Needs Node.js and npm, and the npm registry only for that installation.
# Usage: tests/kubernetes/run.sh WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: $0 WORK_DIR}
mkdir -p "$work"

# The stamp is written only after a complete installation, so an interrupted one is redone.
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.depot-lock-stamp"; then
  rm -rf "$work/node_modules"
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/node_modules/.depot-lock-stamp"
fi
# The script runs from WORK_DIR, where its imports find node_modules.
cp "$here/check_manifests.mjs" "$work/"
exec node "$work/check_manifests.mjs" "$here/../../deploy/kubernetes"
