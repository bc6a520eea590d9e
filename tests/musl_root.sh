#!/usr/bin/env bash
# Builds greet against a musl tree of its own, GREET_MUSL_ROOT, made of copies
# of the musl given, and checks that its headers, start files and libc.a are
# the ones compiled and linked, and none of the musl it was copied from.
# usage: musl_root.sh SOURCE_DIR MUSL_INCLUDE_DIR MUSL_LIB_DIR CMAKE_ARGUMENTS...
set -euo pipefail
source_dir=$1 include_dir=$2 lib_dir=$3
# shellcheck source=tests/helpers/lib.sh
. "$source_dir"/tests/helpers/lib.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Without symbolic links and doubled slashes, as the compiler will name it.
root=$(cd "$work" && pwd -P)/musl
mkdir -p "$root"/lib
cp -r "$include_dir" "$root"/include
cp "$lib_dir"/rcrt1.o "$lib_dir"/crti.o "$lib_dir"/crtn.o "$lib_dir"/libc.a "$root"/lib/

# Every path whole, one a line: -H names each header read (". PATH", a dot
# for each level of inclusion), the linker's trace each file it takes, an
# archive whole or by its members ("PATH(MEMBER)").
log=$work/build.log
logged "$log" "$source_dir"/tests/helpers/build_greet.sh "$source_dir" "$work"/build "${@:4}" \
    -DGREET_LIBC=musl -DGREET_MUSL_ROOT="$root" -DCMAKE_CXX_FLAGS=-H \
    -DCMAKE_EXE_LINKER_FLAGS=-Wl,--trace -DCMAKE_VERBOSE_MAKEFILE=ON ||
    { echo "the build against $root fails"; exit 1; }
headers=$(sed -n 's/^\.\+ //p' "$log")
grep -Fxq -- "$root/include/stdio.h" <<<"$headers" || { echo "not compiled with $root/include"; exit 1; }
linked=$(sed 's/([^()]*)$//' "$log")
for file in rcrt1.o crti.o crtn.o libc.a; do
    grep -Fxq -- "$root/lib/$file" <<<"$linked" || { echo "not linked with $root/lib/$file"; exit 1; }
done
# No path in the log (a header, a linked file, a command line's) lies in the
# musl copied.
for dir in "$include_dir" "$lib_dir"; do
    no_line_matches -F -- "$dir/" "$log" || { echo "$dir used too"; exit 1; }
done
"$source_dir"/tests/helpers/check_behaviours.sh "$work"/build/greet
echo "ok: greet compiled and linked against $root alone"
