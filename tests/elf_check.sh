#!/usr/bin/env bash
# Reads the built executable and checks the hardening a distribution gives
# its packages.
# usage: elf_check.sh EXECUTABLE OBJECT LIBC(glibc|musl) STATIC(0|1) FORTIFIED(0|1)
set -euo pipefail
# shellcheck source=tests/helpers/lib.sh
. "$(dirname "$0")"/helpers/lib.sh
# readelf's words, untranslated.
export LC_ALL=C
exe=$1 object=$2 libc=$3 static=$4 fortified=$5
# binutils' readelf reads the ELF of every architecture, not only its own.
command -v readelf >/dev/null || { echo "readelf is missing (Debian package binutils)"; exit 1; }

# Every reading first, under set -e: a readelf that fails fails the check,
# rather than leave a check an empty text that lacks everything.
read_elf() { readelf "$@" || { echo "FAILED: readelf $* (exit $?)" >&2; return 1; }; }
header=$(read_elf -hW "$exe")
segments=$(read_elf -lW "$exe")
dynamic=$(read_elf -dW "$exe")
symbols=$(read_elf -sW "$exe")
demangled_symbols=$(read_elf -sW --demangle "$exe")
object_symbols=$(read_elf -sW "$object")
failures=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
has() { grep -Eq -- "$2" <<<"$1"; }
lacks() { no_line_matches -E -- "$2" <<<"$1"; }

check "position independent" has "$header" 'Type: +DYN'
check "PIE flag" has "$dynamic" 'FLAGS_1.*PIE'
if [ "$libc" = glibc ]; then
    check "read-only relocations" has "$segments" '^ *GNU_RELRO'
    check "bound now" has "$dynamic" '(BIND_NOW|FLAGS_1.* NOW)'
else
    # Neither mark, whatever a distribution's LDFLAGS pass (why:
    # cmake/libc.cmake, greet_linkage).
    check "no RELRO mark" lacks "$segments" '^ *GNU_RELRO'
    check "no BIND_NOW mark" lacks "$dynamic" '(BIND_NOW|FLAGS_1.* NOW)'
fi
check "non-executable stack" has "$segments" '^ *GNU_STACK( +0x0+){5} RW '
# In greet's own object code: musl's libc.a defines __stack_chk_fail whether
# or not greet calls it. PIE code on i386 calls __stack_chk_fail_local.
check "stack protector" has "$object_symbols" ' UND __stack_chk_fail(_local)?$'
if [ "$fortified" = 1 ]; then
    # Where long double is IEEE's 128-bit format (unstable's ppc64el),
    # glibc's fprintf is called by names that end in ieee128.
    check "fortified calls" has "$symbols" ' __fprintf_chk(ieee128)?(@|$)'
    check "no unfortified fprintf" lacks "$symbols" ' UND (fprintf|__fprintfieee128)'
fi
if [ "$static" = 1 ]; then
    check "no program interpreter" lacks "$segments" '^ *INTERP'
    check "no shared libraries" lacks "$dynamic" '\(NEEDED\)'
fi
if [ "$libc" = musl ]; then
    check "reads no environment variable" lacks "$symbols" ' (secure_)?getenv$'
    check "no C++ runtime" lacks "$demangled_symbols" \
        '(__cxa_|__gxx_personality|std::|operator new|operator delete)'
fi
[ "$failures" -eq 0 ]
