#!/usr/bin/env bash
# Builds collect and the floor, makes the corpora when missing and runs the
# side-by-side benchmark (bench/run.py): Markdown on standard output,
# progress on standard error.
#
#   bench/run.sh                 warm: every corpus where it lies (ext4 under /tmp) and a copy on tmpfs
#   bench/run.sh --cold          cold: every corpus where it lies, the page cache dropped before
#                                every run (needs root)
#   bench/run.sh --all           both: bench/run.sh --all > /tmp/bench-results.md
#   bench/run.sh --tiny          tiny corpora, one round, every mode the machine allows (CI)
#   bench/run.sh --tiny --warm   tiny corpora, warm where they lie only: no tmpfs, no cache dropped
#   bench/run.sh --tree DIR EXT  a tree of yours with an extension list, warm where it lies
#                                (--cold --tree DIR EXT: cold)
#
# Corpora: small, real, deep, deeper, empty, big, one, ten, hundreds and one
# file of each size, size-1k to size-1g (bench/make_corpus.py).
# Environment:
#   COLLECT_BENCH_CORPORA  where the corpora are made and kept (/tmp/collect-bench-corpora)
#   COLLECT_BENCH_ROUNDS   rounds of the warm runs (10); COLLECT_BENCH_COLD_ROUNDS cold (5);
#                          where collect takes under 100 ms, at least 41 either way
#   COLLECT_BENCH_BUILD    a build directory of its own, configured here for the benchmark;
#                          without it, the release preset's (build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpora=${COLLECT_BENCH_CORPORA:-/tmp/collect-bench-corpora}
rounds=${COLLECT_BENCH_ROUNDS:-10}
cold_rounds=${COLLECT_BENCH_COLD_ROUNDS:-5}

modes=()
tiny=
tree=()
while [ $# -gt 0 ]; do
  case "$1" in
    --warm) modes+=(--warm) ;;
    --cold) modes+=(--cold) ;;
    --all) modes+=(--warm --tmpfs --cold) ;;
    --tiny) tiny=1 ;;
    --tree)
      [ $# -ge 2 ] || { echo "usage: $0 [--cold] --tree DIR [EXTENSIONS]" >&2; exit 2; }
      if [ $# -ge 3 ] && [ "${3#--}" = "$3" ]; then
        tree=(--corpus "$2" "$3")
        shift 2
      else
        tree=(--corpus "$2" rs,txt,svg)
        shift
      fi
      ;;
    *) echo "$0: unknown operand '$1' (see the comment at the top)" >&2; exit 2 ;;
  esac
  shift
done

if [ -n "${COLLECT_BENCH_BUILD:-}" ]; then
  build=$COLLECT_BENCH_BUILD
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCOLLECT_BUILD_TESTS=OFF \
    -DCOLLECT_STATIC=ON -DCOLLECT_BENCHMARK=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
else
  build=$root/build/release
  cmake --preset release -DCOLLECT_BENCHMARK=ON >/dev/null
  cmake --build --preset release >/dev/null
fi
# Plain reads: collect started as on a system that refuses it threads.
plain=$build/no_threads
cc -O2 -Wall -Wextra -o "$plain" "$root/tests/fault/no_threads.c"
state=$(git -C "$root" describe --always --dirty 2>/dev/null || true)

if [ -n "$tiny" ]; then
  corpora=$(mktemp -d)
  trap 'rm -rf "$corpora"' EXIT
  python3 "$root/bench/make_corpus.py" "$corpora" --tiny
  [ ${#modes[@]} -gt 0 ] || modes=(--warm --tmpfs --cold)
  set -- --rounds 1 --cold-rounds 1
elif [ ${#tree[@]} -gt 0 ]; then
  [ ${#modes[@]} -gt 0 ] || modes=(--warm)
  set -- "${tree[@]}" --rounds "$rounds" --cold-rounds "$cold_rounds"
else
  python3 "$root/bench/make_corpus.py" "$corpora"
  [ ${#modes[@]} -gt 0 ] || modes=(--warm --tmpfs)
  set -- --rounds "$rounds" --cold-rounds "$cold_rounds"
fi
if [ ${#tree[@]} -eq 0 ]; then
  for name in small real deep deeper empty big one ten hundreds \
    size-1k size-64k size-1m size-4m size-16m size-256m size-1g; do
    if [ -d "$corpora/$name" ]; then set -- "$@" --corpus "$corpora/$name"; fi
  done
fi
python3 "$root/bench/run.py" --collect "$build/collect" --floor "$build/floor" --plain "$plain" \
  ${state:+--state "source $state"} "${modes[@]}" "$@"
