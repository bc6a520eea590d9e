# shellcheck shell=bash
# What the project's bash scripts share; sourced, never run.

# logged LOG COMMAND...: runs COMMAND, a command or a script (never a
# function, in which set -e would be off left of ||), with its output in
# LOG; where it fails, shows LOG's last lines and says so, and returns
# COMMAND's status.
logged() {
    local log=$1 status=0
    "${@:2}" >"$log" 2>&1 || status=$?
    [ "$status" -eq 0 ] && return
    tail -n 40 "$log"
    echo "FAILED (exit $status): ${*:2}"
    return "$status"
}

# apart COMMAND...: starts COMMAND, a command or a script, in the
# background in a process group of its own, with no standard input; its id
# is then $!. end_apart ID... ends each such group that is still there,
# COMMAND and all it started, and reaps it: for a caller's way out, a
# failure or an interrupt, while they run. A reaped ID is not given again.
apart() { setsid "$@" </dev/null & }
end_apart() {
    local id
    for id in "$@"; do
        kill -TERM -- "-$id" 2>/dev/null || true
        wait "$id" 2>/dev/null || true
    done
}

# help_if_asked ARGUMENTS...: for --help, prints the running script's
# header, the comment that opens it and says how to call it, and exits 0.
help_if_asked() {
    [ "${1:-}" = --help ] || return 0
    sed -n '1{/^#!/d}; /^#/!q; s/^# \{0,1\}//p' "$0"
    exit 0
}

# missing_packages PACKAGE...: those that dpkg has not installed, one a
# line; PACKAGE may name an architecture (musl-dev:arm64).
missing_packages() {
    local package
    for package in "$@"; do
        # shellcheck disable=SC2016 # dpkg-query's own field
        [ "$(dpkg-query -Wf '${db:Status-Status}' "$package" 2>/dev/null)" = installed ] ||
            echo "$package"
    done
}

# require_packages [--by COMMAND] PACKAGE...: stops with status 2, naming
# those of the Debian packages PACKAGE... that are missing and the command
# that installs them, apt-get install or COMMAND, before the running
# script does anything else.
require_packages() {
    local by='' missing
    if [ "${1:-}" = --by ]; then by=$2; shift 2; fi
    missing=$(missing_packages "$@" | tr '\n' ' ')
    [ -z "$missing" ] && return
    echo "${0##*/} needs the Debian packages ${missing% }, which are missing:" \
        "${by:-apt-get install ${missing% }} (as root)" >&2
    exit 2
}

# no_line_matches GREP_ARGUMENTS...: true where grep finds no line, which
# is its status 1 alone; 2 is grep's own failure, and fails this too.
no_line_matches() {
    local status=0
    grep -q "$@" || status=$?
    [ "$status" -eq 1 ]
}

# apt_get ARGUMENTS...: apt-get, where another apt (unattended-upgrades, say)
# may hold its locks, waiting for them GREET_APT_WAIT seconds in all (300).
# apt waits for dpkg's lock itself (DPkg::Lock::Timeout), but apt 2.6 gives
# up at once on the lock of its lists (apt-get update) and of its archives
# (apt-get install), so apt-get runs again while it fails on a lock. A
# failing command returns at once (|| return), as set -e is off where
# apt_get is called left of ||.
apt_get() {
    local start=$SECONDS deadline=$((SECONDS + ${GREET_APT_WAIT:-300})) status errors lock waited=
    errors=$(mktemp) || return
    while :; do
        status=0
        LC_ALL=C apt-get -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) \
            "$@" 2>"$errors" || status=$?
        # The first lock it names: "Could not get lock PATH." or, after
        # DPkg::Lock::Timeout, "Unable to acquire the dpkg frontend lock (PATH)".
        lock=$(sed -nE 's%^E: (Could not get lock|Unable to acquire the dpkg frontend lock) \(?(/[^ ,)]*[^ ,).]).*%\2%p; T; q' \
            "$errors") || return
        if [ "$status" -ne 0 ] && [ -n "$lock" ] && [ "$SECONDS" -lt "$deadline" ]; then
            [ -n "$waited" ] || echo "apt-get $*: waiting for $lock, which another process holds" >&2
            waited=1
            sleep 5 || return
            continue
        fi
        cat "$errors" >&2 || return
        rm -f "$errors"
        if [ "$status" -ne 0 ] && [ -n "$lock" ]; then
            echo "apt-get $*: gave up after $((SECONDS - start)) s waiting for $lock, which" \
                "another process holds" >&2
        fi
        return "$status"
    done
}
