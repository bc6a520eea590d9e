#!/usr/bin/env bash
# Copies the sources in SOURCE_DIR, and nothing a build made there, into
# DESTINATION: in a git checkout its tracked files, as they are in the work
# tree; elsewhere (an unpacked source release) every file but those of the
# build folders, each known by its CMakeCache.txt (debhelper's obj-* too).
# An in-source build outside git mixes its files with the sources, and is
# refused.
# usage: copy_sources.sh SOURCE_DIR DESTINATION
set -euo pipefail
source_dir=$(cd "$1" && pwd -P)
mkdir -p "$2"
# Outside git, or without git, it fails: no checkout.
toplevel=$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null) || toplevel=
if [ "$toplevel" = "$source_dir" ]; then
    git -C "$source_dir" ls-files -z | tar -C "$source_dir" --null -T - -cf - | tar -C "$2" -xf -
elif [ -e "$source_dir"/CMakeCache.txt ]; then
    echo "$source_dir holds a build and is no git checkout: its sources cannot be told" \
        "from the build's files; build in a folder of its own" >&2
    exit 1
else
    tar -C "$source_dir" --exclude-vcs --exclude-tag-all=CMakeCache.txt -cf - . | tar -C "$2" -xf -
fi
