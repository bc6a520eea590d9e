#!/bin/sh
# A test that cannot run here says why and is skipped (ctest's
# SKIP_RETURN_CODE 77); under CI (CI set), where every test must run, it fails.
# usage: cannot_run.sh REASON
echo "cannot run: $1"
[ -z "${CI:-}" ] || exit 1
exit 77
