#!/usr/bin/env bash
# Builds greet from two copies of the sources at different paths and checks
# that the two executables are bit for bit the same.
# usage: reproducible.sh SOURCE_DIR CMAKE_ARGUMENTS...
set -euo pipefail
source_dir=$1
cmake_arguments=("${@:2}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() {  # build DIRECTORY: copies the sources there and builds greet
    mkdir -p "$1"
    cp -R "$source_dir"/CMakeLists.txt "$source_dir"/cmake "$source_dir"/src "$source_dir"/man "$1"/
    cmake -S "$1" -B "$1"/build -DBUILD_TESTING=OFF -DGREET_BENCHMARK=OFF "${cmake_arguments[@]}" >/dev/null
    cmake --build "$1"/build --target greet >/dev/null
}
build "$work"/a
build "$work"/a-longer/path/to/b
if cmp "$work"/a/build/greet "$work"/a-longer/path/to/b/build/greet; then
    echo "identical: $(sha256sum <"$work"/a/build/greet)"
else
    exit 1
fi
