#!/usr/bin/env bash
# Regenerates the Unicode tables of src/support (src/support/unicode_printable_table.inc and
# src/support/unicode_lower_case_table.inc) from ICU's character data.
# Needs ICU's development files (scripts/install-deps.sh unicode); the normal build does not.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh unicode
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
g++ -std=c++20 -O1 -Wall -Wextra -o "$work/gen" scripts/unicode_table_gen.cpp $(pkg-config --cflags --libs icu-uc)
for table in printable lower-case; do
  "$work/gen" "$table" >"$work/table.inc"
  target="src/support/unicode_${table//-/_}_table.inc"
  mv "$work/table.inc" "$target"
  echo "wrote $target"
done
