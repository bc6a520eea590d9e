#!/bin/sh
# A test that cannot run here says why, and is skipped (ctest's
# SKIP_RETURN_CODE 77) or failed as HACKING.md says (Tests that cannot run).
# usage: cannot_run.sh REASON
echo "cannot run: $1"
[ -z "${GREET_NO_SKIP:-}" ] || exit 1
exit 77
