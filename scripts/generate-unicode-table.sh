#!/usr/bin/env bash
# Regenerates src/support/unicode_printable_table.inc from ICU's character categories.
# Needs ICU's development files (scripts/install-deps.sh unicode); the normal build does not.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh unicode
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
g++ -std=c++20 -O1 -Wall -Wextra -o "$work/gen" scripts/unicode_printable_gen.cpp $(pkg-config --cflags --libs icu-uc)
"$work/gen" >"$work/table.inc"
mv "$work/table.inc" src/support/unicode_printable_table.inc
echo "wrote src/support/unicode_printable_table.inc"
