#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of its own, quietly.
set -euo pipefail
prefix=${COLLECT_WINEPREFIX:-${TMPDIR:-/tmp}/collect-wine-$(id -u)}
export WINEPREFIX=$prefix WINEDEBUG=-all LC_ALL=C.UTF-8
if [ ! -d "$prefix" ]; then
  mkdir -p "$prefix"
  wineboot -i >/dev/null 2>&1 || true
fi
exec wine "$@"
