#!/usr/bin/env bash
# Builds greet against a musl tree of its own, GREET_MUSL_ROOT, made of copies
# of the musl given, and checks that its headers, start files and libc.a are
# the ones compiled and linked, and none of the musl it was copied from.
# usage: musl_root.sh SOURCE_DIR MUSL_INCLUDE_DIR MUSL_LIB_DIR CMAKE_ARGUMENTS...
set -euo pipefail
source_dir=$1 include_dir=$2 lib_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/musl
mkdir -p "$root"/lib
cp -r "$include_dir" "$root"/include
cp "$lib_dir"/rcrt1.o "$lib_dir"/crti.o "$lib_dir"/crtn.o "$lib_dir"/libc.a "$root"/lib/

cmake -S "$source_dir" -B "$work"/build -DBUILD_TESTING=OFF -DGREET_BENCHMARK=OFF "${@:4}" \
    -DGREET_LIBC=musl -DGREET_MUSL_ROOT="$root" -DCMAKE_EXE_LINKER_FLAGS=-Wl,--trace >/dev/null
cmake --build "$work"/build --target greet --verbose >"$work"/build.log
headers=$(sed 's/ /\n/g' "$work"/build/CMakeFiles/greet.dir/src/main.cpp.o.d | grep '\.h$')
grep -q "^$root/include/stdio\.h$" <<<"$headers" || { echo "not compiled with $root/include"; exit 1; }
# The linker's trace names each file it takes, libc.a by its members.
for file in rcrt1.o crti.o crtn.o 'libc.a(.*)'; do
    grep -Eq "^$root/lib/$file$" "$work"/build.log || { echo "not linked with $root/lib/$file"; exit 1; }
done
for dir in "$include_dir" "$lib_dir"; do
    ! grep -qF "$dir/" <<<"$headers"$'\n'"$(cat "$work"/build.log)" || { echo "$dir used too"; exit 1; }
done
[ "$("$work"/build/greet)" = "Hello, World!" ]
echo "ok: greet compiled and linked against $root alone"
