#!/usr/bin/env bash
# Checks what a built greet does, run as COMMAND says (greet itself, in a
# chroot, under an emulator): the line alone, with status 0; a full device
# and a closed standard output reported on standard error, with status 1;
# and a full non-blocking pipe waited for until it is drained.
# usage: check_behaviours.sh COMMAND...
set -euo pipefail
here=$(dirname "$0")
greet=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# shown FILE: its bytes, quoted as bash quotes them ($'...\n' for a line feed).
shown() {
    local text
    text=$(cat "$1" && echo .)
    printf '%q' "${text%.}"
}
# expect WHAT STATUS ERR [OUT]: the run just made ended with STATUS, and
# wrote exactly ERR to standard error and OUT to standard output where that
# was read (a file); ERR and OUT are printf formats.
expect() {
    # shellcheck disable=SC2059 # the formats are this script's own
    printf "$3" >"$work"/wanted_err && printf "${4:-}" >"$work"/wanted_out
    if [ "$status" = "$2" ] && cmp -s "$work"/err "$work"/wanted_err &&
        cmp -s "$work"/out "$work"/wanted_out; then
        echo "ok: $1"
    else
        echo "FAILED: $1: status $status, standard error $(shown "$work"/err)," \
            "standard output $(shown "$work"/out); wanted status $2, standard error" \
            "$(shown "$work"/wanted_err), standard output $(shown "$work"/wanted_out)"
        failures=$((failures + 1))
    fi
}
# runs COMMAND...: runs it with standard output as the call redirects it
# (read where that is the out file, which is emptied first), standard input
# empty and standard error read; sets status.
runs() {
    : >"$work"/out
    status=0
    "$@" </dev/null 2>"$work"/err || status=$?
}

runs "${greet[@]}" >"$work"/out
expect "the line" 0 "" 'Hello, World!\n'
runs "${greet[@]}" >/dev/full
expect ">/dev/full" 1 'greet: write error: No space left on device\n'
runs "${greet[@]}" >&-
expect ">&-" 1 'greet: write error: Bad file descriptor\n'
runs "$here"/with_full_pipe.pl "${greet[@]}" >"$work"/out
expect "a full non-blocking pipe, drained late" 0 "" 'Hello, World!\n'
[ "$failures" -eq 0 ]
