#!/usr/bin/env bash
# Builds greet from two copies of the source tree, each built outside its
# sources, in build folders of different names and paths, for Release and
# for RelWithDebInfo, and checks that the executables are bit for bit the
# same. A copy holds the sources alone (cmake/copy_sources.sh), so that a
# git checkout and an unpacked source release are tested alike, and no
# build that goes on in the tree meanwhile is read.
# usage: reproducible.sh SOURCE_DIR CMAKE_ARGUMENTS...
set -euo pipefail
source_dir=$1
cmake_arguments=("${@:2}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

copy() {  # copy DIRECTORY
    "$source_dir"/cmake/copy_sources.sh "$source_dir" "$1"
}
build() {  # build SOURCES BUILD_DIR BUILD_TYPE
    "$source_dir"/tests/helpers/build_greet.sh "$1" "$2" -DCMAKE_BUILD_TYPE="$3" "${cmake_arguments[@]}" \
        >/dev/null
}
copy "$work"/one/greet
copy "$work"/two/a/longer/path/to/the-sources
for type in Release RelWithDebInfo; do
    build "$work"/one/greet "$work"/one/build-$type "$type"
    build "$work"/two/a/longer/path/to/the-sources "$work"/elsewhere/$type.out "$type"
    first=$work/one/build-$type/greet second=$work/elsewhere/$type.out/greet
    cmp "$first" "$second"
    sum=$(sha256sum <"$first")
    echo "identical, $type: greet ${sum:0:16}"
done
echo "of the sources in $source_dir"
