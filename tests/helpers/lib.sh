# shellcheck shell=bash
# What the project's bash scripts share; sourced, never run.

# logged LOG COMMAND...: runs COMMAND with its output in LOG; where it fails,
# shows LOG's last lines and says so, and returns COMMAND's status.
# COMMAND runs as a job of its own, in a subshell, so that a function stops
# at its first failing command: set -e holds in the job, where it would not
# left of ||. That is so only where logged itself runs with set -e, not
# left of || or && or in if: a caller that acts on a failure starts it as a
# job too, as in "logged LOG FUNCTION & wait $! || ...".
logged() {
    local log=$1 status=0
    # The subshell, unlike a job's simple command, takes SIGINT, so that an
    # interrupt stops COMMAND too.
    ("${@:2}") >"$log" 2>&1 &
    wait $! || status=$?
    [ "$status" -eq 0 ] && return
    tail -n 40 "$log"
    echo "FAILED (exit $status): ${*:2}"
    return "$status"
}

# no_line_matches GREP_ARGUMENTS...: true where grep finds no line, which
# is its status 1 alone; 2 is grep's own failure, and fails this too.
no_line_matches() {
    local status=0
    grep -q "$@" || status=$?
    [ "$status" -eq 1 ]
}
