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
