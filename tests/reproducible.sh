#!/usr/bin/env bash
# Builds greet and its packages from two clones of the checked-out commit, at
# different paths and times, and checks that the executables, the .deb and
# the tarball are bit for bit the same.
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

build() {  # build DIRECTORY: clones the commit there, builds greet and packages it
    git clone -q "$source_dir" "$1"
    git -C "$1" checkout -q "$commit"
    cmake -S "$1" -B "$1"/build -DBUILD_TESTING=OFF -DGREET_BENCHMARK=OFF "${cmake_arguments[@]}" >/dev/null
    cmake --build "$1"/build --target greet >/dev/null
    (cd "$1"/build && cpack -G "DEB;TGZ" -B "$1"/packages >/dev/null)
    mv "$1"/build/greet "$1"/packages/
}
build "$work"/a
sleep 1
build "$work"/a-longer/path/to/b
for file in greet greet_1.0.0_amd64.deb greet-1.0.0-Linux.tar.gz; do
    cmp "$work"/a/packages/$file "$work"/a-longer/path/to/b/packages/$file
    echo "identical: $file $(sha256sum <"$work"/a/packages/$file | cut -c1-16)"
done
echo "of commit $commit"
