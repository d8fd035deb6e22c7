#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of its own, quietly. The
# first run sets the prefix up; runs that start meanwhile wait for it.
set -euo pipefail
prefix=${COLLECT_WINEPREFIX:-${TMPDIR:-/tmp}/collect-wine-$(id -u)}
export WINEPREFIX=$prefix WINEDEBUG=-all LC_ALL=C.UTF-8
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/.ready" ]; then
    mkdir -p "$prefix"
    wineboot -i >/dev/null 2>&1 || true
    touch "$prefix/.ready"
  fi
) 9>"$prefix.lock"
exec wine "$@"
