#!/usr/bin/env bash
# Builds collect and the floor (the release preset), makes the corpora when missing and
# runs the side-by-side benchmark.
#
#   bench/run.sh                 the five corpora, 10 rounds each (41 for runs under 100 ms)
#   bench/run.sh --tiny          small corpora, 1 round: proves it works
#   bench/run.sh --tree DIR EXT  any real tree with an extension list
#   bench/run.sh --cold ...      every run on an empty page cache (needs root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpora=${COLLECT_BENCH_CORPORA:-/tmp/collect-bench-corpora}
rounds=${COLLECT_BENCH_ROUNDS:-10}

cmake --preset release -DCOLLECT_BENCHMARK=ON >/dev/null
cmake --build --preset release >/dev/null
collect=$root/build/release/collect
floor=$root/build/release/floor
# Runs collect as on a system that refuses io_uring: its plain reads.
plain=$root/build/release/no_uring
cc -O2 -Wall -Wextra -o "$plain" "$root/tests/fault/no_uring.c"
cold=()
if [ "${1:-}" = "--cold" ]; then
  cold=(--cold)
  shift
fi

case "${1:-}" in
  --tiny)
    corpora=$(mktemp -d)
    trap 'rm -rf "$corpora"' EXIT
    python3 "$root/bench/make_corpus.py" "$corpora/c" --tiny
    set -- --corpus "$corpora/c/small" --corpus "$corpora/c/large" --corpus "$corpora/c/deep" \
      --corpus "$corpora/c/one" --rounds 1
    ;;
  --tree)
    set -- --corpus "$2" --extensions "${3:-rs,txt,svg}" --rounds "$rounds"
    ;;
  *)
    python3 "$root/bench/make_corpus.py" "$corpora"
    set -- --corpus "$corpora/small" --corpus "$corpora/large" --corpus "$corpora/deep" \
      --corpus "$corpora/one" --corpus "$corpora/ten" --rounds "$rounds"
    ;;
esac
python3 "$root/bench/run.py" --collect "$collect" --floor "$floor" --plain "$plain" "${cold[@]}" "$@"
