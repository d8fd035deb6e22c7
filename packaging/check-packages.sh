#!/usr/bin/env bash
# Builds both packages and checks them: the Debian package passes lintian,
# is hardened, installs into this system (dpkg -i, as root: run it where
# that is fine), runs, has its manual page and its completion, and removes
# cleanly; the Windows zip holds collect.exe, its README and the licence.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

groff -man -ww -z doc/collect.1

cmake --workflow --preset package >/dev/null
deb=$(ls build/package/collect_*_amd64.deb)
# lintian fails the check on an error or a warning.
lintian --allow-root --fail-on error,warning "$deb"
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
# Bound at load time, read-only after relocation, its stack protected.
dynamic=$(readelf -d "$unpacked/usr/bin/collect")
headers=$(readelf -lW "$unpacked/usr/bin/collect")
symbols=$(readelf -sW --dyn-syms "$unpacked/usr/bin/collect")
grep -q 'BIND_NOW' <<<"$dynamic" || { echo "not bound now"; exit 1; }
grep -q 'GNU_RELRO' <<<"$headers" || { echo "no RELRO"; exit 1; }
grep -q '__stack_chk_fail' <<<"$symbols" || { echo "no stack protector"; exit 1; }
rm -rf "$unpacked"
dpkg -i "$deb" >/dev/null
trap 'dpkg -r collect >/dev/null 2>&1 || true' EXIT
work=$(mktemp -d)
mkdir -p "$work/in/sub"
printf 'fn main() {}\n' > "$work/in/sub/main.rs"
out=$(cd "$work" && collect in out rs false)
[ "$out" = "Collected 1 files into 'out/collect_data_time.clt'." ] || { echo "unexpected: $out"; exit 1; }
[ "$(cat "$work/out/collect_data_time.clt")" = "fn main() {}" ] || { echo "unexpected bundle"; exit 1; }
man -w collect
man collect 2>/dev/null | tail -n 1 | grep -q "collect $(sed -n 's/^project(collect VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ||
  { echo "the manual page does not show the version"; exit 1; }
# The completion offers directories for the first two operands.
completions=$(cd "$work" && bash -c '
  source /usr/share/bash-completion/completions/collect
  COMP_WORDS=(collect i); COMP_CWORD=1; _collect; printf "%s\n" "${COMPREPLY[@]}"
  COMP_WORDS=(collect in o); COMP_CWORD=2; _collect; printf "%s\n" "${COMPREPLY[@]}"
  COMP_WORDS=(collect in out rs f); COMP_CWORD=4; _collect; printf "%s\n" "${COMPREPLY[@]}"')
[ "$completions" = "$(printf 'in\nout\nfalse')" ] || { echo "unexpected completions: $completions"; exit 1; }
dpkg -r collect >/dev/null
! command -v collect >/dev/null || { echo "collect is still installed"; exit 1; }
rm -rf "$work"
echo "Debian package: $deb checked"

cmake --workflow --preset package-windows >/dev/null
zip=$(ls build/package-windows/collect-*-windows-x86_64.zip)
listing=$(unzip -l "$zip")
for member in collect.exe README.txt LICENSE.txt; do
  grep -q "$member" <<<"$listing" || { echo "$listing"; exit 1; }
done
echo "Windows zip: $zip checked"
