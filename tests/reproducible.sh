#!/usr/bin/env bash
# Builds greet and its packages from two copies of the source tree, each
# built outside its sources, in build folders of different names and paths,
# for Release and for RelWithDebInfo, and checks that the executables, the
# .deb and the tarball are bit for bit the same. A copy holds every file but
# .git and the build folders, so that a git checkout and an unpacked source
# release are tested alike.
# usage: reproducible.sh SOURCE_DIR CMAKE_ARGUMENTS...
set -euo pipefail
source_dir=$1
cmake_arguments=("${@:2}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH  # the packaging's own time stamps are the ones under test

copy() {  # copy DIRECTORY
    mkdir -p "$1"
    tar -C "$source_dir" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$1" -xf -
}
build() {  # build SOURCES BUILD_DIR BUILD_TYPE: greet and its packages, in BUILD_DIR/out
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE="$3" -DBUILD_TESTING=OFF -DGREET_BENCHMARK=OFF \
        "${cmake_arguments[@]}" >/dev/null
    cmake --build "$2" --target greet >/dev/null
    (cd "$2" && cpack -G "DEB;TGZ" -B "$2"/out >/dev/null)
    cp "$2"/greet "$2"/out/
}
copy "$work"/one/greet
copy "$work"/two/a/longer/path/to/the-sources
for type in Release RelWithDebInfo; do
    build "$work"/one/greet "$work"/one/build-$type "$type"
    build "$work"/two/a/longer/path/to/the-sources "$work"/elsewhere/$type.out "$type"
    first=$work/one/build-$type/out second=$work/elsewhere/$type.out/out
    diff <(cd "$first" && ls) <(cd "$second" && ls)
    for file in greet "$first"/*.deb "$first"/*.tar.gz; do
        file=$(basename "$file")
        cmp "$first/$file" "$second/$file"
        echo "identical, $type: $file $(sha256sum <"$first/$file" | cut -c1-16)"
    done
done
echo "of the sources in $source_dir"
