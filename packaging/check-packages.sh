#!/usr/bin/env bash
# Builds both packages and checks them: the Debian package passes lintian,
# is hardened, runs, has its manual page and its completions; the Windows zip
# holds collect.exe, collect-diagnose.exe, its README and the licence.
#
#   packaging/check-packages.sh               the Debian package is installed into
#                                             this system (dpkg -i, as root: run it
#                                             where that is fine), checked there and
#                                             removed again (dpkg -r)
#   packaging/check-packages.sh --no-install  the same checks on the package's files
#                                             unpacked into a temporary folder:
#                                             nothing outside the checkout changes
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
install=1
case "${1:-}" in
  "") ;;
  --no-install) install= ;;
  *) echo "usage: $0 [--no-install]" >&2; exit 2 ;;
esac

groff -man -ww -z doc/collect.1
groff -man -ww -z doc/collect-diagnose.1

cmake --workflow --preset package >/dev/null
deb=$(ls build/package/collect_*_amd64.deb)
# lintian fails the check on an error or a warning.
lintian --allow-root --fail-on error,warning "$deb"
unpacked=$(mktemp -d)
work=$(mktemp -d)
installed=
cleanup() {
  if [ -n "$installed" ]; then dpkg -r collect >/dev/null 2>&1 || true; fi
  rm -rf "$unpacked" "$work"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$unpacked"
for program in collect collect-diagnose; do
  # Bound at load time, read-only after relocation, its stack protected.
  dynamic=$(readelf -d "$unpacked/usr/bin/$program")
  headers=$(readelf -lW "$unpacked/usr/bin/$program")
  symbols=$(readelf -sW --dyn-syms "$unpacked/usr/bin/$program")
  grep -q 'BIND_NOW' <<<"$dynamic" || { echo "$program: not bound now"; exit 1; }
  grep -q 'GNU_RELRO' <<<"$headers" || { echo "$program: no RELRO"; exit 1; }
  grep -q '__stack_chk_fail' <<<"$symbols" || { echo "$program: no stack protector"; exit 1; }
  # Stripped as Debian strips a program: no symbols, no build tools' .comment.
  ! readelf -SW "$unpacked/usr/bin/$program" | grep -qE ' \.(symtab|comment) ' ||
    { echo "$program: not stripped"; exit 1; }
  [ -f "$unpacked/usr/share/man/man1/$program.1.gz" ] || { echo "$program: no manual page"; exit 1; }
done
# The manual page names the README that the package holds.
readme=$(zcat "$unpacked/usr/share/man/man1/collect.1.gz" | sed -n 's/^\.BR \(\/[^ ]*README[^ ]*\) ,$/\1/p')
[ -n "$readme" ] && [ -f "$unpacked$readme" ] || { echo "the manual page names no README of the package"; exit 1; }

if [ -n "$install" ]; then
  dpkg -i "$deb" >/dev/null
  installed=1
  collect=collect
  diagnose=collect-diagnose
  man -w collect-diagnose
  man -w collect
  manual() { man collect; }
  completion=/usr/share/bash-completion/completions/collect
else
  collect=$unpacked/usr/bin/collect
  diagnose=$unpacked/usr/bin/collect-diagnose
  manual() { man -l "$unpacked/usr/share/man/man1/collect.1.gz"; }
  completion=$unpacked/usr/share/bash-completion/completions/collect
fi
mkdir -p "$work/in/sub"
printf 'fn main() {}\n' > "$work/in/sub/main.rs"
out=$(cd "$work" && "$collect" in out rs false)
[ "$out" = "Collected 1 files into 'out/collect_data_time.clt'." ] || { echo "unexpected: $out"; exit 1; }
[ "$(cat "$work/out/collect_data_time.clt")" = "fn main() {}" ] || { echo "unexpected bundle"; exit 1; }
# The companion names the file a run stops at.
printf 'caf\xe9\n' > "$work/in/sub/latin1.rs"
named=$(cd "$work" && "$diagnose" in rs 2>/dev/null) && { echo "collect-diagnose found nothing"; exit 1; }
[ "$named" = "in/sub/latin1.rs" ] || { echo "collect-diagnose named: $named"; exit 1; }
rm "$work/in/sub/latin1.rs"
manual 2>/dev/null | tail -n 1 | grep -q "collect $(sed -n 's/^project(collect VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ||
  { echo "the manual page does not show the version"; exit 1; }
# The completion offers directories for the first two operands, never a
# file.
touch "$work/ideas.txt"
completions=$(cd "$work" && bash -c '
  source "$1"
  COMP_WORDS=(collect i); COMP_CWORD=1; _collect; printf "%s\n" "${COMPREPLY[@]}"
  COMP_WORDS=(collect in o); COMP_CWORD=2; _collect; printf "%s\n" "${COMPREPLY[@]}"
  COMP_WORDS=(collect in out rs f); COMP_CWORD=4; _collect; printf "%s\n" "${COMPREPLY[@]}"
  source "$1-diagnose"
  COMP_WORDS=(collect-diagnose i); COMP_CWORD=1; _collect_diagnose; printf "%s\n" "${COMPREPLY[@]}"
  COMP_WORDS=(collect-diagnose in o); COMP_CWORD=2; _collect_diagnose; printf "%s\n" "${COMPREPLY[@]}"' - "$completion")
[ "$completions" = "$(printf 'in\nout\nfalse\nin')" ] || { echo "unexpected completions: $completions"; exit 1; }
# zsh and fish complete the same from their files beside bash's; zsh's is
# typed at a terminal, in the directory Debian's zsh looks in for packages'.
share=${completion%/bash-completion/completions/collect}
zsh -n "$share/zsh/vendor-completions/_collect"
(cd "$work" && zsh -f "$root/packaging/complete-in-zsh.zsh" "$share/zsh/vendor-completions" \
  "$work/zsh.matches" 'collect i' 'collect in o' 'collect in out rs f' 'collect-diagnose i') ||
  { echo "zsh did not complete"; exit 1; }
completions=$(awk '/^--$/ {split("", seen); next} !seen[$0]++' "$work/zsh.matches")
[ "$completions" = "$(printf 'in\nout\nfalse\nin')" ] || { echo "unexpected zsh completions: $completions"; exit 1; }
completions=$(cd "$work" && fish --no-config -c '
  source $argv[1]
  for line in "collect i" "collect in o" "collect in out rs f" "collect-diagnose i"; complete -C $line; end
' "$share/fish/vendor_completions.d/collect-diagnose.fish" | cut -f 1)
[ "$completions" = "$(printf 'in/\nout/\nfalse\nin/')" ] || { echo "unexpected fish completions: $completions"; exit 1; }
if [ -n "$install" ]; then
  dpkg -r collect >/dev/null
  installed=
  ! command -v collect >/dev/null || { echo "collect is still installed"; exit 1; }
fi
if [ -n "$install" ]; then
  echo "Debian package: $deb checked, installed and removed"
else
  echo "Debian package: $deb checked unpacked, not installed"
fi

cmake --workflow --preset package-windows >/dev/null
zip=$(ls build/package-windows/collect-*-windows-x86_64.zip)
listing=$(unzip -l "$zip")
for member in collect.exe collect-diagnose.exe README.txt LICENSE.txt; do
  grep -q "$member" <<<"$listing" || { echo "$listing"; exit 1; }
done
echo "Windows zip: $zip checked"
