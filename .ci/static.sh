#!/usr/bin/env bash
# The static checks: clang-tidy, with .clang-tidy's checks, over every C++
# source (src, tests, bench), and cppcheck over greet's own source, src/.
# Any finding of either fails.
# usage: .ci/static.sh BUILD_DIR
#   BUILD_DIR: a configured build folder with compile_commands.json, whose
#   commands clang-tidy compiles with (the ci presets write it), e.g.
#   build-clang after cmake --preset clang.
set -euo pipefail
# shellcheck source=tests/helpers/lib.sh
. "$(dirname "$0")/../tests/helpers/lib.sh"
help_if_asked "$@"
require_packages clang-tidy cppcheck

[ $# -eq 1 ] || { sed -n 's/^# usage: /usage: /p' "$0" >&2; exit 2; }
[ -f "$1/compile_commands.json" ] ||
    { echo "${0##*/}: $1 has no compile_commands.json: configure it with a ci preset" >&2; exit 2; }
build=$(realpath "$1")
cd "$(dirname "$0")/.."

# Its count of the warnings it left out of system headers, and the line
# with which a later clang-tidy begins each file, are noise.
mapfile -t sources < <(find src tests bench -name '*.cpp' | sort)
clang-tidy -p "$build" --quiet "${sources[@]}" 2>&1 |
    { grep -Ev '^([0-9]+ warnings generated\.|\[[0-9]+/[0-9]+\] Processing file .*)$' || true; }

# A cppcheck with check levels stops following branches at a bound at its
# default one, and says so in a line that --error-exitcode counts: where it
# has levels, every branch is followed.
check_level=()
cppcheck_help=$(cppcheck --help)
[[ $cppcheck_help != *--check-level=* ]] || check_level=(--check-level=exhaustive)
cppcheck --enable=warning,style,performance,portability --std=c++17 --inline-suppr \
    --error-exitcode=1 --quiet "${check_level[@]}" src/
