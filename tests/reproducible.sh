#!/usr/bin/env bash
# Builds greet and its packages from two clones of the checked-out commit,
# each built outside its sources, in build folders of different names and
# paths, for Release and for RelWithDebInfo, and checks that the executables,
# the .deb and the tarball are bit for bit the same.
# usage: reproducible.sh SOURCE_DIR CMAKE_ARGUMENTS...
set -euo pipefail
source_dir=$1
cmake_arguments=("${@:2}")
if ! commit=$(git -C "$source_dir" rev-parse --verify -q HEAD); then
    exec "$(dirname "$0")"/cannot_run.sh "$source_dir is not a git checkout"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH  # the packaging's own time stamps are the ones under test

clone() {  # clone DIRECTORY
    git clone -q "$source_dir" "$1"
    git -C "$1" checkout -q "$commit"
}
build() {  # build SOURCES BUILD_DIR BUILD_TYPE: greet and its packages, in BUILD_DIR/out
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE="$3" -DBUILD_TESTING=OFF -DGREET_BENCHMARK=OFF \
        "${cmake_arguments[@]}" >/dev/null
    cmake --build "$2" --target greet >/dev/null
    (cd "$2" && cpack -G "DEB;TGZ" -B "$2"/out >/dev/null)
    cp "$2"/greet "$2"/out/
}
clone "$work"/one/greet
clone "$work"/two/a/longer/path/to/the-sources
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
echo "of commit $commit"
