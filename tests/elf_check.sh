#!/usr/bin/env bash
# Reads the built executable and checks the hardening a distribution gives
# its packages.  usage: elf_check.sh EXECUTABLE STATIC(0|1) FORTIFIED(0|1)
set -euo pipefail
exe=$1 static=$2 fortified=$3
command -v readelf >/dev/null || { echo "readelf is missing (Debian package binutils)"; exit 1; }

header=$(readelf -hW "$exe")
segments=$(readelf -lW "$exe")
dynamic=$(readelf -dW "$exe")
symbols=$(readelf -sW "$exe")
failures=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
has() { grep -Eq -- "$2" <<<"$1"; }
lacks() { ! grep -Eq -- "$2" <<<"$1"; }

check "position independent" has "$header" 'Type: +DYN'
check "PIE flag" has "$dynamic" 'FLAGS_1.*PIE'
check "read-only relocations" has "$segments" '^ *GNU_RELRO'
check "bound now" has "$dynamic" '(BIND_NOW|FLAGS_1.* NOW)'
check "non-executable stack" has "$segments" '^ *GNU_STACK( +0x0+){5} RW '
if [ "$fortified" = 1 ]; then
    check "fortified calls" has "$symbols" ' __fprintf_chk$'
    check "no unfortified fprintf" lacks "$symbols" ' UND fprintf'
fi
if readelf -SW "$exe" | grep -q '\.GCC\.command\.line'; then
    check "stack protector" has "$(readelf -p .GCC.command.line "$exe")" '-fstack-protector-strong'
else
    echo "skipped: stack protector (the compiler recorded no command line)"
fi
if [ "$static" = 1 ]; then
    check "no program interpreter" lacks "$segments" '^ *INTERP'
    check "no shared libraries" lacks "$dynamic" '\(NEEDED\)'
fi
[ "$failures" -eq 0 ]
