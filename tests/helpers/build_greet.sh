#!/usr/bin/env bash
# Configures a build of greet of a test's own, without the tests and the
# benchmark, and builds greet alone; the configure step's report is left out,
# the build's output is written to standard output.
# usage: build_greet.sh SOURCE_DIR BUILD_DIR CMAKE_ARGUMENTS...
set -euo pipefail
cmake -S "$1" -B "$2" -DBUILD_TESTING=OFF -DGREET_BENCHMARK=OFF "${@:3}" >/dev/null
cmake --build "$2" --target greet
