#!/usr/bin/env bash
# The application icon inside the built Windows executables, read back out of their PE resources.
#   check_icons.sh <ondel.exe> <ondel-VERSION-setup.exe>
# Prints PASS/FAIL lines; exits non-zero on a failure.
set -uo pipefail
exe="${1:?ondel.exe}"
installer="${2:?installer}"
for tool in wrestool icotool; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (Debian: icoutils; run scripts/setup)"; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() {
    local name="$1"
    shift
    if "$@"; then echo "PASS: $name"; else echo "FAIL: $name"; failures=$((failures + 1)); fi
}

# icon_sizes FILE: the sizes of the images in the first icon group of a PE file ("16 24 32 ..."), as
# Explorer, the Start menu and "Apps" find them.
icon_sizes() {
    local name
    name="$(wrestool -l -t 14 "$1" 2>/dev/null | sed -n '1s/.*--name=\([^ ]*\).*/\1/p' | tr -d "'")"
    [ -n "$name" ] || return 0
    wrestool -x -t 14 -n "$name" "$1" >"$work/group.ico" 2>/dev/null || return 0
    icotool -l "$work/group.ico" 2>/dev/null | sed -n 's/.*--width=\([0-9]*\) --height=\([0-9]*\).*/\1x\2/p' |
        sort -n -u | tr '\n' ' '
}
wanted="16x16 24x24 32x32 48x48 64x64 128x128 256x256 "
program="$(icon_sizes "$exe")"
echo "ondel.exe icon sizes: ${program:-none}"
check "ondel.exe carries its icon at 16, 24, 32, 48, 64, 128 and 256 px" [ "$program" = "$wanted" ]
check "Qt's windows find it under the name IDI_ICON1" \
    grep -q -- "--name='IDI_ICON1'" <(wrestool -l -t 14 "$exe" 2>/dev/null)
setup="$(icon_sizes "$installer")"
echo "installer icon sizes: ${setup:-none}"
check "the installer shows the same icon" [ "$setup" = "$wanted" ]

[ "$failures" -eq 0 ] || { echo "check_icons: $failures check(s) failed"; exit 1; }
echo "check_icons: all checks passed"
