#!/usr/bin/env bash
# Builds both packages and checks them: the Debian package passes lintian,
# installs into the system, runs, has its manual page, and removes cleanly;
# the Windows zip holds collect.exe and its README.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

groff -man -ww -z doc/collect.1

cmake --workflow --preset package >/dev/null
deb=$(ls build/package/collect_*_amd64.deb)
# lintian exits non-zero on errors; warnings are shown but pass.
lintian --allow-root "$deb"
dpkg -i "$deb" >/dev/null
trap 'dpkg -r collect >/dev/null 2>&1 || true' EXIT
work=$(mktemp -d)
mkdir -p "$work/in/sub"
printf 'fn main() {}\n' > "$work/in/sub/main.rs"
out=$(cd "$work" && collect in out rs false)
[ "$out" = "Collected 1 files into 'out/collect_data_time.clt'." ] || { echo "unexpected: $out"; exit 1; }
[ "$(cat "$work/out/collect_data_time.clt")" = "fn main() {}" ] || { echo "unexpected bundle"; exit 1; }
man -w collect
dpkg -r collect >/dev/null
! command -v collect >/dev/null || { echo "collect is still installed"; exit 1; }
rm -rf "$work"
echo "Debian package: $deb checked"

cmake --workflow --preset package-windows >/dev/null
zip=$(ls build/package-windows/collect-*-windows-x86_64.zip)
listing=$(unzip -l "$zip")
grep -q 'collect.exe' <<<"$listing" && grep -q 'README.txt' <<<"$listing" || { echo "$listing"; exit 1; }
echo "Windows zip: $zip checked"
