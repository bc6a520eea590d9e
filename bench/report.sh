#!/usr/bin/env bash
# The start-up report, one row a program. Timed (greet_startup, all programs
# in the same rounds): the median time per start and its interquartile
# range, and the median of the per-round differences from the limit program
# and from the empty program, with theirs. Counted: user-space instructions
# (valgrind's lackey, every one up to the exit), system calls (strace, execve
# and exit_group included), page faults (perf, the median of 21 starts) and
# file size. Every program is timed and counted the same way: started as
# ./NAME from its own folder with PATH alone in its environment.
# usage: report.sh GREET_STARTUP ROUNDS LIMIT=PATH EMPTY=PATH NAME=PATH...
set -euo pipefail
# A count that fails stops the report, even inside $(...), and says which.
shopt -s inherit_errexit
trap 'echo "report.sh: $BASH_COMMAND: exit $?" >&2' ERR
startup=$1 rounds=$2
programs=("${@:3}")
for tool in valgrind:valgrind strace:strace perf:linux-perf objdump:binutils; do
    command -v "${tool%%:*}" >/dev/null ||
        { echo "report.sh: ${tool%%:*} is missing (Debian package ${tool#*:})" >&2; exit 1; }
done
# run_in_its_folder PROGRAM COMMAND...: runs COMMAND... ./NAME in PROGRAM's
# folder, NAME its file name, with PATH alone in the environment.
run_in_its_folder() {
    (cd "$(dirname "$1")" && env -i PATH=/usr/bin:/bin "${@:2}" "./$(basename "$1")")
}
# A page fault in the kernel's part of exec counts as much as any other.
if run_in_its_folder "${programs[0]#*=}" perf stat -x, -e page-faults 2>&1 >/dev/null | grep -q ':u,'; then
    echo "report.sh: perf may count only user-mode page faults here: run as root," \
        "or after sysctl kernel.perf_event_paranoid=1" >&2
    exit 1
fi

instructions() {  # lackey's count; none read fails the report
    local executed
    # Not callgrind's: it leaves out the last block before exit_group.
    executed=$(run_in_its_folder "$1" valgrind --tool=lackey 2>&1 >/dev/null |
        sed -n 's/.*guest instrs: *//p' | tr -d ,)
    [[ $executed =~ ^[0-9]+$ ]] ||
        { echo "report.sh: lackey gave no count of instructions for $1" >&2; return 1; }
    echo "$executed"
}
# The limit runs each of its instructions once, straight to the exit: a
# count that leaves any out shows as fewer than objdump finds in it.
written=$(objdump -d --no-show-raw-insn "${programs[0]#*=}" | grep -c $'^ *[0-9a-f]*:\t')
counted=$(instructions "${programs[0]#*=}")
if ((counted != written)); then
    echo "report.sh: the limit executes $written instructions, but $counted were counted" >&2
    exit 1
fi

paths=()
for program in "${programs[@]}"; do
    paths+=("${program#*=}")
done
echo "timing ${#programs[@]} programs in $rounds rounds..." >&2
timings=$("$startup" "$rounds" "${paths[@]}")

syscalls() {  # every call the process makes, execve and exit_group included
    { run_in_its_folder "$1" strace -qq -o /dev/fd/3 >/dev/null; } 3>&1 | grep -c '^[a-z0-9_]*('
}
page_faults() {
    for _ in $(seq 21); do
        run_in_its_folder "$1" perf stat -x, -e page-faults 2>&1 >/dev/null | cut -d, -f1
    done | sort -n | sed -n 11p
}
spread() {  # spread MEDIAN Q1 Q3: "MEDIAN (Q1 to Q3)", in whole microseconds
    printf '%.0f (%.0f to %.0f)' "$1" "$2" "$3"
}

echo '| program            | µs: median (IQR)       | µs over limit          | µs over empty          | instructions | system calls | page faults |    bytes |'
echo '|--------------------|-----------------------:|-----------------------:|-----------------------:|-------------:|-------------:|------------:|---------:|'
i=0
while IFS=$'\t' read -r _ us us1 us3 limit limit1 limit3 empty empty1 empty3; do
    name=${programs[$i]%%=*} path=${programs[$i]#*=}
    median=$(spread "$us" "$us1" "$us3")
    over_limit=$(spread "$limit" "$limit1" "$limit3")
    over_empty=$(spread "$empty" "$empty1" "$empty3")
    executed=$(instructions "$path")
    calls=$(syscalls "$path")
    faults=$(page_faults "$path")
    bytes=$(stat -L -c %s "$path")
    printf '| %-18s | %22s | %22s | %22s | %12d | %12d | %11d | %8d |\n' "$name" \
        "$median" "$over_limit" "$over_empty" "$executed" "$calls" "$faults" "$bytes"
    i=$((i + 1))
done <<<"$timings"
