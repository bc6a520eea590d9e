#!/usr/bin/env bash
# The start-up report, one row a program. Timed (greet_startup, all programs
# in the same rounds): the median time per start, and from those medians the
# time above the limit program's and the ratios to the limit and the empty
# program. Counted: user-space instructions (callgrind), system
# calls (strace, execve and exit_group included), page faults (perf, the
# median of 21 starts) and file size. Every program is timed and counted the
# same way: started as ./NAME from its own folder with PATH alone in its
# environment.
# usage: report.sh GREET_STARTUP ROUNDS LIMIT=PATH EMPTY=PATH NAME=PATH...
set -euo pipefail
startup=$1 rounds=$2
programs=("${@:3}")
for tool in valgrind:valgrind strace:strace perf:linux-perf; do
    command -v "${tool%%:*}" >/dev/null ||
        { echo "report.sh: ${tool%%:*} is missing (Debian package ${tool#*:})" >&2; exit 1; }
done
fixed() {  # fixed PATH COMMAND...: runs COMMAND... ./NAME in NAME's folder
    (cd "$(dirname "$1")" && env -i PATH=/usr/bin:/bin "${@:2}" "./$(basename "$1")")
}
# A page fault in the kernel's part of exec counts as much as any other.
if fixed "${programs[0]#*=}" perf stat -x, -e page-faults 2>&1 >/dev/null | grep -q ':u,'; then
    echo "report.sh: perf may count only user-mode page faults here: run as root," \
        "or after sysctl kernel.perf_event_paranoid=1" >&2
    exit 1
fi

paths=()
for program in "${programs[@]}"; do
    paths+=("${program#*=}")
done
echo "timing ${#programs[@]} programs in $rounds rounds..." >&2
# The counters of the one run, as a CSV header line and a value line.
csv=$("$startup" --benchmark_format=csv "$rounds" "${paths[@]}" 2>/dev/null | tail -2)
IFS=, read -r -a columns <<<"$(head -1 <<<"$csv")"
IFS=, read -r -a values <<<"$(tail -1 <<<"$csv")"
declare -A timed
for i in "${!columns[@]}"; do
    timed[${columns[$i]//\"/}]=${values[$i]}
done
[ -z "${timed[error_message]:-}" ] || { echo "report.sh: ${timed[error_message]}" >&2; exit 1; }

instructions() {
    fixed "$1" valgrind --tool=callgrind --callgrind-out-file=/dev/null 2>&1 >/dev/null |
        sed -n 's/.*Collected : //p'
}
syscalls() {  # every call the process makes, execve and exit_group included
    { fixed "$1" strace -qq -o /dev/fd/3 >/dev/null; } 3>&1 | grep -c '^[a-z0-9_]*('
}
page_faults() {
    for _ in $(seq 21); do
        fixed "$1" perf stat -x, -e page-faults 2>&1 >/dev/null | cut -d, -f1
    done | sort -n | sed -n 11p
}

limit_us=${timed[$(basename "${programs[0]#*=}"):us]}
empty_us=${timed[$(basename "${programs[1]#*=}"):us]}
echo '| program            |    µs | µs over limit | vs limit | vs empty | instructions | system calls | page faults |    bytes |'
echo '|--------------------|------:|--------------:|---------:|---------:|-------------:|-------------:|------------:|---------:|'
for program in "${programs[@]}"; do
    name=${program%%=*} path=${program#*=}
    us=${timed[$(basename "$path"):us]}
    printf '| %-18s | %5.0f | %13.0f | %8.2f | %8.2f | %12d | %12d | %11d | %8d |\n' "$name" "$us" \
        "$(awk "BEGIN { print $us - $limit_us }")" "$(awk "BEGIN { print $us / $limit_us }")" \
        "$(awk "BEGIN { print $us / $empty_us }")" "$(instructions "$path")" \
        "$(syscalls "$path")" "$(page_faults "$path")" "$(stat -L -c %s "$path")"
done
