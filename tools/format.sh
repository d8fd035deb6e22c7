#!/usr/bin/env bash
# Formats the C++ sources with .clang-format; --check only reports files
# that differ. Generated tables and the C helpers keep their own shape.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cc' '*.h' | grep -v '^src/common/unicode_data\.cc$')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror $files
else
  clang-format -i $files
fi
