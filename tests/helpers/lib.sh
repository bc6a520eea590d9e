# shellcheck shell=bash
# What the project's bash scripts share; sourced, never run.

# logged LOG COMMAND...: runs COMMAND with its output in LOG; where it fails,
# shows LOG's last lines and says so, and returns COMMAND's status.
logged() {
    local log=$1 status=0
    "${@:2}" >"$log" 2>&1 || status=$?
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
