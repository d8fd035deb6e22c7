#!/usr/bin/env bash
# Runs every fuzz target for a bounded time (seconds, default 20) from its
# seed corpus in fuzz/corpus; new inputs go to a temporary folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in fuzz_command_line fuzz_extension_list fuzz_utf8 fuzz_quote fuzz_win_paths; do
  mkdir -p "$work/$target"
  echo "== $target for ${seconds}s"
  "$root/build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -max_len=4096 \
    -print_final_stats=1 "$work/$target" "$root/fuzz/corpus/$target" 2>&1 | tail -n 4
done
