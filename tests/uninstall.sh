#!/usr/bin/env bash
# Installs greet into a prefix from a build folder of its own, uninstalls,
# and checks that no file of greet's is left.
# usage: uninstall.sh SOURCE_DIR CMAKE_ARGUMENTS...
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$source_dir"/tests/helpers/build_greet.sh "$source_dir" "$work"/build "${@:2}" >/dev/null
cmake --install "$work"/build --prefix "$prefix" >/dev/null
installed=$(find "$prefix" -type f | sort)
count=$(wc -l <<<"$installed")
[ "$count" -eq 3 ] || { echo "installed: $installed"; exit 1; }
cmake --build "$work"/build --target uninstall >/dev/null
left=$(find "$prefix" ! -type d)
[ -z "$left" ] || { printf 'left after uninstall:\n%s\n' "$left"; exit 1; }
[ ! -e "$prefix"/share/doc/greet ] || { echo "left after uninstall: share/doc/greet/"; exit 1; }
echo "ok: installed and uninstalled, nothing left of:"
echo "${installed//"$prefix"\//}"
